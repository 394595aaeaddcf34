#pragma once
// The operating system's side of auto-shutdown: schedule a power-off with a delay and a comment
// (`shutdown -h +N "comment"`) and call off a pending one (`shutdown -c`). Commands run as an
// argv through an injectable runner; tests give a recording runner and never reach the real
// program. The program is looked up on PATH first (so a test's stand-in, first on PATH, is the one
// found), then in the system folders, where it lives for users whose PATH lacks them.
//
// `shutdown` counts in whole minutes: a delay is rounded up to the next minute (+1 at least) and
// the outcome says so in `note`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/host_firewall.h"

namespace vorda::shutdown {

struct ShutdownOutcome {
  std::string output;          // the program's output, trimmed
  std::optional<Error> error;  // absent on success
  std::string note;            // what the agent changed on the way (rounded delay), or empty
};

// The program's path: the first executable "shutdown" in the folders of pathEnv, else
// /usr/sbin/shutdown or /sbin/shutdown when present, else the bare name (which then fails to run).
std::string resolveShutdownExe(const std::string& pathEnv);
// The same with the agent's own PATH.
std::string resolveShutdownExe();

// The comment given to the program: "VordaAgent Auto-Shutdown: " and the reason, cut after 480 bytes.
std::string shutdownComment(const std::string& reason);
// Whole minutes for a delay in seconds (below 10 counts as 10), at least 1.
int64_t delayMinutes(int64_t delaySec);

class ShutdownProgram {
 public:
  // resolve: the program's path, asked at every run (default: resolveShutdownExe()).
  explicit ShutdownProgram(platform::CommandRunner run = platform::systemCommandRunner(),
                           std::function<std::string()> resolve = {});

  ShutdownOutcome TriggerShutdown(int64_t delaySec, const std::string& reason) const;
  ShutdownOutcome CancelShutdown() const;

 private:
  platform::CommandRunner run_;
  std::function<std::string()> resolve_;
};

}  // namespace vorda::shutdown
