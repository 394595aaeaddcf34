// The support upload and the anonymous compatibility events through the App, with a scripted
// portal and fixture trees for the inventory.

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/app.h"
#include "common/clock.h"
#include "platform/unique_fd.h"
#include "support/scripted_portal.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using nutmanager::DeviceDescriptor;
using nutmanager::makeOptions;

// Planted as the gateway id, in the USB manufacturer text and in model names, so one search of a
// request body shows whether the host name got out of any of those places.
constexpr const char* kHost = "gw-secret-host";

DeviceDescriptor dev(std::string slot, std::string source, std::string driver, std::string port,
                     nutmanager::OptionMap o = {}) {
  return DeviceDescriptor{std::move(slot), std::move(source), std::move(driver), std::move(port),
                          makeOptions(std::move(o))};
}

// Both ends stay open as long as the object lives, and path names the slave end, so another
// descriptor can be opened on the same terminal.
struct Pty {
  platform::UniqueFd master, slave;
  std::string path;
  Pty() {
    int m = -1, s = -1;
    char name[128] = {};
    // Throws because a constructor cannot use gtest's ASSERT macros, which return from the calling
    // function.
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    master.reset(m);
    slave.reset(s);
    path = name;
  }
};

// A cloud link that hands the test's command messages to the App and records what it publishes.
class CommandTransport final : public mqtt::MqttTransport {
 public:
  CommandTransport() : MqttTransport("", "") {}
  void SetCommandHandler(mqtt::CommandHandlerFunc h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
  }
  bool IsConfigured() const override { return true; }
  // Keeps just the type and the status, for example "COMMAND_RESULT executed". An event without a
  // "status" key makes at() throw.
  void PublishEvent(const std::string&, const std::string& type, const std::map<std::string, std::string>& d) override {
    std::lock_guard lk(mu);
    published.push_back(type + " " + d.at("status"));
  }
  // Runs the App's handler on the caller's thread. The handler is copied under the lock but called
  // after the lock is released, because it publishes its result through PublishEvent, which takes
  // the same non-recursive mutex and would deadlock.
  void deliver(const std::string& payload) {
    mqtt::CommandHandlerFunc h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    h("vorda/cmd", payload);
  }
  // Guards handler and published; a test that reads published takes it as well.
  std::mutex mu;
  mqtt::CommandHandlerFunc handler;
  std::vector<std::string> published;
};

