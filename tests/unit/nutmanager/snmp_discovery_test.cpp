/*
 * Checks SNMP discovery from its plain helper functions up to the scan that NutManager runs. The
 * helpers turn interfaces into addresses to try, sort out virtual adapters, judge whether readings
 * are real, shorten names and parse a driver's one-shot dump into variables and options. They are
 * fed literal values, mostly from tables of cases, and share no state between tests. Only the last
 * test builds an engine, in a temporary directory, and gives it nothing to scan.
 */
#include "nutmanager/snmp_discovery.h"

#include <gtest/gtest.h>

#include <set>

#include "nutmanager/nut_manager.h"
#include "nutmanager/oneshot_dump.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {

// The values are positional, so they must follow the field order of NetInterface. By default the
// interface is up and no loopback.
NetInterface ifc(std::string name, std::vector<std::string> addresses, bool up = true, bool loopback = false) {
  return NetInterface{std::move(name), up, loopback, false, std::move(addresses)};
}

// The LAN list never leaves the /24 of a usable interface address and stops at 1024.
TEST(SnmpLanList, SubnetsOfUsableInterfaces) {
  // One /24 has hosts .1 to .254, less the interface's own address: 253. A second interface on the
  // same /24 adds nothing and its address is not taken out, hence 253 again and not 252. An
  // address in 127.x is refused even without the loopback flag, and names are matched in any case.
  // Four full networks give 4 x 253 = 1012, which leaves 12 places for the fifth.
  const struct {
    const char* name;
    std::vector<NetInterface> interfaces;
    std::size_t count;
  } cases[] = {
      {"one interface", {ifc("eth0", {"192.168.1.20", "fe80::1"})}, 253},
      {"two on one /24", {ifc("eth0", {"192.168.1.20"}), ifc("wlan0", {"192.168.1.30"})}, 253},
      {"link-local and 169.x", {ifc("eth0", {"169.254.3.4", "169.1.2.3"})}, 0},
      {"loopback", {ifc("lo", {"127.0.0.1"}, true, true), ifc("eth1", {"127.0.1.1"})}, 0},
      {"down", {ifc("eth0", {"10.0.0.2"}, false)}, 0},
      {"virtual names", {ifc("Tailscale0", {"10.1.0.2"}), ifc("vEthernet (WSL)", {"10.2.0.2"}),
                         ifc("docker-TAP", {"10.3.0.2"}), ifc("My VPN", {"10.4.0.2"})}, 0},
      {"v4-mapped v6", {ifc("eth0", {"::ffff:10.9.8.7"})}, 253},
      {"five networks", {ifc("e1", {"10.0.1.1"}), ifc("e2", {"10.0.2.1"}), ifc("e3", {"10.0.3.1"}),
                         ifc("e4", {"10.0.4.1"}), ifc("e5", {"10.0.5.1"})}, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> out = lanAddressesFromInterfaces(c.interfaces);
    EXPECT_EQ(out.size(), c.count);
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), out.size());
  }
  const auto one = lanAddressesFromInterfaces({ifc("eth0", {"192.168.1.20"})});
  EXPECT_EQ(one.front(), "192.168.1.1");
  EXPECT_EQ(one.back(), "192.168.1.254");
  EXPECT_EQ(std::count(one.begin(), one.end(), "192.168.1.20"), 0);
  // Picks the "five networks" row by its position; a row added before it shifts the index.
  const auto five = lanAddressesFromInterfaces(cases[7].interfaces);
  EXPECT_EQ(std::count_if(five.begin(), five.end(), [](const std::string& a) { return a.starts_with("10.0.5."); }), 12);
  EXPECT_EQ(five.back(), "10.0.5.13");  // .1 is the interface's own address
}

