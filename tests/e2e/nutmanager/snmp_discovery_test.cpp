// SNMP discovery against real snmpd agents on loopback addresses. Every target and every LAN
// address here lies in 127.0.0.0/8: the LAN list comes from the manager's lanTargets source.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nutmanager/nut_manager.h"
#include "nutmanager/snmp_discovery.h"
#include "support/child_process.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {

namespace fs = std::filesystem;
using test::Snmpd;
using test::SnmpdOptions;
using test::SnmpdUser;

// Runs NutManager's SNMP scan and single-endpoint requalification against snmpd child agents and
// checks which devices come back, with which options, and what the trace log says. Each test
// starts its agents first, builds a manager over its own temporary root, scans, then looks results
// up by address because their order is not relied on. The credentials below are shared so that the
// same strings configure the agents, feed the scan and are searched for in the log.
constexpr const char* kCommunity = "s3cret-comm";
constexpr const char* kAuthPass = "scan-auth-pass-77";
constexpr const char* kPrivPass = "scan-priv-pass-88";
// An agent raises this counter when an SNMPv3 request names an engine ID it does not know, which
// is how a client's first contact normally begins. Zero therefore means that no SNMPv3 discovery
// arrived, something the scan results alone could not show.
constexpr const char* kUsmUnknownEngineIds = "1.3.6.1.6.3.15.1.1.4.0";

// A /29 of loopback addresses no other test uses: 127.<a>.<b>.0.
std::string loopbackBase() {
  // The second octet falls in 10..209 and the third in 1..250, so runs side by side rarely share a
  // subnet. The trailing dot lets callers append the host number directly.
  std::random_device rd;
  return "127." + std::to_string(10 + rd() % 200) + "." + std::to_string(1 + rd() % 250) + ".";
}

// Only the authentication pass phrase varies. A caller passing a wrong one still has the right
// user and protocols, so authentication is the step that fails.
dpapi::SnmpV3Credentials v3Creds(std::string pass = kAuthPass) {
  dpapi::SnmpV3Credentials c;
  c.Enabled = true;
  c.SecLevel = "authPriv";
  c.SecName = "scanner";
  c.AuthProtocol = "SHA-512";
  c.AuthPassword = std::move(pass);
  c.PrivProtocol = "AES-256";
  c.PrivPassword = kPrivPass;
  return c;
}

std::unique_ptr<NutManager> manager(const test::TempDir& root, std::vector<std::string> lan = {}, bool withDriver = false) {
  NutManagerOptions o;
  o.traceToStdout = false;
  // The list is captured by copy because the manager keeps this callback after the function has
  // returned.
  o.lanTargets = [lan] { return lan; };
  auto m = std::make_unique<NutManager>(root.path(), o);
  // BinDir is read from the built manager, so the link is made after construction but before any
  // scan. Without it the tests expect devices to report the ietf-snmp driver.
  if (withDriver) {
    fs::create_directories(m->BinDir);
    fs::create_symlink("/lib/nut/snmp-ups", m->BinDir / "snmp-ups");
  }
  return m;
}

// The pointer refers into the caller's vector and is valid only while that vector lives unchanged.
// Null means no match, so assert on it before dereferencing.
const DeviceDescriptor* byPort(const std::vector<DeviceDescriptor>& ds, const std::string& port) {
  for (const auto& d : ds) {
    if (d.Port == port) return &d;
  }
  return nullptr;
}

// Reads over v2c, so the reading does not itself raise the SNMPv3 counter. The numeric OID needs
// no MIB files, and -Oqv prints the bare value for stoll, which throws on output without a number
// rather than passing it off as zero.
std::int64_t counter(const Snmpd& agent, const char* oid) {
  auto r = test::run({"/usr/bin/snmpget", "-v2c", "-c", agent.community(), "-Oqv", agent.target(), oid},
                     std::chrono::seconds(5), {{"MIBS", ""}, {"MIBDIRS", "/nonexistent"}});
  return std::stoll(r.out);
}