// Formats in UTC with whole seconds, as in 2024-01-02T03:04:05Z. Those 20 characters and the
// terminator fit the 32-byte buffer.
std::string isoAt(WallTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Runs a real App against a temporary app folder, a planted system tree, a fake clock and a
// scripted portal. A test fills found and, if needed, swaps portal before its first app() call,
// then triggers scans or commands and reads what portal recorded. The App holds a pointer to clock
// and hooks that capture this, so it must be gone before the other members are.
class AppDiagnostics : public ::testing::Test {
 protected:
  test::TempDir root;
  test::TempDir sys;
  FakeClock clock;
  std::shared_ptr<test::ScriptedPortal> portal = std::make_shared<test::ScriptedPortal>();
  // Guards found inside the scan hooks. Tests fill the map without it, which works because they do
  // so before starting a scan.
  std::mutex mu;
  std::map<std::string, DeviceList> found;
  Pty heldPort;
  platform::UniqueFd holder;
  // Set when the App calls the transport factory, so it is null before app() has run and dangles
  // once app_ is reset.
  CommandTransport* transport = nullptr;  // owned by the App
  std::unique_ptr<App> app_;

  AppDiagnostics() {
    clock.setAutoAdvance(true);
    // The file has to exist before the App is built. With snmp_auto_lan off, the SNMP scan hook
    // can insist that it is never asked for a LAN scan.
    test::writeText(root / "agent_config.json",
                    std::string(R"({"gateway_id": ")") + kHost +
                        R"(", "snmp_auto_lan": false, "trap_receiver_enabled": false})");
    plantInventory();
  }
  // Ends the App, and with it the background tasks, while the clock, the map and the folders its
  // hooks use still exist.
  ~AppDiagnostics() override { app_.reset(); }

  // An unmatched USB power device whose texts name the host and an address, a serial port
  // without its node (a hardware error), one another program holds, and the scanned one.
  void plantInventory() {
    // Mimics sysfs: the device folder holds the identity texts and a subfolder holds its
    // interface. By the USB standard, device class 00 leaves the class to the interfaces, and
    // interface class 03 is HID.
    const fs::path usb = sys / "sys/bus/usb/devices/1-9";
    fs::create_directories(usb / "1-9:1.0");
    test::writeText(usb / "idVendor", "1a2b\n");
    test::writeText(usb / "idProduct", "0001\n");
    test::writeText(usb / "bDeviceClass", "00\n");
    test::writeText(usb / "manufacturer", std::string(kHost) + "\n");
    test::writeText(usb / "product", "Power 10.1.2.3\n");
    test::writeText(usb / "serial", "USBSERIAL777\n");
    test::writeText(usb / "1-9:1.0/bInterfaceClass", "03\n");
    test::writeText(usb / "1-9:1.0/bInterfaceSubClass", "00\n");
    test::writeText(usb / "1-9:1.0/bInterfaceProtocol", "00\n");
    fs::create_directories(sys / "dev");
    // Each port gets a class entry whose "device" link leads to a platform device, so all three
    // are listed. Only FIX0 and FIX2 get a node under dev afterwards, which is why FIX1 ends in
    // ENOENT.
    for (const char* name : {"ttyFIX0", "ttyFIX1", "ttyFIX2"}) {
      const fs::path d = sys / "sys/devices/platform/serial" / name;
      fs::create_directories(d);
      fs::create_directories(sys / "sys/class/tty" / name);
      fs::create_symlink(d, sys / "sys/class/tty" / name / "device");
    }
    fs::create_symlink("/dev/null", sys / "dev/ttyFIX0");  // ours: never opened
    fs::create_symlink(heldPort.path, sys / "dev/ttyFIX2");
    // An flock belongs to the open file description, so this separate open conflicts with a later
    // one even within the same process. O_NOCTTY keeps the terminal from becoming the test's
    // controlling terminal, and O_CLOEXEC keeps child processes from inheriting the lock.
    holder.reset(::open(heldPort.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  }

  // Builds the App on first use and returns the same one afterwards. Changes to portal or to the
  // config file must come before that first call, since the options are taken then.
  App& app() {
    if (app_) return *app_;
    AppOptions o;
    o.appRoot = root.path().string();
    o.clock = &clock;
    o.traceToStdout = false;
    o.portalClient = portal;
    // Every inventory source points into the planted tree or returns fixed values, so the results
    // do not depend on the machine running the test.
    diagnostics::InventorySources src;
    src.sysRoot = sys.path();
    src.devDir = sys / "dev";
    src.osReleasePath = sys / "os-release";
    src.uname = [] { return diagnostics::UnameInfo{"6.1.0", "x86_64"}; };
    o.diagnosticsInventory = src;
    o.machineIdPath = sys / "machine-id";
    // Written before the App is built. The same value is in the banned list of the privacy test,
    // so the raw machine id may not turn up in a request.
    test::writeText(sys / "machine-id", "00112233445566778899aabbccddeeff\n");
    // Returns a copy of the list for one bus. operator[] creates an empty list for a bus the test
    // did not fill, so that scan simply finds nothing.
    auto scanOf = [this](const std::string& bus) {
      std::lock_guard lk(mu);
      return found[bus];
    };
    o.monitorHooks.collectNut = [](const std::string&, const std::string&, const std::string& slot,
                                   const std::string&) {
      collector::TelemetrySnapshot s;
      s.UpsName = slot;
      return s;
    };
    o.monitorHooks.readSnmpPassport = [](const std::string&, const std::string&, const std::string&,
                                         const dpapi::SnmpV3Credentials&) { return snmpPassportIdentity{}; };
    o.monitorHooks.scanUsb = [scanOf](bool) { return scanOf("USB"); };
    o.monitorHooks.scanCom = [scanOf](const std::function<void(const std::string&)>&) {
      return std::make_pair(scanOf("COM"), std::string());
    };
    o.monitorHooks.scanSnmp = [scanOf](const std::vector<std::string>&, const std::vector<std::string>&, bool lan,
                                       const dpapi::SnmpV3Credentials&) {
      EXPECT_FALSE(lan);
      return scanOf("SNMP");
    };
    // Keeps a raw pointer before ownership passes to the App, giving tests a way to deliver
    // commands and read the published results.
    o.mqttTransport = [this] {
      auto t = std::make_unique<CommandTransport>();
      transport = t.get();
      return t;
    };
    app_ = App::NewApp(o);
    return *app_;
  }

  // Flattens the "events" arrays of the anonymous requests into one list in sending order, leaving
  // out other requests such as support reports.
  std::vector<json::Json> sentEvents() {
    std::vector<json::Json> out;
    for (const auto& s : portal->sent()) {
      if (s.request != portal::Request::AnonymousEvents) continue;
      auto p = json::parse(s.body);
      EXPECT_TRUE(p.has_value());
      for (const auto& e : (*p)["events"]) out.push_back(e);
    }
    return out;
  }
  // Counts requests of every kind and accepts more than n, so a test that needs an exact number
  // has to check it separately.
  bool waitForSends(size_t n) {
    return test::waitUntil([&] { return portal->sent().size() >= n; }, std::chrono::seconds(20));
  }
};

// Each scan, and the upgrade call, should produce one request. Waiting for it before the next step
// makes a missing request fail at the step that caused it.
TEST_F(AppDiagnostics, EveryEventKindCarriesNoHostAddressOrSerial) {
  // The fallback must not be empty: an empty banned string would be found at position 0 of every
  // body and fail the search below.
  const std::string realHost = systemHostName().value_or("no-host-name");
  // With the planted device these give three USB outcomes: the usbhid-ups entry is matched, the
  // win-hid-ups entry is basic_hid_fallback, and the planted 1a2b:0001 is unmatched. Both models
  // carry a host name, and the first also repeats its serial.
  found["USB"] = {
      dev("", "USB (0463:FFFF)", "usbhid-ups", "auto",
          {{"vendorid", "0463"}, {"productid", "ffff"}, {"vendor", "EATON"},
           {"model", std::string("Ellipse SN: EAT12345 ") + kHost}, {"serial", "EAT12345"}}),
      dev("", "USB (051D:0002)", "win-hid-ups", "auto",
          {{"vendorid", "051d"}, {"productid", "0002"}, {"model", "Back-UPS " + realHost}, {"serial", "BK999888"}}),
  };
  found["COM"] = {dev("", "COM (" + (sys / "dev/ttyFIX0").string() + ")", "blazer_ser", (sys / "dev/ttyFIX0").string(),
                      {{"model", std::string("Q1 ") + kHost + " Q1SERIAL99"}, {"serial", "Q1SERIAL99"}})};
  // The address sits in the source, the port and the model, so removing it from one field is not
  // enough. The community is a secret that must not be sent either.
  found["SNMP"] = {dev("", "SNMP (127.0.0.9)", "snmp-ups", "127.0.0.9",
                       {{"sys_oid", "1.3.6.1.4.1.318.1.3.27"}, {"vendor", "APC"},
                        {"model", std::string("Smart-UPS 127.0.0.9 ") + kHost + " fe80::9"},
                        {"serial", "AS0000111"}, {"community", "s3cretComm"}})};
  app().ScanUSB();
  ASSERT_TRUE(waitForSends(1));
  app().ScanCOM();
  ASSERT_TRUE(waitForSends(2));
  app().ScanSNMP();
  ASSERT_TRUE(waitForSends(3));
  // Passing an error makes the outcome upgrade_failed, and the 126 in its text is expected back as
  // the event's error code.
  app().emitAnonymousWinUsbUpgradeTelemetry("051D", "0002", "", std::string("Back-UPS ") + kHost,
                                            Error("pkexec exited with code 126"));
  ASSERT_TRUE(waitForSends(4));

  std::map<std::string, int> kinds;
  // Counting by type and outcome makes a duplicate or an unexpected event fail the comparison, not
  // just a missing one: seven events from four requests.
  for (const auto& e : sentEvents()) kinds[e["event_type"].get<std::string>() + "/" + e["outcome"].get<std::string>()]++;
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"usb_scan_result/matched", 1},
                                                {"usb_scan_result/basic_hid_fallback", 1},
                                                {"usb_scan_result/unmatched", 1},
                                                {"com_port_error/port_hardware_error", 1},
                                                {"serial_scan_result/matched", 1},
                                                {"snmp_scan_result/matched", 1},
                                                {"winusb_upgrade/upgrade_failed", 1}}));
  for (const auto& e : sentEvents()) {
    SCOPED_TRACE(e.dump());
    if (e["event_type"] == "com_port_error") {
      EXPECT_EQ(e["win32_error_code"], ENOENT);  // ttyFIX1 has no node; the held ttyFIX2 gives no event
    }
    if (e["event_type"] == "snmp_scan_result") {
      EXPECT_EQ(e["snmp_version"], "v2c");
      EXPECT_EQ(e["has_verified_mib"], false);
    }
    if (e["event_type"] == "winusb_upgrade") {
      EXPECT_EQ(e["win32_error_code"], 126);
    }
  }
  // Searches the raw body of each request, so a leak is caught whatever field it is in. The bare
  // "fe80" also catches a partly removed IPv6 address.
  for (const auto& s : portal->sent()) {
    for (const std::string& banned : {std::string(kHost), realHost, std::string("127.0.0.9"), std::string("10.1.2.3"),
                                      std::string("fe80"), std::string("EAT12345"), std::string("BK999888"),
                                      std::string("Q1SERIAL99"), std::string("AS0000111"),
                                      std::string("USBSERIAL777"), std::string("s3cretComm"),
                                      std::string("00112233445566778899aabbccddeeff")}) {
      EXPECT_EQ(s.body.find(banned), std::string::npos) << banned << " in " << s.body;
    }
  }
}

