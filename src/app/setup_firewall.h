#pragma once
// The one-shot firewall launch (`--setup-firewall`, normally under pkexec): adds the inbound rule
// for the trap port and reports the outcome as the process exit code.

#include <string>

#include "trapreceiver/trap_firewall.h"

namespace vorda::app {

// Reads agent_config.json of the root over the defaults (no normalisation); a port outside
// 1..65535 counts as 162. Returns 0 when the rule is in place afterwards, 1 when not.
int setupFirewallForRoot(const std::string& root, const trapreceiver::TrapFirewall& firewall);
int runSetupFirewallCLI();

}  // namespace vorda::app
