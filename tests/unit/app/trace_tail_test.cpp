// The diagnostics report's trace-log tail after the trace file was cut to its newest part: it
// still ends with the newest line and begins with a whole one.

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/report.h"
#include "nutmanager/trace_log.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {

TEST(TraceTail, ReadsTheNewestLinesAfterTheFileWasCut) {
  test::TempDir tmp;
  FakeClock clock;
  const auto file = tmp / "usb_debug_trace.txt";
  nutmanager::TraceFileLimits limits;
  limits.maxBytes = 64 * 1024;
  limits.keepBytes = 48 * 1024;
  nutmanager::TraceLog log(file, clock, false, limits);
  const int lines = 5000;
  for (int i = 1; i <= lines; ++i) log.append("event " + std::to_string(i) + " password=pw" + std::to_string(i));
  ASSERT_LE(std::filesystem::file_size(file), limits.maxBytes);

  const std::string tail = diagnostics::readLogFileTailSanitized(file, diagnostics::kTraceTailLines);
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.ends_with("] event 5000 password=[REDACTED]")) << tail.substr(tail.size() - 80);
  EXPECT_EQ(tail.front(), '[');
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n') + 1, diagnostics::kTraceTailLines);
  EXPECT_NE(tail.find("] event " + std::to_string(lines - diagnostics::kTraceTailLines + 1) + " password"), std::string::npos);
}

}  // namespace
}  // namespace vorda::app
