// The client against a real snmpd on the loopback, with Net-SNMP's own tools as the oracle.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "snmp/client.h"
#include "support/child_process.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::snmp {
namespace {

using namespace std::chrono_literals;

// Reads one shared snmpd twice, once through SnmpV2cClient and once through Net-SNMP's command
// line tools, and expects the same answers. The agent is started once for the suite with UPS
// objects plus values at the edges of their types. netSnmp() turns a tool's output into a map from
// OID to text, and expectSame() compares that map with the client's result. Fixed values are
// checked as well where text alone would not show the type or number. The empty MIB settings here
// keep the tools from loading MIB files, so their output stays numeric.
const std::map<std::string, std::string> kToolEnv = {{"MIBS", ""}, {"MIBDIRS", "/nonexistent"}};

class SnmpdClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto objects = test::Rfc1628State::onMains().objects();
    // One of each kind a manager reads, past the UPS objects.
    objects.push_back({"1.3.6.1.2.1.33.1.9.1.0", "counter64", "1099511627776"});
    objects.push_back({"1.3.6.1.2.1.33.1.9.2.0", "ipaddress", "10.0.0.5"});
    // The largest unsigned 32-bit value, and the counter below is also above 2147483647; either
    // would turn negative if read as signed 32-bit.
    objects.push_back({"1.3.6.1.2.1.33.1.9.3.0", "gauge", "4294967295"});
    objects.push_back({"1.3.6.1.2.1.33.1.9.4.0", "counter", "4000000000"});
    objects.push_back({"1.3.6.1.2.1.33.1.9.5.0", "integer", "-2147483648"});
    // One arc is 2^32, which does not fit in 32 bits, so a client that cut arcs to that size would
    // print a different OID.
    objects.push_back({"1.3.6.1.2.1.33.1.9.6.0", "objectid", ".1.3.6.1.4.1.318.4294967296.7"});
    objects.push_back({"1.3.6.1.2.1.33.1.9.7.0", "timeticks", "360000"});
    snmpd_ = std::make_unique<test::Snmpd>(objects, "e2e-secret");
  }
  static void TearDownTestSuite() { snmpd_.reset(); }

  // Net-SNMP's view: numeric OID (no leading dot) to the value as text.
  static std::map<std::string, std::string> netSnmp(const std::string& tool, const std::string& version,
                                                    const std::vector<std::string>& oids) {
    // -On prints numeric OIDs, -Oq drops the type and equals sign, -Oe prints enums as numbers and
    // -Ot prints raw timeticks. Each line is then an OID, a space and the value.
    std::vector<std::string> argv = {"/usr/bin/" + tool, "-v", version, "-c", "e2e-secret", "-On", "-Oq", "-Oe",
                                     "-Ot", snmpd_->target()};
    argv.insert(argv.end(), oids.begin(), oids.end());
    const auto r = test::run(argv, std::chrono::seconds(30), kToolEnv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first space only, so a value with spaces stays whole. A line without a space
      // becomes an OID with an empty value.
      const auto sp = line.find(' ');
      std::string oid = line.substr(0, sp);
      if (oid.starts_with('.')) oid.erase(0, 1);
      std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
      // The tools quote strings and put a dot before OID values, while the client does neither;
      // both are removed so that the texts can match.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.starts_with('.')) value.erase(0, 1);
      out[oid] = value;
    }
    return out;
  }

  // Equal sizes plus every wanted OID found means the key sets are the same, so an extra value
  // from the client fails too.
  static void expectSame(const ValueMap& got, const std::map<std::string, std::string>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [oid, value] : want) {
      SCOPED_TRACE(oid);
      ASSERT_EQ(got.count(oid), 1u);
      const SnmpValue& v = got.at(oid);
      // Only the value is skipped; the OID must still be there. The fixed timeticks object under
      // 1.3.6.1.2.1.33 is compared as usual.
      if (oid.starts_with("1.3.6.1.2.1.1.") && v.Tag == kTagTimeTicks) continue;  // uptimes move between reads
      EXPECT_EQ(v.Str, value);
    }
  }

  static inline std::unique_ptr<test::Snmpd> snmpd_;
  const SnmpV2cClient client_{1500ms};
};

