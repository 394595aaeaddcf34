#include "app/setup_firewall.h"

#include <cstdio>

#include "app/agent_config.h"
#include "app/app_root.h"
#include "common/files.h"

namespace vorda::app {

int setupFirewallForRoot(const std::string& root, const platform::HostFirewall& firewall) {
  AgentConfig cfg = defaultAgentConfig();
  if (auto text = readFile(std::filesystem::path(root) / kAgentConfigFile)) (void)decodeAgentConfig(*text, cfg);
  int64_t port = cfg.TrapListenPort;
  if (port < 1 || port > 65535) port = 162;
  auto st = firewall.addUdpRule(kTrapFirewallRuleName, static_cast<int>(port));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int runSetupFirewallCLI() { return setupFirewallForRoot(resolveAppRoot(), platform::HostFirewall()); }

}  // namespace vorda::app
