// The bus scans through the App with stand-in discovery of the three buses, the poller that
// keeps the other buses read during a scan, and the removal of one device or of the list.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/bus_scan.h"
#include "collector/status.h"
#include "common/clock.h"
#include "common/paths.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using collector::TelemetrySnapshot;
using nutmanager::DeviceDescriptor;
using nutmanager::makeOptions;
using nutmanager::optionOr;

TelemetrySnapshot onlineReading(const std::string& slot, const std::string& serial) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.OnlineCommunication = true;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo("OL"));
  s.Metrics = std::make_shared<collector::MetricMap>(collector::MetricMap{
      {"ups.status", std::string("OL")}, {"device.serial", serial}, {"device.mfr", std::string("Acme")}});
  return s;
}

DeviceDescriptor dev(std::string slot, std::string source, std::string driver, std::string port,
                     nutmanager::OptionMap o = {}) {
  return DeviceDescriptor{std::move(slot), std::move(source), std::move(driver), std::move(port),
                          makeOptions(std::move(o))};
}

// One device of each bus and a simulated one; the slot name doubles as the serial number.
DeviceDescriptor usbDev(std::string slot) {
  return dev(std::move(slot), "USB (0463:FFFF)", "usbhid-ups", "auto", {{"vendorid", "0463"}, {"productid", "ffff"}});
}
DeviceDescriptor comDev(std::string slot, std::string port = "/dev/ttyS0") {
  return dev(std::move(slot), "COM (" + port + ")", "blazer_ser", port);
}
DeviceDescriptor snmpDev(std::string slot, std::string addr = "127.0.0.9") {
  return dev(std::move(slot), "SNMP (" + addr + ")", "snmp-ups", addr, {{"community", "public"}});
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class RecordingShell : public ShellContext {
 public:
  void emit(const std::string& event, const json::Json&) override {
    std::lock_guard lk(mu);
    events.push_back(event);
  }
  void show() override {}
  void unminimise() override {}
  void setAlwaysOnTop(bool) override {}
  void hide() override {}
  void quit() override {}
  size_t count(const std::string& event) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// A cloud link as the tip sees it: pointed at a broker, and paired with the cloud or not.
class CloudLink final : public mqtt::MqttTransport {
 public:
  CloudLink(bool configured, bool paired) : MqttTransport("", ""), configured_(configured), paired_(paired) {}
  bool IsConfigured() const override { return configured_; }
  bool IsCloudPaired() const override { return paired_; }

 private:
  bool configured_, paired_;
};

class BusScan : public ::testing::Test {
 protected:
  test::TempDir root;
  FakeClock clock;
  RecordingShell shell;  // outlives the App
  std::mutex mu;
  std::map<std::string, int> reads;  // slot -> readings taken
  std::map<std::string, DeviceList> found;  // bus -> what its scan finds
  std::string comWarning;
  std::atomic<int> scans{0};
  std::function<void()> duringScan;  // runs inside every scan
  std::function<std::unique_ptr<mqtt::MqttTransport>()> cloudLink;  // empty: the App's own
  std::unique_ptr<App> app_;

  BusScan() {
    clock.setAutoAdvance(true);
    test::writeText(root / "agent_config.json",
                    R"({"gateway_id": "gw1", "snmp_auto_lan": false, "trap_receiver_enabled": false})");
    // A stand-in upsd that runs until it is ended: the engine starts, as it does in the field.
    const fs::path upsd = root / "nut-engine/sbin/upsd";
    test::writeText(upsd, "#!/bin/sh\nsleep 1000\n");
    fs::permissions(upsd, fs::perms::owner_all);
  }
  ~BusScan() override { app_.reset(); }

  int readsOf(const std::string& slot) {
    std::lock_guard lk(mu);
    return reads[slot];
  }

  App& app() {
    if (app_) return *app_;
    AppOptions o;
    o.appRoot = root.path().string();
    o.clock = &clock;
    o.traceToStdout = false;
    if (cloudLink) o.mqttTransport = cloudLink;
    auto reading = [this](const std::string& slot) {
      std::lock_guard lk(mu);
      ++reads[slot];
      return onlineReading(slot, "SN-" + slot);
    };
    o.monitorHooks.collectNut = [reading](const std::string&, const std::string&, const std::string& slot,
                                          const std::string&) { return reading(slot); };
    o.monitorHooks.readSnmpPassport = [](const std::string&, const std::string&, const std::string&,
                                         const dpapi::SnmpV3Credentials&) { return snmpPassportIdentity{}; };
    auto scanOf = [this](const std::string& bus) {
      ++scans;
      if (duringScan) duringScan();
      std::lock_guard lk(mu);
      return found[bus];
    };
    o.monitorHooks.scanUsb = [scanOf](bool) { return scanOf("USB"); };
    o.monitorHooks.scanCom = [this, scanOf](const std::function<void(const std::string&)>& progress) {
      progress("Probing /dev/ttyS0...");
      return std::make_pair(scanOf("COM"), comWarning);
    };
    o.monitorHooks.scanSnmp = [scanOf](const std::vector<std::string>&, const std::vector<std::string>&, bool lan,
                                       const dpapi::SnmpV3Credentials&) {
      EXPECT_FALSE(lan) << "a test never scans the LAN";
      return scanOf("SNMP");
    };
    app_ = App::NewApp(o);
    app_->attachShell(&shell);
    return *app_;
  }

  static std::vector<std::string> slots(const DeviceList& l) {
    std::vector<std::string> out;
    for (const auto& d : l) out.push_back(d.UpsName + " " + d.Source);
    return out;
  }
  fs::path savedList() const { return agentStateDir(root.path()) / "active_devices.json"; }
  std::string upsConf() const { return test::readText(root / "nut-engine/etc/ups.conf"); }
};

// Every bus: the other buses' devices stay first and in order, the bus's own devices are replaced
// by what its scan found (a re-found one keeps its slot, a new one gets the next number), a
// simulated device goes, and ups.conf, the saved list, the engine and the page all follow.
TEST_F(BusScan, RegistryFollowsTheScannedBus) {
  struct Case {
    std::string bus;
    DeviceList scanFinds;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"USB", {usbDev("")}, {"ups2 COM (/dev/ttyS0)", "ups3 SNMP (127.0.0.9)", "ups1 USB (0463:FFFF)"}},
      {"COM",
       {comDev("", "/dev/ttyS1"), comDev("")},
       {"ups1 USB (0463:FFFF)", "ups3 SNMP (127.0.0.9)", "ups5 COM (/dev/ttyS1)", "ups2 COM (/dev/ttyS0)"}},
      {"SNMP", {}, {"ups1 USB (0463:FFFF)", "ups2 COM (/dev/ttyS0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    app_.reset();
    shell.events.clear();
    found = {{c.bus, c.scanFinds}};
    app().replaceDevices({usbDev("ups1"), comDev("ups2"), snmpDev("ups3"), dev("ups4", "SIM-1", "dummy-ups", "x")});
    const size_t startsBefore = count(app().GetDebugTrace(), "Starting NUT driver blazer_ser for ups2");

    if (c.bus == "USB") {
      EXPECT_TRUE(app().ScanUSB().is_null());
    } else if (c.bus == "COM") {
      EXPECT_EQ(app().ScanCOM(), "OK");
    } else {
      app().ScanSNMP();
    }

    const DeviceList now = app().deviceList();
    EXPECT_EQ(slots(now), c.want);
    const std::string conf = upsConf();
    const std::string saved = test::readText(savedList());
    for (const auto& d : now) {
      if (d.Driver == "snmp-ups" || d.Driver == "usbhid-ups" || d.Driver == "blazer_ser") {
        EXPECT_NE(conf.find("[" + d.UpsName + "]"), std::string::npos) << conf;
      }
      EXPECT_NE(saved.find("\"" + d.UpsName + "\""), std::string::npos) << saved;
      EXPECT_TRUE(app().latestSnapshots().contains(d.UpsName));
    }
    EXPECT_EQ(conf.find("[ups4]"), std::string::npos) << "the simulated device goes with any scan";
    // The engine was started again with the new registry.
    EXPECT_EQ(count(app().GetDebugTrace(), "Starting NUT driver blazer_ser for ups2"), startsBefore + 1);
    const auto state = app().GetDashboardState();
    EXPECT_EQ(state["engine_status"], "Monitoring");
    EXPECT_EQ(state["is_scanning"], false);
    EXPECT_GE(shell.count("dashboard-fast-refresh"), 1u);
  }
}

// A scan that finds a new device raises the cloud tip two minutes later unless the agent is
// paired with the cloud; a broker entered by hand does not watch the site for it.
TEST_F(BusScan, TheCloudTipFollowsCloudPairingNotAnyBroker) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<mqtt::MqttTransport>()> link;
    bool tip;
  };
  const std::vector<Case> cases = {
      {"no broker", {}, true},
      {"manual broker", [] { return std::make_unique<CloudLink>(true, false); }, true},
      {"paired", [] { return std::make_unique<CloudLink>(true, true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    shell.events.clear();
    cloudLink = c.link;
    found = {{"USB", {usbDev("")}}};
    EXPECT_TRUE(app().ScanUSB().is_null());
    ASSERT_EQ(app().deviceList().size(), 1u);
    // The fake clock runs the two minutes at once; the trace says when the timer got its turn.
    const bool raised = test::waitUntil([&] { return shell.count("cloud-guidance-tip") > 0; },
                                        c.tip ? std::chrono::seconds(10) : std::chrono::milliseconds(500));
    EXPECT_EQ(raised, c.tip);
    EXPECT_EQ(app().GetDashboardState()["show_cloud_tip"].get<bool>(), c.tip);
  }
}

TEST_F(BusScan, ScanThatFindsNothingLeavesAnEmptyRegistryReadyToScan) {
  app().replaceDevices({usbDev("ups1")});
  EXPECT_TRUE(app().ScanUSB().is_null());
  EXPECT_TRUE(app().deviceList().empty());
  EXPECT_EQ(app().GetDashboardState()["engine_status"], "Ready to scan");
}

TEST_F(BusScan, SerialScanReturnsItsWarningAndShowsItsProgress) {
  comWarning = "No UPS found on the serial ports.";
  std::string during;
  duringScan = [&] { during = app().GetDashboardState()["engine_status"].get<std::string>(); };
  EXPECT_EQ(app().ScanCOM(), comWarning);
  EXPECT_EQ(during, "Probing /dev/ttyS0...");
}

// A serial or SNMP scan can take minutes: the devices of the other buses are read every 20 s
// meanwhile and their readings reach the registry; the scanned bus's devices are not read, and a
// USB scan (which stops the whole engine) reads nothing beside it.
TEST_F(BusScan, OtherBusesAreKeptAliveDuringALongScan) {
  for (const std::string bus : {"SNMP", "COM", "USB"}) {
    SCOPED_TRACE(bus);
    app_.reset();
    {
      std::lock_guard lk(mu);
      reads.clear();
    }
    app().replaceDevices({usbDev("ups1"), comDev("ups2"), snmpDev("ups3")});
    const std::string scanned = bus == "USB" ? "ups1" : bus == "COM" ? "ups2" : "ups3";
    std::map<std::string, int> atEnd;
    duringScan = [&] {
      if (bus != "USB") {
        // Long enough for several keep-alive rounds.
        EXPECT_TRUE(test::waitUntil(
            [&] {
              for (const char* s : {"ups1", "ups2", "ups3"}) {
                if (s != scanned && readsOf(s) < 3) return false;
              }
              return true;
            },
            std::chrono::seconds(20)));
        EXPECT_TRUE(test::waitUntil([&] { return app().latestSnapshots().size() >= 2; }, std::chrono::seconds(5)));
      } else {
        clock.sleepFor(std::chrono::seconds(60));
      }
      std::lock_guard lk(mu);
      atEnd = reads;
    };
    if (bus == "USB") (void)app().ScanUSB();
    if (bus == "COM") (void)app().ScanCOM();
    if (bus == "SNMP") app().ScanSNMP();
    EXPECT_EQ(atEnd[scanned], 0) << "the scanned bus is not read during its scan";
    if (bus == "USB") {
      EXPECT_EQ(atEnd["ups2"] + atEnd["ups3"], 0);
    }
    // The poller ended with the scan: no reading is taken by it afterwards.
    const int after = readsOf(bus == "USB" ? "ups2" : "ups1");
    clock.sleepFor(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readsOf(bus == "USB" ? "ups2" : "ups1"), after);
  }
}

TEST_F(BusScan, CommandPermissionFollowsTheSameDeviceThroughAScan) {
  app().replaceDevices({comDev("ups1")});
  found["COM"] = {comDev("")};
  (void)app().ScanCOM();  // takes the reading, and with it the device identifier
  app().replaceDevices({dev("ups1", "COM (/dev/ttyS0)", "blazer_ser", "/dev/ttyS0",
                            {{"allow_commands", "true"}, {"mib_profile_mode", "base_only"}})});
  (void)app().ScanCOM();
  ASSERT_EQ(app().deviceList().size(), 1u);
  // The re-found device keeps its permission and loses its other options.
  EXPECT_EQ(optionOr(app().deviceList()[0].Options, "allow_commands"), "true");
  EXPECT_EQ(optionOr(app().deviceList()[0].Options, "mib_profile_mode"), "");
  // Found on another port under another slot, it reads another serial: another device.
  found["COM"] = {comDev("", "/dev/ttyS3")};
  (void)app().ScanCOM();
  ASSERT_EQ(app().deviceList().size(), 1u);
  EXPECT_EQ(optionOr(app().deviceList()[0].Options, "allow_commands"), "");
}

TEST_F(BusScan, DeleteAnswersForEmptyAndUnknownTargetsWithoutChangingAnything) {
  app().replaceDevices({comDev("ups1")});
  EXPECT_EQ(app().DeleteDevice("  "), "No UPS device selected.");
  EXPECT_EQ(app().DeleteDevice("ups9"), "Selected UPS device was not found.");
  EXPECT_EQ(app().deviceList().size(), 1u);
}

TEST_F(BusScan, DeleteByIdentifierInAnyCaseRemovesTheDeviceAndItsShutdownTarget) {
  test::writeText(root / "agent_config.json",
                  R"({"gateway_id": "gw1", "snmp_auto_lan": false, "trap_receiver_enabled": false,
                      "auto_shutdown_enabled": true, "shutdown_target_device_uid": "uid-abc-2"})");
  found["COM"] = {comDev("")};
  app().replaceDevices({comDev("ups1"), snmpDev("ups2")});
  (void)app().ScanCOM();  // ups1 found again, ups2 kept: both in ups.conf and the saved list
  ASSERT_EQ(app().deviceList().size(), 2u);
  auto snaps = app().latestSnapshots();
  snaps["ups2"].DeviceUID = "uid-abc-2";
  app().replaceSnapshots(snaps);

  EXPECT_EQ(app().DeleteDevice(" UID-ABC-2 "), "OK");
  EXPECT_EQ(slots(app().deviceList()), std::vector<std::string>{"ups1 COM (/dev/ttyS0)"});
  EXPECT_FALSE(app().latestSnapshots().contains("ups2"));
  EXPECT_TRUE(app().latestSnapshots().contains("ups1"));
  EXPECT_TRUE(app().config().ShutdownTargetDeviceUID.empty());
  EXPECT_FALSE(app().config().AutoShutdownEnabled);
  const std::string cfgFile = test::readText(root / "agent_config.json");
  EXPECT_EQ(cfgFile.find("uid-abc-2"), std::string::npos) << cfgFile;
  EXPECT_EQ(upsConf().find("[ups2]"), std::string::npos);
  EXPECT_NE(upsConf().find("[ups1]"), std::string::npos);
  const std::string saved = test::readText(savedList());
  EXPECT_EQ(saved.find("\"ups2\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ups1\""), std::string::npos) << saved;
  const std::string trace = app().GetDebugTrace();
  EXPECT_NE(trace.find("Deleted device ups2 ("), std::string::npos) << trace;
  EXPECT_NE(trace.find("Remaining active devices: 1."), std::string::npos);
  EXPECT_EQ(app().GetDashboardState()["engine_status"], "Monitoring");
  EXPECT_GE(shell.count("dashboard-fast-refresh"), 1u);
}

// The remaining device is silent and was never marked as answering, so the save after the delete
// keeps the file as it is; the deleted device must still leave the file, or the next start brings
// it back.
TEST_F(BusScan, ADeletedDeviceLeavesTheSavedListAlsoWhenTheOthersAreSilent) {
  found["COM"] = {comDev("")};
  app().replaceDevices({comDev("ups1"), snmpDev("ups2")});
  (void)app().ScanCOM();  // both answered the scan: both in the saved list
  ASSERT_NE(test::readText(savedList()).find("\"ups2\""), std::string::npos);
  auto devices = app().deviceList();
  for (auto& d : devices) d.Options = nutmanager::withoutOption(d.Options, "verified_online");
  app().replaceDevices(devices);
  auto snaps = app().latestSnapshots();
  for (auto& [_, snap] : snaps) snap.OnlineCommunication = false;
  app().replaceSnapshots(snaps);

  (void)app().DeleteDevice("ups2");
  const std::string saved = test::readText(savedList());
  EXPECT_EQ(saved.find("\"ups2\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ups1\""), std::string::npos) << saved;
}

TEST_F(BusScan, DeletingTheLastDeviceAndClearingTheListEmptyTheSavedList) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear" : "delete");
    app_.reset();
    found["COM"] = {comDev("")};
    (void)app().ScanCOM();
    ASSERT_TRUE(fs::exists(savedList()));
    ASSERT_NE(upsConf().find("[ups1]"), std::string::npos);
    if (clear) {
      ASSERT_TRUE(app().ClearList());
    } else {
      EXPECT_EQ(app().DeleteDevice("UPS1"), "OK");
    }
    EXPECT_TRUE(app().deviceList().empty());
    EXPECT_TRUE(app().latestSnapshots().empty());
    EXPECT_TRUE(!fs::exists(savedList()) || test::readText(savedList()) == "[]");
    EXPECT_EQ(upsConf().find("[ups1]"), std::string::npos);
    EXPECT_EQ(app().GetDashboardState()["engine_status"], "Ready to scan");
  }
  EXPECT_NE(app().GetDebugTrace().find("Device list cleared, saved roster purged, and NUT processes stopped."),
            std::string::npos);
}

// An operation queued behind the operation lock when teardown starts changes nothing and scans
// nothing once it gets the lock.
TEST_F(BusScan, NoScanDeleteOrClearRunsAfterTeardownStarted) {
  app().replaceDevices({comDev("ups1")});
  found["COM"] = {comDev("")};
  auto op = std::make_unique<std::unique_lock<Mutex>>(app().holdOperationLock());
  std::jthread scan([&] { (void)app().ScanCOM(); });
  std::jthread del([&] { (void)app().DeleteDevice("ups1"); });
  std::jthread clr([&] { (void)app().ClearList(); });  // refused: teardown began
  std::jthread teardown([&] { app().gracefulTeardown(); });
  ASSERT_TRUE(test::waitUntil([&] { return app().shuttingDown(); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the others queue on the lock
  op.reset();
  scan.join();
  del.join();
  clr.join();
  teardown.join();
  EXPECT_EQ(scans.load(), 0);
  EXPECT_EQ(slots(app().deviceList()), std::vector<std::string>{"ups1 COM (/dev/ttyS0)"});
  EXPECT_EQ(app().GetDebugTrace().find("Deleted device"), std::string::npos);
  EXPECT_EQ(app().GetDebugTrace().find("Device list cleared"), std::string::npos);
}

TEST(BusMembership, SourcesAndDriversDecideTheBus) {
  struct Case {
    DeviceDescriptor d;
    std::string bus;
    bool want;
  };
  const std::vector<Case> cases = {
      {dev("", "USB-HID (1:2)", "win-hid-ups", ""), "USB", true},
      {dev("", "X", "nutdrv_qx_usb", ""), "USB", true},
      {dev("", "XML (h)", "x", ""), "SNMP", true},
      {dev("", "X", "netxml-ups", ""), "SNMP", true},
      {dev("", "SIM-1", "dummy-ups", ""), "COM", true},
      {dev("", "COM (/dev/ttyS0)", "blazer_ser", ""), "USB", false},
      {dev("", "com (/dev/ttyS0)", "blazer_ser", ""), "COM", false},
      {dev("", "COM (/dev/ttyS0)", "blazer_ser", ""), "usb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.Source + " " + c.d.Driver + " " + c.bus);
    EXPECT_EQ(belongsToBus(c.d, c.bus), c.want);
  }
}

}  // namespace
}  // namespace vorda::app
