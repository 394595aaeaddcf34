#pragma once
// The host firewall: ufw when it is installed and active, else no host firewall (nothing
// filters inbound traffic, so no rule is needed). Commands run with an argv through an
// injectable runner; programs are found on a search path given at construction.
//
// Contract:
//   - Checks never ask for a password: `ufw status verbose` runs as the agent is. An agent
//     without root cannot read ufw's rules; then ufw.conf tells whether ufw is enabled at all,
//     and an enabled ufw gives RuleState::Unknown.
//   - Writes run ufw directly as root, else through pkexec (which asks for consent).
//   - A rule counts for a port only when its destination names that port exactly (a single
//     port, one of a list or inside a range), for UDP or for both protocols, with an inbound
//     ALLOW; "Anywhere" allows every port; so does a default incoming policy of allow.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace vorda::platform {

using CommandRunner = std::function<RunResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

CommandRunner systemCommandRunner();

// $PATH followed by the system folders that hold administration programs (not on every user's
// PATH).
std::string defaultProgramSearchPath();
// The first executable file called `name` in the absolute folders of `searchPath` (entries
// separated by ":"); empty when there is none.
std::string findProgramOnPath(const std::string& name, const std::string& searchPath);

// Whether this process runs with root's rights (effective uid 0).
bool processIsRoot();

struct HostFirewallOptions {
  CommandRunner run;                   // empty: systemCommandRunner()
  bool elevated = processIsRoot();     // writes need no pkexec
  std::string searchPath;              // empty: defaultProgramSearchPath()
  std::filesystem::path ufwConf = "/etc/ufw/ufw.conf";
  // pkexec: the consent prompt, then the work.
  std::chrono::milliseconds consentTimeout = std::chrono::seconds(120);
};

class HostFirewall {
 public:
  enum class Kind { None, Ufw };
  enum class RuleState { Present, Absent, Unknown };

  explicit HostFirewall(HostFirewallOptions options = {});

  Kind detect() const;
  // Whether inbound UDP to the port passes (Present without a host firewall).
  RuleState udpRuleState(int port) const;
  bool hasUdpRule(int port) const { return udpRuleState(port) == RuleState::Present; }
  // Adds "allow <port>/udp" with the rule's name as comment; nothing to do without a host firewall.
  Status addUdpRule(const std::string& name, int port) const;

  bool elevated() const { return opts_.elevated; }
  // Runs argv as root: directly when elevated, else through pkexec. An error when pkexec is
  // missing, the operator declined or the program failed.
  RunResult runAsRoot(std::vector<std::string> argv) const;
  std::string findProgram(const std::string& name) const { return findProgramOnPath(name, opts_.searchPath); }
  const CommandRunner& runner() const { return opts_.run; }

  static bool runningAsRoot() { return processIsRoot(); }
  // True when `ufw status verbose` output lets inbound UDP reach the port.
  static bool ufwStatusAllowsUdp(const std::string& statusVerbose, int port);

 private:
  struct Probe {
    Kind kind = Kind::None;
    bool rulesRead = false;
    std::string status;
  };
  Probe probe() const;

  HostFirewallOptions opts_;
};

}  // namespace vorda::platform
