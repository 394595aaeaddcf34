#pragma once
// The host firewall: ufw when it is installed and active, else no host firewall (nothing
// filters inbound traffic, so no rule is needed). Commands run with an argv through an
// injectable runner; when the agent is not root they run through pkexec.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace vorda::platform {

using CommandRunner = std::function<RunResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

CommandRunner systemCommandRunner();

class HostFirewall {
 public:
  enum class Kind { None, Ufw };

  explicit HostFirewall(CommandRunner run = systemCommandRunner(), bool elevated = runningAsRoot(),
                        std::string ufwPath = "/usr/sbin/ufw");

  Kind detect() const;
  // Whether an inbound UDP rule for the port exists (always true without a host firewall).
  bool hasUdpRule(int port) const;
  // Adds "allow <port>/udp" with the rule's name as comment; nothing to do without a host firewall.
  Status addUdpRule(const std::string& name, int port) const;

  static bool runningAsRoot();

 private:
  RunResult runUfw(std::vector<std::string> args, bool needsRoot) const;

  CommandRunner run_;
  bool elevated_;
  std::string ufw_;
};

}  // namespace vorda::platform
