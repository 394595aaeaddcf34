#include "platform/host_firewall.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::platform {
namespace {

// A scripted ufw: answers by the first arguments and records every call.
struct FakeUfw {
  std::string status = "Status: active\n\nTo                         Action      From\n--                         ------      ----\n22/tcp                     ALLOW       Anywhere\n";
  int allowExit = 0;
  std::vector<std::vector<std::string>> calls;

  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      calls.push_back(argv);
      RunResult r;
      r.exitCode = 0;
      const size_t i = argv[0] == "/usr/bin/pkexec" ? 2 : 1;
      if (argv.size() > i && argv[i] == "status") r.output = status;
      if (argv.size() > i && argv[i] == "allow") r.exitCode = allowExit, r.output = allowExit ? "ERROR: denied" : "Rule added";
      return r;
    };
  }
};

TEST(HostFirewall, Table) {
  test::TempDir dir;
  const auto ufw = (dir / "ufw").string();
  test::writeText(ufw, "");
  struct Case {
    const char* what;
    bool installed;
    std::string status;
    bool elevated;
    int allowExit;
    bool wantOk;
    bool wantAllowCall;
    bool wantPkexec;
  };
  const Case cases[] = {
      {"no ufw installed: nothing to add", false, "", true, 0, true, false, false},
      {"ufw inactive", true, "Status: inactive\n", true, 0, true, false, false},
      {"ufw active, root", true, "Status: active\n", true, 0, true, true, false},
      {"ufw active, not root: pkexec", true, "Status: active\n", false, 0, true, true, true},
      {"ufw refuses", true, "Status: active\n", true, 1, false, true, false},
  };
  for (const auto& c : cases) {
    FakeUfw fake;
    fake.status = c.status;
    fake.allowExit = c.allowExit;
    HostFirewall fw(fake.runner(), c.elevated, c.installed ? ufw : (dir / "absent").string());
    auto st = fw.addUdpRule("VordaAgent SNMP Traps (UDP-In)", 1162);
    EXPECT_EQ(st.has_value(), c.wantOk) << c.what;
    bool allow = false, pk = false;
    for (const auto& call : fake.calls) {
      if (call.front() == "/usr/bin/pkexec") pk = true;
      for (size_t i = 0; i + 1 < call.size(); ++i) {
        if (call[i] == "allow") {
          allow = true;
          EXPECT_EQ(call[i + 1], "1162/udp") << c.what;
          // The rule's name travels as one argument, never through a shell.
          EXPECT_EQ(call.back(), "VordaAgent SNMP Traps (UDP-In)") << c.what;
        }
      }
    }
    EXPECT_EQ(allow, c.wantAllowCall) << c.what;
    EXPECT_EQ(pk, c.wantPkexec) << c.what;
  }
}

TEST(HostFirewall, RuleLookup) {
  test::TempDir dir;
  const auto ufw = (dir / "ufw").string();
  test::writeText(ufw, "");
  FakeUfw fake;
  fake.status += "162/udp                    ALLOW       Anywhere   # VordaAgent SNMP Traps (UDP-In)\n";
  HostFirewall fw(fake.runner(), true, ufw);
  EXPECT_TRUE(fw.hasUdpRule(162));
  EXPECT_FALSE(fw.hasUdpRule(16));
  EXPECT_FALSE(fw.hasUdpRule(1162));
  EXPECT_FALSE(fw.addUdpRule("x", 0));
}

}  // namespace
}  // namespace vorda::platform
