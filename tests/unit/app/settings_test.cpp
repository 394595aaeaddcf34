// The page's settings operations: discovery and trap settings, SNMPv3 credentials behind the
// mask, the event list and the licence text.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_dashboard.h"
#include "app/app_settings.h"
#include "common/clock.h"
#include "dpapi/sealed_store.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;

// Blank entries are dropped and the rest trimmed; an empty community list becomes "public", while
// an empty target list stays empty. A poll of 0 or below takes the default 5, a positive one is
// held to 3..86400, so 1 gives 3 but 0 gives 5. A port outside 1..65535 becomes 162 rather than
// the nearest bound: 70000 gives 162, not 65535.
TEST(DiscoverySettings, ListsPollIntervalAndPortAreClamped) {
  struct Case {
    std::string communities, targets;
    int64_t poll, port;
    std::vector<std::string> wantCommunities, wantTargets;
    int64_t wantPoll, wantPort;
  };
  const std::vector<Case> cases = {
      {" , ,, ", "", 0, 0, {"public"}, {}, 5, 162},
      {" a , b,c ", "10.0.0.1, 127.0.0.2:1161 ,", 1, -5, {"a", "b", "c"}, {"10.0.0.1", "127.0.0.2:1161"}, 3, 162},
      {"x", "", 3, 70000, {"x"}, {}, 3, 162},
      {"x", "", 600, 65535, {"x"}, {}, 600, 65535},
      {"x", "", 2, 1, {"x"}, {}, 3, 1},
      {"x", "", -1, 162, {"x"}, {}, 5, 162},
      // No poll interval beyond what the monitoring loop waits: a day.
      {"x", "", 86401, 162, {"x"}, {}, 86400, 162},
      {"x", "", INT64_MAX, 162, {"x"}, {}, 86400, 162},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.communities + " / " + std::to_string(c.poll) + " / " + std::to_string(c.port));
    DiscoverySettingsInput in;
    in.SnmpCommunities = c.communities;
    in.SnmpTargets = c.targets;
    in.PollIntervalSec = c.poll;
    in.TrapListenPort = c.port;
    const auto n = normalizeDiscoverySettings(in);
    EXPECT_EQ(n.communities, c.wantCommunities);
    EXPECT_EQ(n.targets, c.wantTargets);
    EXPECT_EQ(n.pollIntervalSec, c.wantPoll);
    EXPECT_EQ(n.trapPort, c.wantPort);
  }
}

// Fields absent from the page's JSON are filled from cfg, so a page that sends one field changes
// one field. The community list is joined with ", " into one string. AutoCloudMibSync is the
// inverse of DisableAutoCloudMib, hence true in cfg reads as false here.
TEST(DiscoverySettings, PageRecordOverTheCurrentSettings) {
  AgentConfig cfg;
  cfg.PollIntervalSec = 30;
  cfg.SnmpCommunities = std::vector<std::string>{"a", "b"};
  cfg.TrapReceiverEnabled = false;
  cfg.DisableAutoCloudMib = true;
  auto in = discoverySettingsInputFromJson(json::Json::parse(R"({"poll_interval_sec": 10})"), cfg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->PollIntervalSec, 10);
  EXPECT_EQ(in->SnmpCommunities, "a, b");
  EXPECT_FALSE(in->TrapReceiverEnabled);
  EXPECT_FALSE(in->AutoCloudMibSync);
  // This field is not filled from cfg: an empty optional means the page said nothing, which a save
  // must tell apart from an explicit false.
  EXPECT_FALSE(in->AnonymousDiagnosticsEnabled.has_value());

  in = discoverySettingsInputFromJson(json::Json::parse(R"({"anonymous_diagnostics_enabled": false})"), cfg);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->AnonymousDiagnosticsEnabled, std::optional<bool>(false));

  // Types are checked without conversion: a quoted number, a fraction, 1 for a boolean, an array
  // for text and a non-object each refuse the whole input.
  for (const char* bad : {R"({"poll_interval_sec": "10"})", R"({"trap_listen_port": 16.5})",
                          R"({"snmp_auto_lan": 1})", R"({"snmp_targets": []})", R"([1])"}) {
    SCOPED_TRACE(bad);
    auto r = discoverySettingsInputFromJson(json::Json::parse(bad), cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Invalid"));
  }
  auto r = discoverySettingsInputFromJson(json::Json::parse(R"({"trap_listen_port": "x"})"), cfg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("trap_listen_port"), std::string::npos);
}

