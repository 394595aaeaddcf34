#include "nutmanager/trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/unique_fd.h"

namespace vorda::nutmanager {

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TraceLog::TraceLog(std::filesystem::path file, const Clock& clock, bool printToStdout, TraceFileLimits limits)
    : file_(std::move(file)), clock_(clock), print_(printToStdout), limits_(limits) {}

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
  appendToFile(line + "\r\n");
}

void TraceLog::appendToFile(const std::string& record) {
  std::lock_guard lk(fileMu_);
  // One whole-line write in append mode, so lines of several tasks never interleave. Not
  // through a link: the log is never written, or made private, somewhere else.
  const platform::UniqueFd fd(
      ::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The log names hosts, serials and the private upsd endpoint: the user's alone, whatever
  // mode an older file had.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), 0600);
  if (!writeAll(fd.get(), record)) return;
  const auto size = static_cast<std::size_t>(st.st_size) + record.size();
  if (size > limits_.maxBytes) keepNewestPart(fd.get(), size);
}

void TraceLog::keepNewestPart(int fd, std::size_t size) {
  const std::size_t keep = std::min(limits_.keepBytes, size);
  std::string tail(keep, '\0');
  std::size_t got = 0;
  while (got < keep) {
    const ssize_t n = ::pread(fd, tail.data() + got, keep - got, static_cast<off_t>(size - keep + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  // Start at a whole line: the cut line's rest is dropped.
  if (size > keep) {
    const auto lf = tail.find('\n');
    tail.erase(0, lf == std::string::npos ? tail.size() : lf + 1);
  }
  if (writeFileAtomic(file_, tail, 0600)) return;
  // No room for a second file (or the folder refuses one): cut this one in place.
  if (::ftruncate(fd, 0) == 0) (void)writeAll(fd, tail);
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
