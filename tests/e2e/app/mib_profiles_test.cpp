// Vendor MIB profiles through the App against a real snmpd serving a vendor subtree: an import
// verified on the monitored device, the next reading with its MIB values, "base_only", and a
// failed reading that MIB values never turn online.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <mutex>
#include <string>

#include "app/app.h"
#include "collector/reading_codes.h"
#include "collector/status.h"
#include "common/paths.h"
#include "nutmanager/device_descriptor.h"
#include "mibstore/cloud_envelope.h"
#include "support/fake_portal.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using collector::MetricValue;

// The test agents and the devices built by snmpDevice share this community. The cloud profile test
// also searches the trace file for it to prove that it is not written there, so it must stay a
// string that cannot turn up by chance.
const std::string kCommunity = "Rd-mib-c0mmunity";
const std::string kSysOID = "1.3.6.1.4.1.55555.1.9";
// The trailing dot makes this a prefix for plain joining: kAcme + "2.1.0" gives
// 1.3.6.1.4.1.55555.1.2.1.0.
const std::string kAcme = "1.3.6.1.4.1.55555.1.";

// Eleven objects, and the tests count on that number: the import message and live_mib_vars both
// expect 11 live values, so adding or removing an entry here changes them. Integers are raw, so
// 4998 is expected back as 49.98. The last entry is a table cell whose index stays in its key,
// mib.acmeAlarmDescr.1, while the scalars lose their final 0.
test::SnmpObjects acmeObjects() {
  return {{kAcme + "1.1.0", "string", "Acme Power"}, {kAcme + "1.2.0", "string", "AC-0042"},
          {kAcme + "2.1.0", "integer", "93"},        {kAcme + "2.2.0", "integer", "545"},
          {kAcme + "2.3.0", "integer", "1"},         {kAcme + "3.1.0", "integer", "2301"},
          {kAcme + "3.2.0", "integer", "4998"},      {kAcme + "4.1.0", "integer", "1"},
          {kAcme + "4.2.0", "integer", "1"},         {kAcme + "4.3.0", "integer", "1"},
          {kAcme + "5.1.1.2.1", "string", "Fan failure"}};
}

// The vendor root lies one arc above kAcme, so it covers the vendor objects and kSysOID alike. The
// options come back by value, which lets the mismatch test change its own copy.
test::SnmpdOptions acmeAgent() {
  test::SnmpdOptions o;
  o.community = kCommunity;
  o.sysObjectID = kSysOID;
  o.vendorRoot = "1.3.6.1.4.1.55555";
  o.vendorObjects = acmeObjects();
  return o;
}

// emplace keeps a key that is already there, so a version or community given by the caller wins
// over these defaults.
nutmanager::DeviceDescriptor snmpDevice(const std::string& slot, const std::string& port, nutmanager::OptionMap o) {
  o.emplace("snmp_version", "v2c");
  o.emplace("community", kCommunity);
  return nutmanager::DeviceDescriptor{slot, "SNMP (127.0.0.1)", "ietf-snmp", port, nutmanager::makeOptions(o)};
}

std::string acmeMib() { return test::readText(test::sourceDir() / "tests/fixtures/mibs/ACME-UPS-MIB.txt"); }

// Nothing here calls startup: the tests call the import, the poll and the profile check themselves
// and can assert right after each call. The hooks travel inside the options, so they must be
// complete before the App is made.
std::unique_ptr<App> newApp(const test::TempDir& root, MonitorHooks hooks = {}) {
  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  o.monitorHooks = std::move(hooks);
  return App::NewApp(o);
}

// A missing slot marks the test as failed but does not stop it: the caller goes on with an empty
// descriptor, and its later checks may fail too. Tests call this again after a change they want to
// see in the options.
nutmanager::DeviceDescriptor deviceNamed(const App& app, const std::string& slot) {
  for (const auto& d : app.deviceList())
    if (d.UpsName == slot) return d;
  ADD_FAILURE() << "no device " << slot;
  return {};
}

