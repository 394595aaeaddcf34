// The client against a real snmpd on the loopback, with Net-SNMP's own tools as the oracle.
#include <gtest/gtest.h>

#include <sstream>

#include "snmp/client.h"
#include "support/child_process.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::snmp {
namespace {

using namespace std::chrono_literals;

class SnmpdClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    snmpd_ = new test::Snmpd(dir_->path(), {"rocommunity e2e-secret 127.0.0.1", "sysName vorda-e2e",
                                            "sysLocation   Rack 7  ", "sysContact ops@example.invalid"});
  }
  static void TearDownTestSuite() {
    delete snmpd_;
    delete dir_;
  }

  // snmpwalk's view of a subtree: numeric OID (no leading dot) to the value text.
  static std::map<std::string, std::string> netSnmpWalk(const std::string& version, const std::string& root) {
    const auto names = test::run({"/usr/bin/snmpwalk", "-v", version, "-c", "e2e-secret", "-On", "-Oq", "-Oe", "-Ot",
                                  "-M", dir_->path().string(), "-m", "", snmpd_->target(), root});
    EXPECT_EQ(names.exitCode, 0) << names.err;
    std::map<std::string, std::string> out;
    std::istringstream in(names.out);
    std::string line;
    while (std::getline(in, line)) {
      const auto sp = line.find(' ');
      std::string oid = line.substr(0, sp);
      if (oid.starts_with('.')) oid.erase(0, 1);
      std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.starts_with('.')) value.erase(0, 1);
      out[oid] = value;
    }
    return out;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::Snmpd* snmpd_ = nullptr;
  const SnmpV2cClient client_{1500ms};
};

TEST_F(SnmpdClient, GetMultiOfTheSystemGroupAtBothVersions) {
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0",
                                         "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0"};
  for (int version : {kVersion1, kVersion2c}) {
    SCOPED_TRACE(version);
    const auto r = client_.GetMulti("127.0.0.1", snmpd_->port(), "e2e-secret", version, oids);
    ASSERT_TRUE(r.has_value()) << r.error().message() << snmpd_->log();
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.5.0").Str, "vorda-e2e");
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.6.0").Str, "Rack 7");
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.2.0").Tag, kTagObjectId);
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.2.0").Str, "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.3.0").Tag, kTagTimeTicks);
    EXPECT_TRUE(r->at("1.3.6.1.2.1.1.3.0").IsInt);
    EXPECT_FALSE(r->at("1.3.6.1.2.1.1.1.0").Str.empty());
  }
}

TEST_F(SnmpdClient, MissingObjects) {
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.99.0"};
  // v2c: noSuchObject is dropped; v1: noSuchName leads to single GETs.
  for (int version : {kVersion2c, kVersion1}) {
    SCOPED_TRACE(version);
    const auto r = client_.GetMulti(snmpd_->target(), 0, "e2e-secret", version, oids);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at("1.3.6.1.2.1.1.5.0").Str, "vorda-e2e");
  }
  const std::vector<std::string> missing = {"1.3.6.1.2.1.1.99.0"};
  const auto v1 = client_.GetMulti(snmpd_->target(), 0, "e2e-secret", kVersion1, missing);
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error().message(), "snmp error status 2");
  const auto v2 = client_.GetMulti(snmpd_->target(), 0, "e2e-secret", kVersion2c, missing);
  ASSERT_TRUE(v2.has_value());
  EXPECT_TRUE(v2->empty());
}

TEST_F(SnmpdClient, GetNextAndWalkMatchSnmpwalk) {
  const auto next = client_.GetNext(snmpd_->target(), 0, "e2e-secret", kVersion2c, "1.3.6.1.2.1.1");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->OID, "1.3.6.1.2.1.1.1.0");

  for (auto [version, text] : {std::pair{kVersion2c, "2c"}, std::pair{kVersion1, "1"}}) {
    SCOPED_TRACE(text);
    const auto walk = client_.WalkSubtreeWithStatus(snmpd_->target(), 0, "e2e-secret", version, "1.3.6.1.2.1.1", 200);
    EXPECT_FALSE(walk.transportFailure);
    const auto want = netSnmpWalk(text, "1.3.6.1.2.1.1");
    ASSERT_GT(want.size(), 8u);
    ASSERT_EQ(walk.values.size(), want.size());
    for (const auto& [oid, value] : want) {
      SCOPED_TRACE(oid);
      ASSERT_EQ(walk.values.count(oid), 1u);
      const SnmpValue& v = walk.values.at(oid);
      if (v.Tag == kTagTimeTicks) continue;  // sysUpTime and friends move between the two walks
      EXPECT_EQ(v.Str, value);
    }
  }
}

TEST_F(SnmpdClient, ProbesAndAWrongCommunity) {
  const SnmpV2cClient fast{300ms};
  const std::vector<std::string> communities = {"wrong", "e2e-secret"};
  const auto p = fast.ProbeAgent(snmpd_->target(), communities);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.community, "e2e-secret");
  EXPECT_EQ(p.version, "v2c");
  EXPECT_EQ(p.sysObjectID, "1.3.6.1.4.1.8072.3.2.10");
  // This snmpd has no UPS MIB.
  EXPECT_FALSE(fast.ProbeIetfRfc1628(snmpd_->target(), "e2e-secret", "v2c"));

  // A wrong community is never answered: a time-out.
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  const auto r = fast.GetMulti(snmpd_->target(), 0, "wrong", kVersion2c, oids);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTransportError(r.error()));
  const auto w = fast.WalkSubtreeWithStatus(snmpd_->target(), 0, "wrong", kVersion2c, "1.3.6.1.2.1.1", 10);
  EXPECT_TRUE(w.transportFailure);
  EXPECT_TRUE(w.values.empty());
}

}  // namespace
}  // namespace vorda::snmp
