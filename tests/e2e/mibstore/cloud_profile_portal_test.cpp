// Signed cloud MIB profiles from a fake portal over HTTPS (its own test CA) with envelopes
// signed by a key pair made here, tried live on a real snmpd: what is installed, what is
// refused, and how often the portal is asked.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

#include "common/clock.h"
#include "common/paths.h"
#include "common/text.h"
#include "mibstore/cloud_envelope.h"
#include "mibstore/mib_store.h"
#include "support/fake_portal.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::mibstore {
namespace {

namespace fs = std::filesystem;
using collector::MetricMap;

const std::string kAcme = "1.3.6.1.4.1.55555.1.";

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += k[p[i] >> 4];
    out += k[p[i] & 15];
  }
  return out;
}

// A fresh Ed25519 key pair: the store gets the public half, the portal signs with the other.
struct TestSigner {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                         EVP_PKEY_free};
  std::string publicHex() const {
    unsigned char pub[32];
    size_t len = sizeof pub;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &len), 1);
    return hex(pub, len);
  }
  std::string signHex(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
    return hex(sig, len);
  }
};

std::string envelope(const std::string& payload, const std::string& sig, const std::string& sha = "") {
  std::string body = R"({"schema_version": 1, )";
  if (!sha.empty()) body += R"("sha256": ")" + sha + R"(", )";
  return body + R"("signature_ed25519": ")" + sig + R"(", "payload": )" + payload + "}";
}

CompiledMibModule acmeModule() {
  auto text = test::readText(test::sourceDir() / "tests/fixtures/mibs/ACME-UPS-MIB.txt");
  auto m = ParseMibContent("ACME-UPS-MIB.txt", text, "user_import", {});
  EXPECT_TRUE(m.has_value());
  return m ? *m : CompiledMibModule{};
}

struct CloudFixture {
  test::TempDir root;
  TestSigner signer;
  FakeClock clock;
  std::unique_ptr<test::Snmpd> agent;
  std::unique_ptr<test::FakePortal> portal;
  std::map<std::string, test::PortalReply> replies;  // by sys_oid
  std::mutex mu;
  std::unique_ptr<MibStore> store;

  CloudFixture() {
    test::SnmpdOptions o;
    o.community = "Rd-cloud-c0mmunity";
    o.sysObjectID = "1.3.6.1.4.1.55555.1.9";
    o.vendorRoot = "1.3.6.1.4.1.55555";
    o.vendorObjects = {{kAcme + "1.1.0", "string", "Acme Power"},
                       {kAcme + "2.1.0", "integer", "93"},
                       {kAcme + "3.1.0", "integer", "2301"}};
    agent = std::make_unique<test::Snmpd>(test::Rfc1628State::onMains().objects(), o);
    portal = std::make_unique<test::FakePortal>(root.path() / "portal", [this](const test::PortalRequest& r) {
      std::lock_guard lk(mu);
      auto it = r.query.find("sys_oid");
      if (r.path != "/api/v1/mib-profiles/lookup" || it == r.query.end() || !replies.contains(it->second))
        return test::PortalReply{404, "{}"};
      return replies.at(it->second);
    });
    portal::PortalSettings ps;
    ps.caFile = portal->pki().caFile;
    MibStoreOptions mo;
    mo.cloudPubKeyHex = signer.publicHex();
    mo.portal = std::make_shared<portal::PortalClient>(ps);
    mo.clock = &clock;
    store = MibStore::NewMibStore(root.path(), std::move(mo));
  }
  void answer(const std::string& sysOID, test::PortalReply r) {
    std::lock_guard lk(mu);
    replies[sysOID] = std::move(r);
  }
  size_t lookups() const { return portal->requests().size(); }
  CloudUpgradeResult evaluate(const std::string& sysOID, const MetricMap& base = {}) {
    return store->FetchAndEvaluateCloudProfile(portal->baseURL(), agent->target(), "v2c", agent->community(), {},
                                               sysOID, base);
  }
};

TEST(CloudProfilesEndToEnd, AGoodSignedProfileIsTriedLiveAndInstalled) {
  CloudFixture f;
  const std::string sysOID = "1.3.6.1.4.1.55555.1.9";
  const std::string payload = json::dump(toJson(acmeModule()), true);
  // The digest in capitals is the same digest.
  f.answer(sysOID, {200, envelope(payload, f.signer.signHex(payload), toUpperAscii(sha256Hex(payload)))});
  const CloudUpgradeResult r = f.evaluate(sysOID, {{"driver.name", std::string("snmp-ups")}});
  ASSERT_TRUE(r.Upgraded);
  EXPECT_EQ(r.ModuleName, "ACME-UPS-MIB");
  EXPECT_EQ(r.LiveMibVars, 3);
  EXPECT_EQ(r.TrapsCount, 1);
  EXPECT_EQ(r.UnlockedNutKeys, (std::vector<std::string>{"battery.charge", "device.mfr", "input.voltage", "ups.mfr"}));
  ASSERT_EQ(f.portal->requests().size(), 1u);
  EXPECT_EQ(f.portal->requests()[0].method, "GET");
  EXPECT_EQ(f.portal->requests()[0].query.at("sys_oid"), sysOID);

  EXPECT_TRUE(f.store->HasProfileForSysOID(sysOID));
  const auto m = f.store->moduleByName("ACME-UPS-MIB");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Source, "cloud_signed");
  EXPECT_EQ(m->VerifiedSysOIDs, std::vector<std::string>{sysOID});
  const std::string cloudFile =
      test::readText(agentStateDir(f.root.path()) / "mibs" / "cloud_verified_profiles.json");
  EXPECT_NE(cloudFile.find("\"source\": \"cloud_signed\""), std::string::npos);
  // Covered exactly now: no second lookup.
  EXPECT_FALSE(f.evaluate(sysOID).Upgraded);
  EXPECT_EQ(f.lookups(), 1u);
}