TEST_F(AppDiagnostics, NothingIsSentWhileTheSwitchIsOff) {
  found["USB"] = {dev("", "USB (0463:FFFF)", "usbhid-ups", "auto", {{"vendorid", "0463"}, {"productid", "ffff"}})};
  // Turning the switch off must also reach the config file, not just the running App.
  EXPECT_EQ(app().SetAnonymousDiagnosticsEnabled(false), "OK");
  EXPECT_NE(test::readText(root / "agent_config.json").find("\"anonymous_diagnostics_enabled\": false"),
            std::string::npos);
  app().ScanUSB();
  app().emitAnonymousWinUsbUpgradeTelemetry("0463", "ffff", "", "x", std::nullopt);
  EXPECT_EQ(app().SetAnonymousDiagnosticsEnabled(true), "OK");
  // Only this scan may send. Had the earlier scan or upgrade event been queued while the switch
  // was off, the count after the reset would exceed one.
  app().ScanUSB();
  ASSERT_TRUE(waitForSends(1));
  app_.reset();  // joins every background task
  ASSERT_EQ(portal->sent().size(), 1u);
  std::set<std::string> outcomes;
  for (const auto& e : sentEvents()) outcomes.insert(e["outcome"]);
  EXPECT_EQ(outcomes, (std::set<std::string>{"matched", "unmatched"}));
}

