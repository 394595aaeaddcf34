// The report over a temporary root, the upload and its results through a scripted portal, the
// cooldown, the trigger gate and the anonymous events.

#include "diagnostics/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "diagnostics/sanitize.h"
#include "support/scripted_portal.h"
#include "support/test_support.h"

namespace vorda::diagnostics {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Secrets planted in the root; none may reach a report.
const std::vector<std::string> kSecrets = {"s3cretComm", "authPw1234", "adminPw999", "brokerPw77", "UPS-AB12-XYZ",
                                           "tok-998877", "sealedBytes", "monPw5555"};

void plantRoot(const fs::path& root) {
  const fs::path logDir = root / "nut-engine/var/log";
  const fs::path etc = root / "nut-engine/etc";
  fs::create_directories(logDir);
  fs::create_directories(etc);
  test::writeText(root / "usb_debug_trace.txt",
                  "[System] ready\n"
                  "Scanning with snmp_communities=[public s3cretComm]\n"
                  "connect mqtts://agent:brokerPw77@broker:8883\n"
                  "Pairing code UPS-AB12-XYZ accepted\n"
                  "X-Auth-Token: tok-998877\n");
  test::writeText(logDir / "upsd.log", "upsd: PASSWORD adminPw999\nupsd: listening\n");
  test::writeText(logDir / "driver_ups1.log", "snmp-ups -x community=s3cretComm\nprivPassword: authPw1234\n");
  test::writeText(logDir / "DRIVER_ups2.log", "second driver\n");
  test::writeText(logDir / "driver_empty.log", "");
  test::writeText(logDir / "driver_sealed.dat", "sealedBytes\n");
  // Files that hold secrets, also where a careless listing would find them.
  test::writeText(etc / "ups.conf", "[ups1]\n  community = s3cretComm\n  authPassword = authPw1234\n");
  test::writeText(etc / "upsd.users", "[monuser]\n  password = monPw5555\n");
  test::writeText(root / "cloud_auth.dat", "sealedBytes");
  fs::create_symlink(etc / "ups.conf", logDir / "driver_link.log");
  fs::create_symlink(etc / "upsd.users", logDir / "upsd.users");
  test::writeText(logDir / "ups.conf", "community = s3cretComm");
}

ReportBuildInput input(const fs::path& root, std::string trigger = "manual_ui") {
  ReportBuildInput in;
  in.AppRoot = root.string();
  in.Trigger = std::move(trigger);
  in.Hostname = " gw-host ";
  in.MachineGUID = "0123456789abcdef0123456789abcdef";
  in.EngineStatus = "Monitoring";
  in.ConfiguredDevices = {{"ups1", "snmp", "snmp-ups", "Acme", "Model password=authPw1234", true}};
  in.LoadedMibs = {{"ACME-MIB.json", "1.3.6.1.4.1.99", true}};
  return in;
}

class Diagnostics : public ::testing::Test {
 protected:
  test::TempDir root;
  FakeClock clock;
  std::shared_ptr<test::ScriptedPortal> portal = std::make_shared<test::ScriptedPortal>();
  Manager manager{options()};