// A snapshot without metrics counts as 0, the same as one without MIB values. A test that expects
// 0 therefore has to assert first that the reading was online.
size_t mibKeys(const collector::TelemetrySnapshot& s) {
  size_t n = 0;
  if (s.Metrics)
    for (const auto& [k, _] : *s.Metrics) n += k.starts_with("mib.");
  return n;
}

// One device goes through four states: no profile, verified import, base_only and auto again. It
// is polled in each, so that the presence of mib. keys can be tied to the state alone.
TEST(MibProfilesEndToEnd, ImportIsVerifiedOnTheDeviceAndThePollCarriesItsValuesUntilBaseOnly) {
  test::TempDir root;
  // Keeps per-user configuration inside the temporary root. The variable belongs to the whole
  // process and is not restored, so each test sets its own value before it makes an App.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  // The agent serves the standard UPS objects and the vendor subtree together, so the same poll
  // can be checked for both sources and for which of them wins.
  test::Snmpd agent(test::Rfc1628State::onMains().objects(), acmeAgent());
  auto app = newApp(root);
  // ups2 is another maker's device whose operator chose the base driver values.
  app->replaceDevices({snmpDevice("ups1", agent.target(), {{"sys_oid", kSysOID}}),
                       snmpDevice("ups2", "127.0.0.1:9", {{"sys_oid", "1.3.6.1.4.1.9999.1"},
                                                          {"mib_profile_mode", "base_only"},
                                                          {"mib_coverage", "unsupported_private"}})});
  {
    // Before the import the device has no profile: no MIB values.
    auto snap = app->collectSingleDevice("gw", deviceNamed(*app, "ups1"), {});
    ASSERT_TRUE(snap.OnlineCommunication) << snap.Error.value_or("");
    EXPECT_EQ(mibKeys(snap), 0u);
  }

  // The name is a Windows path on purpose: the stored copy is expected under its last part alone,
  // ACME-UPS-MIB.txt.
  const auto r = app->ImportMibFileContent("C:\\Users\\op\\ACME-UPS-MIB.txt", acmeMib());
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.ModuleName, "ACME-UPS-MIB");
  EXPECT_EQ(r.MatchedUpsName, "ups1");
  EXPECT_EQ(r.LiveMatchedVars, 11);
  EXPECT_EQ(r.Message,
            "MIB Verified & Activated (ACME-UPS-MIB — 1.3.6.1.4.1.55555): matched ups1 with 11 live manufacturer "
            "parameters and 1 SNMP Trap definitions!");
  const fs::path mibs = agentStateDir(root.path()) / "mibs";
  EXPECT_EQ(test::readText(mibs / "imported" / "ACME-UPS-MIB.txt"), acmeMib());
  const std::string index = test::readText(mibs / "compiled_mib_index.json");
  // The match includes the line break and the eight spaces of the index file's layout, so it also
  // proves that kSysOID is the first verified entry. A change of indentation breaks it.
  EXPECT_NE(index.find("\"verified_sys_oids\": [\n        \"" + kSysOID + "\""), std::string::npos) << index;
  ASSERT_NE(app->mibStore(), nullptr);
  EXPECT_TRUE(app->mibStore()->HasProfileForSysOID(kSysOID));  // the live match made it exact

  const auto ups1 = deviceNamed(*app, "ups1");
  EXPECT_EQ(nutmanager::optionOr(ups1.Options, "mib_coverage"), "verified_mib");
  EXPECT_EQ(nutmanager::optionOr(ups1.Options, "mib_profile_mode"), "auto");
  const auto ups2 = deviceNamed(*app, "ups2");
  // The import may write only to the device it matched: ups2 keeps both the operator's mode and
  // its coverage.
  EXPECT_EQ(nutmanager::optionOr(ups2.Options, "mib_profile_mode"), "base_only");
  EXPECT_EQ(nutmanager::optionOr(ups2.Options, "mib_coverage"), "unsupported_private");
  EXPECT_EQ(app->pendingFastPolls(), 1u);  // "mib_imported"

  // ups1 was fetched after the import, so this poll runs with the options the import wrote.
  auto snap = app->collectSingleDevice("gw", ups1, {});
  ASSERT_TRUE(snap.OnlineCommunication);
  ASSERT_TRUE(snap.Metrics);
  const auto& m = *snap.Metrics;
  // The vendor key keeps the integer 93, while battery.charge below carries the same reading as
  // the floating-point 93.0.
  EXPECT_EQ(m.at("mib.acmeBatteryCapacity"), MetricValue(int64_t{93}));
  EXPECT_EQ(m.at("mib.acmeInputFrequency"), MetricValue(49.98));
  EXPECT_EQ(m.at("mib.acmeBatteryCondition"), MetricValue(std::string("normal (1)")));
  EXPECT_EQ(m.at("mib.acmeAlarmDescr.1"), MetricValue(std::string("Fan failure")));
  EXPECT_EQ(m.at("battery.charge"), MetricValue(93.0));  // the MIB's value over the standard one
  // Not every standard key takes the vendor's number: the MIB reads 49.98 here, yet the standard
  // key is expected to show 50.0.
  EXPECT_EQ(m.at("input.frequency"), MetricValue(50.0));
  EXPECT_EQ(m.at("battery.voltage"), MetricValue(54.5));
  EXPECT_EQ(collector::metricAsText(m.at("device.mfr")), "Acme Power");  // the reader's maker stays

  // The mode is trimmed and lower-cased before it is stored, so this odd spelling ends up as
  // base_only.
  EXPECT_EQ(app->SetDeviceMibProfileMode("ups1", "  BASE_ONLY "), "OK");
  EXPECT_EQ(nutmanager::optionOr(deviceNamed(*app, "ups1").Options, "mib_profile_mode"), "base_only");
  EXPECT_EQ(app->SetDeviceMibProfileMode("ups9", "auto"), "Selected UPS device was not found.");
  auto base = app->collectSingleDevice("gw", deviceNamed(*app, "ups1"), {});
  ASSERT_TRUE(base.OnlineCommunication);
  EXPECT_EQ(mibKeys(base), 0u);
  // Without the profile the standard object's 100 shows again in place of the vendor's 93, which
  // proves that the override left nothing behind.
  EXPECT_EQ(base.Metrics->at("battery.charge"), MetricValue(int64_t{100}));

  // A mode that is not recognised is accepted and stored as auto; it is not refused.
  EXPECT_EQ(app->SetDeviceMibProfileMode("ups1", "anything"), "OK");
  EXPECT_EQ(nutmanager::optionOr(deviceNamed(*app, "ups1").Options, "mib_profile_mode"), "auto");
  EXPECT_GT(mibKeys(app->collectSingleDevice("gw", deviceNamed(*app, "ups1"), {})), 0u);
}

