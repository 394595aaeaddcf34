// The trace file on disk: private to the user and capped, keeping its newest whole lines.

#include "nutmanager/trace_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(TraceFile, IsPrivateAlsoWhenFoundOpen) {
  test::TempDir tmp;
  FakeClock clock;
  const fs::path file = tmp / "usb_debug_trace.txt";
  {
    TraceLog fresh(file, clock, false);
    fresh.append("first");
    EXPECT_EQ(modeOf(file), 0600u);
  }
  // An older run left it readable by everyone: the next line closes it, keeping what it held.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  TraceLog log(file, clock, false);
  log.append("second");
  EXPECT_EQ(modeOf(file), 0600u);
  const std::string text = test::readText(file);
  EXPECT_NE(text.find("] first\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("] second\r\n"));

  // A link in its place is neither written through nor has its target's mode changed.
  const fs::path other = tmp / "elsewhere.txt";
  test::writeText(other, "kept\n");
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  fs::remove(file);
  fs::create_symlink(other, file);
  log.append("third");
  EXPECT_EQ(test::readText(other), "kept\n");
  EXPECT_EQ(modeOf(other), 0644u);
  EXPECT_NE(log.text().find("] third"), std::string::npos) << "the line still reaches the ring";
}

TEST(TraceFile, KeepsItsNewestWholeLinesOnceOverTheCap) {
  test::TempDir tmp;
  FakeClock clock;
  const fs::path file = tmp / "usb_debug_trace.txt";
  TraceFileLimits limits;
  limits.maxBytes = 8192;
  limits.keepBytes = 4096;
  TraceLog log(file, clock, false, limits);
  const int lines = 2000;  // about 70 KiB written in all
  for (int i = 1; i <= lines; ++i) {
    log.append("line " + std::to_string(i) + " " + std::string(40, 'x'));
    ASSERT_LE(fs::file_size(file), limits.maxBytes) << "after line " << i;
  }
  EXPECT_EQ(modeOf(file), 0600u);
  const std::string text = test::readText(file);
  ASSERT_FALSE(text.empty());
  EXPECT_GE(text.size(), limits.keepBytes / 2);
  // Whole lines, in order, ending with the newest.
  EXPECT_EQ(text.front(), '[');
  EXPECT_TRUE(text.ends_with("] line " + std::to_string(lines) + " " + std::string(40, 'x') + "\r\n"));
  int expect = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    const size_t at = line.find("] line ");
    ASSERT_NE(at, std::string::npos) << line;
    const int n = std::stoi(line.substr(at + 7));
    if (expect >= 0) {
      EXPECT_EQ(n, expect) << "no line lost or torn inside the kept part";
    }
    expect = n + 1;
    pos = end + 2;
  }
  EXPECT_EQ(expect, lines + 1);
  // The page's view is the ring: the newest 600 lines.
  EXPECT_TRUE(log.text().ends_with("] line " + std::to_string(lines) + " " + std::string(40, 'x')));
}

}  // namespace
}  // namespace vorda::nutmanager