TEST(SnmpDiscoveryPieces, AdapterNamesTelemetryAndNames) {
  for (const char* n : {"VMware Network Adapter", "Bluetooth PAN", "npcap loopback", "ZeroTier One", "wg-WireGuard"}) {
    EXPECT_TRUE(isVirtualAdapter(n)) << n;
  }
  for (const char* n : {"eth0", "enp3s0", "wlan0", "Ethernet 2"}) EXPECT_FALSE(isVirtualAdapter(n)) << n;

  // Values are trimmed before they are read as numbers.
  EXPECT_TRUE(hasRealSnmpTelemetry({{"output.voltage", " 229.5 "}}));
  EXPECT_TRUE(hasRealSnmpTelemetry({{"ups.load", "0"}, {"battery.charge", "100"}}));
  // A zero voltage is no reading, and neither a maker's name nor a frequency makes up for it.
  EXPECT_FALSE(hasRealSnmpTelemetry({{"output.voltage", "0"}, {"ups.mfr", "Acme"}, {"input.frequency", "50"}}));
  EXPECT_FALSE(hasRealSnmpTelemetry({{"battery.charge", "n/a"}, {"input.voltage", "-3"}}));

  // 63 ASCII bytes and a 3-byte character: the cut stops before the character, not inside it.
  const std::string name = std::string(63, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(cutDeviceName(name), std::string(63, 'a'));
  EXPECT_EQ(cutDeviceName("  short name  "), "short name");
  // 62 letters, a blank and a 2-byte character make 65 bytes. The cut falls before the character,
  // and the blank now left at the end is trimmed too, so 62 bytes remain.
  EXPECT_EQ(cutDeviceName(std::string(62, 'b') + " \xC3\xA9xyz"), std::string(62, 'b'));
}

TEST(OneshotDump, ValidityAndVariables) {
  // A status needs company to count: one more key is enough, but driver.* keys are not. "Data
  // stale" discards the variables as well, while a WAIT status is invalid and keeps them. A quoted
  // empty value is stored, an unquoted one is not, and neither are keys with capitals or no key at
  // all.
  const struct {
    const char* name;
    const char* output;
    bool valid;
    std::size_t vars;
  } cases[] = {
      {"key lines", "Network UPS Tools\nups.status: OL\nups.mfr: Acme\ninput.voltage: 229.5\n", true, 3},
      {"setinfo lines", "  dstate: SETINFO ups.status \"OL CHRG\"\nSetInfo battery.charge \"100\"\n", true, 2},
      {"data stale", "ups.status: OL\nbattery.charge: 100\nData stale\n", false, 0},
      {"waiting", "ups.status: WAIT\nups.mfr: Acme\n", false, 2},
      {"input.source only", "input.source: \"\"\n", true, 1},
      {"status and driver keys only", "ups.status: OL\ndriver.name: snmp-ups\n", false, 2},
      {"status and one more key", "ups.status: OL\nups.firmware: 1\n", true, 2},
      {"noise", "Upper.Case: x\nnokey\n: value\nups.status:\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OneshotDump d = validateNutOneshotDump(c.output);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.vars.size(), c.vars);
  }
  // The quotes around a value are not part of it.
  EXPECT_EQ(validateNutOneshotDump("device.model: \"Rack 1500\"\n").vars.at("device.model"), "Rack 1500");

  OptionMap o = {{"cached_serial", "old"}};
  // The placeholder in device.serial is skipped and ups.serial is used instead, trimmed, in place
  // of the old serial.
  enrichOptionsFromDumpVars(o, {{"device.serial", " N/A "}, {"ups.serial", " AS123 "}, {"device.type", " ups "}});
  EXPECT_EQ(o.at("cached_serial"), "AS123");
  EXPECT_EQ(o.at("cached_type"), "ups");
  for (const char* placeholder : {"", "--", "0000", "Unknown", "_none_"}) {
    EXPECT_EQ(cleanDiscoveredSerial(placeholder), "") << placeholder;
  }
  // Outer blanks go, but the case of the letters is kept.
  EXPECT_EQ(cleanDiscoveredSerial(" Ab-01 "), "Ab-01");
}

// Nothing to scan: one start line, no stage line, nothing sent.
TEST(SnmpScan, NoTargetsAndNoLan) {
  test::TempDir root;
  NutManagerOptions o;
  o.traceToStdout = false;
  // Set by the callback below, which holds a reference to it, so it is declared before the engine.
  bool asked = false;
  o.lanTargets = [&] {
    asked = true;
    return std::vector<std::string>{};
  };
  NutManager m(root.path(), o);
  EXPECT_TRUE(m.ScanSNMP({}, {" ", ""}, false, {}).empty());
  EXPECT_FALSE(asked);
  const std::string log = m.GetTraceLog();
  // The count is 1 although both communities passed in are blank.
  EXPECT_NE(log.find("SNMP Scan initiated across 0 target IP(s), communities=1, v3Enabled=false"), std::string::npos);
  EXPECT_EQ(log.find("[SNMP Stage 1]"), std::string::npos);
  // A blank address gives no result rather than an error.
  EXPECT_FALSE(m.QualifySingleSnmpEndpoint("  ", "public", {}, {}).has_value());
}

}  // namespace
}  // namespace vorda::nutmanager
