// The page's dashboard record: every key with its type, each device's derived texts, the MIB
// hints, the cloud and write-credential flags, and no secret in the record, its dump or the trace.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/app.h"
#include "app/app_dashboard.h"
#include "collector/reading_codes.h"
#include "collector/status.h"
#include "common/clock.h"
#include "common/paths.h"
#include "dpapi/sealed_store.h"
#include "mibstore/mib_module.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using collector::MetricMap;
using collector::MetricValue;
using collector::TelemetrySnapshot;
using nutmanager::DeviceDescriptor;

// A cloud link that reports itself paired and connected.
class PairedTransport final : public mqtt::MqttTransport {
 public:
  PairedTransport() : MqttTransport("", "") {}
  bool IsConfigured() const override { return true; }
  // Expected to appear word for word as cloud_status, so the App passes the link's summary on
  // without rewording it.
  std::string StatusSummary() const override { return "Connected | Sent: 3 | Buffered: 0"; }
  std::string PairedServerURL() const override { return "https://portal.test"; }
  bool IsCloudPaired() const override { return true; }
  std::string ActiveGatewayID() const override { return "node-77"; }
};

DeviceDescriptor device(const std::string& slot, const std::string& driver = "usbhid-ups",
                        nutmanager::OptionMap options = {}) {
  return DeviceDescriptor{slot, "USB (0001:0002)", driver, "auto", nutmanager::makeOptions(std::move(options))};
}

// Builds one poll result. The defaults describe a healthy device on mains, so a row names only
// what differs.
TelemetrySnapshot reading(const std::string& slot, bool online, MetricMap metrics, std::string status = "OL",
                          std::optional<std::string> error = std::nullopt) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.DeviceUID = "uid-" + slot;
  s.OnlineCommunication = online;
  s.Error = std::move(error);
  // An empty status leaves the pointer null, which stands for a device that answered without
  // reporting a status. That is a different case from a status text that cannot be read.
  if (!status.empty()) s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(status));
  s.Metrics = std::make_shared<MetricMap>(std::move(metrics));
  return s;
}

// Creates the App on first use instead of in SetUp, so a test can put files in the directory
// before the App reads them. Everything after that goes through the same App.
class Dashboard : public testing::Test {
 protected:
  // The argument matters only on the first call in a test. Later calls return the existing App,
  // whatever they pass.
  App& app(bool paired = false) {
    if (!app_) {
      // A configuration the test wrote itself is kept.
      if (!fs::exists(root_ / "agent_config.json")) {
        test::writeText(root_ / "agent_config.json", R"({"snmp_auto_lan": false, "gateway_id": "GW1"})");
      }
      AppOptions o;
      o.appRoot = root_.path().string();
      o.clock = &clock_;
      o.traceToStdout = false;
      if (paired) o.mqttTransport = [] { return std::make_unique<PairedTransport>(); };
      app_ = App::NewApp(o);
    }
    return *app_;
  }
  // One user-imported module that covers the enterprise 1.3.6.1.4.1.318.
  void withMibProfile() {
    // Has to run before the first call of app(), so that the index is on disk when the App starts.
    // It is written straight to the file, without importing a module.
    mibstore::CompiledMibModule m;
    m.ModuleName = "POWERNET-MIB";
    m.FileName = "powernet.mib";
    m.Source = "user_import";
    m.EnterpriseRoots = {"1.3.6.1.4.1.318"};
    mibstore::CompiledIndexFile f;
    // The index is keyed by the module's own name, so key and ModuleName have to agree.
    f.Modules[m.ModuleName] = m;
    const fs::path mibs = agentStateDir(root_.path()) / "mibs";
    fs::create_directories(mibs);
    test::writeText(mibs / "compiled_mib_index.json", json::dump(mibstore::toJson(f), true));
  }
  json::Json deviceEntry(const std::string& slot) {
    // A fresh record is built for every call, and the entry is returned as a copy because the
    // record ends with this function.
    const json::Json state = app().GetDashboardState();
    for (const auto& d : state["devices"]) {
      if (d["id"] == slot) return d;
    }
    // Marks the test as failed but does not stop it; the caller gets a null value and its own
    // checks fail as well.
    ADD_FAILURE() << "no device " << slot;
    return {};
  }

