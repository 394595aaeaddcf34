/*
 * Runs TrapFirewall against fake host tools in a temporary directory and checks its error texts
 * and the programs it launches. A case configures a FakeFirewallBin, points the options at its
 * search path, calls the method and then reads back the recorded calls. One test takes the rule
 * through direct writing, writing by consent and bad ports; the other checks how a failed bind is
 * put into words.
 */
#include "trapreceiver/trap_firewall.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/fake_firewall.h"
#include "support/test_support.h"

namespace vorda::trapreceiver {
namespace {

const std::string kRule = "1162/udp                   ALLOW IN    Anywhere\n";

// The agent's own program as the consent launch starts it: writes the rule for 1162.
std::string fakeSelf(const test::TempDir& dir, const test::FakeFirewallBin& bin) {
  const auto p = dir / "vorda-agent";
  // exec hands the process over to the fake ufw, so that program's exit status becomes the
  // script's. The full path keeps the launch on the fake whatever PATH it is given; any other
  // first argument ends with status 2.
  test::writeText(p, "#!/bin/sh\n[ \"$1\" = --setup-firewall ] || exit 2\nexec \"" + (bin.dir() / "ufw").string() +
                         "\" allow 1162/udp comment \"VordaAgent SNMP Traps (UDP-In)\"\n");
  // The script is launched as a program, so its owner needs the execute bit.
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p.string();
}

TEST(TrapFirewall, EnsureTheRule) {
  struct Case {
    const char* what;
    bool installed;
    std::string status;
    bool elevated;
    bool notRoot;  // ufw refuses to list the rules to this agent
    bool refuse;
    bool decline;
    std::string wantError;  // empty: "OK"
    bool wantPkexec;
  };
  const std::string active = test::FakeFirewallBin::activeStatus();
  // After consent, a rule list that may not be read counts as success, while a list that can be
  // read and lacks the rule is an error. With the rule already listed, or without ufw, no consent
  // is asked for.
  const Case cases[] = {
      {"rule in place", true, test::FakeFirewallBin::activeStatus(kRule), false, false, false, false, "", false},
      {"no host firewall", false, "", false, false, false, false, "", false},
      {"root writes it at once", true, active, true, false, false, false, "", false},
      {"root, ufw refuses", true, active, true, false, true, false,
       "failed to add host firewall rule for UDP port 1162: ufw allow 1162/udp failed (exit status 1): ERROR: "
       "problem running ufw-init",
       false},
      {"consent given; the rules are root's to read", true, active, false, true, false, false, "", true},
      {"consent declined", true, active, false, true, false, true,
       "Administrator authorization was cancelled or declined (Error executing command as another user: Not "
       "authorized)",
       true},
      {"consent given, the rule still missing", true, active, false, false, true, false,
       "Host firewall rule for UDP port 1162 could not be verified after elevation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeFirewallBin bin;
    test::TempDir selfDir;
    if (!c.installed) bin.removeUfw();
    bin.setStatus(c.status);
    bin.setNotRoot(c.notRoot);
    bin.setRefuseAllow(c.refuse);
    bin.setDecline(c.decline);
    test::writeText(bin.dir() / "ufw.conf", "ENABLED=yes\n");
    TrapFirewallOptions o;
    o.host.elevated = c.elevated;
    o.host.searchPath = bin.searchPath();
    o.host.ufwConf = bin.dir() / "ufw.conf";
    o.selfExe = fakeSelf(selfDir, bin);
    TrapFirewall fw(o);
    auto st = fw.EnsureFirewallRule(1162);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.wantError);
    // A recorded call is the program and its arguments joined by bars. The prefix finds the
    // consent launch, and the full string shows it ran this agent with one argument.
    bool pkexec = false;
    for (const auto& call : bin.calls()) {
      if (call.starts_with("pkexec|")) {
        pkexec = true;
        EXPECT_EQ(call, "pkexec|" + o.selfExe + "|--setup-firewall");
      }
    }
    EXPECT_EQ(pkexec, c.wantPkexec);
  }

  // Both ports lie outside 1 to 65535. One fake serves both, so the empty call list at the end
  // shows that neither port reached a host tool.
  test::FakeFirewallBin bin;
  TrapFirewallOptions o;
  o.host.searchPath = bin.searchPath();
  TrapFirewall fw(o);
  for (int port : {0, 70000}) {
    auto st = fw.ApplyFirewallRuleElevated(port);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid UDP port " + std::to_string(port));
    EXPECT_FALSE(fw.CheckFirewallRule(port));
  }
  EXPECT_TRUE(bin.calls().empty());
}

TEST(TrapFirewall, PortConflictInWords) {
  struct Case {
    int port;
    int err;
    std::string systemctl;
    std::string want;
    bool wantQuery;
  };
  const std::string other =
      " is currently occupied by another local application (such as a simulator or NMS tool). Change the Trap "
      "Listener Port in Settings (for example 10162).";
  // The service is queried when port 162 is in use. Port 10162 gets the general wording even with
  // snmptrapd active, and EACCES is about privileges, so who holds the port does not matter.
  const Case cases[] = {
      {162, EADDRINUSE, "active",
       "UDP port 162 is currently occupied by the SNMP trap daemon (snmptrapd). Stop the snmptrapd service or "
       "change the Trap Listener Port in Settings (for example 10162).",
       true},
      {162, EADDRINUSE, "inactive", "UDP port 162" + other, true},
      {10162, EADDRINUSE, "active", "UDP port 10162" + other, false},
      {162, EACCES, "active",
       "UDP port 162 needs root or the CAP_NET_BIND_SERVICE capability. Change the Trap Listener Port in Settings "
       "(for example 10162).",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    test::FakeFirewallBin bin;
    bin.setSystemctlAnswer(c.systemctl);
    TrapFirewallOptions o;
    o.host.searchPath = bin.searchPath();
    EXPECT_EQ(TrapFirewall(o).DiagnoseUdpPortConflict(c.port, c.err), c.want);
    const auto calls = bin.calls();
    EXPECT_EQ(!calls.empty(), c.wantQuery);
    if (!calls.empty()) {
      EXPECT_EQ(calls.front(), "systemctl|is-active|snmptrapd");
    }
  }
}

}  // namespace
}  // namespace vorda::trapreceiver