TEST(SnmpDiscovery, ConfiguredTargetsAreQualified) {
  SnmpdOptions ups;
  ups.community = kCommunity;
  ups.sysObjectID = "1.3.6.1.4.1.99999.7";
  Snmpd upsAgent(test::Rfc1628State::onMains().objects(), ups);

  // A private agent: no UPS MIB, a long description whose 64th byte falls inside a character.
  SnmpdOptions priv;
  priv.sysObjectID = "1.3.6.1.4.1.99999.1";
  // 62 + 2 + 2 + 14 gives 80 bytes, with two-byte characters on either side of the 64-byte mark.
  const std::string descr = std::string(62, 'D') + "\xC3\xA9\xC3\xA9" + std::string(14, 'x');
  priv.sysDescr = descr;
  Snmpd privateAgent(test::SnmpObjects{}, priv);

  const std::string silent = "127.0.0.1:" + std::to_string(test::freeUdpPort());
  test::TempDir root;
  auto m = manager(root);
  // Four entries make three targets: the padded address and its repeat are one agent once trimmed.
  // The UPS agent is given the second community, so stopping after "public" would lose it.
  const std::vector<DeviceDescriptor> found =
      m->ScanSNMP({"public", kCommunity}, {" " + upsAgent.target() + " ", privateAgent.target(), upsAgent.target(), silent},
                  false, {});
  ASSERT_EQ(found.size(), 2u) << m->GetTraceLog();

  const DeviceDescriptor* u = byPort(found, upsAgent.target());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Source, "SNMP (" + upsAgent.target() + ")");
  EXPECT_EQ(u->Driver, "ietf-snmp");
  EXPECT_EQ(u->UpsName, "");
  // Comparing the whole map also catches unexpected keys. The desc entry is compared with itself,
  // so here it only has to exist; its content is checked separately below.
  EXPECT_EQ(*u->Options, (OptionMap{{"snmp_version", "v2c"},
                                    {"vendor", "Acme Power"},
                                    {"model", "Rack 1500"},
                                    {"desc", u->Options->at("desc")},
                                    {"sys_oid", "1.3.6.1.4.1.99999.7"},
                                    {"mib_coverage", "standard_rfc1628"},
                                    {"community", kCommunity}}));
  EXPECT_NE(u->Options->at("desc").find("Rack 1500"), std::string::npos);

  const DeviceDescriptor* p = byPort(found, privateAgent.target());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Driver, "ietf-snmp");
  // 62 bytes plus the first two-byte character make exactly 64, so the kept text ends on a whole
  // character. With no UPS MIB to read, model carries this same shortened description.
  const std::string cut = std::string(62, 'D') + "\xC3\xA9";
  EXPECT_EQ(*p->Options, (OptionMap{{"snmp_version", "v2c"},
                                    {"vendor", ""},
                                    {"model", cut},
                                    {"desc", cut},
                                    {"sys_oid", "1.3.6.1.4.1.99999.1"},
                                    {"mib_coverage", "unsupported_private"},
                                    {"community", "public"}}));

  const std::string log = m->GetTraceLog();
  EXPECT_NE(log.find("SNMP Scan initiated across 3 target IP(s), communities=2, v3Enabled=false"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[SNMP Stage 1] Responsive SNMP agents: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("SNMP Scan finished: 2 UPS/PDU device(s) qualified."), std::string::npos) << log;
  EXPECT_EQ(log.find(kCommunity), std::string::npos) << log;
}

