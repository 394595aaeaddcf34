#include "app/setup_firewall.h"

#include <cstdio>

#include "app/agent_config.h"
#include "app/app_root.h"
#include "platform/state_files.h"

namespace vorda::app {

int setupFirewallForRoot(const std::string& root, const trapreceiver::TrapFirewall& firewall) {
  AgentConfig cfg = defaultAgentConfig();
  auto read = platform::readStateFile(std::filesystem::path(root) / kAgentConfigFile, platform::kConfigFileMaxBytes);
  // An unreadable file leaves the default port; the agent itself reports and sets it aside.
  if (read && !read->missing) (void)decodeAgentConfig(read->bytes, cfg);
  int64_t port = cfg.TrapListenPort;
  if (port < 1 || port > 65535) port = 162;
  if (auto st = firewall.ApplyFirewallRuleElevated(static_cast<int>(port)); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  // The agent that asked for this launch may not read the rules itself: this copy checks them.
  using RuleState = platform::HostFirewall::RuleState;
  if (firewall.hostFirewall().udpRuleState(static_cast<int>(port)) == RuleState::Absent) {
    std::fprintf(stderr, "the firewall rule for UDP port %d is not in place after adding it\n", static_cast<int>(port));
    return 1;
  }
  return 0;
}

int runSetupFirewallCLI() { return setupFirewallForRoot(resolveAppRoot(), trapreceiver::TrapFirewall()); }

}  // namespace vorda::app