// The portal is replaced before the first app() call because the App takes its client from the
// options built there. Both the scan and the upgrade event are tried.
TEST_F(AppDiagnostics, WithoutADeployedPortalNothingIsSent) {
  // The build's placeholder address never resolves: there is nowhere to send to.
  portal = std::make_shared<test::ScriptedPortal>("https://portal.vordacloud.invalid");
  found["USB"] = {dev("", "USB (0463:FFFF)", "usbhid-ups", "auto", {{"vendorid", "0463"}, {"productid", "ffff"}})};
  app().ScanUSB();
  app().emitAnonymousWinUsbUpgradeTelemetry("0463", "ffff", "", "x", std::nullopt);
  app_.reset();  // joins every background task
  EXPECT_TRUE(portal->sent().empty());
}

TEST_F(AppDiagnostics, PageAndCloudUploads) {
  portal->answer(200, R"({"report_id":"REF-1"})");
  const json::Json page = app().SendDiagnosticsReport();
  EXPECT_EQ(page["success"], true);
  EXPECT_EQ(page["report_id"], "REF-1");
  ASSERT_EQ(portal->sent().size(), 1u);
  auto report = json::parse(portal->sent()[0].body);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["trigger"], "manual_ui");
  // The support report does carry the host name, unlike the anonymous events, where it is banned.
  EXPECT_EQ((*report)["hostname"], kHost);
  // A second page upload at once meets the cooldown; the cloud command does not.
  EXPECT_EQ(app().SendDiagnosticsReport()["success"], false);
  // Calls the command's handler directly, without the intake's freshness and replay checks. The
  // whole answer is compared, so an added or missing key fails.
  const json::Json cloud = app().handleCloudDiagnosticsUploadCommand("cmd-7");
  EXPECT_EQ(cloud, json::parse(R"({"ok":true,"status":"executed","command_id":"cmd-7","report_id":"REF-1",)"
                               R"js("message":"Diagnostic bundle uploaded successfully (Ref: REF-1)"})js")
                       .value());
  // From here the portal refuses, and the HTTP status must show up in the answer, the trace and
  // the event history.
  portal->answer(503, "");
  const json::Json failed = app().handleCloudDiagnosticsUploadCommand("cmd-8");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["report_id"], "");
  EXPECT_EQ(failed["message"], "Diagnostic service returned HTTP 503.");
  EXPECT_NE(app().GetDebugTrace().find("[Command:cloud_mqtt] agent.diagnostics.upload (cmd-8) -> FAILED"),
            std::string::npos);
  // The event history: the page's upload, the cloud's success and its failure; the refused page
  // upload left nothing.
  std::vector<std::string> events;
  // Events come newest first. For these records the snmp_version field holds the origin,
  // "cloud_mqtt" or "diagnostics", rather than a protocol version.
  for (const auto& e : app().GetRecentEvents()) {
    events.push_back(e["event_type"].get<std::string>() + " " + e["snmp_version"].get<std::string>() + " " +
                     e["summary"].get<std::string>());
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "COMMAND_FAILED cloud_mqtt [agent.diagnostics.upload] FAILED -> Diagnostic service returned HTTP 503.",
                        "COMMAND_EXECUTED cloud_mqtt [agent.diagnostics.upload] EXECUTED -> Diagnostic bundle uploaded "
                        "successfully (Ref: REF-1)",
                        "DIAGNOSTICS_UPLOADED diagnostics Diagnostic report uploaded to support (Ref: REF-1)",
                    }));
}

