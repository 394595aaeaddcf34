#include "app/setup_firewall.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::app {
namespace {

TEST(SetupFirewall, PortFromConfigurationAndExitCode) {
  struct Case {
    std::string config;
    std::string wantPort;
    int allowExit;
    int wantCode;
  };
  const Case cases[] = {
      {"", "162/udp", 0, 0},
      {R"({"trap_listen_port": 1162})", "1162/udp", 0, 0},
      {R"({"trap_listen_port": 0})", "162/udp", 0, 0},
      {R"({"trap_listen_port": 70000})", "162/udp", 0, 0},
      {R"({"trap_listen_port": 1162)", "162/udp", 0, 0},  // syntax error: defaults
      {R"({"trap_listen_port": 2162})", "2162/udp", 3, 1},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    if (!c.config.empty()) test::writeText(root / "agent_config.json", c.config);
    test::writeText(root / "ufw", "");
    std::vector<std::string> allowed;
    auto runner = [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      platform::RunResult r;
      r.exitCode = 0;
      if (argv.size() > 1 && argv[1] == "status") r.output = "Status: active\n";
      if (argv.size() > 2 && argv[1] == "allow") {
        allowed.push_back(argv[2]);
        r.exitCode = c.allowExit;
      }
      return r;
    };
    platform::HostFirewall fw(runner, true, (root / "ufw").string());
    EXPECT_EQ(setupFirewallForRoot(root.path().string(), fw), c.wantCode) << c.config;
    ASSERT_EQ(allowed.size(), 1u) << c.config;
    EXPECT_EQ(allowed[0], c.wantPort) << c.config;
    // The configuration file is only read.
    if (c.config.empty()) {
      EXPECT_FALSE(std::filesystem::exists(root / "agent_config.json"));
    }
  }
}

}  // namespace
}  // namespace vorda::app