// The mask or an empty pass phrase stands for the stored value, and the length rule applies to the
// value after that step. The mask itself is eight characters long, so measuring the raw input
// would accept "********" with nothing stored behind it; the first case pins this.
TEST(SnmpV3Settings, MaskLengthsAndLevels) {
  dpapi::SnmpV3Credentials stored;
  stored.AuthPassword = "twelve-chars";
  stored.WriteCommunity = "w-comm";
  auto input = [](bool enabled, std::string level, std::string auth, std::string priv, std::string name = "ops") {
    SnmpV3SettingsInput in;
    in.Enabled = enabled;
    in.SecLevel = std::move(level);
    in.SecName = std::move(name);
    in.AuthProtocol = "SHA";
    in.PrivProtocol = "AES";
    in.AuthPassword = std::move(auth);
    in.PrivPassword = std::move(priv);
    return in;
  };
  const std::string authShort = "SNMPv3 Authentication Password must be at least 8 characters (RFC 3414 standard).";
  const std::string privShort = "SNMPv3 Privacy Encryption Password must be at least 8 characters (RFC 3414 standard).";
  struct Case {
    std::string name;
    SnmpV3SettingsInput in;
    std::string error;  // empty: stored
    std::string wantAuth, wantPriv, wantLevel;
  };
  // Lengths count only while SNMPv3 is enabled, and only for the parts the level uses: authNoPriv
  // checks auth, authPriv checks both, noAuthNoPriv neither. "AUTHPRIV" equals none of these, so
  // seven77 passes and the level is stored as written. The case without a name also lacks a
  // privacy pass phrase at authPriv, so it shows that the name is checked before the lengths.
  const std::vector<Case> cases = {
      {"mask keeps auth, no stored priv", input(true, "authPriv", "********", "********"), privShort, "", "", ""},
      {"mask and empty keep", input(true, "authNoPriv", "********", ""), "", "twelve-chars", "", "authNoPriv"},
      {"empty keeps a stored one", input(true, "authPriv", "", "priv-1234"), "", "twelve-chars", "priv-1234",
       "authPriv"},
      {"seven at authNoPriv", input(true, "authNoPriv", "seven77", ""), authShort, "", "", ""},
      {"seven at authPriv", input(true, "authPriv", "seven77", "priv-1234"), authShort, "", "", ""},
      {"seven at noAuthNoPriv", input(true, "noAuthNoPriv", "seven77", ""), "", "seven77", "", "noAuthNoPriv"},
      {"seven while disabled", input(false, "authPriv", "seven77", "x"), "", "seven77", "x", "authPriv"},
      {"level compared exactly", input(true, "AUTHPRIV", "seven77", ""), "", "seven77", "", "AUTHPRIV"},
      {"empty level is authPriv", input(false, "  ", "", ""), "", "twelve-chars", "", "authPriv"},
      {"no name while enabled", input(true, "authPriv", "", "", "  "),
       "SNMPv3 Security Username (secName) cannot be empty when SNMPv3 is enabled.", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolveSnmpV3SettingsInput(stored, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AuthPassword, c.wantAuth);
    EXPECT_EQ(r->PrivPassword, c.wantPriv);
    EXPECT_EQ(r->SecLevel, c.wantLevel);
    EXPECT_EQ(r->WriteCommunity, "w-comm") << "never changed by this save";
  }
}

// Builds a whole App over a temporary root and a fake clock. app_ is declared last and so
// destroyed first, which keeps the directory and the clock it holds a pointer to alive until it is
// gone.
class SettingsApp : public testing::Test {
 protected:
  void SetUp() override {
    test::writeText(root_ / "agent_config.json", R"({"snmp_auto_lan": false, "trap_receiver_enabled": false})");
    AppOptions o;
    o.appRoot = root_.path().string();
    o.clock = &clock_;
    o.traceToStdout = false;
    app_ = App::NewApp(o);
  }
  void TearDown() override {
    // Teardown comes first, then the wait for background tasks, both while clock_ and root_ still
    // exist.
    app_->gracefulTeardown();
    app_->joinBackgroundTasks();
  }
  test::TempDir root_;
  FakeClock clock_;
  std::unique_ptr<App> app_;
};

// One save is followed to three places: config() in memory, the file read afresh with
// loadAgentConfig, and the dashboard JSON. Raw input goes in, so the poll of 1 and the port of 0
// have to come out as 3 and 162.
TEST_F(SettingsApp, DiscoverySaveReachesConfigFileAndDashboard) {
  DiscoverySettingsInput in;
  in.PollIntervalSec = 1;
  in.SnmpCommunities = " a , b ";
  in.SnmpTargets = "127.0.0.5";
  in.SnmpAutoLan = false;
  in.TrapReceiverEnabled = false;
  in.TrapListenPort = 0;
  in.AutoCloudMibSync = false;
  in.EnableWmiHidFallback = false;
  app_->SaveDiscoverySettings(in);
  const AgentConfig cfg = app_->config();
  EXPECT_EQ(cfg.PollIntervalSec, 3);
  EXPECT_EQ(cfg.SnmpCommunities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.TrapListenPort, 162);
  EXPECT_TRUE(cfg.DisableAutoCloudMib);
  EXPECT_TRUE(cfg.AnonymousDiagnosticsEnabled) << "left out: unchanged";
  const AgentConfig onDisk = loadAgentConfig(root_.path());
  EXPECT_EQ(onDisk.SnmpTargets, (std::vector<std::string>{"127.0.0.5"}));
  EXPECT_FALSE(onDisk.EnableWmiHidFallback);
  const json::Json d = app_->GetDashboardState()["discovery_cfg"];
  EXPECT_EQ(d["snmp_communities"], "a, b");
  EXPECT_EQ(d["poll_interval_sec"], 3);
  EXPECT_FALSE(d["auto_cloud_mib_sync"].get<bool>());
  // The trace shows the values after clamping and hides the communities, which act as passwords in
  // SNMP, but prints the targets openly.
  const std::string trace = app_->GetDebugTrace();
  EXPECT_NE(trace.find("Updated discovery & trap settings (poll=3s, trapPort=162, trapEnabled=false, "
                       "autoCloudMib=false, anonDiag=true, communities=[REDACTED], targets=[127.0.0.5])"),
            std::string::npos)
      << trace;

  in.AnonymousDiagnosticsEnabled = false;
  app_->SaveDiscoverySettings(in);
  EXPECT_FALSE(app_->config().AnonymousDiagnosticsEnabled);
}

TEST_F(SettingsApp, SnmpV3ThroughTheMask) {
  json::Json masked = app_->GetSnmpV3SettingsMasked();
  EXPECT_FALSE(masked["has_auth_password"].get<bool>());
  EXPECT_FALSE(masked["has_write_community"].get<bool>());

  // Stored by its own call before the SNMPv3 saves, so the end of the test can show that those
  // saves leave it alone.
  ASSERT_EQ(app_->SaveSnmpWriteCommunity("w-secret"), "OK");
  SnmpV3SettingsInput in;
  in.Enabled = true;
  in.SecName = " ops ";
  in.AuthProtocol = "SHA256";
  in.PrivProtocol = "AES256";
  in.AuthPassword = "auth-pass-1";
  in.PrivPassword = "priv-pass-1";
  ASSERT_EQ(app_->SaveSnmpV3Settings(in), "OK");
  masked = app_->GetSnmpV3SettingsMasked();
  // The exact count catches a field added to the masked view, where a new one could carry a
  // secret.
  EXPECT_EQ(masked.size(), 8u);
  EXPECT_EQ(masked["sec_name"], "ops");
  EXPECT_EQ(masked["sec_level"], "authPriv");
  EXPECT_EQ(masked["auth_protocol"], "SHA256");
  EXPECT_TRUE(masked["has_auth_password"].get<bool>());
  EXPECT_TRUE(masked["has_priv_password"].get<bool>());
  EXPECT_TRUE(masked["has_write_community"].get<bool>());
  for (const char* secret : {"auth-pass-1", "priv-pass-1", "w-secret"}) {
    EXPECT_EQ(masked.dump().find(secret), std::string::npos);
  }

  // The page sends the mask back: the stored pass phrases stay; a refusal stores nothing.
  in.AuthPassword = in.PrivPassword = kSecretMask;
  in.SecName = "ops2";
  ASSERT_EQ(app_->SaveSnmpV3Settings(in), "OK");
  // SNMPv3 is still enabled, so a blank name is refused; the record read below keeps ops2 from the
  // save before.
  in.SecName = "";
  EXPECT_NE(app_->SaveSnmpV3Settings(in), "OK");
  // Read from the store itself, since the masked view can't show whether the real pass phrases or
  // the mask text were kept.
  const auto stored = dpapi::LoadSnmpV3Credentials(root_.path()).record;
  EXPECT_EQ(stored.SecName, "ops2");
  EXPECT_EQ(stored.AuthPassword, "auth-pass-1");
  EXPECT_EQ(stored.PrivPassword, "priv-pass-1");
  EXPECT_EQ(stored.WriteCommunity, "w-secret");
}

TEST_F(SettingsApp, EventsListAndClear) {
  EXPECT_TRUE(app_->GetRecentEvents().is_array());
  EXPECT_TRUE(app_->GetRecentEvents().empty());
  ASSERT_EQ(app_->SetCommandsMasterEnabled(true), "OK");  // records one event
  const json::Json events = app_->GetRecentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "MASTER_COMMANDS_TOGGLED");
  EXPECT_EQ(app_->GetDashboardState()["recent_events"].size(), 1u);
  app_->ClearTrapHistory();
  EXPECT_TRUE(app_->GetRecentEvents().empty());
}

