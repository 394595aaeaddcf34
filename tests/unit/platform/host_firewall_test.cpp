/*
 * Checks how the firewall layer reads ufw's rules and adds a UDP rule, without touching the host's
 * firewall. One test passes status text straight to the parser. The others build a HostFirewall
 * over a folder of fake programs that record their calls, so they can compare both the result and
 * the exact commands, including whether pkexec was used. The last test uses the default options
 * instead and shows that even then only the refusing guard programs are found.
 */
#include "platform/host_firewall.h"

#include <gtest/gtest.h>

#include "support/fake_firewall.h"
#include "support/test_support.h"

namespace vorda::platform {
namespace {

using RuleState = HostFirewall::RuleState;

// The firewall layer searches only the fake folder: the host's ufw and pkexec are out of reach.
HostFirewall firewallOn(const test::FakeFirewallBin& bin, bool elevated, const std::filesystem::path& conf = {}) {
  HostFirewallOptions o;
  o.elevated = elevated;
  o.searchPath = bin.searchPath();
  // Without a given file this names one that does not exist in the fake folder, so the host's own
  // ufw.conf cannot influence the result.
  o.ufwConf = conf.empty() ? bin.dir() / "no-ufw.conf" : conf;
  return HostFirewall(o);
}

// Each row is a rule table as ufw prints it, with the port to ask for. The port must match as a
// number in the first column: 162 is not found in 1620 or 10162, nor in the source address
// 10.0.0.162. Ranges include what lies between their ends, so 160:170 covers 162 and 163:170 does
// not. Rows are read in order, so a DENY above an ALLOW decides.
TEST(HostFirewall, RuleTableMatchesThePortExactly) {
  struct Case {
    const char* rules;
    int port;
    bool want;
  };
  const Case cases[] = {
      {"162/udp                    ALLOW IN    Anywhere                   # VordaAgent SNMP Traps (UDP-In)\n", 162,
       true},
      {"1620/udp                   ALLOW IN    Anywhere\n", 162, false},
      {"162/udp                    ALLOW IN    Anywhere\n", 1620, false},
      {"162/udp                    ALLOW IN    Anywhere\n", 16, false},
      {"10162/udp                  ALLOW IN    Anywhere\n", 162, false},
      {"162/tcp                    ALLOW IN    Anywhere\n", 162, false},
      {"162                        ALLOW IN    Anywhere\n", 162, true},  // both protocols
      {"162/udp (v6)               ALLOW IN    Anywhere (v6)\n", 162, true},
      {"160:170/udp                ALLOW IN    Anywhere\n", 162, true},
      {"163:170/udp                ALLOW IN    Anywhere\n", 162, false},
      {"161,162/udp                ALLOW IN    Anywhere\n", 162, true},
      {"161,1620/udp               ALLOW IN    Anywhere\n", 162, false},
      {"162/udp on eth0            ALLOW IN    Anywhere\n", 162, true},
      {"162/udp                    ALLOW OUT   Anywhere\n", 162, false},
      {"162/udp                    DENY IN     Anywhere\n162/udp ALLOW IN Anywhere\n", 162, false},  // first wins
      {"162/udp                    LIMIT IN    Anywhere\n", 162, true},
      {"Anywhere                   ALLOW IN    192.168.1.0/24\n", 162, true},
      {"Anywhere                   ALLOW IN    Anywhere                   # 162/udp\n", 9, true},
      {"22/tcp                     ALLOW IN    10.0.0.162\n", 162, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // activeStatus puts the rows into the output of an active ufw. With no rows the answer is
    // false, as checked below, so a true here comes from the rows.
    EXPECT_EQ(HostFirewall::ufwStatusAllowsUdp(test::FakeFirewallBin::activeStatus(c.rules), c.port), c.want);
  }
  // A default incoming policy of allow lets every port in.
  EXPECT_TRUE(HostFirewall::ufwStatusAllowsUdp("Status: active\nDefault: allow (incoming), allow (outgoing)\n", 162));
  EXPECT_FALSE(HostFirewall::ufwStatusAllowsUdp(test::FakeFirewallBin::activeStatus(), 162));
}

// Present means that nothing stands in the way, so it is also the answer when ufw is missing or
// inactive. Unknown is kept apart from Absent: without root the rules cannot be listed, and
// ENABLED=yes in the file shows only that they apply.
TEST(HostFirewall, ChecksWithTheFakeUfw) {
  struct Case {
    const char* what;
    bool installed;
    std::string status;
    bool notRoot;
    std::string conf;  // ufw.conf text; empty: no file
    RuleState want;
  };
  const std::string rule = "162/udp                    ALLOW IN    Anywhere\n";
  const Case cases[] = {
      {"no ufw: no firewall to pass", false, "", false, "", RuleState::Present},
      {"ufw inactive", true, test::FakeFirewallBin::inactiveStatus(), false, "", RuleState::Present},
      {"rule present", true, test::FakeFirewallBin::activeStatus(rule), false, "", RuleState::Present},
      {"rule absent", true, test::FakeFirewallBin::activeStatus(), false, "", RuleState::Absent},
      {"not root, ufw enabled: rules unreadable", true, test::FakeFirewallBin::activeStatus(rule), true,
       "# comment\nENABLED=yes\n", RuleState::Unknown},
      {"not root, ufw disabled", true, test::FakeFirewallBin::activeStatus(), true, "ENABLED=no\n",
       RuleState::Present},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeFirewallBin bin;
    if (!c.installed) bin.removeUfw();
    bin.setStatus(c.status);
    bin.setNotRoot(c.notRoot);
    std::filesystem::path conf;
    if (!c.conf.empty()) {
      conf = bin.dir() / "ufw.conf";
      test::writeText(conf, c.conf);
    }
    // The option and the fake's behaviour come from the same flag, so the layer never believes it
    // is root while the fake refuses it.
    const HostFirewall fw = firewallOn(bin, !c.notRoot, conf);
    EXPECT_EQ(fw.udpRuleState(162), c.want);
    // A check never asks for consent.
    for (const auto& call : bin.calls()) {
      // This loop has nothing to check when ufw is not installed, because then no call is made.
      EXPECT_FALSE(call.starts_with("pkexec")) << call;
      EXPECT_EQ(call, "ufw|status|verbose");
    }
  }
}

// The order of calls matters as much as the result. The status is read first, and only an active
// ufw leads to an add. Without root the add goes through pkexec, which starts ufw in turn; when
// the operator declines, pkexec is the last call recorded.
TEST(HostFirewall, AddingTheRule) {
  struct Case {
    const char* what;
    bool installed;
    bool active;
    bool elevated;
    bool refuse;
    bool decline;
    bool wantOk;
    std::vector<std::string> wantCalls;
  };
  // The fake logs a call as its arguments joined by bars, so the comment text with its spaces has
  // to arrive as one argument.
  const std::string allow = "|allow|1162/udp|comment|VordaAgent SNMP Traps (UDP-In)";
  const Case cases[] = {
      {"no ufw installed: nothing to add", false, false, true, false, false, true, {}},
      {"ufw inactive: nothing to add", true, false, true, false, false, true, {"ufw|status|verbose"}},
      {"root adds directly", true, true, true, false, false, true, {"ufw|status|verbose", "ufw" + allow}},
      {"ufw refuses", true, true, true, true, false, false, {"ufw|status|verbose", "ufw" + allow}},
      {"not root: through pkexec", true, true, false, false, false, true, {"ufw|status|verbose", "pkexec|", "ufw" + allow}},
      {"not root, operator declines", true, true, false, false, true, false, {"ufw|status|verbose", "pkexec|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeFirewallBin bin;
    if (!c.installed) bin.removeUfw();
    bin.setStatus(c.active ? test::FakeFirewallBin::activeStatus() : test::FakeFirewallBin::inactiveStatus());
    bin.setRefuseAllow(c.refuse);
    bin.setDecline(c.decline);
    const HostFirewall fw = firewallOn(bin, c.elevated);
    auto st = fw.addUdpRule("VordaAgent SNMP Traps (UDP-In)", 1162);
    EXPECT_EQ(st.has_value(), c.wantOk) << (st ? "" : st.error().message());
    const auto calls = bin.calls();
    // Asserted, not just expected, because the loop below uses the same index for both lists.
    ASSERT_EQ(calls.size(), c.wantCalls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      // "pkexec|" is only a marker in the table: the full text holds the fake folder's path, which
      // is not known until the case runs.
      if (c.wantCalls[i] == "pkexec|") {
        // pkexec gets the full path of ufw, then the same arguments, each one argument.
        EXPECT_EQ(calls[i], "pkexec|" + (bin.dir() / "ufw").string() + allow);
      } else {
        EXPECT_EQ(calls[i], c.wantCalls[i]);
      }
    }
    // The fake started without the rule, so finding it now shows that the add took effect. The
    // inactive case is left out because no rule is added there.
    if (c.wantOk && c.active) {
      EXPECT_TRUE(fw.hasUdpRule(1162));
    }
  }
  test::FakeFirewallBin bin;
  const HostFirewall fw = firewallOn(bin, true);
  // Port 0 is refused before any program runs; not even the status is read.
  auto st = fw.addUdpRule("x", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid UDP port 0");
  EXPECT_TRUE(bin.calls().empty());
}

// A relative entry is skipped and the search goes on to the next one. "relative::" also holds
// empty entries, which a shell would take as the current folder; here they find nothing. A name
// with a slash is refused even though the folder given is absolute.
TEST(HostFirewall, ProgramsAreFoundOnlyInAbsoluteFolders) {
  test::FakeFirewallBin bin;
  EXPECT_EQ(findProgramOnPath("ufw", "relative:" + bin.searchPath()), (bin.dir() / "ufw").string());
  EXPECT_EQ(findProgramOnPath("ufw", "relative::"), "");
  EXPECT_EQ(findProgramOnPath("../ufw", bin.searchPath()), "");
  EXPECT_EQ(findProgramOnPath("status.txt", bin.searchPath()), "");  // not executable
}

// What an agent started by any test finds when nothing was injected: the refusing guards, before
// any real firewall program (ctest, and the test support for binaries run by hand, put them first
// on PATH).
TEST(HostFirewall, TestsReachOnlyTheGuards) {
  const auto guard = test::sourceDir() / "tests/support/guard-bin";
  for (const char* program : {"ufw", "pkexec", "iptables", "nft"}) {
    // All four names must resolve into the guard folder. This fails if the test is started with a
    // PATH that has another folder with such a program ahead of it.
    EXPECT_EQ(findProgramOnPath(program, defaultProgramSearchPath()), (guard / program).string()) << program;
  }
  const HostFirewall fw;  // the agent's default: system runner, PATH, /etc/ufw/ufw.conf
  // Whether this is Present or Unknown depends on the host's ufw.conf, so only Absent is ruled
  // out.
  EXPECT_NE(fw.udpRuleState(162), RuleState::Absent);  // the guard refuses to list rules
  auto st = fw.addUdpRule("VordaAgent SNMP Traps (UDP-In)", 162);
  if (fw.detect() == HostFirewall::Kind::Ufw) {
    // A host whose ufw.conf says enabled: the write reaches a guard (ufw, or pkexec without root),
    // which refuses.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("refused: tests never run the real "), std::string::npos);
  } else {
    // With no ufw in force there is nothing to add, so the call succeeds without writing.
    EXPECT_TRUE(st);
  }
}

}  // namespace
}  // namespace vorda::platform