TEST(MibProfilesEndToEnd, MibValuesNeverTurnAFailedReadingOnline) {
  test::TempDir root;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  // No standard objects are served, so whatever this agent answers comes from the vendor subtree
  // or the system group.
  test::Snmpd agent(test::SnmpObjects{}, acmeAgent());
  // The NUT SNMP driver's data went stale while the card still answers its vendor MIB.
  MonitorHooks hooks;
  // Stands in for the NUT reading: it fills in the identity and the error and leaves status and
  // metrics unset. A status or metric found later must therefore have been added by the App.
  hooks.collectNut = [](const std::string&, const std::string& gw, const std::string& slot, const std::string& desc) {
    collector::TelemetrySnapshot s;
    s.GatewayID = gw;
    s.UpsName = slot;
    s.Description = desc;
    s.Error = std::string(collector::kDataStaleError);
    return s;
  };
  auto app = newApp(root, hooks);
  // Staged without devices, then the device comes.
  const auto staged = app->ImportMibFileContent("ACME-UPS-MIB.txt", acmeMib());
  ASSERT_TRUE(staged.Success) << staged.Message;
  // With no device to ask, the 11 here counts definitions in the module, not values read live.
  EXPECT_EQ(staged.Message,
            "MIB Module 'ACME-UPS-MIB' (1.3.6.1.4.1.55555) staged in local index: 11 object definitions and 1 SNMP "
            "Trap definitions ready for next SNMP scan.");
  auto dev = snmpDevice("ups1", agent.target(), {{"sys_oid", kSysOID}});
  // snmpDevice sets ietf-snmp; the driver is changed so that the reading comes from the collectNut
  // hook.
  dev.Driver = "snmp-ups";
  app->replaceDevices({dev});

  auto snap = app->collectSingleDevice("gw", deviceNamed(*app, "ups1"), {});
  EXPECT_FALSE(snap.OnlineCommunication);
  EXPECT_EQ(snap.Error.value_or(""), collector::kDataStaleError);
  EXPECT_FALSE(snap.Status);
  ASSERT_TRUE(snap.Metrics);
  // The MIB values are still attached to the failed reading, but no status may be derived from
  // them, neither in the Status field nor as a metric.
  EXPECT_FALSE(snap.Metrics->contains("ups.status"));
  EXPECT_EQ(snap.Metrics->at("mib.acmeBatteryCapacity"), MetricValue(int64_t{93}));
}