  // app_ is declared last and so destroyed first, while the directory and the clock it uses still
  // exist.
  test::TempDir root_;
  FakeClock clock_;
  std::unique_ptr<App> app_;
};

// Number takes whole and fractional values alike, Integer refuses a fractional one. The two OrNull
// kinds are for keys that must be present even when there is nothing to show.
enum class Kind { Text, Bool, Number, Integer, List, Object, ObjectOrNull, ListOrNull };

void expectKind(const json::Json& v, Kind k, const std::string& key) {
  SCOPED_TRACE(key + " = " + v.dump());
  switch (k) {
    case Kind::Text: EXPECT_TRUE(v.is_string()); break;
    case Kind::Bool: EXPECT_TRUE(v.is_boolean()); break;
    case Kind::Number: EXPECT_TRUE(v.is_number()); break;
    case Kind::Integer: EXPECT_TRUE(v.is_number_integer()); break;
    case Kind::List: EXPECT_TRUE(v.is_array()); break;
    case Kind::Object: EXPECT_TRUE(v.is_object()); break;
    case Kind::ObjectOrNull: EXPECT_TRUE(v.is_object() || v.is_null()); break;
    case Kind::ListOrNull: EXPECT_TRUE(v.is_array() || v.is_null()); break;
  }
}

// Checks the key set in both directions, so an extra key fails just as a missing one does. Any new
// key in the record has to be added to the lists in the tests.
void expectKeys(const json::Json& obj, const std::vector<std::pair<std::string, Kind>>& want) {
  ASSERT_TRUE(obj.is_object()) << obj.dump();
  std::set<std::string> have;
  for (const auto& [k, v] : obj.items()) have.insert(k);
  std::set<std::string> wanted;
  for (const auto& [k, kind] : want) {
    wanted.insert(k);
    // A missing key is not read here; the comparison of the two sets below reports it by name.
    if (obj.contains(k)) expectKind(obj[k], kind, k);
  }
  EXPECT_EQ(have, wanted);
}

