#pragma once
// The agent's one trace log: each line goes to standard output, to a ring of the last 600
// lines in memory, and is appended (CRLF) to a file that is opened and closed per line.
//
// The file is private to the user (0600, also when it was found with looser modes) and capped:
// once it passes `maxBytes` it is replaced by its newest `keepBytes`, cut at a line start, so
// readers of its tail (the diagnostics report) always find the newest lines in the one file.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace vorda::nutmanager {

struct TraceFileLimits {
  std::size_t maxBytes = 4 * 1024 * 1024;
  std::size_t keepBytes = 2 * 1024 * 1024;  // below maxBytes
};

class TraceLog {
 public:
  static constexpr size_t kMaxLines = 600;
  static constexpr std::string_view kReadyBanner = "[System] VordaAgent v1.0 Diagnostic Log Ready.";

  TraceLog(std::filesystem::path file, const Clock& clock, bool printToStdout = true, TraceFileLimits limits = {});

  // Appends one message (already formatted) with its time stamp. Never fails towards the caller.
  void append(std::string_view message);
  // The ring joined by line feeds, or the ready banner when it is empty.
  std::string text() const;
  const std::filesystem::path& file() const { return file_; }

  // "HH:MM:SS.mmm" in local time.
  static std::string stamp(WallTime t);

 private:
  void appendToFile(const std::string& record);
  void keepNewestPart(int fd, std::size_t size);

  const std::filesystem::path file_;
  const Clock& clock_;
  const bool print_;
  const TraceFileLimits limits_;
  mutable std::mutex mu_;  // the ring
  std::deque<std::string> lines_;
  // Serialises the file's appends with its replacement, so no line goes to a replaced file.
  std::mutex fileMu_;
};

}  // namespace vorda::nutmanager