TEST_F(SnmpdClient, GetMultiAtBothVersionsMatchesSnmpget) {
  // The Counter64 object is left out because SNMPv1 cannot carry that type; it is read alone at
  // v2c below.
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.1.0",      "1.3.6.1.2.1.1.2.0",      "1.3.6.1.2.1.1.5.0",
                                         "1.3.6.1.2.1.33.1.1.1.0", "1.3.6.1.2.1.33.1.3.3.1.3.1",
                                         "1.3.6.1.2.1.33.1.9.2.0", "1.3.6.1.2.1.33.1.9.3.0", "1.3.6.1.2.1.33.1.9.4.0",
                                         "1.3.6.1.2.1.33.1.9.5.0", "1.3.6.1.2.1.33.1.9.6.0", "1.3.6.1.2.1.33.1.9.7.0"};
  for (auto [version, text] : {std::pair{kVersion1, "1"}, std::pair{kVersion2c, "2c"}}) {
    SCOPED_TRACE(text);
    // Host and port are given apart here, while the other calls pass target() with port 0, so both
    // ways of naming the agent are used.
    const auto r = client_.GetMulti("127.0.0.1", snmpd_->port(), "e2e-secret", version, oids);
    ASSERT_TRUE(r.has_value()) << r.error().message() << snmpd_->logs();
    expectSame(*r, netSnmp("snmpget", text, oids));
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.2.0").Str, "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(r->at("1.3.6.1.2.1.33.1.1.1.0").Str, "Acme Power");
    // expectSame() looks at Str only, so the decoded numbers and tags need checks of their own.
    EXPECT_EQ(r->at("1.3.6.1.2.1.33.1.3.3.1.3.1").Int, 2301);
    EXPECT_EQ(r->at("1.3.6.1.2.1.33.1.9.3.0").Int, 4294967295);
    EXPECT_EQ(r->at("1.3.6.1.2.1.33.1.9.5.0").Int, -2147483648);
    EXPECT_EQ(r->at("1.3.6.1.2.1.33.1.9.7.0").Tag, kTagTimeTicks);
  }
  // Counter64 exists at v2c only.
  const std::vector<std::string> c64 = {"1.3.6.1.2.1.33.1.9.1.0"};
  const auto r = client_.GetMulti(snmpd_->target(), 0, "e2e-secret", kVersion2c, c64);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at(c64[0]).Tag, kTagCounter64);
  // This is 2^40, so a value cut to 32 bits would read as 0.
  EXPECT_EQ(r->at(c64[0]).Int, 1099511627776);
}

TEST_F(SnmpdClient, MissingObjects) {
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.99.0"};
  // The name is asked from snmpget instead of being written as a fixed text.
  const auto name = netSnmp("snmpget", "2c", {"1.3.6.1.2.1.1.5.0"}).at("1.3.6.1.2.1.1.5.0");
  // v2c: noSuchObject is dropped; v1: noSuchName leads to single GETs.
  for (int version : {kVersion2c, kVersion1}) {
    SCOPED_TRACE(version);
    const auto r = client_.GetMulti(snmpd_->target(), 0, "e2e-secret", version, oids);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.5.0").Str, name);
  }
  // With nothing else in the request the versions differ: v1 reports error status 2, noSuchName,
  // while v2c succeeds with an empty map.
  const std::vector<std::string> missing = {"1.3.6.1.2.1.1.99.0"};
  const auto v1 = client_.GetMulti(snmpd_->target(), 0, "e2e-secret", kVersion1, missing);
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error().message(), "snmp error status 2");
  const auto v2 = client_.GetMulti(snmpd_->target(), 0, "e2e-secret", kVersion2c, missing);
  ASSERT_TRUE(v2.has_value());
  EXPECT_TRUE(v2->empty());
}

TEST_F(SnmpdClient, GetNextAndWalksMatchSnmpwalk) {
  const auto next = client_.GetNext(snmpd_->target(), 0, "e2e-secret", kVersion2c, "1.3.6.1.2.1.1");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->OID, "1.3.6.1.2.1.1.1.0");

  for (auto [version, text] : {std::pair{kVersion2c, "2c"}, std::pair{kVersion1, "1"}}) {
    for (const char* root : {"1.3.6.1.2.1.1", "1.3.6.1.2.1.33"}) {
      SCOPED_TRACE(std::string(text) + " " + root);
      // The limit of 500 must stay above the number of objects in either subtree, or the client's
      // walk would be cut short and the sizes would differ.
      const auto walk = client_.WalkSubtreeWithStatus(snmpd_->target(), 0, "e2e-secret", version, root, 500);
      EXPECT_FALSE(walk.transportFailure);
      const auto want = netSnmp("snmpwalk", text, {root});
      // Guards against two nearly empty results agreeing with each other.
      ASSERT_GT(want.size(), 8u);
      expectSame(walk.values, want);
    }
  }
}

TEST_F(SnmpdClient, ProbesAndAWrongCommunity) {
  // The short time limit keeps the unanswered requests below from waiting 1.5 seconds.
  const SnmpV2cClient fast{300ms};
  // The wrong community comes first, so the probe has to go on after silence to find the agent.
  const std::vector<std::string> communities = {"wrong", "e2e-secret"};
  const auto p = fast.ProbeAgent(snmpd_->target(), communities);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.community, "e2e-secret");
  EXPECT_EQ(p.version, "v2c");
  EXPECT_EQ(p.sysObjectID, "1.3.6.1.4.1.8072.3.2.10");
  EXPECT_TRUE(fast.ProbeIetfRfc1628(snmpd_->target(), "e2e-secret", "v1"));
  EXPECT_TRUE(fast.ProbeIetfRfc1628(snmpd_->target(), "e2e-secret", "v2c"));

  // A wrong community is never answered: a time-out.
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  const auto r = fast.GetMulti(snmpd_->target(), 0, "wrong", kVersion2c, oids);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTransportError(r.error()));
  EXPECT_FALSE(fast.ProbeIetfRfc1628(snmpd_->target(), "wrong", "v2c"));
  const auto w = fast.WalkSubtreeWithStatus(snmpd_->target(), 0, "wrong", kVersion2c, "1.3.6.1.2.1.1", 10);
  // Silence sets transportFailure, which tells it apart from a subtree that is simply empty.
  EXPECT_TRUE(w.transportFailure);
  EXPECT_TRUE(w.values.empty());
}

}  // namespace
}  // namespace vorda::snmp