TEST_F(Dashboard, EveryKeyWithItsType) {
  // ups2 gets no reading, so one record covers both a polled device and one that was never polled.
  app().replaceDevices({device("ups1"), device("ups2")});
  app().replaceSnapshots({{"ups1", reading("ups1", true,
                                           {{"input.voltage", 230.5},
                                            {"output.voltage", int64_t{229}},
                                            {"battery.charge", int64_t{97}},
                                            {"ups.load", 12.5},
                                            {"device.mfr", std::string("Acme")},
                                            {"device.model", std::string("Brick 1500")}})}});
  // Kept whole for the test, so the references to device entries further down stay valid.
  const json::Json s = app().GetDashboardState();
  expectKeys(s, {{"gateway_id", Kind::Text},
                 {"cloud_node_id", Kind::Text},
                 {"engine_status", Kind::Text},
                 {"is_scanning", Kind::Bool},
                 {"is_restoring", Kind::Bool},
                 {"show_cloud_tip", Kind::Bool},
                 {"smtp_enabled", Kind::Bool},
                 {"devices", Kind::List},
                 {"cloud_status", Kind::Text},
                 {"paired_server_url", Kind::Text},
                 {"trap_status", Kind::ObjectOrNull},
                 {"mib_stats", Kind::ObjectOrNull},
                 {"recent_events", Kind::ListOrNull},
                 {"winusb_offer", Kind::ObjectOrNull},
                 {"cloud_mib_notice", Kind::ObjectOrNull},
                 {"shutdown_banner", Kind::Text},
                 {"commands_master_enabled", Kind::Bool},
                 {"snmp_write_configured", Kind::Bool},
                 {"shutdown_cfg", Kind::Object},
                 {"discovery_cfg", Kind::Object}});
  EXPECT_EQ(s.size(), 20u);
  EXPECT_EQ(s["gateway_id"], "GW1");
  EXPECT_EQ(s["cloud_status"], "Unpaired");
  EXPECT_EQ(s["shutdown_banner"], "Standing by.");
  EXPECT_TRUE(s["trap_status"].is_object());
  EXPECT_TRUE(s["mib_stats"].is_object());
  EXPECT_TRUE(s["recent_events"].is_array());
  EXPECT_TRUE(s["winusb_offer"].is_null());
  EXPECT_TRUE(s["cloud_mib_notice"].is_null());
  expectKeys(s["shutdown_cfg"], {{"auto_shutdown_enabled", Kind::Bool},
                                 {"shutdown_on_lb_flag", Kind::Bool},
                                 {"shutdown_battery_pct", Kind::Number},
                                 {"shutdown_runtime_min", Kind::Number},
                                 {"shutdown_delay_sec", Kind::Integer},
                                 {"shutdown_target_device_uid", Kind::Text}});
  expectKeys(s["discovery_cfg"], {{"poll_interval_sec", Kind::Integer},
                                  {"snmp_communities", Kind::Text},
                                  {"snmp_targets", Kind::Text},
                                  {"enable_wmi_hid_fallback", Kind::Bool},
                                  {"snmp_auto_lan", Kind::Bool},
                                  {"trap_receiver_enabled", Kind::Bool},
                                  {"trap_listen_port", Kind::Integer},
                                  {"auto_cloud_mib_sync", Kind::Bool},
                                  {"anonymous_diagnostics_enabled", Kind::Bool}});
  EXPECT_EQ(s["discovery_cfg"]["snmp_communities"], "public");

  // Stops here on a wrong count, before the entries are read by index.
  ASSERT_EQ(s["devices"].size(), 2u);
  // The same list holds for both devices, so one without readings still has every key and the page
  // needs no special case for it.
  for (const auto& d : s["devices"]) {
    expectKeys(d, {{"id", Kind::Text},
                   {"device_uid", Kind::Text},
                   {"type", Kind::Text},
                   {"bus", Kind::Text},
                   {"driver", Kind::Text},
                   {"model", Kind::Text},
                   {"online", Kind::Bool},
                   {"power_status", Kind::Text},
                   {"status_severity", Kind::Text},
                   {"in_v", Kind::Text},
                   {"out_v", Kind::Text},
                   {"battery_pct", Kind::Number},
                   {"load_pct", Kind::Number},
                   {"sys_oid", Kind::Text},
                   {"mib_coverage", Kind::Text},
                   {"has_mib_profile", Kind::Bool},
                   {"mib_module_name", Kind::Text},
                   {"mib_profile_source", Kind::Text},
                   {"mib_profile_mode", Kind::Text},
                   {"mib_hint", Kind::Text},
                   {"allow_commands", Kind::Bool},
                   {"voltage_history", Kind::Object},
                   {"raw_metrics", Kind::Object}});
    EXPECT_TRUE(d["voltage_history"].contains("points"));
    EXPECT_TRUE(d["voltage_history"].contains("has_data"));
  }
  const json::Json& polled = s["devices"][0];
  EXPECT_EQ(polled["model"], "Acme Brick 1500");
  EXPECT_EQ(polled["device_uid"], "uid-ups1");
  // The raw metrics keep their numbers as numbers; in_v and out_v are ready-made texts with a
  // unit.
  EXPECT_EQ(polled["raw_metrics"]["input.voltage"], 230.5);
  EXPECT_EQ(polled["raw_metrics"]["battery.charge"], 97);

  // Never polled: the defaults, and an identifier built for it.
  const json::Json& silent = s["devices"][1];
  EXPECT_FALSE(silent["online"].get<bool>());
  EXPECT_EQ(silent["power_status"], "Initializing");
  EXPECT_EQ(silent["status_severity"], "warning");
  EXPECT_EQ(silent["in_v"], "--");
  EXPECT_EQ(silent["out_v"], "--");
  EXPECT_EQ(silent["battery_pct"], 0);
  EXPECT_EQ(silent["load_pct"], 0);
  EXPECT_TRUE(silent["raw_metrics"].empty());
  // The device reported no identifier, so only its presence is checked and not its form.
  EXPECT_FALSE(silent["device_uid"].get<std::string>().empty());
  EXPECT_EQ(silent["mib_profile_mode"], "auto");
}