TEST(MibProfilesEndToEnd, BlankImportAndAMismatchChangeNothing) {
  test::TempDir root;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  test::SnmpdOptions o = acmeAgent();
  // The agent reports a different enterprise and serves no vendor objects, so neither the family
  // nor a live value can match the module.
  o.sysObjectID = "1.3.6.1.4.1.8072.3.2.10";
  o.vendorObjects = {};
  test::Snmpd agent(test::Rfc1628State::onMains().objects(), o);
  auto app = newApp(root);
  // The device has no sys_oid option, so the identifier in the mismatch message below has to come
  // from the agent itself.
  app->replaceDevices({snmpDevice("ups1", agent.target(), {})});
  EXPECT_EQ(app->ImportMibFileContent("x.mib", " \n\t").Message, "Selected MIB file is empty.");
  const auto r = app->ImportMibFileContent("ACME-UPS-MIB.txt", acmeMib());
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message,
            "MIB Mismatch: Uploaded module 'ACME-UPS-MIB' belongs to device family 1.3.6.1.4.1.55555 (0 matching live "
            "parameters on your UPS), while active hardware reports ups1 (1.3.6.1.4.1.8072.3.2.10). Active "
            "monitoring was kept unchanged.");
  // A refused import must leave no trace: no profile in the store and no copy in the imported
  // directory.
  EXPECT_FALSE(app->mibStore()->ProfileInfoForSysOID("1.3.6.1.4.1.55555.1").found);
  EXPECT_FALSE(fs::exists(agentStateDir(root.path()) / "mibs" / "imported" / "ACME-UPS-MIB.txt"));
  const auto bad = app->ImportMibFileContent("bad.mib", "not a mib");
  EXPECT_EQ(bad.Message, "Invalid MIB file: invalid file format: missing SMI 'DEFINITIONS ::= BEGIN' header");
}

// ---- the background cloud profile check ----

class PairedTransport final : public mqtt::MqttTransport {
 public:
  explicit PairedTransport(std::string url) : MqttTransport("", ""), url_(std::move(url)) {}
  bool IsConfigured() const override { return true; }
  std::string PairedServerURL() const override { return url_; }

 private:
  std::string url_;
};

// Keeps emitted events in order for the test to compare. The lock guards against an emit from
// another thread, so readers of events take mu as well. The window calls do nothing.
class RecordingShell final : public ShellContext {
 public:
  void emit(const std::string& event, const json::Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(event, payload);
  }
  void show() override {}
  void unminimise() override {}
  void setAlwaysOnTop(bool) override {}
  void hide() override {}
  void quit() override {}
  std::mutex mu;
  std::vector<std::pair<std::string, json::Json>> events;
};

// Writes two lower-case digits for each byte, high half first: 0xAF gives k[10] and k[15], "af".
std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string{k[p[i] >> 4], k[p[i] & 15]};
  return out;
}

