#pragma once
// The trap port's inbound rule in the host firewall ("VordaAgent SNMP Traps (UDP-In)"): whether
// it is in place (or there is no firewall to pass), writing it, writing it with the operator's
// consent through the agent's own `--setup-firewall` launch under pkexec, and why a bind of the
// trap port failed, in words for the operator.
//
// Contract:
//   - Every program runs with an argv through the host firewall's runner; nothing here uses a
//     shell, and the port is always a number in 1..65535 before it reaches an argument.
//   - A check never asks for consent (see HostFirewall). Only EnsureFirewallRule may prompt.
//   - The rule outlives the agent; the agent never removes it.

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/host_firewall.h"

namespace vorda::trapreceiver {

inline constexpr const char* kTrapFirewallRuleName = "VordaAgent SNMP Traps (UDP-In)";

struct TrapFirewallOptions {
  platform::HostFirewallOptions host;
  // The agent's own program for the consent launch; empty: /proc/self/exe.
  std::string selfExe;
};

class TrapFirewall {
 public:
  explicit TrapFirewall(TrapFirewallOptions options = {});

  // True when the rule for the port is in place or there is no host firewall.
  bool CheckFirewallRule(int port) const;
  // Writes the rule (needs root; through pkexec otherwise).
  Status ApplyFirewallRuleElevated(int port) const;
  // Makes sure the rule is in place: nothing when it is, directly as root, else through
  // `pkexec <agent> --setup-firewall`, then checks again.
  Status EnsureFirewallRule(int port) const;
  // Why binding the UDP port failed (err: the errno of the bind).
  std::string DiagnoseUdpPortConflict(int port, int err = 0) const;

  bool elevated() const { return fw_.elevated(); }
  const platform::HostFirewall& hostFirewall() const { return fw_; }

 private:
  platform::HostFirewall fw_;
  std::string selfExe_;
};

}  // namespace vorda::trapreceiver
