// E-mail alerts through the App against real peers: upsd with a dummy-ups sequence and an
// aiosmtpd server on loopback. The settings are saved as the page saves them; the password is
// planted and searched for in every output afterwards.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "dpapi/sealed_store.h"
#include "platform/process.h"
#include "support/smtp_peer.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPlanted = "Planted-Pw-7c1e93ff";

std::vector<std::string> subjectsOf(const test::SmtpPeer& peer) {
  std::vector<std::string> out;
  for (const auto& m : peer.mails()) {
    const size_t at = m.data.find("\r\nSubject: ");
    if (at == std::string::npos) continue;
    const size_t end = m.data.find("\r\n", at + 2);
    out.push_back(m.data.substr(at + 11, end - at - 11));
  }
  return out;
}

// Every file under dir whose bytes hold the text.
std::vector<std::string> filesHolding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(SmtpAlertsEndToEnd, OnBatteryThenRestoredOnceEachWithTheLoginKeptSecret) {
  test::TempDir root;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  const test::TestCa ca = test::TestCa::make(root.path());
  test::SmtpPeer mail(root.path(), ca, [] {
    test::SmtpPeerOptions o;
    o.user = "mailer";
    o.password = kPlanted;
    return o;
  }());
  {
    platform::LaunchOptions lo;
    lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()};
    auto r = platform::runCaptured(lo, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  test::writeText(root / "agent_config.json",
                  "{\"gateway_id\":\"gw-mail\",\"poll_interval_sec\":2,\"snmp_auto_lan\":false}");
  // On line, on battery for 14 s, back; then two blips shorter than the alert delay.
  test::writeText(root / "ups1.seq",
                  "ups.mfr: Maker\nups.model: Seq Mail\nups.serial: SM100001\ninput.voltage: 230.0\n"
                  "ups.status: OL\nTIMER 6\nups.status: OB DISCHRG\nTIMER 14\nups.status: OL\nTIMER 6\n"
                  "ups.status: OB DISCHRG\nTIMER 2\nups.status: OL\nTIMER 5\nups.status: OB DISCHRG\nTIMER 2\n"
                  "ups.status: OL\nTIMER 3600\n");

  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  auto app = App::NewApp(o);

  SmtpSettingsInput in;
  in.enabled = true;
  in.host = "localhost";
  in.port = mail.port();
  in.security_mode = "none";
  in.username = "mailer";
  in.password = kPlanted;
  in.from_address = "ups-agent@example.com";
  in.to_addresses = "\"Ops, Night\" <ops@example.com>";
  in.on_battery_delay_sec = 5;
  ASSERT_EQ(app->SaveSmtpSettings(in), "OK");
  const json::Json masked = app->GetSmtpSettingsMasked();
  EXPECT_EQ(masked["has_password"], true);
  EXPECT_EQ(masked["on_battery_delay_sec"], 5);
  EXPECT_EQ(json::dump(masked, false).find(kPlanted), std::string::npos);

  // The test mail with the mask reuses the stored password for the stored server...
  SmtpSettingsInput test = in;
  test.password = kSecretMask;
  EXPECT_EQ(app->SendTestSmtpEmail(test), "OK");
  ASSERT_TRUE(mail.waitForMails(1, 10s));
  EXPECT_TRUE(mail.mails().at(0).authenticated);
  // ...and never carries it to another one.
  test::SmtpPeer other(root.path(), ca, [] {
    test::SmtpPeerOptions p;
    p.user = "mailer";
    p.password = "something-else";
    return p;
  }());
  test.port = other.port();
  EXPECT_EQ(app->SendTestSmtpEmail(test), "OK");
  ASSERT_TRUE(other.waitForMails(1, 10s));
  EXPECT_FALSE(other.mails().at(0).authenticated);
  EXPECT_TRUE(other.authAttempts().empty());

  DeviceList devices{
      {"ups1", "COM (seq)", "dummy-ups", (root / "ups1.seq").string(), nutmanager::makeOptions({{"desc", "one"}})}};
  ASSERT_TRUE(app->manager().InitDirs());
  ASSERT_TRUE(app->manager().WriteConfigs(devices));
  ASSERT_TRUE(app->manager().StartEngine(devices)) << app->GetDebugTrace();
  {
    auto op = app->holdOperationLock();
    SnapshotMap first = app->collectDevicesAfterEngineStart(devices, "gw-mail", {}, {});
    ASSERT_TRUE(first.at("ups1").OnlineCommunication) << app->GetDebugTrace();
    app->replaceDevices(devices);
  }
  std::jthread loop([&](std::stop_token st) { app->monitoringLoop(st); });
  ASSERT_TRUE(mail.waitForMails(3, 60s)) << app->GetDebugTrace();
  ASSERT_TRUE(test::waitUntil([&] { return mail.mails().size() >= 3 && subjectsOf(mail).size() >= 3; }, 5s));
  // Through both short blips and some quiet time after them.
  std::this_thread::sleep_for(20s);
  loop.request_stop();
  loop.join();

  const auto subjects = subjectsOf(mail);
  ASSERT_EQ(subjects.size(), 3u) << ::testing::PrintToString(subjects);
  EXPECT_EQ(subjects[0], "[VordaAgent] Test Email Notification (gw-mail)");
  EXPECT_EQ(subjects[1].rfind("[VordaAgent Alert] Running on Battery \xE2\x80\x94 ", 0), 0u) << subjects[1];
  EXPECT_EQ(subjects[2].rfind("[VordaAgent Restored] Normal Power Restored \xE2\x80\x94 ", 0), 0u) << subjects[2];
  for (const auto& m : mail.mails()) {
    EXPECT_TRUE(m.authenticated);
    EXPECT_EQ(m.rcptTos, std::vector<std::string>{"ops@example.com"});
  }
  EXPECT_NE(app->GetDebugTrace().find("[SMTP] Sent email notification: [VordaAgent Alert] Running on Battery"),
            std::string::npos);

  // The password is in no log, no page answer and no file of the agent in the clear.
  const std::string trace = app->GetDebugTrace();
  app.reset();
  EXPECT_EQ(trace.find(kPlanted), std::string::npos);
  EXPECT_EQ(trace.find("AUTH"), std::string::npos);
  const auto holders = filesHolding(root.path(), kPlanted);
  EXPECT_TRUE(holders.empty()) << ::testing::PrintToString(holders);
}

// Occurrences of needle in hay.
size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(SmtpAlertsEndToEnd, AStoredFileMadeUnreadableKeepsAlertsOnWithTheLastGoodSettings) {
  test::TempDir root;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  const test::TestCa ca = test::TestCa::make(root.path());
  test::SmtpPeer mail(root.path(), ca, [] {
    test::SmtpPeerOptions o;
    o.user = "mailer";
    o.password = kPlanted;
    return o;
  }());
  {
    platform::LaunchOptions lo;
    lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()};
    auto r = platform::runCaptured(lo, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  test::writeText(root / "agent_config.json",
                  "{\"gateway_id\":\"gw-broken\",\"poll_interval_sec\":2,\"snmp_auto_lan\":false}");
  test::writeText(root / "ups1.seq",
                  "ups.mfr: Maker\nups.model: Seq Mail\nups.serial: SM200001\ninput.voltage: 230.0\n"
                  "ups.status: OL\nTIMER 6\nups.status: OB DISCHRG\nTIMER 3600\n");

  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  auto app = App::NewApp(o);
  SmtpSettingsInput in;
  in.enabled = true;
  in.host = "localhost";
  in.port = mail.port();
  in.security_mode = "none";
  in.username = "mailer";
  in.password = kPlanted;
  in.from_address = "ups-agent@example.com";
  in.to_addresses = "ops@example.com";
  in.on_battery_delay_sec = 2;
  ASSERT_EQ(app->SaveSmtpSettings(in), "OK");
  EXPECT_EQ(app->GetSmtpSettingsMasked()["last_error"], "");

  // The sealed file turns to garbage while the agent runs.
  const fs::path sealed = root / "nut-engine" / "var" / "state" / "ups" / "smtp_auth.dat";
  ASSERT_TRUE(fs::exists(sealed));
  test::writeText(sealed, "this is not a sealed record");

  DeviceList devices{
      {"ups1", "COM (seq)", "dummy-ups", (root / "ups1.seq").string(), nutmanager::makeOptions({{"desc", "one"}})}};
  ASSERT_TRUE(app->manager().InitDirs());
  ASSERT_TRUE(app->manager().WriteConfigs(devices));
  ASSERT_TRUE(app->manager().StartEngine(devices)) << app->GetDebugTrace();
  {
    auto op = app->holdOperationLock();
    SnapshotMap first = app->collectDevicesAfterEngineStart(devices, "gw-broken", {}, {});
    ASSERT_TRUE(first.at("ups1").OnlineCommunication) << app->GetDebugTrace();
    app->replaceDevices(devices);
  }
  std::jthread loop([&](std::stop_token st) { app->monitoringLoop(st); });
  // Alerts stay on: the on-battery mail goes out with the stored login.
  ASSERT_TRUE(mail.waitForMails(1, 60s)) << app->GetDebugTrace();
  ASSERT_TRUE(test::waitUntil([&] { return !subjectsOf(mail).empty(); }, 5s));
  const std::string subject = subjectsOf(mail).at(0);
  EXPECT_EQ(subject.rfind("[VordaAgent Alert] Running on Battery", 0), 0u) << subject;
  EXPECT_TRUE(mail.mails().at(0).authenticated);
  // A few more cycles: still one log line for the one failure.
  std::this_thread::sleep_for(5s);
  loop.request_stop();
  loop.join();

  const std::string trace = app->GetDebugTrace();
  EXPECT_EQ(countOf(trace, "The stored e-mail settings (smtp_auth.dat) cannot be read"), 1u) << trace;
  const json::Json masked = app->GetSmtpSettingsMasked();
  EXPECT_EQ(masked["enabled"], true);
  EXPECT_EQ(masked["host"], "localhost");
  EXPECT_EQ(masked["has_password"], true);
  const std::string lastError = masked["last_error"].get<std::string>();
  EXPECT_EQ(lastError.rfind("The stored e-mail settings (smtp_auth.dat) cannot be read: ", 0), 0u) << lastError;
  EXPECT_EQ(json::dump(masked, false).find(kPlanted), std::string::npos);
  app.reset();
  EXPECT_EQ(trace.find(kPlanted), std::string::npos);
}

// The form saved with the mask but another server: the stored password does not go along. Both
// servers would take it, so a login to the second one would show it was sent there.
TEST(SmtpAlertsEndToEnd, TheMaskSavedForAnotherServerCarriesNoStoredPassword) {
  test::TempDir root;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1), 0);
  const test::TestCa ca = test::TestCa::make(root.path());
  const auto peerOptions = [] {
    test::SmtpPeerOptions o;
    o.user = "mailer";
    o.password = kPlanted;
    return o;
  };
  test::SmtpPeer first(root.path(), ca, peerOptions());
  test::SmtpPeer second(root.path(), ca, peerOptions());
  test::writeText(root / "agent_config.json", "{\"gateway_id\":\"gw-mask\",\"snmp_auto_lan\":false}");
  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  auto app = App::NewApp(o);

  SmtpSettingsInput in;
  in.enabled = true;
  in.host = "127.0.0.1";
  in.port = first.port();
  in.security_mode = "none";
  in.username = "mailer";
  in.password = kPlanted;
  in.from_address = "ups-agent@example.com";
  in.to_addresses = "ops@example.com";
  ASSERT_EQ(app->SaveSmtpSettings(in), "OK");
  // The mask with the same server, port and user keeps it.
  in.password = kSecretMask;
  ASSERT_EQ(app->SaveSmtpSettings(in), "OK");
  EXPECT_EQ(app->GetSmtpSettingsMasked()["has_password"], true);
  ASSERT_EQ(app->SendTestSmtpEmail(in), "OK");
  ASSERT_TRUE(first.waitForMails(1, 10s));
  EXPECT_TRUE(first.mails().at(0).authenticated);

  // The mask with the second server's host and port: saved without a password. (Another name
  // of the loopback: the client logs in without TLS on the loopback only.)
  in.host = "localhost";
  in.port = second.port();
  ASSERT_EQ(app->SaveSmtpSettings(in), "OK");
  EXPECT_EQ(app->GetSmtpSettingsMasked()["has_password"], false);
  (void)app->SendTestSmtpEmail(in);  // the server may refuse a mail without a login; either way
  // An alert would use what was stored.
  const auto stored = dpapi::LoadSmtpCredentials(root.path()).record;
  EXPECT_EQ(stored.Host, "localhost");
  EXPECT_TRUE(stored.Password.empty());
  for (const auto& a : second.authAttempts()) EXPECT_FALSE(a.ok) << a.mechanism;
  for (const auto& m : second.mails()) EXPECT_FALSE(m.authenticated);

  // The same user at a new port of the same host is another server too.
  in.host = "127.0.0.1";
  in.password = kPlanted;
  ASSERT_EQ(app->SaveSmtpSettings(in), "OK");
  in.password = kSecretMask;
  in.port = first.port();
  ASSERT_EQ(app->SaveSmtpSettings(in), "OK");
  EXPECT_EQ(app->GetSmtpSettingsMasked()["has_password"], false);
}

}  // namespace
}  // namespace vorda::app