// Only a fresh command that is not a replay reaches the upload; stale, undated and repeated ones
// are refused by the intake and send nothing.
TEST_F(AppDiagnostics, CloudCommandUploadsOnlyWhenFreshAndNew) {
  portal->answer(200, R"({"report_id":"REF-9"})");
  // Builds the App now, because transport is null until then.
  app();
  const std::string now = isoAt(clock.now());
  const std::string old = isoAt(clock.now() - std::chrono::seconds(600));
  // uploadsAfter is a running total: d1 uploads (1), its repeat, the 600-second-old d2 and the
  // undated d3 leave it at 1, and d4 raises it to 2. The first payload also shows that the command
  // name is matched regardless of case.
  struct Case {
    std::string payload;
    size_t uploadsAfter;
  } cases[] = {
      {R"({"command_id":"d1","command":"AGENT.Diagnostics.Upload","issued_at":")" + now + R"("})", 1},
      {R"({"command_id":"d1","command":"agent.diagnostics.upload","issued_at":")" + now + R"("})", 1},
      {R"({"command_id":"d2","command":"agent.diagnostics.upload","issued_at":")" + old + R"("})", 1},
      {R"({"command_id":"d3","command":"agent.diagnostics.upload"})", 1},
      {R"({"command_id":"d4","command":"agent.diagnostics.upload","issued_at":")" + now + R"("})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The count can be checked straight away because the upload finishes before deliver returns.
    transport->deliver(c.payload);
    EXPECT_EQ(portal->sent().size(), c.uploadsAfter);
  }
  std::lock_guard lk(transport->mu);
  // Five deliveries leave four results: one of the three refused commands publishes nothing.
  EXPECT_EQ(transport->published,
            (std::vector<std::string>{"COMMAND_RESULT executed", "COMMAND_RESULT rejected", "COMMAND_RESULT rejected",
                                      "COMMAND_RESULT executed"}));
}

// A blank name and one starting with AGT_ after its leading space come back unchanged, spaces
// included; an ordinary name is trimmed.
TEST(OsHostnameFallback, KeepsAgentIdentifiersAndTrimsNames) {
  EXPECT_EQ(App::osHostnameFallback("  "), "  ");
  EXPECT_EQ(App::osHostnameFallback(" AGT_abc "), " AGT_abc ");
  EXPECT_EQ(App::osHostnameFallback(" host1 "), "host1");
}

}  // namespace
}  // namespace vorda::app
