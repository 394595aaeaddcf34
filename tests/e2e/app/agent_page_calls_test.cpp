// Page calls against the real program over its page server: a body nested far beyond any
// form, or an argument of the wrong shape, is answered with an error; the agent lives on and
// the stored settings stay as they were. Also a settings file damaged while the agent runs is
// written again at a clean exit.

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

class AgentPageCalls : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(agentBinary(), root_ / "vorda-agent");
    fs::permissions(root_ / "vorda-agent", fs::perms::owner_all);
    fs::create_directories(root_ / "nut-engine/sbin");
    test::writeText(root_ / "nut-engine/sbin/upsd", "");
    // Settings far from the defaults: a reset would show.
    test::writeText(root_ / "agent_config.json",
                    R"({"gateway_id": "gw-page", "poll_interval_sec": 3600, "snmp_auto_lan": false, )"
                    R"("trap_receiver_enabled": false, "smtp_alert_restored": false, "smtp_on_battery_delay_sec": 90})");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                    {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                                    {"DISPLAY", ""}};
    // No --console: with no saved devices that would scan the host's own USB and serial ports.
    agent_ = test::Child::start({(root_ / "vorda-agent").string()}, root_ / "stdout.txt", root_ / "stderr.txt", env,
                                root_.path());
    ASSERT_TRUE(test::waitUntil([&] { return trace().find("initialized at") != std::string::npos; }, 30s))
        << test::readText(root_ / "stderr.txt");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(root_ / "run/vorda-agent/launch-url"); }, 10s));
    const std::string launch = test::readText(root_ / "run/vorda-agent/launch-url");
    ASSERT_TRUE(launch.starts_with("http://127.0.0.1:")) << launch;
    origin_ = launch.substr(0, launch.find('/', 7));
    port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
    host_ = origin_.substr(7);
    test::HttpClient c(port_);
    auto res = c.get(launch.substr(origin_.size(), launch.find_last_not_of("\r\n") + 1 - origin_.size()),
                     {{"Host", host_}});
    ASSERT_TRUE(res);
    const std::string set = res->header("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    ASSERT_FALSE(cookie_.empty()) << res->status;
  }

  void TearDown() override {
    if (!agent_.running()) return;
    agent_.signal(SIGTERM);
    if (!agent_.wait(30s)) agent_.stop();
  }

  std::string trace() const { return test::readText(root_ / "usb_debug_trace.txt"); }

  std::optional<test::HttpResponse> call(const std::string& method, std::string body) {
    test::HttpClient c(port_, 60s);
    return c.post("/api/call/" + method, {{"Host", host_}, {"Origin", origin_}, {"Cookie", cookie_}}, std::move(body));
  }

  // The stored settings as bytes (the sealed ones are sealed afresh at every save).
  std::map<std::string, std::string> storedSettings() const {
    std::map<std::string, std::string> out;
    const fs::path state = root_ / "nut-engine/var/state/ups";
    for (const fs::path& f : {root_ / "agent_config.json", state / "smtp_auth.dat", state / "snmp_v3_auth.dat",
                             state / "cloud_auth.dat"}) {
      out[f.filename().string()] = fs::exists(f) ? test::readText(f) : "<absent>";
    }
    return out;
  }

  test::TempDir root_;
  test::Child agent_;
  std::string origin_, host_, cookie_;
  int port_ = 0;
};

