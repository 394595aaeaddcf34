#pragma once
// The agent's one trace log: each line goes to standard output, to a ring of the last 600
// lines in memory, and is appended (CRLF) to a file that is opened and closed per line.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace vorda::nutmanager {

class TraceLog {
 public:
  static constexpr size_t kMaxLines = 600;
  static constexpr std::string_view kReadyBanner = "[System] VordaAgent v1.0 Diagnostic Log Ready.";

  TraceLog(std::filesystem::path file, const Clock& clock, bool printToStdout = true);

  // Appends one message (already formatted) with its time stamp. Never fails towards the caller.
  void append(std::string_view message);
  // The ring joined by line feeds, or the ready banner when it is empty.
  std::string text() const;
  const std::filesystem::path& file() const { return file_; }

  // "HH:MM:SS.mmm" in local time.
  static std::string stamp(WallTime t);

 private:
  const std::filesystem::path file_;
  const Clock& clock_;
  const bool print_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace vorda::nutmanager