TEST_F(Dashboard, EmptyRegistryGivesAnEmptyList) {
  const json::Json s = app().GetDashboardState();
  EXPECT_TRUE(s["devices"].is_array());
  // An empty array and not null, with the same 20 keys as a full record.
  EXPECT_TRUE(s["devices"].empty());
  EXPECT_EQ(s.size(), 20u);
}

TEST_F(Dashboard, EachDeviceReadsItsSnapshot) {
  TelemetrySnapshot refused = reading("d", false, {}, "", "SNMP-TIMEOUT");
  // The error alone gives the plain timeout text. The detail is what adds the explanation about
  // the credentials to it.
  refused.ErrorDetail = std::string(collector::kSnmpV3AuthFailedDetail);
  struct Case {
    std::string name;
    TelemetrySnapshot snap;
    std::string power, severity, inV, outV, type;
    double battery, load;
  };
  // The first row shows that severity is not read off the status text: on mains but with 0 V at
  // the output, it is "Normal Power" and critical. Voltages keep a needed fraction and drop an
  // empty one, 230.5V against 0V. A solar device shows pv.voltage as its input. A charge that
  // arrives as the text "95" is not converted and counts as 0.
  const std::vector<Case> cases = {
      {"on-line", reading("d", true, {{"input.voltage", 230.5}, {"output.voltage", int64_t{0}}}, "OL"),
       "Normal Power", "critical", "230.5V", "0V", "UPS", 0, 0},
      {"driver initialising (lower case)", reading("d", false, {}, "", "driver-initializing"),
       "Initializing Driver...", "warning", "--", "--", "UPS", 0, 0},
      {"timeout", reading("d", false, {}, "", "SNMP-TIMEOUT"), "Communication Lost (SNMP-TIMEOUT)", "critical", "--",
       "--", "UPS", 0, 0},
      {"SNMPv3 credentials refused", refused,
       "Communication Lost (SNMP-TIMEOUT — SNMPv3 authentication failed: check the user name and pass phrases)",
       "critical", "--", "--", "UPS", 0, 0},
      {"online without a status", reading("d", true, {{"battery.charge", int64_t{80}}}, ""), "Initializing",
       "warning", "--", "--", "UPS", 80, 0},
      {"solar", reading("d", true, {{"pv.voltage", 48.2}}), "Normal Power", "normal", "48.2V", "--", "SOLAR", 0, 0},
      {"sts", reading("d", true, {{"device.type", std::string("STS")}}), "Normal Power", "normal", "--", "--", "ATS/STS",
       0, 0},
      {"pdu", reading("d", true, {{"device.type", std::string("pdu")}}), "Normal Power", "normal", "--", "--", "PDU", 0,
       0},
      {"charge as text", reading("d", true, {{"battery.charge", std::string("95")}, {"ups.load", 41.5}}), "Normal Power",
       "normal", "--", "--", "UPS", 0, 41.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use one App and one slot, so device and reading are both replaced to leave nothing
    // over from the row before.
    app().replaceDevices({device("d")});
    app().replaceSnapshots({{"d", c.snap}});
    const json::Json d = deviceEntry("d");
    EXPECT_EQ(d["power_status"], c.power);
    EXPECT_EQ(d["status_severity"], c.severity);
    EXPECT_EQ(d["in_v"], c.inV);
    EXPECT_EQ(d["out_v"], c.outV);
    EXPECT_EQ(d["type"], c.type);
    EXPECT_DOUBLE_EQ(d["battery_pct"].get<double>(), c.battery);
    EXPECT_DOUBLE_EQ(d["load_pct"].get<double>(), c.load);
  }
}

TEST_F(Dashboard, MibCoverageAndHint) {
  // Comes before the first app() call, which is when the App is created.
  withMibProfile();
  struct Case {
    std::string name, sysOID, mode, coverage;
    std::string wantCoverage;
    bool hint, profile;
  };
  // The imported module covers the .318 branch, so 1.3.6.1.4.1.318.1.3.27 has a profile and
  // 1.3.6.1.4.1.9.1 has none. A profile raises standard_rfc1628 to verified_mib, unless the mode
  // is base_only; full_nut is left alone. A hint appears only where no profile was found.
  const std::vector<Case> cases = {
      {"base only keeps coverage and has no hint", "1.3.6.1.4.1.318.1.3.27", "base_only", "standard_rfc1628",
       "standard_rfc1628", false, true},
      {"auto with a profile is verified", "1.3.6.1.4.1.318.1.3.27", "", "standard_rfc1628", "verified_mib", false, true},
      {"full NUT stays", "1.3.6.1.4.1.318.1.3.27", "auto", "full_nut", "full_nut", false, true},
      {"no profile: RFC 1628 hint", "1.3.6.1.4.1.9.1", "auto", "standard_rfc1628", "standard_rfc1628", true, false},
      {"no profile: private hint", "1.3.6.1.4.1.9.1", "", "unsupported_private", "unsupported_private", true, false},
      {"mode compared exactly", "1.3.6.1.4.1.9.1", "BASE_ONLY", "standard_rfc1628", "standard_rfc1628", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nutmanager::OptionMap o{{"sys_oid", c.sysOID}, {"mib_coverage", c.coverage}};
    // An empty mode leaves the option out altogether, to test the default. The record must then
    // say "auto".
    if (!c.mode.empty()) o["mib_profile_mode"] = c.mode;
    app().replaceDevices({device("s", "snmp-ups", o)});
    // Without a reading, coverage and object identifier can come from the device's options alone.
    app().replaceSnapshots({});
    const json::Json d = deviceEntry("s");
    EXPECT_EQ(d["mib_coverage"], c.wantCoverage);
    EXPECT_EQ(d["has_mib_profile"], c.profile);
    EXPECT_EQ(d["mib_module_name"], c.profile ? "POWERNET-MIB" : "");
    EXPECT_EQ(d["mib_profile_source"], c.profile ? "user_import" : "");
    // The mode is shown as it was stored, so "BASE_ONLY" comes back in upper case even though it
    // does not act as base_only.
    EXPECT_EQ(d["mib_profile_mode"], c.mode.empty() ? "auto" : c.mode);
    if (!c.hint) {
      EXPECT_EQ(d["mib_hint"], "");
    } else {
      // Which of the two hints is shown depends on the coverage the device was stored with.
      EXPECT_EQ(d["mib_hint"], c.coverage == "standard_rfc1628" ? kMibHintStandard : kMibHintPrivate);
    }
  }
}

TEST_F(Dashboard, WriteCredentialFlag) {
  struct Case {
    std::string name;
    dpapi::SnmpV3Credentials v3;
    bool want;
  };
  dpapi::SnmpV3Credentials blank;
  // A single space is not empty, but it must not count as a credential.
  blank.WriteCommunity = " ";
  dpapi::SnmpV3Credentials community;
  community.WriteCommunity = "private";
  dpapi::SnmpV3Credentials user;
  user.Enabled = true;
  user.SecName = "ops";
  // The same user with just the switch changed, so the two rows differ in nothing else.
  dpapi::SnmpV3Credentials userOff = user;
  userOff.Enabled = false;
  const std::vector<Case> cases = {{"blank community", blank, false},
                                   {"community", community, true},
                                   // The badge sits beside the write-community field: a v3 user
                                   // writes to v3 devices only and does not count here.
                                   {"v3 user", user, false},
                                   {"v3 user switched off", userOff, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The App from the first row stays in use, so the flag has to follow the store on every
    // request.
    ASSERT_TRUE(dpapi::SaveSnmpV3Credentials(root_.path(), c.v3));
    EXPECT_EQ(app().GetDashboardState()["snmp_write_configured"], c.want);
  }
}

TEST_F(Dashboard, PairedLinkFillsTheCloudKeysAndHidesTheTip) {
  // This must be the first use of app() in the test, since the transport is chosen when the App is
  // created.
  const json::Json s = app(true).GetDashboardState();
  EXPECT_EQ(s["cloud_status"], "Connected | Sent: 3 | Buffered: 0");
  EXPECT_EQ(s["paired_server_url"], "https://portal.test");
  EXPECT_EQ(s["cloud_node_id"], "node-77");
  EXPECT_FALSE(s["show_cloud_tip"].get<bool>());
}

TEST(DashboardRules, TypeBadgeAndSecretMetrics) {
  struct Case {
    MetricMap metrics;
    std::string want;
  };
  // device.type is compared without regard to case, and several words share one badge: ATS gives
  // ATS/STS, epdu gives PDU and scd gives SOLAR. For pv.voltage its presence is enough, even with
  // an empty value.
  const std::vector<Case> cases = {
      {{}, "UPS"},
      {{{"device.type", std::string("ups")}}, "UPS"},
      {{{"device.type", std::string("ATS")}}, "ATS/STS"},
      {{{"device.type", std::string("epdu")}}, "PDU"},
      {{{"device.type", std::string("scd")}}, "SOLAR"},
      {{{"pv.voltage", std::string("")}}, "SOLAR"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectDeviceTypeBadge(&c.metrics), c.want);
  // A device without metrics passes null and gets the same badge as an empty map.
  EXPECT_EQ(detectDeviceTypeBadge(nullptr), "UPS");

  for (const char* name : {"driver.parameter.authPassword", "driver.parameter.privPassword",
                           "driver.parameter.community", "DRIVER.PARAMETER.COMMUNITY"}) {
    EXPECT_TRUE(isSecretMetricName(name)) << name;
  }
  // A name is not secret just for containing "community" or for starting with driver.parameter.
  // The security name is shown as well; only pass phrases and the community are held back.
  for (const char* name : {"driver.parameter.port", "driver.parameter.secName", "ups.community.note", "battery.charge"}) {
    EXPECT_FALSE(isSecretMetricName(name)) << name;
  }
}

// Every secret the agent keeps, planted where an operator or a driver would put it; none may
// reach the page's record, the dump file or the debug trace.
TEST_F(Dashboard, NoSecretInTheRecordTheDumpOrTheTrace) {
  // Later lines refer to these by position. Number 6, the read community, is the one that the
  // record may show.
  const std::vector<std::string> secrets = {"Wr1te-Comm-5ecret", "AuthPa55-Secret", "PrivPa55-Secret",
                                            "SmtpPa55-Secret",   "MqttPa55-Secret", "UPS-PAIR-7Q7",
                                            "DevComm-5ecret"};
  App& a = app();
  // Each save must succeed, or a secret would not be stored and its absence later on would prove
  // nothing.
  ASSERT_EQ(a.SaveSnmpWriteCommunity(secrets[0]), "OK");
  SnmpV3SettingsInput v3;
  v3.Enabled = true;
  v3.SecName = "ops";
  v3.SecLevel = "authPriv";
  v3.AuthProtocol = "SHA";
  v3.AuthPassword = secrets[1];
  v3.PrivProtocol = "AES";
  v3.PrivPassword = secrets[2];
  ASSERT_EQ(a.SaveSnmpV3Settings(v3), "OK");
  SmtpSettingsInput smtp;
  smtp.enabled = true;
  smtp.host = "127.0.0.1";
  smtp.port = 2525;
  smtp.username = "alerts@example.test";
  smtp.password = secrets[3];
  smtp.to_addresses = "ops@example.test";
  ASSERT_EQ(a.SaveSmtpSettings(smtp), "OK");
  dpapi::CloudCredentials cloud;
  cloud.MqttHost = "127.0.0.1";
  cloud.MqttPort = 1883;
  cloud.MqttUsername = "agent";
  cloud.MqttPassword = secrets[4];
  cloud.PairingCode = secrets[5];
  cloud.ServerURL = "https://portal.test";
  // Goes straight into the store, because pairing through the App would need a server to talk to.
  ASSERT_TRUE(dpapi::SaveCloudCredentials(root_.path(), cloud));
  DiscoverySettingsInput disc;
  disc.SnmpCommunities = "public, " + secrets[6];
  disc.SnmpAutoLan = false;
  disc.TrapReceiverEnabled = false;
  a.SaveDiscoverySettings(disc);

  // A v3 device whose driver lists its start parameters among its variables.
  a.replaceDevices({device("ups1", "snmp-ups",
                           {{"snmp_version", "v3"}, {"community", secrets[6]}, {"authPassword", secrets[1]},
                            {"privPassword", secrets[2]}})});
  a.replaceSnapshots({{"ups1", reading("ups1", true,
                                       {{"driver.parameter.authPassword", secrets[1]},
                                        {"driver.parameter.privPassword", secrets[2]},
                                        {"driver.parameter.community", secrets[0]},
                                        {"driver.parameter.port", std::string("127.0.0.1")},
                                        {"battery.charge", int64_t{90}}})}});
  // Writes the dump file read below, so it has to come after the settings, devices and readings
  // are in place.
  a.executeAutomationCliArgs({"--dump-state"});

  const json::Json state = a.GetDashboardState();
  const std::string record = state.dump();
  const std::string dump = test::readText(agentStateDir(root_.path()) / kDashboardDumpFile);
  // Read after the record and the dump were made, so whatever those steps logged is searched too.
  const std::string trace = a.GetDebugTrace();
  // An empty file would pass every search below without showing anything.
  ASSERT_FALSE(dump.empty());
  EXPECT_TRUE(state["smtp_enabled"].get<bool>());
  // An SNMPv3 user alone does not set this flag, so it also shows that saving the v3 settings kept
  // the write community stored before them.
  EXPECT_TRUE(state["snmp_write_configured"].get<bool>());
  // An ordinary driver parameter still gets through, so the filter goes by name and does not drop
  // the whole group.
  EXPECT_EQ(state["devices"][0]["raw_metrics"]["driver.parameter.port"], "127.0.0.1");
  EXPECT_NE(trace.find("communities=[REDACTED]"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Saved DPAPI-encrypted SNMPv3 USM credentials (enabled=true, user=ops, level=authPriv)"),
            std::string::npos);

  // The read community is a settings value the page edits; every other secret is hidden everywhere.
  for (size_t i = 0; i < secrets.size(); ++i) {
    SCOPED_TRACE(secrets[i]);
    // The record and the dump may contain the read community, but the trace check below makes no
    // exception for it.
    if (secrets[i] != secrets[6]) {
      EXPECT_EQ(record.find(secrets[i]), std::string::npos);
      EXPECT_EQ(dump.find(secrets[i]), std::string::npos);
    }
    EXPECT_EQ(trace.find(secrets[i]), std::string::npos) << trace;
  }
  EXPECT_NE(record.find(secrets[6]), std::string::npos) << "the community list is the form's value";
  // "Pa55" is common to the planted pass phrases, so this also catches a value that was only
  // partly masked.
  EXPECT_EQ(a.GetSnmpV3SettingsMasked().dump().find("Pa55"), std::string::npos);
  // Shuts down in two steps while the directory is still there: first the stop, then the wait for
  // background tasks that may still be using it.
  a.gracefulTeardown();
  a.joinBackgroundTasks();
}

}  // namespace
}  // namespace vorda::app