// A signed cloud profile of the Acme MIB for kSysOID, the key that verifies it, and a portal
// that serves it.
struct SignedProfilePortal {
  std::string keyHex;
  std::string body;
  // Declared last so that it is destroyed first: its handler reads body through this, and body
  // must outlive the server.
  std::unique_ptr<test::FakePortal> portal;

  explicit SignedProfilePortal(const fs::path& dir) {
    // A new key pair for each portal. The private half is freed when the constructor ends, and the
    // tests keep just the public half in keyHex.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           EVP_PKEY_free);
    unsigned char pub[32];
    // Holds the buffer size going in and the number of bytes written coming out; an Ed25519 public
    // key fills all 32.
    size_t pubLen = sizeof pub;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen), 1);
    keyHex = hexOf(pub, pubLen);
    json::Json text = json::Json::object();
    text["file_name"] = "ACME-UPS-MIB.txt";
    text["mib_content"] = acmeMib();
    // Serialised once, because the hash, the signature and the reply must cover exactly the same
    // bytes.
    const std::string payload = json::dump(text, true);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
    // digest for it and signs in one call.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(payload.data()),
                             payload.size()),
              1);
    // The payload is spliced in as it was signed. Building the envelope through the JSON library
    // could reorder or reformat it, and the signature would no longer match.
    body = R"({"schema_version":1,"sha256":")" + mibstore::sha256Hex(payload) + R"(","signature_ed25519":")" +
           hexOf(sig, sigLen) + R"(","payload":)" + payload + "}";
    // The handler captures this, so the object must stay where it was built; moving it would leave
    // the handler with a stale pointer.
    portal = std::make_unique<test::FakePortal>(dir, [this](const test::PortalRequest& r) {
      // The count check comes before at, so a lookup without sys_oid gets the 404 instead of an
      // exception.
      if (r.path == "/api/v1/mib-profiles/lookup" && r.query.count("sys_oid") && r.query.at("sys_oid") == kSysOID)
        return test::PortalReply{200, body};
      return test::PortalReply{404, "{}"};
    });
  }

  // A paired App that trusts this portal and its key.
  AppOptions appOptions(const test::TempDir& root) const {
    AppOptions o;
    o.appRoot = root.path().string();
    o.traceToStdout = false;
    // The paired URL ends in a slash while the portal compares the path exactly, so the App has to
    // join the two without doubling the slash.
    o.mqttTransport = [url = portal->baseURL()] { return std::make_unique<PairedTransport>(url + "/"); };
    portal::PortalSettings ps;
    ps.caFile = portal->pki().caFile;
    o.portalClient = std::make_shared<portal::PortalClient>(ps);
    o.cloudProfileKeyHex = keyHex;
    return o;
  }
};