TEST_F(AgentPageCalls, DeepOrMisshapenArgumentsAreRefusedAndChangeNothing) {
  // Stored e-mail and SNMPv3 settings to keep.
  {
    auto r = call("SaveSmtpSettings",
                  R"([{"enabled":true,"host":"127.0.0.1","port":2525,"security_mode":"none","username":"u",)"
                  R"("password":"Stored-Pw-1","from_address":"a@example.com","to_addresses":"b@example.com",)"
                  R"("alert_on_battery":true,"on_battery_delay_sec":90,"alert_any_alarm":true,)"
                  R"("alert_low_battery":true,"alert_os_shutdown":true,"alert_restored":false}])");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(r->body, "\"OK\"");
    r = call("SaveSnmpV3Settings",
             R"([{"enabled":true,"sec_level":"authPriv","sec_name":"ops","auth_protocol":"SHA",)"
             R"("auth_password":"auth-pass-1","priv_protocol":"AES","priv_password":"priv-pass-1"}])");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "\"OK\"");
  }
  const auto before = storedSettings();
  ASSERT_NE(before.at("smtp_auth.dat"), "<absent>");

  // 100,000 nested arrays: 200 KB, well under the body cap.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Wrong for each of them: a field of the wrong type names a key of every one of the forms.
  const std::string misshapen[] = {R"([[["x"]]])",
                                   std::string(1000, '[') + std::string(1000, ']'),
                                   "[]",
                                   "[1]",
                                   "[null]",
                                   R"(["x"])",
                                   "[{},{}]",
                                   R"([{"enabled":"yes","snmp_auto_lan":"yes","use_tls":"yes"}])"};
  for (const char* method :
       {"SaveSmtpSettings", "SaveDiscoverySettings", "SaveSnmpV3Settings", "SaveManualBroker", "SendTestSmtpEmail"}) {
    SCOPED_TRACE(method);
    auto r = call(method, deep);
    ASSERT_TRUE(r) << "no answer; the agent " << (agent_.running() ? "runs" : "ended");
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("nested too deeply"), std::string::npos) << r->body;
    for (const auto& body : misshapen) {
      SCOPED_TRACE(body.substr(0, 40));
      auto m = call(method, body);
      ASSERT_TRUE(m);
      EXPECT_NE(m->status, 200) << m->body;
      const auto answer = json::parse(m->body);
      ASSERT_TRUE(answer && answer->is_object()) << m->body;
      EXPECT_FALSE(answer->value("error", "").empty()) << m->body;
    }
  }

  // Alive, answering, and holding what it held.
  ASSERT_TRUE(agent_.running());
  auto state = call("GetDashboardState", "[]");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  auto smtp = call("GetSmtpSettingsMasked", "[]");
  ASSERT_TRUE(smtp);
  const auto masked = json::parse(smtp->body);
  ASSERT_TRUE(masked) << smtp->body;
  EXPECT_EQ((*masked)["host"], "127.0.0.1");
  EXPECT_EQ((*masked)["enabled"], true);
  EXPECT_EQ((*masked)["alert_restored"], false);
  EXPECT_EQ((*masked)["on_battery_delay_sec"], 90);
  EXPECT_EQ((*masked)["has_password"], true);
  EXPECT_EQ(storedSettings(), before);
}

// The settings file is damaged behind the agent's back; a clean exit writes the running
// settings again, so the next start does not fall back to the defaults (LAN scan, trap port 162).
TEST_F(AgentPageCalls, SettingsFileDamagedWhileRunningIsWrittenAgainAtExit) {
  test::writeText(root_ / "agent_config.json", "{\"gateway_id\": \"gw-page\", \"snmp_auto_la");
  agent_.signal(SIGTERM);
  auto code = agent_.wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const auto cfg = json::parse(test::readText(root_ / "agent_config.json"));
  ASSERT_TRUE(cfg && cfg->is_object()) << test::readText(root_ / "agent_config.json");
  EXPECT_EQ((*cfg)["gateway_id"], "gw-page");
  EXPECT_EQ((*cfg)["poll_interval_sec"], 3600);
  EXPECT_EQ((*cfg)["snmp_auto_lan"], false);
  EXPECT_EQ((*cfg)["trap_receiver_enabled"], false);
  EXPECT_EQ((*cfg)["smtp_alert_restored"], false);
  EXPECT_EQ((*cfg)["smtp_on_battery_delay_sec"], 90);
  EXPECT_NE(trace().find("no longer held the running settings"), std::string::npos) << trace();
}

}  // namespace
}  // namespace vorda