// The order of choice is the text passed in, then EULA.txt in the root, then legal/EULA.txt. An
// unusable candidate falls through to the next, and with none left the result is empty.
TEST(LicenseText, BuiltInThenRootThenLegal) {
  test::TempDir root;
  EXPECT_EQ(licenseAgreementText(root.path(), ""), "");
  fs::create_directories(root / "legal");
  test::writeText(root / "legal" / "EULA.txt", "legal text");
  EXPECT_EQ(licenseAgreementText(root.path(), ""), "legal text");
  test::writeText(root / "EULA.txt", "root text \xff");
  EXPECT_EQ(licenseAgreementText(root.path(), ""), "root text \xEF\xBF\xBD") << "invalid bytes replaced";
  EXPECT_EQ(licenseAgreementText(root.path(), "built in"), "built in");
  // A file far larger than any licence is not read; a folder in its place neither.
  test::writeText(root / "EULA.txt", std::string((1u << 20) + 1, 'x'));
  // One byte over 1 MiB (1,048,577 bytes) is passed over as if the root had no such file.
  EXPECT_EQ(licenseAgreementText(root.path(), ""), "legal text");
  fs::remove(root / "EULA.txt");
  fs::create_directories(root / "EULA.txt");
  EXPECT_EQ(licenseAgreementText(root.path(), ""), "legal text");
}

}  // namespace
}  // namespace vorda::app