TEST(MibProfilesEndToEnd, PairedAgentActivatesASignedCloudProfileForAnUncoveredDevice) {
  test::TempDir root;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  SignedProfilePortal cloud(root.path() / "portal");
  test::FakePortal& portal = *cloud.portal;
  test::Snmpd agent(test::Rfc1628State::onMains().objects(), acmeAgent());

  auto app = App::NewApp(cloud.appOptions(root));
  RecordingShell shell;
  // The App holds a pointer to a shell that is declared after it and so destroyed before it; the
  // test detaches it at the end for that reason.
  app->attachShell(&shell);
  // No sys_oid yet: the check reads it from the device and keeps it.
  nutmanager::OptionMap opts = {{"vendor", "Acme"}, {"model", "RT 3000"}, {"mib_coverage", "standard_rfc1628"}};
  app->replaceDevices({snmpDevice("ups1", agent.target(), opts),
                       snmpDevice("ups2", agent.target(), {{"mib_profile_mode", "base_only"}})});

  app->runBackgroundSnmpProfileCheck();

  ASSERT_EQ(portal.requests().size(), 1u);  // ups2 is base_only
  const auto ups1 = deviceNamed(*app, "ups1");
  EXPECT_EQ(nutmanager::optionOr(ups1.Options, "sys_oid"), kSysOID);
  EXPECT_EQ(nutmanager::optionOr(ups1.Options, "mib_coverage"), "verified_mib");
  // ups2 points at the same live agent, so its empty sys_oid shows that the check skipped it and
  // not that the read failed.
  EXPECT_EQ(nutmanager::optionOr(deviceNamed(*app, "ups2").Options, "sys_oid"), "");
  ASSERT_TRUE(app->mibStore()->HasProfileForSysOID(kSysOID));
  const auto notice = app->pendingCloudMibNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["ups_name"], "ups1");
  EXPECT_EQ((*notice)["module_name"], "ACME-UPS-MIB");
  EXPECT_EQ((*notice)["sys_oid"], kSysOID);
  EXPECT_EQ((*notice)["ip"], agent.target());
  EXPECT_EQ((*notice)["live_mib_vars"], 11);
  EXPECT_EQ((*notice)["traps_count"], 1);
  EXPECT_EQ(app->GetDashboardState()["cloud_mib_notice"], *notice);
  {
    std::lock_guard lk(shell.mu);
    // Asserted before indexing. The order matters too: the notice goes out before the page is told
    // to refresh.
    ASSERT_EQ(shell.events.size(), 2u);
    EXPECT_EQ(shell.events[0].first, "cloud-mib-upgraded");
    EXPECT_EQ(shell.events[0].second, *notice);
    EXPECT_EQ(shell.events[1].first, "dashboard-fast-refresh");
  }
  EXPECT_EQ(app->pendingFastPolls(), 1u);
  const std::string trace = test::readText(root / "usb_debug_trace.txt");
  EXPECT_NE(trace.find("[MIB Auto-Upgrade] Activated signed cloud profile ACME-UPS-MIB for ups1 (" + agent.target() +
                       ")"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find(kCommunity), std::string::npos);

  // Covered now: a second run asks nothing; the operator's revert drops the notice.
  app->runBackgroundSnmpProfileCheck();
  EXPECT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(app->SetDeviceMibProfileMode("ups1", "base_only"), "OK");
  EXPECT_FALSE(app->pendingCloudMibNotice());
  EXPECT_TRUE(app->GetDashboardState()["cloud_mib_notice"].is_null());
  app->detachShell();
}

// The profile check runs beside a scan of another bus: what it writes into the kept SNMP device
// survives the scan's new list.
TEST(MibProfilesEndToEnd, AProfileActivatedDuringAScanOfAnotherBusIsKept) {
  test::TempDir root;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  SignedProfilePortal cloud(root.path() / "portal");
  test::Snmpd agent(test::Rfc1628State::onMains().objects(), acmeAgent());
  AppOptions o = cloud.appOptions(root);
  // The hook needs the App, but the App is made from options that already hold the hook. The
  // pointer is captured by reference and set after NewApp, before the scan can call the hook.
  App* running = nullptr;
  o.monitorHooks.scanUsb = [&running](bool) {
    // Runs the whole check in the middle of the scan, so the device changes after the scan began
    // and before its result is merged. The empty list means that no USB device was found.
    running->runBackgroundSnmpProfileCheck();
    return DeviceList{};
  };
  auto app = App::NewApp(o);
  running = app.get();
  app->replaceDevices({snmpDevice("ups1", agent.target(),
                                  {{"vendor", "Acme"}, {"model", "RT 3000"}, {"mib_coverage", "standard_rfc1628"}})});

  EXPECT_TRUE(app->ScanUSB().is_null());

  // Proves that the hook ran and the check reached the portal; without it a scan that never called
  // the hook could go unnoticed.
  ASSERT_EQ(cloud.portal->requests().size(), 1u);
  const auto ups1 = deviceNamed(*app, "ups1");
  EXPECT_EQ(nutmanager::optionOr(ups1.Options, "sys_oid"), kSysOID);
  EXPECT_EQ(nutmanager::optionOr(ups1.Options, "mib_coverage"), "verified_mib");
  // The saved list is read as well, since a scan could keep the change in memory and still write
  // out the older device.
  const std::string saved = test::readText(agentStateDir(root.path()) / "active_devices.json");
  EXPECT_NE(saved.find(kSysOID), std::string::npos) << saved;
}

}  // namespace
}  // namespace vorda::app
