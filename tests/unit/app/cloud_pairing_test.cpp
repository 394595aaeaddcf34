// Cloud pairing and the manual broker through the App: against a portal on loopback HTTPS, with a
// recording transport. The pairing code and the broker password never reach the log or a file
// in the clear.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/app.h"
#include "common/clock.h"
#include "dpapi/sealed_store.h"
#include "support/fake_portal.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePortal;
using test::PortalReply;
using test::PortalRequest;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kCode = "UPS-Q7RT-4ZK";
constexpr const char* kBrokerPassword = "Br0ker-Pa55-x9";

class ApplyRecorder final : public mqtt::MqttTransport {
 public:
  ApplyRecorder() : MqttTransport("", "") {}
  void ApplyCredentials(const std::string& host, const dpapi::CloudCredentials& creds) override {
    std::lock_guard lk(mu);
    applied.emplace_back(host, creds);
  }
  bool IsConfigured() const override { return true; }
  bool IsConnected() const override { return false; }
  std::vector<std::pair<std::string, dpapi::CloudCredentials>> take() {
    std::lock_guard lk(mu);
    return std::exchange(applied, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, dpapi::CloudCredentials>> applied;
};

class CloudPairing : public testing::Test {
 protected:
  CloudPairing()
      : portal_(dir_ / "portal", [](const PortalRequest&) {
          return PortalReply{200, std::string(R"({"gateway_id":"gw-7","node_id":"n-1","broker_host":"broker.example",
                                  "broker_port":8883,"mqtt_username":"agent","mqtt_password":")") +
                                      kBrokerPassword + "\"}"};
        }) {
    // The sealing key of this test, not the user's.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    test::writeText(root_ / "agent_config.json",
                    R"({"gateway_id": "gw1", "snmp_auto_lan": false, "trap_receiver_enabled": false})");
    clock_.setAutoAdvance(true);
  }
  ~CloudPairing() override {
    app_.reset();
    if (oldXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  App& app(bool withTransport = true) {
    if (app_) return *app_;
    AppOptions o;
    o.appRoot = root_.path().string();
    o.clock = &clock_;
    o.traceToStdout = false;
    o.mqttTransport = [this, withTransport]() -> std::unique_ptr<mqtt::MqttTransport> {
      if (!withTransport) return nullptr;
      auto t = std::make_unique<ApplyRecorder>();
      transport_ = t.get();
      return t;
    };
    portal::PortalSettings s;
    s.defaultBaseURL = portal_.baseURL();
    s.caFile = portal_.pki().caFile;
    // Short enough for the slow case, long enough for a TLS exchange under a sanitizer on a busy machine.
    s.timeoutCeiling = 3s;
    o.portalClient = std::make_shared<portal::PortalClient>(s);
    app_ = App::NewApp(o);
    return *app_;
  }

  // Every byte the agent wrote under its root and the trace, for planted secrets.
  void expectNowhereInTheClear(const std::vector<std::string>& secrets) {
    const std::string trace = app().GetDebugTrace();
    for (const auto& s : secrets) {
      SCOPED_TRACE(s);
      EXPECT_THAT(trace, Not(HasSubstr(s)));
      for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
        if (e.is_regular_file()) {
          EXPECT_THAT(test::readText(e.path()), Not(HasSubstr(s))) << e.path();
        }
      }
    }
  }

  test::TempDir dir_;
  test::TempDir root_;
  FakeClock clock_;
  FakePortal portal_;
  std::optional<std::string> oldXdg_;
  ApplyRecorder* transport_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(CloudPairing, SuccessStoresSealedCredentialsAndAppliesThem) {
  EXPECT_EQ(app().PairCloud(" ups q7rt 4zk ", portal_.baseURL()), "OK");
  const auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("hostname":"gw1")"));
  EXPECT_THAT(reqs[0].body, HasSubstr(std::string(R"("pairing_code":")") + kCode + "\""));

  const auto applied = transport_->take();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].first, "gw1");
  EXPECT_EQ(applied[0].second.MqttHost, "broker.example");
  EXPECT_EQ(applied[0].second.MqttPassword, kBrokerPassword);

  auto stored = dpapi::LoadCloudCredentials(root_.path());
  ASSERT_TRUE(stored.ok()) << stored.loaded.error().message();
  EXPECT_TRUE(stored.record.IsCloudPaired);
  EXPECT_EQ(stored.record.GatewayID, "gw-7");
  EXPECT_EQ(stored.record.PairingCode, kCode);
  EXPECT_EQ(stored.record.ServerURL, portal_.baseURL());
  EXPECT_EQ(stored.record.MqttPassword, kBrokerPassword);

  EXPECT_THAT(app().GetDebugTrace(),
              HasSubstr("Cloud pairing succeeded! Assigned Node ID gw-7 -> Broker broker.example:8883 stored in "
                        "cloud_auth.dat"));
  expectNowhereInTheClear({kCode, "Q7RT", kBrokerPassword});
}

TEST_F(CloudPairing, BlankAddressMeansTheDefaultPortal) {
  EXPECT_EQ(app().PairCloud(kCode, "  "), "OK");
  EXPECT_EQ(portal_.requests().size(), 1u);
  EXPECT_EQ(dpapi::LoadCloudCredentials(root_.path()).record.ServerURL, portal_.baseURL());
}

TEST_F(CloudPairing, FailuresStoreNothingAndNeverEchoTheCode) {
  PortalReply slow{200, "{}"};
  slow.delay = 20s;
  const struct Case {
    const char* name;
    std::string code;
    PortalReply reply;
    std::string want;
  } cases[] = {
      {"blank code", "  ", {}, "Please enter a valid Pairing Code (for example UPS-XXXX-XXX)."},
      {"bad code", kCode,
       {404, std::string(R"({"error":{"code":"not_found","message":"Pairing code )") + kCode + " was not found\"}}"},
       "Pairing code *** was not found"},
      {"server error", kCode, {503, "<html>down</html>", "text/html"}, "Cloud server returned HTTP 503"},
      {"slow", kCode, slow, "timed out"},
      {"oversized", kCode, {200, std::string(70000, 'x')}, "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.setHandler([reply = c.reply](const PortalRequest&) { return reply; });
    const std::string got = app().PairCloud(c.code, portal_.baseURL());
    EXPECT_THAT(got, HasSubstr(c.want));
    EXPECT_THAT(got, Not(HasSubstr("Q7RT")));
  }
  EXPECT_TRUE(transport_->take().empty());
  EXPECT_FALSE(dpapi::LoadCloudCredentials(root_.path()).ok()) << "nothing stored";
  const std::string trace = app().GetDebugTrace();
  EXPECT_THAT(trace, HasSubstr("Cloud pairing failed (" + portal_.baseURL() + "): Pairing code *** was not found"));
  expectNowhereInTheClear({kCode, "Q7RT"});
}

TEST_F(CloudPairing, WithoutATransportPairingReportsTheFailure) {
  const std::string got = app(/*withTransport=*/false).PairCloud(kCode, portal_.baseURL());
  EXPECT_NE(got, "OK");
  EXPECT_THAT(got, HasSubstr("could not start"));
  // Kept for the next start: the portal has already used the code.
  EXPECT_TRUE(dpapi::LoadCloudCredentials(root_.path()).ok());
  EXPECT_NE(app().SaveManualBroker({"broker.example", 0, true, "u", "p", ""}), "OK");
}

TEST_F(CloudPairing, ManualBrokerIsSealedAndApplied) {
  const ManualBrokerInput in = *manualBrokerInputFromJson(json::Json::parse(
      std::string(R"({"host":"  mqtt.example ","port":0,"use_tls":true,"username":" op ","password":" )") +
      kBrokerPassword + R"( ","topic":"  "})"));
  EXPECT_EQ(app().SaveManualBroker(in), "OK");
  auto stored = dpapi::LoadCloudCredentials(root_.path());
  ASSERT_TRUE(stored.ok());
  const auto& r = stored.record;
  EXPECT_EQ(r.MqttHost, "mqtt.example");
  EXPECT_EQ(r.MqttPort, 8883);
  EXPECT_TRUE(r.MqttUseTLS);
  EXPECT_EQ(r.MqttTopic, "ups_monitor");
  EXPECT_EQ(r.MqttUsername, "op");
  EXPECT_EQ(r.MqttPassword, std::string(" ") + kBrokerPassword + " ");
  EXPECT_EQ(r.PairingCode, "MANUAL-EMQX");
  EXPECT_EQ(r.GatewayID, "gw1");
  EXPECT_FALSE(r.IsCloudPaired);
  EXPECT_TRUE(r.CommandTopic.empty());
  const auto applied = transport_->take();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].second.MqttHost, "mqtt.example");
  EXPECT_THAT(app().GetDebugTrace(),
              HasSubstr("Encrypted EMQX broker mqtt.example:8883 into cloud_auth.dat and initiated MQTT session."));
  expectNowhereInTheClear({kBrokerPassword});

  struct Case {
    ManualBrokerInput in;
    std::string want;
  } cases[] = {
      {{"  ", 1883, false, "", "", ""}, "Broker host cannot be empty."},
      {{"h", 70000, false, "", "", ""}, "Broker port must be between 1 and 65535."},
  };
  for (const auto& c : cases) EXPECT_EQ(app().SaveManualBroker(c.in), c.want);
  EXPECT_EQ(app().SaveManualBroker({"plain.example", -1, false, "", "", "site/a"}), "OK");
  stored = dpapi::LoadCloudCredentials(root_.path());
  EXPECT_EQ(stored.record.MqttPort, 1883);
  EXPECT_EQ(stored.record.MqttTopic, "site/a");
}

TEST_F(CloudPairing, AutomationPairsWithoutLoggingTheCode) {
  app().executeAutomationCliArgs({"--pair-code", kCode, "--pair-url", portal_.baseURL()});
  EXPECT_THAT(app().GetDebugTrace(), HasSubstr("[CLI Automation] PairCloud(" + portal_.baseURL() + ") -> OK"));
  EXPECT_EQ(transport_->take().size(), 1u);
  expectNowhereInTheClear({kCode, "Q7RT", kBrokerPassword});
}

}  // namespace
}  // namespace vorda::app
