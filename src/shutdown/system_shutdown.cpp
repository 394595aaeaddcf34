#include "shutdown/system_shutdown.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::shutdown {
namespace fs = std::filesystem;

namespace {

// The program answers at once; a hung one must not hold the poll cycle.
constexpr std::chrono::seconds kRunTimeout{30};

bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The exit code of a program that ran and failed; -1 for anything else (not started, time-out,
// signal).
int exitCodeOf(const platform::RunResult& r) {
  if (r.timedOut || r.exitCode <= 0) return -1;
  return r.exitCode;
}

}  // namespace

std::string resolveShutdownExe(const std::string& pathEnv) {
  size_t start = 0;
  while (start <= pathEnv.size()) {
    size_t end = pathEnv.find(':', start);
    if (end == std::string::npos) end = pathEnv.size();
    const std::string dir = pathEnv.substr(start, end - start);
    // An empty entry means the working folder; the agent never runs a program from there.
    if (!dir.empty() && dir.front() == '/' && isExecutableFile(fs::path(dir) / "shutdown")) {
      return (fs::path(dir) / "shutdown").string();
    }
    start = end + 1;
  }
  for (const char* p : {"/usr/sbin/shutdown", "/sbin/shutdown"}) {
    if (isExecutableFile(p)) return p;
  }
  return "shutdown";
}

std::string resolveShutdownExe() {
  const char* path = std::getenv("PATH");
  return resolveShutdownExe(path ? path : "");
}

std::string shutdownComment(const std::string& reason) {
  return cutUtf8("VordaAgent Auto-Shutdown: " + reason, 480);
}

int64_t delayMinutes(int64_t delaySec) {
  const int64_t d = std::max<int64_t>(delaySec, 10);
  return std::max<int64_t>((d + 59) / 60, 1);
}

ShutdownProgram::ShutdownProgram(platform::CommandRunner run, std::function<std::string()> resolve)
    : run_(std::move(run)), resolve_(std::move(resolve)) {
  if (!resolve_) resolve_ = [] { return resolveShutdownExe(); };
}

ShutdownOutcome ShutdownProgram::TriggerShutdown(int64_t delaySec, const std::string& reason) const {
  const int64_t delay = std::max<int64_t>(delaySec, 10);
  const int64_t minutes = delayMinutes(delay);
  ShutdownOutcome out;
  if (minutes * 60 != delay) {
    out.note = gofmt("shutdown counts whole minutes: the delay of %ds is scheduled as +%d min.", delay, minutes);
  }
  // A newer schedule replaces a pending one, so there is no "already scheduled" case to retry.
  const platform::RunResult r =
      run_({resolve_(), "-h", "+" + std::to_string(minutes), shutdownComment(reason)}, kRunTimeout);
  out.output = trimSpace(r.output);
  if (!r.succeeded) {
    out.error = Error(gofmt("shutdown failed (exit=%d): %s %s", exitCodeOf(r), r.succeeded.error().message(),
                            out.output));
  }
  return out;
}

ShutdownOutcome ShutdownProgram::CancelShutdown() const {
  const platform::RunResult r = run_({resolve_(), "-c"}, kRunTimeout);
  ShutdownOutcome out;
  out.output = trimSpace(r.output);
  if (!r.succeeded) {
    out.error =
        Error(gofmt("shutdown /a failed (exit=%d): %s %s", exitCodeOf(r), r.succeeded.error().message(), out.output));
  }
  return out;
}

}  // namespace vorda::shutdown