TEST(CloudProfilesEndToEnd, RefusedAnswersInstallNothing) {
  CloudFixture f;
  const std::string payload = json::dump(toJson(acmeModule()), true);
  const std::string sig = f.signer.signHex(payload);
  std::string tampered = payload;
  tampered.replace(tampered.find("ACME-UPS-MIB"), 12, "ACME-UPS-MIC");
  const std::string compact = json::dump(toJson(acmeModule()), false);  // same JSON, indented differently
  std::string big = envelope(payload, sig);
  big.insert(big.size() - 1, std::string(2 * 1024 * 1024, ' '));
  TestSigner stranger;
  struct Case {
    const char* name;
    test::PortalReply reply;
  } cases[] = {
      {"404", {404, envelope(payload, sig)}},
      {"500", {500, envelope(payload, sig)}},
      {"over 2 MiB", {200, big}},
      {"tampered payload", {200, envelope(tampered, sig)}},
      {"re-indented payload", {200, envelope(compact, sig)}},
      {"63-byte signature", {200, envelope(payload, sig.substr(0, 126))}},
      {"65-byte signature", {200, envelope(payload, sig + "00")}},
      {"another key", {200, envelope(payload, stranger.signHex(payload))}},
      {"wrong digest", {200, envelope(payload, sig, sha256Hex(payload + " "))}},
      {"no signature", {200, envelope(payload, "")}},
      {"not json", {200, "<html>portal</html>"}},
      {"empty", {200, ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sysOID = "1.3.6.1.4.1.55555.1.9." + std::to_string(++n);
    f.answer(sysOID, c.reply);
    EXPECT_FALSE(f.store->fetchVerifiedCloudModule(f.portal->baseURL(), sysOID, std::chrono::hours(6)));
    EXPECT_FALSE(f.evaluate(sysOID).Upgraded);
    EXPECT_FALSE(f.store->HasProfileForSysOID(sysOID));
  }
  EXPECT_FALSE(f.store->moduleByName("ACME-UPS-MIB"));
  EXPECT_FALSE(f.store->moduleByName("ACME-UPS-MIC"));
  EXPECT_FALSE(fs::exists(agentStateDir(f.root.path()) / "mibs" / "cloud_verified_profiles.json"));
  // Each sysObjectID was asked once: the failed lookup counts for the cooldown too.
  EXPECT_EQ(f.lookups(), std::size(cases));
}

TEST(CloudProfilesEndToEnd, SixHourMemoryAndClearCloudCooldown) {
  CloudFixture f;
  const std::string sysOID = "1.3.6.1.4.1.55555.1.9";
  EXPECT_FALSE(f.evaluate(sysOID).Upgraded);  // 404
  EXPECT_FALSE(f.evaluate(sysOID).Upgraded);
  EXPECT_EQ(f.lookups(), 1u);
  f.clock.advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_FALSE(f.evaluate(sysOID).Upgraded);
  EXPECT_EQ(f.lookups(), 1u);
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(f.evaluate(sysOID).Upgraded);
  EXPECT_EQ(f.lookups(), 2u);
  f.store->ClearCloudCooldown();
  // The MIB text form, parsed as a cloud profile.
  json::Json text = json::Json::object();
  text["file_name"] = "ACME-UPS-MIB.txt";
  text["mib_content"] = test::readText(test::sourceDir() / "tests/fixtures/mibs/ACME-UPS-MIB.txt");
  const std::string payload = json::dump(text, false);
  f.answer(sysOID, {200, envelope(payload, f.signer.signHex(payload), sha256Hex(payload))});
  // An RFC 1628 reader's device takes a profile whose values answer even without a new key.
  const MetricMap full = {{"driver.name", std::string("ietf-snmp")}, {"battery.charge", 90.0},
                          {"input.voltage", 230.0},                 {"device.mfr", std::string("A")},
                          {"ups.mfr", std::string("A")},            {"output.voltage", 230.0}};
  const auto r = f.evaluate(sysOID, full);
  EXPECT_EQ(f.lookups(), 3u);
  ASSERT_TRUE(r.Upgraded);
  EXPECT_TRUE(r.UnlockedNutKeys.empty());
  const auto m = f.store->moduleByName("ACME-UPS-MIB");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Source, "cloud_signed");
  EXPECT_EQ(m->VerifiedSysOIDs, std::vector<std::string>{sysOID});
}

TEST(CloudProfilesEndToEnd, ANutDriverDeviceThatLacksNothingKeepsItsValues) {
  CloudFixture f;
  const std::string sysOID = "1.3.6.1.4.1.55555.1.9";
  const std::string payload = json::dump(toJson(acmeModule()), true);
  f.answer(sysOID, {200, envelope(payload, f.signer.signHex(payload))});
  const MetricMap full = {{"driver.name", std::string("snmp-ups")}, {"battery.charge", 90.0},
                          {"input.voltage", 230.0},                {"device.mfr", std::string("A")},
                          {"ups.mfr", std::string("A")},           {"output.voltage", 230.0}};
  EXPECT_FALSE(f.evaluate(sysOID, full).Upgraded);
  EXPECT_FALSE(f.store->moduleByName("ACME-UPS-MIB"));
  EXPECT_EQ(f.lookups(), 1u);
}

}  // namespace
}  // namespace vorda::mibstore
