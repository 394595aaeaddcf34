#include "nutmanager/trace_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace vorda::nutmanager {

TraceLog::TraceLog(std::filesystem::path file, const Clock& clock, bool printToStdout)
    : file_(std::move(file)), clock_(clock), print_(printToStdout) {}

std::string TraceLog::stamp(WallTime t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  if (ms < 0) {
    ms += 1000;
    --tt;
  }
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void TraceLog::append(std::string_view message) {
  const std::string line = "[" + stamp(clock_.now()) + "] " + std::string(message);
  if (print_) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    while (lines_.size() > kMaxLines) lines_.pop_front();
  }
  // One whole-line write in append mode, so lines of several tasks never interleave.
  const platform::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  const std::string rec = line + "\r\n";
  ssize_t n;
  do {
    n = ::write(fd.get(), rec.data(), rec.size());
  } while (n < 0 && errno == EINTR);
}

std::string TraceLog::text() const {
  std::lock_guard lk(mu_);
  if (lines_.empty()) return std::string(kReadyBanner);
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace vorda::nutmanager
