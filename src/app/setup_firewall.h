#pragma once
// The one-shot firewall launch: adds the inbound rule for the trap port and reports the outcome
// as the process exit code.

#include <string>

#include "platform/host_firewall.h"

namespace vorda::app {

inline constexpr const char* kTrapFirewallRuleName = "VordaAgent SNMP Traps (UDP-In)";

// Reads agent_config.json of the root over the defaults (no normalisation); a port outside
// 1..65535 counts as 162. Returns 0 when the rule is in place, 1 when it could not be added.
int setupFirewallForRoot(const std::string& root, const platform::HostFirewall& firewall);
int runSetupFirewallCLI();

}  // namespace vorda::app
