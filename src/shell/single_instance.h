#pragma once
// One agent per user: an flock'ed lock file plus a Unix socket in the user's runtime folder.
//
// Take the lock before anything else (before the App opens databases or moves state), so that a
// later launch never disturbs the running instance:
//
//   shell::SingleInstanceLock lock("VordaAgent-SingleInstanceLock");
//   auto primary = lock.acquire({args, cwd});
//   if (!primary) { /* report primary.error(), exit 1 */ }
//   if (!*primary) return 0;            // handed over to the running instance
//   ... build the App; give &lock to ShellOptions::instanceLock ...
//
// The running instance accepts a hand-over only from a peer with its own uid (SO_PEERCRED);
// the socket is mode 0600 inside a 0700 folder as well. Each hand-over has one deadline for
// all of its bytes, and several are read side by side, so a peer that sends slowly holds up
// neither the others nor a later launch. Refusals and dropped hand-overs are logged.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorda::shell {

// What a later launch hands over: its arguments (without the program path) and working folder.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string workingDir;
};

class SingleInstanceLock {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // `key` names the lock and socket files (letters, digits, "-_."). `runtimeDir` empty: the
  // folder of userRuntimeDir(). `handOverDeadline`: how long a connected launch has to send
  // all of its arguments.
  explicit SingleInstanceLock(std::string key, std::filesystem::path runtimeDir = {}, LogFn log = {},
                              std::chrono::milliseconds handOverDeadline = std::chrono::seconds(5));
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // true: this process is the one instance (the lock is held until destruction and the socket
  // is listening; later launches queue until serve()). false: another instance runs and took
  // `self` (it answered); the caller should exit 0. An error: neither could be done.
  Result<bool> acquire(const LaunchRequest& self);

  // Starts delivering later launches to `onLaunch`, one after the other, on a thread of the
  // lock's own. Only after a true acquire(). `log`, when given, takes the place of the
  // constructor's (the lock is taken before the program's log exists).
  Status serve(std::function<void(const LaunchRequest&)> onLaunch, LogFn log = {});
  // Stops delivering (the lock stays held). Idempotent.
  void stopServing();

  const std::filesystem::path& socketPath() const { return socketPath_; }
  const std::filesystem::path& lockPath() const { return lockPath_; }

 private:
  Result<bool> acquireLocked(const LaunchRequest& self, int depth);
  Result<bool> handOver(const LaunchRequest& self);
  void serveLoop(const std::function<void(const LaunchRequest&)>& onLaunch);
  void log(const std::string& line) const;

  std::string key_;
  std::filesystem::path dir_;
  std::filesystem::path lockPath_;
  std::filesystem::path setupLockPath_;
  std::filesystem::path socketPath_;
  LogFn log_;
  std::chrono::milliseconds handOverDeadline_;
  platform::UniqueFd lockFd_;
  platform::UniqueFd listenFd_;
  platform::UniqueFd wakeFd_;
  bool primary_ = false;
  bool quitting_ = false;  // the last hand-over found the running instance no longer listening
  std::mutex mu_;
  std::jthread thread_;
};

// Encoding of a hand-over (exposed for tests).
std::string encodeLaunch(const LaunchRequest& l);
Result<LaunchRequest> decodeLaunch(std::string_view text);

}  // namespace vorda::shell
