#include "app/setup_firewall.h"

#include <cstdio>

#include "app/agent_config.h"
#include "app/app_root.h"
#include "platform/state_files.h"

namespace vorda::app {

int setupFirewallForRoot(const std::string& root, const platform::HostFirewall& firewall) {
  AgentConfig cfg = defaultAgentConfig();
  auto read = platform::readStateFile(std::filesystem::path(root) / kAgentConfigFile, platform::kConfigFileMaxBytes);
  // An unreadable file leaves the default port; the agent itself reports and sets it aside.
  if (read && !read->missing) (void)decodeAgentConfig(read->bytes, cfg);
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
