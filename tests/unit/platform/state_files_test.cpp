/*
 * Checks reading a file under a byte limit, setting a damaged file aside under a new name, and
 * narrowing a file's mode to its owner. The tests work on real files, links, folders and a FIFO in
 * a temporary folder, and on a small tmpfs where a read-only disk is needed. Refusals are checked
 * through the error text as well as the missing value, so the wording matched here is part of what
 * the code must keep.
 */
#include "platform/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"
#include "support/tmpfs_mount.h"

namespace vorda::platform {
namespace {
namespace fs = std::filesystem;

// Uses lstat, so a link gives its own mode and not its target's. Failure gives 0, which equals
// none of the modes expected below.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StateFiles, BoundedReadsTable) {
  test::TempDir dir;
  test::writeText(dir / "small", "hello");
  test::writeText(dir / "at-limit", std::string(64, 'a'));
  test::writeText(dir / "over-limit", std::string(65, 'a'));
  fs::create_symlink(dir / "small", dir / "link-to-file");
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  fs::create_directories(dir / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that opened it in the plain way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    // A sparse file that claims gigabytes: refused from its size, without reading.
    const int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 8 << 30 is 8 GiB of claimed size with no data written.
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }

  // An absent file is a success with empty bytes and missing set, which lets a caller tell it from
  // a file that exists but is empty.
  struct Case {
    const char* name;
    Links links;
    std::optional<std::string> want;  // nullopt: refused
    const char* why = "";             // part of the error
    bool missing = false;
  };
  const Case cases[] = {
      {"small", Links::Refuse, "hello"},
      {"at-limit", Links::Refuse, std::string(64, 'a')},
      {"over-limit", Links::Refuse, std::nullopt, "larger than the limit of 64 bytes"},
      {"huge", Links::Refuse, std::nullopt, "larger than the limit"},
      {"link-to-file", Links::Refuse, std::nullopt, "symbolic link"},
      {"link-to-zero", Links::Refuse, std::nullopt, "symbolic link"},
      {"link-to-file", Links::Follow, "hello"},
      {"link-to-zero", Links::Follow, std::nullopt, "not a regular file"},
      {"folder", Links::Refuse, std::nullopt, "not a regular file"},
      {"fifo", Links::Refuse, std::nullopt, "not a regular file"},
      {"absent", Links::Refuse, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is inclusive: 64 bytes are returned whole, 65 are refused and not cut short.
    auto got = readStateFile(dir / c.name, 64, c.links);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->bytes, *c.want);
      EXPECT_EQ(got->missing, c.missing);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.why), std::string::npos) << got.error().message();
      EXPECT_NE(got.error().message().find((dir / c.name).string()), std::string::npos);
    }
  }
  // Files without a size (as in /proc) are still capped while reading.
  auto proc = readStateFile("/proc/self/status", 16, Links::Follow);
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message().find("larger than the limit"), std::string::npos);
  // The same file with a 1 MiB limit must come back with its contents, although its reported size
  // is 0; the reader has to go on to end of file and not stop at the size.
  auto procWhole = readStateFile("/proc/self/status", size_t{1} << 20, Links::Follow);
  ASSERT_TRUE(procWhole);
  EXPECT_NE(procWhole->bytes.find("Name:"), std::string::npos);
}

TEST(StateFiles, MoveAsideKeepsBytesAndModeAndNeverReplacesAnEarlierCopy) {
  test::TempDir dir;
  // A fixed time makes all three moves fall in the same second, so the names collide and the
  // counter has to come into play: no suffix, then -1, then -2.
  const auto when = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  const fs::path file = dir / "active_devices.json";
  std::vector<fs::path> aside;
  for (int i = 0; i < 3; ++i) {
    test::writeText(file, "damaged " + std::to_string(i));
    // The first copy gets 0600 and the later ones 0640, so a move that set a fixed mode would fail
    // one of the two mode checks.
    ASSERT_EQ(::chmod(file.c_str(), i == 0 ? 0600 : 0640), 0);
    auto moved = moveAsideUnreadable(file, when);
    ASSERT_TRUE(moved) << moved.error().message();
    aside.push_back(*moved);
    // symlink_status does not follow links, so even a dangling link left under the old name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
  EXPECT_EQ(aside[0].filename(), "active_devices.json.unreadable-20231114-221320");
  EXPECT_EQ(aside[1].filename(), "active_devices.json.unreadable-20231114-221320-1");
  EXPECT_EQ(aside[2].filename(), "active_devices.json.unreadable-20231114-221320-2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::readText(aside[i]), "damaged " + std::to_string(i));
  EXPECT_EQ(modeOf(aside[0]), 0600u);
  EXPECT_EQ(modeOf(aside[1]), 0640u);

  // A link is moved as a link; what it points to is left alone.
  fs::create_symlink("/dev/zero", file);
  auto link = moveAsideUnreadable(file, when);
  ASSERT_TRUE(link);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(*link)));
  EXPECT_EQ(fs::read_symlink(*link), "/dev/zero");

  EXPECT_FALSE(moveAsideUnreadable(dir / "absent", when));
}

TEST(StateFiles, MoveAsideOnAReadOnlyDiskFails) {
  test::TmpfsMount disk(256 << 10);
  // Mounting may not be possible where the test runs; it is then skipped with the reason and not
  // failed.
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  test::writeText(disk / "agent_config.json", "{");
  ASSERT_TRUE(disk.setReadOnly(true));
  auto moved = moveAsideUnreadable(disk / "agent_config.json");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("Read-only"), std::string::npos) << moved.error().message();
  ASSERT_TRUE(disk.setReadOnly(false));
}

TEST(StateFiles, NarrowToOwner) {
  test::TempDir dir;
  test::writeText(dir / "cfg", "{}");
  ASSERT_EQ(::chmod((dir / "cfg").c_str(), 0664), 0);
  EXPECT_TRUE(narrowToOwner(dir / "cfg"));
  EXPECT_EQ(modeOf(dir / "cfg"), 0600u);
  fs::create_symlink(dir / "cfg", dir / "link");
  // The mode is widened again after the link is made, so narrowing through the link would show as
  // 0600 in place of 0644.
  ASSERT_EQ(::chmod((dir / "cfg").c_str(), 0644), 0);
  EXPECT_FALSE(narrowToOwner(dir / "link"));
  EXPECT_EQ(modeOf(dir / "cfg"), 0644u);  // not through a link
  EXPECT_FALSE(narrowToOwner(dir / "absent"));
}

}  // namespace
}  // namespace vorda::platform
