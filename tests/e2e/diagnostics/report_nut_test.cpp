// The diagnostics report over an application root where a real upsd and dummy-ups drivers ran
// (their own logs, ups.conf and upsd.users with real passwords), with secrets planted in every
// log and large logs: under 512 KiB, valid JSON, no secret anywhere in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "common/text.h"
#include "diagnostics/manager.h"
#include "nutmanager/nut_manager.h"
#include "platform/process.h"
#include "support/scripted_portal.h"
#include "support/test_support.h"

namespace vorda::diagnostics {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kAuthPass = "AuthPassPhrase-7f3e";
constexpr const char* kPrivPass = "PrivPassPhrase-91ab";
constexpr const char* kCommunity = "c0mmunitySecret";
constexpr const char* kBroker = "brokerPass-55";
constexpr const char* kPairing = "UPS-QW12-ER3";
constexpr const char* kToken = "tok-8a7b6c";

void makeFarm(const fs::path& root) {
  platform::LaunchOptions lo;
  lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.string()};
  auto r = platform::runCaptured(lo, milliseconds(60'000));
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  f << text;
}

// The secret lines a careless log could hold, in the shapes of our own files.
std::string secretLines() {
  return fmt::format(
      "snmp-ups -a ups3 -x community={0} -x privPassword=\"{1}\"\n"
      "scan with snmp_communities=[public {0}]\n"
      "{{\"snmp_communities\": [\"{0}\"], \"mqtt_password\": \"{2}\"}}\n"
      "authPassword = {3}\n"
      "connecting mqtts://agent:{2}@broker.invalid:8883\n"
      "pairing code {4} accepted\n"
      "X-Auth-Token: {5}\n"
      "smtp_password={2}\n",
      kCommunity, kPrivPass, kBroker, kAuthPass, kPairing, kToken);
}

TEST(DiagnosticsReport, RealNutLogsWithPlantedSecretsStayUnderTheLimitAndMasked) {
  platform::ignoreSigpipe();
  test::TempDir tmp;
  const fs::path root = tmp / "app";
  makeFarm(root);
  test::writeText(tmp / "a.dev", "ups.mfr: Test\nups.model: Alpha\nups.status: OL\nbattery.charge: 81\n");

  std::vector<std::string> upsdUsersPasswords;
  {
    nutmanager::NutManagerOptions o;
    o.traceToStdout = false;
    o.loadSnmpV3Credentials = [] {
      dpapi::SnmpV3Credentials c;
      c.Enabled = true;
      c.SecName = "tester";
      c.AuthPassword = kAuthPass;
      c.PrivPassword = kPrivPass;
      return Result<dpapi::SnmpV3Credentials>(c);
    };
    nutmanager::NutManager m(root, std::move(o));
    nutmanager::DeviceDescriptor d;
    d.Source = "COM (test)";
    d.Driver = "dummy-ups";
    d.Port = (tmp / "a.dev").string();
    d.Options = nutmanager::makeOptions({{"desc", "test unit"}});
    nutmanager::DeviceDescriptor v3;
    v3.Source = "SNMP (127.0.0.1)";
    v3.Driver = "snmp-ups";
    v3.Port = "127.0.0.1:" + std::to_string(test::freeUdpPort());
    v3.Options = nutmanager::makeOptions({{"snmp_version", "v3"}, {"secLevel", "authPriv"}, {"secName", "tester"}});
    std::vector<nutmanager::DeviceDescriptor> devices = {d, v3};
    ASSERT_TRUE(m.WriteConfigs(devices));
    ASSERT_TRUE(m.StartEngine(devices));
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::readText(m.LogDir / "upsd.log").find("ups1") != std::string::npos; }, milliseconds(30'000)))
        << test::readText(m.LogDir / "upsd.log");
    m.LogTrace("[Test] %s", secretLines());
    ASSERT_TRUE(m.StopEngine());
    // The engine's real secrets: upsd's user passwords and the SNMPv3 pass phrases in ups.conf.
    const std::string users = test::readText(m.EtcDir / "upsd.users");
    re2::StringPiece in(users);
    std::string pw;
    while (RE2::FindAndConsume(&in, R"(password = (\S+))", &pw)) upsdUsersPasswords.push_back(pw);
    ASSERT_EQ(upsdUsersPasswords.size(), 2u) << users;
    ASSERT_NE(test::readText(m.EtcDir / "ups.conf").find(kAuthPass), std::string::npos);
  }
  const fs::path logDir = root / "nut-engine/var/log";
  ASSERT_TRUE(fs::exists(logDir / "driver_ups1.log"));
  const std::string realDriverLog = test::readText(logDir / "driver_ups1.log");
  // Large logs: 1 MiB each, secrets throughout, the real lines at the end.
  std::string filler;
  while (filler.size() < 1024 * 1024) filler += secretLines() + std::string(200, 'z') + " \xc3\xa9\xe2\x82\xac\n";
  for (const char* f : {"upsd.log", "driver_ups1.log", "driver_ups2.log"}) {
    const std::string real = test::readText(logDir / f);
    test::writeText(logDir / f, filler + real + secretLines());
  }
  append(root / "usb_debug_trace.txt", filler + secretLines());

  auto portal = std::make_shared<test::ScriptedPortal>();
  portal->answer(201, R"({"data":{"report_id":"SUP-42","received_at":"2026-01-01T00:00:00Z"}})");
  ManagerOptions mo;
  mo.portal = portal;
  Manager manager(mo);
  ReportBuildInput in;
  in.AppRoot = root.string();
  in.Trigger = "manual_ui";
  in.Hostname = "gw1";
  in.ConfiguredDevices = {{"ups1", "serial", "dummy-ups", "Test", "Alpha", true}};
  const ReportUploadResult r = manager.BuildAndUploadReport(in);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.report_id, "SUP-42");
  ASSERT_EQ(portal->sent().size(), 1u);
  const std::string body = portal->sent()[0].body;

  EXPECT_LT(body.size(), kMaxReportBytes);
  ASSERT_TRUE(isValidUtf8(body));
  auto parsed = json::parse(body);
  ASSERT_TRUE(parsed.has_value());
  const json::Json& logs = (*parsed)["logs"];
  EXPECT_TRUE(logs["driver_logs"].contains("ups1"));
  EXPECT_NE(logs["upsd_log"].get<std::string>().find("[REDACTED]"), std::string::npos);
  EXPECT_TRUE(logs["usb_debug_trace"].get<std::string>().ends_with("smtp_password=[REDACTED]"));
  // The tail is the end of the file: the last planted line, masked.
  EXPECT_TRUE(logs["driver_logs"]["ups1"].get<std::string>().ends_with("smtp_password=[REDACTED]"));
  EXPECT_FALSE(realDriverLog.empty());

  std::vector<std::string> secrets = {kAuthPass, kPrivPass, kCommunity, kBroker, kPairing, kToken};
  secrets.insert(secrets.end(), upsdUsersPasswords.begin(), upsdUsersPasswords.end());
  for (const auto& s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << s;
  EXPECT_EQ(body.find("instcmds = ALL"), std::string::npos) << "upsd.users is never read";
}

}  // namespace
}  // namespace vorda::diagnostics