// A loopback /29 as the LAN: agents on four addresses, two silent. SNMPv3 credentials go only
// to the configured target; the LAN agents never see an SNMPv3 request.
TEST(SnmpDiscovery, LanScanOfALoopbackSubnet) {
  const std::string base = loopbackBase();
  const int port = test::freeUdpPort();
  auto at = [&](int host) {
    SnmpdOptions o;
    // The agents share one port and differ only by address. All of them know the SNMPv3 user, so a
    // zero counter cannot be explained by a missing account.
    o.address = base + std::to_string(host);
    o.port = port;
    o.users = {SnmpdUser{"scanner", "SHA-512", kAuthPass, "AES-256", kPrivPass, false}};
    return o;
  };
  Snmpd ups2(test::Rfc1628State::onMains().objects(), at(2));
  Snmpd ups3(test::Rfc1628State::onBattery().objects(), at(3));
  SnmpdOptions privOpts = at(4);
  privOpts.sysObjectID = "1.3.6.1.4.1.99999.4";
  Snmpd private4(test::SnmpObjects{}, privOpts);
  Snmpd v3agent5(test::Rfc1628State::onMains().objects(), at(5));
  std::vector<std::string> lan;
  // Hosts 1 and 6 have no agent and stay silent; 2 to 5 answer.
  for (int h = 1; h <= 6; ++h) lan.push_back(base + std::to_string(h) + ":" + std::to_string(port));

  test::TempDir root;
  auto m = manager(root, lan);
  // Host 5 is both configured and on the LAN, yet the log must count 6 targets, not 7.
  const auto found = m->ScanSNMP({"public"}, {v3agent5.target()}, true, v3Creds());
  const std::string log = m->GetTraceLog();
  // Hosts 2 and 3 qualify over v2c and host 5 over SNMPv3; host 4 is dropped.
  ASSERT_EQ(found.size(), 3u) << log;
  EXPECT_NE(log.find("SNMP Scan initiated across 6 target IP(s), communities=1, v3Enabled=true"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[SNMP Stage 1] Responsive SNMP agents: 4"), std::string::npos) << log;
  for (const Snmpd* a : {&ups2, &ups3}) {
    const DeviceDescriptor* d = byPort(found, a->target());
    ASSERT_NE(d, nullptr) << a->target();
    EXPECT_EQ(optionOr(d->Options, "snmp_version"), "v2c");
    EXPECT_EQ(optionOr(d->Options, "mib_coverage"), "standard_rfc1628");
    EXPECT_EQ(counter(*a, kUsmUnknownEngineIds), 0) << "an SNMPv3 request reached a LAN host";
  }
  // The first test keeps a similar agent because it was configured by hand; being found on the LAN
  // is not enough.
  EXPECT_EQ(byPort(found, private4.target()), nullptr);  // a LAN agent with only a private OID
  EXPECT_EQ(counter(private4, kUsmUnknownEngineIds), 0);

  const DeviceDescriptor* v3 = byPort(found, v3agent5.target());
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(optionOr(v3->Options, "snmp_version"), "v3");
  EXPECT_FALSE(optionValue(v3->Options, "community"));
  // The control for the zero checks above: the counter does move when SNMPv3 is used.
  EXPECT_GT(counter(v3agent5, kUsmUnknownEngineIds), 0);
  for (const char* secret : {kAuthPass, kPrivPass}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    for (const auto& d : found) {
      for (const auto& [k, v] : *d.Options) EXPECT_EQ(v.find(secret), std::string::npos) << k;
    }
  }
}

// With the NUT SNMP driver in the engine folder: its automatic MIB choice reads the agent (a
// mapping of its own: full_nut), and its arguments carry no community.
TEST(SnmpDiscovery, SnmpUpsDriverQualifiesWhenPresent) {
  if (::access("/lib/nut/snmp-ups", X_OK) != 0) GTEST_SKIP() << "nut-snmp is not installed";
  SnmpdOptions o;
  o.community = kCommunity;
  Snmpd agent(test::Rfc1628State::onMains().objects(), o);
  test::TempDir root;
  auto m = manager(root, {}, true);
  // The first test's agent data yields ietf-snmp; here the linked driver must change the result to
  // snmp-ups.
  const auto found = m->ScanSNMP({kCommunity}, {agent.target()}, false, {});
  ASSERT_EQ(found.size(), 1u) << m->GetTraceLog();
  const DeviceDescriptor& d = found.front();
  EXPECT_EQ(d.Driver, "snmp-ups");
  EXPECT_EQ(optionOr(d.Options, "mibs"), "auto");
  EXPECT_EQ(optionOr(d.Options, "pollinterval"), "5");
  EXPECT_EQ(optionOr(d.Options, "pollfreq"), "10");
  EXPECT_EQ(optionOr(d.Options, "vendor"), "Acme Power");
  EXPECT_EQ(optionOr(d.Options, "model"), "Rack 1500");
  EXPECT_EQ(optionOr(d.Options, "cached_type"), "ups");
  EXPECT_EQ(optionOr(d.Options, "community"), kCommunity);
  const std::string coverage = optionOr(d.Options, "mib_coverage");
  EXPECT_TRUE(coverage == "full_nut" || coverage == "standard_rfc1628") << coverage;
  // No probe folder is left behind.
  for (const auto& e : fs::directory_iterator("/tmp")) {
    // Fails only if a probe folder still holds a ups.conf naming this agent, so folders from other
    // scans on the machine do not matter.
    EXPECT_FALSE(e.path().filename().string().starts_with("vorda-snmpprobe-") &&
                 fs::exists(e.path() / "ups.conf") && test::readText(e.path() / "ups.conf").find(agent.target()) !=
                                                           std::string::npos);
  }
}

// Requalification of one endpoint: the device's community first, then the configured ones
// (blank and repeated ones skipped); a wrong SNMPv3 pass phrase falls back to the communities.
TEST(SnmpDiscovery, SingleEndpointRequalification) {
  SnmpdOptions o;
  o.community = "B";
  o.users = {SnmpdUser{"scanner", "SHA-512", kAuthPass, "AES-256", kPrivPass, false}};
  Snmpd agent(test::Rfc1628State::onMains().objects(), o);
  test::TempDir root;
  auto m = manager(root);
  // The agent accepts only "B". SNMPv3 fails on the pass phrase, "A" is refused, its repeat and
  // the blank are skipped, and "B" answers over v2c.
  auto d = m->QualifySingleSnmpEndpoint(" " + agent.target() + " ", "A", {"A", " ", "B"}, v3Creds("wrong-pass-phrase"));
  ASSERT_TRUE(d.has_value()) << m->GetTraceLog();
  EXPECT_EQ(optionOr(d->Options, "community"), "B");
  EXPECT_EQ(optionOr(d->Options, "snmp_version"), "v2c");
  EXPECT_EQ(optionOr(d->Options, "mib_coverage"), "standard_rfc1628");

  // With no community at all, only SNMPv3 can succeed, which shows the agent's user works and the
  // earlier fallback came from the pass phrase.
  auto v3 = m->QualifySingleSnmpEndpoint(agent.target(), "", {}, v3Creds());
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(optionOr(v3->Options, "snmp_version"), "v3");
  EXPECT_NE(m->GetTraceLog().find("[SNMP Single-Refresh] Re-qualifying endpoint " + agent.target() + " (v3Enabled=true)..."),
            std::string::npos);
  // A rejected pass phrase must stay out of the log just as a working one must.
  EXPECT_EQ(m->GetTraceLog().find("wrong-pass-phrase"), std::string::npos);
}

}  // namespace
}  // namespace vorda::nutmanager
