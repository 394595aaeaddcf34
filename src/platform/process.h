#pragma once
// Child processes: an argv vector (never a shell), stdin from /dev/null, close-on-exec on every
// other descriptor, an own process group, output to a log file or captured, bounded stop.
// The Process object is the one owner that reaps its child. Every started child is also watched
// by one reaper thread for the whole agent, which sleeps until some child exits and then reaps
// it through its Process: no child lingers as a zombie, and nothing wakes while all run.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorda::platform {

// Stand-in for the Windows error mode: a write to a closed pipe or socket returns EPIPE
// instead of ending the agent. Call once at process start.
void ignoreSigpipe();

// The environment of the agent itself, "NAME=value" entries in their order.
std::vector<std::string> currentEnvironment();

// Name of the effective user (for the NUT programs' -u); empty when it cannot be read.
std::string currentUserName();

struct LaunchOptions {
  std::vector<std::string> argv;                // argv[0] is the program's full path
  std::optional<std::vector<std::string>> env;  // absent: the agent's own environment
  std::filesystem::path workDir;                // empty: the agent's own working folder
  // Standard output and error of the child; empty: /dev/null. Created or truncated with
  // logMode; a file found with bits beyond logMode is narrowed to it.
  std::filesystem::path logFile;
  mode_t logMode = 0644;
};

class Process {
 public:
  using Millis = std::chrono::milliseconds;

  // Starts the program. Fails when it cannot be executed (missing, not executable, ...).
  static Result<std::shared_ptr<Process>> start(const LaunchOptions& opts);
  // Same, with standard output and error going to outFd instead of opts.logFile.
  static Result<std::shared_ptr<Process>> startWithOutput(const LaunchOptions& opts, int outFd);

  ~Process();  // ends and reaps a child that still runs (bounded)
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // True once the child has exited and been reaped.
  bool exited();
  // Waits up to `timeout` for the child to exit; true when it has.
  bool waitFor(Millis timeout);
  // Waits until the child exits or the stop token is triggered; true when it exited. Sleeps
  // without waking until one of the two happens.
  bool wait(std::stop_token stop = {});

  // Sends sig to the child's process group; false when the child was already reaped.
  bool signal(int sig);
  // TERM, wait up to `grace`, KILL, wait up to `killWait`. True when the child ended.
  bool stop(Millis grace = Millis(3000), Millis killWait = Millis(3000));
  // After the child was reaped: ends whatever it left running in its process group.
  void killGroupRemnants();

  // Exit code after a normal exit; -1 while running or after death by a signal.
  int exitCode();
  // The signal that ended the child, or 0.
  int termSignal();

  // Descriptor that becomes readable when the child exits (-1 when unavailable).
  int waitFd() const noexcept { return pidfd_.get(); }

 private:
  Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  static std::shared_ptr<Process> adopt(pid_t pid, UniqueFd pidfd);  // hands it to the reaper
  bool reapLocked();  // non-blocking; true when reaped (now or before)

  const pid_t pid_;
  const UniqueFd pidfd_;
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = 0;
};

struct RunResult {
  std::string output;  // standard output and error, in the order written
  int exitCode = -1;   // 0, the child's non-zero code, 1 on time-out, -1 when not started
  bool timedOut = false;
  Status succeeded;    // success, or why not (start failure, exit code, signal, time-out)
};

// Runs the program to completion with output captured (drained while waiting, so a child that
// writes a lot never blocks). On time-out the child's group is ended and what was written so far
// is returned with exit code 1. Output beyond maxOutput bytes is read and dropped.
RunResult runCaptured(LaunchOptions opts, std::chrono::milliseconds timeout,
                      size_t maxOutput = 16u << 20);

}  // namespace vorda::platform
