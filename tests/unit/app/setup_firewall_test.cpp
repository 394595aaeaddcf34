/*
 * Runs setupFirewallForRoot over a temporary root with a fake ufw on the search path and reads
 * back the commands it got. The port goes from agent_config.json into the rule; an absent or
 * broken file, or a port outside 1..65535, gives 162. The exit code is 0 when the rule was
 * accepted and 1 when ufw refused it.
 */
#include "app/setup_firewall.h"

#include <gtest/gtest.h>

#include "support/fake_firewall.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {

TEST(SetupFirewall, PortFromConfigurationAndExitCode) {
  struct Case {
    std::string config;
    std::string wantPort;
    bool refuse;
    int wantCode;
  };
  const Case cases[] = {
      {"", "162/udp", false, 0},
      {R"({"trap_listen_port": 1162})", "1162/udp", false, 0},
      {R"({"trap_listen_port": 0})", "162/udp", false, 0},
      {R"({"trap_listen_port": 70000})", "162/udp", false, 0},
      {R"({"trap_listen_port": 1162)", "162/udp", false, 0},  // syntax error: defaults
      {R"({"trap_listen_port": 2162})", "2162/udp", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    test::TempDir root;
    if (!c.config.empty()) test::writeText(root / "agent_config.json", c.config);
    test::FakeFirewallBin bin;
    bin.setStatus(test::FakeFirewallBin::activeStatus());
    bin.setRefuseAllow(c.refuse);
    trapreceiver::TrapFirewallOptions o;
    o.host.elevated = true;
    o.host.searchPath = bin.searchPath();
    EXPECT_EQ(setupFirewallForRoot(root.path().string(), trapreceiver::TrapFirewall(o)), c.wantCode);
    std::vector<std::string> allowed;
    for (const auto& call : bin.calls()) {
      if (call.starts_with("ufw|allow|")) allowed.push_back(call);
    }
    // The fake records a refused call too, so one allow is expected in both outcomes: a refusal is
    // not retried.
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0], "ufw|allow|" + c.wantPort + "|comment|VordaAgent SNMP Traps (UDP-In)");
    // The rule was checked after it was written.
    if (c.wantCode == 0) {
      EXPECT_EQ(bin.calls().back(), "ufw|status|verbose");
    }
    // The configuration file is only read.
    if (c.config.empty()) {
      EXPECT_FALSE(std::filesystem::exists(root / "agent_config.json"));
    }
  }
}

}  // namespace
}  // namespace vorda::app