  ManagerOptions options() {
    ManagerOptions o;
    o.portal = portal;
    o.clock = &clock;
    o.inventory.sysRoot = root / "no-sysfs";
    o.inventory.osReleasePath = root / "no-os-release";
    o.inventory.uname = [] { return UnameInfo{"6.1.0", "x86_64"}; };
    o.machineIdPath = root / "machine-id";
    return o;
  }
  ReportEnvironment env() {
    ReportEnvironment e;
    e.inventory = options().inventory;
    e.machineIdPath = root / "machine-id";
    e.now = clock.now();
    return e;
  }
};

TEST_F(Diagnostics, ReportHoldsEveryPartInOrderAndNoPlantedSecret) {
  plantRoot(root.path());
  auto text = BuildReport(input(root.path()), env());
  ASSERT_TRUE(text.has_value());
  auto parsed = json::parse(*text);
  ASSERT_TRUE(parsed.has_value());
  const json::Json& r = *parsed;
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "trigger", "command_id", "agent_version", "generated_at", "paired",
                                            "gateway_id", "hostname", "install_hash", "system", "hardware_inventory",
                                            "logs"}));
  EXPECT_EQ(r["schema"], "vordaagent_diag_report_v1");
  EXPECT_EQ(r["generated_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(r["gateway_id"], "gw-host");
  EXPECT_EQ(r["hostname"], "gw-host");
  EXPECT_EQ(r["install_hash"].get<std::string>().size(), 16u);
  EXPECT_EQ(r["system"]["os"], "linux");
  EXPECT_EQ(r["system"]["windows_build"], "6.1.0");
  EXPECT_EQ(r["hardware_inventory"]["usb_power_devices"], json::Json::array());
  EXPECT_EQ(r["hardware_inventory"]["serial_ports"], json::Json::array());
  EXPECT_EQ(r["hardware_inventory"]["configured_devices"][0]["model"], "Model password=[REDACTED]");
  EXPECT_EQ(r["hardware_inventory"]["loaded_mibs"][0]["file_name"], "ACME-MIB.json");
  const json::Json& logs = r["logs"];
  EXPECT_NE(logs["usb_debug_trace"].get<std::string>().find("[System] ready"), std::string::npos);
  EXPECT_NE(logs["upsd_log"].get<std::string>().find("listening"), std::string::npos);
  std::vector<std::string> drivers;
  for (auto it = logs["driver_logs"].begin(); it != logs["driver_logs"].end(); ++it) drivers.push_back(it.key());
  // Byte order: upper case first. The empty log, the link and the sealed file are left out.
  EXPECT_EQ(drivers, (std::vector<std::string>{"DRIVER_ups2", "ups1"}));
  for (const auto& s : kSecrets) EXPECT_EQ(text->find(s), std::string::npos) << s;
  EXPECT_EQ(text->find("monuser"), std::string::npos);
}

TEST_F(Diagnostics, LargeLogsShrinkUnderTheLimit) {
  const fs::path logDir = root / "nut-engine/var/log";
  fs::create_directories(logDir);
  auto bigLog = [](char c) {
    std::string s;
    while (s.size() < 300 * 1024) s += std::string(90, c) + " \xc3\xa9 password=authPw1234\n";
    return s;
  };
  test::writeText(root / "usb_debug_trace.txt", bigLog('t'));
  test::writeText(logDir / "upsd.log", bigLog('u'));
  for (int i = 0; i < 120; ++i) test::writeText(logDir / ("driver_ups" + std::to_string(i) + ".log"), bigLog('d'));
  auto text = BuildReport(input(root.path()), env());
  ASSERT_TRUE(text.has_value());
  EXPECT_LT(text->size(), kMaxReportBytes);
  auto parsed = json::parse(*text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(isValidUtf8(*text));
  EXPECT_EQ(text->find("\xef\xbf\xbd"), std::string::npos);  // no character was cut in two
  EXPECT_EQ(text->find("authPw1234"), std::string::npos);
  // 120 driver logs of 5 KiB still do not fit after the last step: they go.
  const std::string trace = (*parsed)["logs"]["usb_debug_trace"];
  EXPECT_TRUE(trace.starts_with(std::string(kTruncatedMarker) + "\n"));
  EXPECT_LE(trace.size(), 16384u + 17);
  EXPECT_EQ((*parsed)["logs"]["driver_logs"], json::Json::object());
}

TEST_F(Diagnostics, FirstShrinkStepBoundsEachTail) {
  const fs::path logDir = root / "nut-engine/var/log";
  fs::create_directories(logDir);
  std::string big;
  while (big.size() < 250 * 1024) big += std::string(1000, 'x') + "\n";
  test::writeText(root / "usb_debug_trace.txt", big);
  test::writeText(logDir / "upsd.log", big);
  test::writeText(logDir / "driver_a.log", big);
  auto text = BuildReport(input(root.path()), env());
  ASSERT_TRUE(text.has_value());
  auto parsed = json::parse(*text);
  const auto& logs = (*parsed)["logs"];
  // 600 + 150 + 150 lines of 1001 bytes do not fit: one step, then it fits.
  EXPECT_LE(logs["usb_debug_trace"].get<std::string>().size(), 184320u + 17);
  EXPECT_GT(logs["usb_debug_trace"].get<std::string>().size(), 98304u + 17);
  EXPECT_LE(logs["upsd_log"].get<std::string>().size(), 92160u + 17);
  EXPECT_LE(logs["driver_logs"]["a"].get<std::string>().size(), 61440u + 17);
}

TEST_F(Diagnostics, TraceFallsBackToMemoryWithoutAFile) {
  ReportBuildInput in = input(root.path());
  in.InMemoryTraceLog = "line1\ncommunity=s3cretComm\n";
  auto text = BuildReport(in, env());
  auto parsed = json::parse(*text);
  EXPECT_EQ((*parsed)["logs"]["usb_debug_trace"], "line1\ncommunity=[REDACTED]");
  EXPECT_EQ((*parsed)["logs"]["upsd_log"], "");
  EXPECT_EQ((*parsed)["logs"]["driver_logs"], json::Json::object());
}

TEST_F(Diagnostics, LogTailReadsOnlyTheEndOfALargeFile) {
  std::string big = "FIRST-LINE\n";
  while (big.size() < 1024 * 1024) big += "older line of the log file that is long enough\n";
  big += "last line\n";
  test::writeText(root / "big.log", big);
  const std::string tail = readLogFileTailSanitized(root / "big.log", 100000);
  EXPECT_LE(tail.size(), kMaxLogReadBytes);
  EXPECT_EQ(tail.find("FIRST-LINE"), std::string::npos);
  EXPECT_TRUE(tail.ends_with("last line"));
  test::writeText(root / "x.DAT", "line\n");
  EXPECT_EQ(readLogFileTailSanitized(root / "x.DAT", 5), "");
  EXPECT_EQ(readLogFileTailSanitized(root / "missing.log", 5), "");
  EXPECT_EQ(readLogFileTailSanitized(root.path(), 5), "");
}

TEST_F(Diagnostics, InstallHashIsStableAndHidesTheMachineId) {
  test::writeText(root / "machine-id", "0123456789abcdef0123456789abcdef\n");
  const std::string a = ComputeInstallHash("", root / "machine-id");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, ComputeInstallHash(" 0123456789abcdef0123456789abcdef ", root / "nothing"));
  EXPECT_NE(a, ComputeInstallHash("other", root / "machine-id"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Diagnostics, UploadResults) {
  struct Case {
    const char* name;
    Result<portal::Answer> answer;
    bool success;
    std::string reportID, receivedAt, message;
  };
  const std::string ok1 = "Diagnostic report sent successfully. Support Reference ID: ";
  const std::string ok2 = " \u2014 Please share this code with support.";
  const std::vector<Case> cases = {
      {"reference", test::ScriptedPortal::answerOf(200, R"({"report_id":" R-1 ","received_at":"t1"})"), true, "R-1", "t1",
       ok1 + "R-1" + ok2},
      {"under data", test::ScriptedPortal::answerOf(201, R"({"Data":{"REPORT_ID":"R-2","received_at":"t2"}})"), true, "R-2", "t2",
       ok1 + "R-2" + ok2},
      {"as id", test::ScriptedPortal::answerOf(200, R"({"success":false,"id":"R-3"})"), true, "R-3", "", ok1 + "R-3" + ok2},
      {"empty body", test::ScriptedPortal::answerOf(204, ""), true, "DIAG-OK", "", ok1 + "DIAG-OK" + ok2},
      {"error object", test::ScriptedPortal::answerOf(500, R"({"error":{"message":"db down"},"message":"top"})"), false, "", "",
       "db down"},
      {"error text", test::ScriptedPortal::answerOf(502, R"({"ERROR":"bad gateway"})"), false, "", "", "bad gateway"},
      {"top message", test::ScriptedPortal::answerOf(404, R"({"error":{},"message":"no route"})"), false, "", "", "no route"},
      {"unreadable", test::ScriptedPortal::answerOf(503, "<html>"), false, "", "", "Diagnostic service returned HTTP 503."},
      {"transport", fail("connect to https://u:brokerPw77@portal failed"), false, "", "",
       "Could not reach VordaCloud diagnostic service: connect to https://u:[REDACTED]@portal failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal->script([&](const test::ScriptedPortal::Sent&) { return c.answer; });
    const ReportUploadResult r = manager.BuildAndUploadReport(input(root.path(), "cloud_mqtt"));
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.report_id, c.reportID);
    EXPECT_EQ(r.received_at, c.receivedAt);
    EXPECT_EQ(r.message, c.message);
    const json::Json j = toJson(r);
    EXPECT_EQ(j.contains("received_at"), !c.receivedAt.empty());
  }
  ASSERT_EQ(portal->sent().size(), 9u);
  EXPECT_EQ(portal->sent()[0].request, portal::Request::DiagnosticsReport);
}

TEST_F(Diagnostics, CooldownAfterASuccessfulPageUpload) {
  portal->answer(200, R"({"report_id":"R"})");
  EXPECT_TRUE(manager.BuildAndUploadReport(input(root.path())).success);
  clock.advance(10300ms);
  EXPECT_EQ(manager.BuildAndUploadReport(input(root.path())).message,
            "Please wait 20 seconds before sending another diagnostic report.");
  // A cloud upload neither checks nor moves the cooldown.
  EXPECT_TRUE(manager.BuildAndUploadReport(input(root.path(), "cloud_mqtt")).success);
  clock.advance(19600ms);  // 29.9 s
  EXPECT_EQ(manager.BuildAndUploadReport(input(root.path(), " MANUAL_UI ")).message,
            "Please wait 1 seconds before sending another diagnostic report.");
  clock.advance(100ms);
  EXPECT_TRUE(manager.BuildAndUploadReport(input(root.path(), "")).success);
  EXPECT_EQ(portal->sent().size(), 3u);

  // A failed upload starts no cooldown.
  clock.advance(60s);
  portal->answer(500, "");
  EXPECT_FALSE(manager.BuildAndUploadReport(input(root.path())).success);
  portal->answer(200, "");
  EXPECT_TRUE(manager.BuildAndUploadReport(input(root.path())).success);
}

TEST_F(Diagnostics, OnlyThePageOrTheCloudCommandUploads) {
  for (const char* trigger : {"schedule", "startup", "timer", "anonymous"}) {
    SCOPED_TRACE(trigger);
    const ReportUploadResult r = manager.BuildAndUploadReport(input(root.path(), trigger));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Diagnostic reports are sent only on the operator's request or a cloud command.");
  }
  EXPECT_TRUE(portal->sent().empty());
}

AnonymousCompatibilityEvent usbEvent(std::string vidPid, std::string model) {
  AnonymousCompatibilityEvent e;
  e.event_type = "usb_scan_result";
  e.bus = "usb";
  e.usb_vid_pid = std::move(vidPid);
  e.usb_kernel_driver = "WinUSB";
  e.matched_driver = "usbhid-ups";
  e.ups_generic_model = std::move(model);
  e.outcome = "matched";
  return e;
}

TEST_F(Diagnostics, AnonymousEventsGoOncePerRunAndOnlyWhenSwitchedOn) {
  manager.SubmitAnonymousEvents(false, "", "", "1.0", {usbEvent("0463:ffff", "Ellipse")});
  EXPECT_TRUE(portal->sent().empty());

  // Same key, driver and outcome, another model: one event.
  manager.SubmitAnonymousEvents(true, "https://portal", "", "",
                                {usbEvent("0463:FFFF", "Ellipse"), usbEvent("0463:ffff", "Other model")});
  ASSERT_EQ(portal->sent().size(), 1u);
  EXPECT_EQ(portal->sent()[0].request, portal::Request::AnonymousEvents);
  EXPECT_EQ(portal->sent()[0].base, "https://portal");
  auto p = json::parse(portal->sent()[0].body);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["schema"], "vordaagent_anon_telemetry_v1");
  EXPECT_EQ((*p)["agent_version"], "1.0");
  EXPECT_EQ((*p)["os_platform"], "linux_linux.0_6.1.0_amd64");
  ASSERT_EQ((*p)["events"].size(), 1u);
  EXPECT_EQ((*p)["events"][0].dump(),
            R"({"event_type":"usb_scan_result","bus":"usb","usb_vid_pid":"0463:ffff","usb_kernel_driver":"WinUSB",)"
            R"("matched_driver":"usbhid-ups","ups_generic_model":"Ellipse","outcome":"matched"})");
  manager.SubmitAnonymousEvents(true, "", "", "1.0", {usbEvent("0463:ffff", "Ellipse")});
  EXPECT_EQ(portal->sent().size(), 1u);  // already sent in this run
}

TEST_F(Diagnostics, AnonymousModelIsMaskedCutAndFreeOfAddresses) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Smart-UPS 1500  ", "Smart-UPS 1500"},
      {std::string(78, 'a') + "\xc3\xa9" + "zz", std::string(78, 'a') + "\xc3\xa9"},
      {std::string(79, 'a') + "\xc3\xa9", std::string(79, 'a')},
      {"UPS password=abc", "UPS password=[REDACTED]"},
      {"UPS at 192.168.1.20 S/N: AS1234567", "UPS at"},
      {"Card 00:11:22:33:44:55 fe80::1:2 admin@example.com", "Card"},
      {"SNMPv3-Agent Smart", "SNMPv3-Agent Smart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeGenericModelForAnon(c.in), c.out);
  }
}

TEST_F(Diagnostics, DedupeHashFollowsItsSixFields) {
  AnonymousCompatibilityEvent a = usbEvent("0463:ffff", "A");
  AnonymousCompatibilityEvent b = usbEvent(" 0463:FFFF ", "B");
  b.usb_kernel_driver = "HidUsb";
  EXPECT_EQ(computeAnonEventDedupeHash(a), computeAnonEventDedupeHash(b));
  b.win32_error_code = 5;
  EXPECT_NE(computeAnonEventDedupeHash(a), computeAnonEventDedupeHash(b));
  AnonymousCompatibilityEvent empty;
  EXPECT_EQ(computeAnonEventDedupeHash(empty).size(), 64u);
}

}  // namespace
}  // namespace vorda::diagnostics
