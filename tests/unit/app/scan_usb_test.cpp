// The USB scan through the App over a sysfs fixture with stand-in NUT programs, and the WinUSB
// upgrade with a recording runner: no test here writes to /etc/udev or runs pkexec or udevadm.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/app.h"
#include "app/bus_scan.h"
#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/clock.h"
#include "support/scripted_portal.h"
#include "support/test_support.h"
#include "support/usb_stubs.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using collector::TelemetrySnapshot;
using nutmanager::makeOptions;
using nutmanager::optionOr;
using Argv = std::vector<std::string>;

// Both monitor hooks return this reading, so every slot looks online without a real UPS. The
// parsed status and the "ups.status" metric both come from "OL" and have to stay in agreement.
TelemetrySnapshot onlineReading(const std::string& slot) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.OnlineCommunication = true;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo("OL"));
  s.Metrics = std::make_shared<collector::MetricMap>(collector::MetricMap{{"ups.status", std::string("OL")}});
  return s;
}

// The descriptor is filled by position: slot, source, driver, port, options. All are strings up to
// the options, so swapping two arguments still compiles.
DeviceDescriptor dev(std::string slot, std::string source, std::string driver, nutmanager::OptionMap o,
                     std::string port = "auto") {
  return DeviceDescriptor{std::move(slot), std::move(source), std::move(driver), std::move(port),
                          makeOptions(std::move(o))};
}

// The ids go into Source and the options exactly as given. With "ffff" the source reads "USB-HID
// (0463:ffff)", while a scan writes the same device as "USB-HID (0463:FFFF)".
DeviceDescriptor hidEntry(std::string slot, std::string vid, std::string pid) {
  return dev(std::move(slot), "USB-HID (" + vid + ":" + pid + ")", "win-hid-ups",
             {{"vendorid", vid}, {"productid", pid}, {"vendor", "EATON"}, {"model", "Ellipse ECO"}}, "1-1");
}

class UsbScanApp : public ::testing::Test {
 protected:
  test::TempDir root;
  FakeClock clock;
  // Each command the App hands to systemRunner, in call order. A command's position here also
  // selects its exit code from answers.
  std::vector<Argv> privileged;
  std::vector<int> answers;  // exit codes of the privileged steps, in order; missing: 0
  // Runs after the command is recorded and before its exit code is returned, so a test can play
  // out the effect of that step, such as a driver gaining access.
  std::function<void(const Argv&)> onPrivileged;
  // Records the anonymous events; sends nothing.
  std::shared_ptr<test::ScriptedPortal> portal = std::make_shared<test::ScriptedPortal>();
  // Empty until the first call of app(), so a test can write its stub programs before the App
  // exists.
  std::unique_ptr<App> app_;

  fs::path bin() const { return root / "nut-engine/bin"; }
  fs::path calls() const { return root / "calls.log"; }
  fs::path rules() const { return root / "rules.d"; }

  UsbScanApp() {
    clock.setAutoAdvance(true);
    test::writeText(root / "agent_config.json", "{\"gateway_id\":\"gw1\",\"snmp_auto_lan\":false}");
    fs::create_directories(bin());
    fs::create_directories(root / "tools");
    // Empty files are enough: their paths end up in the recorded commands, and the recording
    // runner never executes them.
    for (const char* t : {"pkexec", "install", "udevadm"}) test::writeText(root / "tools" / t, "");
    // A stand-in upsd that runs until it is ended: the engine starts, as it does in the field.
    const fs::path upsd = root / "nut-engine/sbin/upsd";
    test::writeText(upsd, "#!/bin/sh\nsleep 1000\n");
    // The script needs the execute bit before it can be started as a program.
    fs::permissions(upsd, fs::perms::owner_all);
  }
  // The App holds a pointer to clock and its runner captures this, so it must be gone before the
  // other members are destroyed.
  ~UsbScanApp() override { app_.reset(); }

  App& app() {
    // Options are read only when the App is built. The runner looks at answers and onPrivileged on
    // each call, so a test may set those later.
    if (!app_) {
      AppOptions o;
      o.appRoot = root.path().string();
      o.clock = &clock;
      o.traceToStdout = false;
      o.portalClient = portal;
      // The slot is the third argument here but the second in the HID hook below. Mixing them up
      // would put another string into UpsName.
      o.monitorHooks.collectNut = [](const std::string&, const std::string&, const std::string& slot,
                                     const std::string&) { return onlineReading(slot); };
      o.monitorHooks.collectWindowsHidUps = [](const std::string&, const std::string& slot, const std::string&,
                                               const std::string&, const std::string&, const std::string&,
                                               const std::string&, const std::string&) { return onlineReading(slot); };
      o.usb.sysRoot = test::sourceDir() / "tests/fixtures/usb/sysfs";
      // The fixture never creates this directory, which lets a test prove that nothing was
      // installed by checking that it does not exist.
      o.usb.udevRulesDir = rules();
      o.usb.toolDirs = {root / "tools"};
      // Commands then start with pkexec, followed by the tool and its arguments. That is why the
      // tests look for "trigger" at argv[2].
      o.usb.runAsRoot = false;
      o.usb.accessGroup = "vordagrp";
      o.usb.systemRunner = [this](const Argv& argv, std::chrono::milliseconds) {
        // The index is taken before the push, so the first command gets answers[0]. With answers =
        // {126}, the first command returns 126 and a second one returns 0.
        const size_t i = privileged.size();
        privileged.push_back(argv);
        if (onPrivileged) onPrivileged(argv);
        platform::RunResult r;
        r.exitCode = i < answers.size() ? answers[i] : 0;
        return r;
      };
      app_ = App::NewApp(o);
    }
    return *app_;
  }

  // usbhid-ups answers the HID UPS's probe only once `access` holds.
  void hidDriver(bool access) {
    // Without access the stub is still written but has no answer for the probe. Calling this again
    // replaces the program, which is how a test grants access halfway through an upgrade.
    std::vector<test::StubAnswer> a;
    if (access) {
      a.push_back({"vendorid=0463 -x productid=ffff",
                   test::usbDump("EATON", "Ellipse ECO 650", "BDCN1234", "0463", "ffff"), 0});
    }
    test::writeStubProgram(bin() / "usbhid-ups", calls(), a);
  }
  void vendorDriver() {
    // The dump leaves vendor, serial and both ids empty, so the model "Qx 1000" is the only
    // identity this driver reports.
    test::writeStubProgram(bin() / "nutdrv_qx", calls(),
                           {{"vendorid=0665 -x productid=5161", test::usbDump("", "Qx 1000", "", "", ""), 0}});
  }
  void scanner() {
    // Describes the same UPS that hidDriver(true) answers for, with the same serial, but with the
    // product id in upper case.
    test::writeStubProgram(bin() / "nut-scanner", calls(),
                           {{"-U -q",
                             "[nutdev1]\n\tdriver = \"usbhid-ups\"\n\tport = \"auto\"\n\tvendorid = \"0463\"\n"
                             "\tproductid = \"FFFF\"\n\tproduct = \"Ellipse ECO\"\n\tvendor = \"EATON\"\n"
                             "\tserial = \"BDCN1234\"\n",
                             0}});
  }
  // The anonymous "winusb_upgrade" events sent so far.
  std::vector<json::Json> upgradeEvents() const {
    std::vector<json::Json> out;
    for (const auto& s : portal->sent()) {
      // Other portal requests, and bodies that do not parse, are skipped. One request can carry
      // several events, so the matching ones are gathered into one flat list.
      if (s.request != portal::Request::AnonymousEvents) continue;
      auto p = json::parse(s.body);
      if (!p) continue;
      for (const auto& e : (*p)["events"]) {
        if (e["event_type"] == "winusb_upgrade") out.push_back(e);
      }
    }
    return out;
  }
  // Keeps the list order, so comparing the result checks the order of devices too. Port and
  // options are left out and need checks of their own.
  static std::vector<std::string> slots(const DeviceList& l) {
    std::vector<std::string> out;
    for (const auto& d : l) out.push_back(d.UpsName + " " + d.Driver + " " + d.Source);
    return out;
  }
};

TEST_F(UsbScanApp, ScanRegistersTheFixtureDevicesWithStableSlotNames) {
  scanner();
  hidDriver(true);
  vendorDriver();
  // A serial device stays; the vendor-class UPS was registered before and keeps its slot.
  app().replaceDevices({dev("ups1", "COM (/dev/ttyS0)", "blazer_ser", {}, "/dev/ttyS0"),
                        dev("ups2", "USB (0665:5161)", "nutdrv_qx",
                            {{"vendorid", "0665"}, {"productid", "5161"}, {"vendor", "INNO TECH"}, {"allow_commands", "true"}}),
                        dev("ups7", "SIM-1", "dummy-ups", {})});
  EXPECT_TRUE(app().ScanUSB().is_null()) << "no HID-only device, no offer";
  // The scan drops the dummy entry ups7, yet the new device becomes ups8: neither the free ups3
  // nor the name just given up is used. The serial entry is not on the USB bus and stays.
  const std::vector<std::string> want = {"ups1 blazer_ser COM (/dev/ttyS0)", "ups8 usbhid-ups USB (0463:FFFF)",
                                         "ups2 nutdrv_qx USB (0665:5161)"};
  EXPECT_EQ(slots(app().deviceList()), want);
  // The re-found device keeps its command permission; nothing else of its old options returns.
  EXPECT_EQ(optionOr(app().deviceList()[2].Options, "allow_commands"), "true");
  EXPECT_EQ(optionOr(app().deviceList()[1].Options, "allow_commands"), "");
  // The generated configuration must agree with the device list, or the engine would run drivers
  // under other slot names.
  const std::string conf = test::readText(root / "nut-engine/etc/ups.conf");
  EXPECT_NE(conf.find("[ups8]\n    driver = usbhid-ups\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("vendorid = \"0665\""), std::string::npos);
  EXPECT_EQ(app().GetDashboardState()["engine_status"], "Monitoring");
  EXPECT_EQ(app().GetDashboardState()["is_scanning"], false);

  // The same devices found again keep their slots.
  EXPECT_TRUE(app().ScanUSB().is_null());
  EXPECT_EQ(slots(app().deviceList()), want);
  // Scanning alone must not ask for administrator rights.
  EXPECT_TRUE(privileged.empty());
}

TEST_F(UsbScanApp, HidOnlyDeviceIsOfferedThenUpgradedInPlace) {
  // No NUT driver answers for the device, so the scan can only list it under win-hid-ups and offer
  // the upgrade.
  hidDriver(false);
  auto offer = app().ScanUSB();
  ASSERT_TRUE(offer.is_object());
  EXPECT_EQ(offer["ups_name"], "ups1");
  EXPECT_EQ(offer["vid_pid"], "0463:FFFF");
  EXPECT_EQ(offer["model"], collector::SanitizeNutModelName("EATON", "Ellipse ECO"));
  EXPECT_EQ(app().GetDashboardState()["winusb_offer"], offer);
  EXPECT_EQ(slots(app().deviceList()), (std::vector<std::string>{"ups1 win-hid-ups USB-HID (0463:FFFF)"}));

  // Access arrives with the trigger: from then on the NUT driver answers.
  onPrivileged = [this](const Argv& argv) {
    // The size check comes first because argv[2] is read for every privileged command. The install
    // step passes through here without changing the stub.
    if (argv.size() > 2 && argv[2] == "trigger") hidDriver(true);
  };
  EXPECT_EQ(app().UpgradeWinUSB(), "OK");
  // An assertion that stops the test, since the lines below index both commands: first the rule is
  // installed, then udev is triggered.
  ASSERT_EQ(privileged.size(), 2u);
  EXPECT_EQ(privileged[0][1], (root / "tools/install").string());
  // The last argument is the destination, whose name uses the ids in lower case. The runner only
  // records the command, so no file is copied.
  EXPECT_EQ(privileged[0].back(), (rules() / "70-vorda-ups-0463-ffff.rules").string());
  // The trigger is limited to USB devices with these two ids, so other devices do not get a new
  // add event.
  EXPECT_EQ(privileged[1], (Argv{(root / "tools/pkexec").string(), (root / "tools/udevadm").string(), "trigger",
                                 "--action=add", "--subsystem-match=usb", "--attr-match=idVendor=0463",
                                 "--attr-match=idProduct=ffff"}));
  const auto list = app().deviceList();
  EXPECT_EQ(slots(list), (std::vector<std::string>{"ups1 usbhid-ups USB (0463:FFFF)"}));
  // The model changes from the sysfs name "Ellipse ECO" to the one the driver reported, which
  // shows that the options come from the new probe.
  EXPECT_EQ(optionOr(list[0].Options, "model"), "Ellipse ECO 650");
  EXPECT_EQ(optionOr(list[0].Options, "cached_serial"), "BDCN1234");
  EXPECT_TRUE(app().GetDashboardState()["winusb_offer"].is_null());
  EXPECT_EQ(app().GetDashboardState()["engine_status"], "Monitoring");
  // The entry now uses usbhid-ups, so a second call finds nothing to upgrade and must return
  // before any privileged command. The count below stays at 2.
  EXPECT_EQ(app().UpgradeWinUSB(), "No USB UPS on the kernel's basic HID battery driver requires a driver upgrade.");
  EXPECT_EQ(privileged.size(), 2u);
}

TEST_F(UsbScanApp, TheUpgradeEventNamesTheDriverAndModelTheReprobeFound) {
  hidDriver(false);
  ASSERT_TRUE(app().ScanUSB().is_object());
  // With access, another driver than the HID one takes the device, under its own name.
  onPrivileged = [this](const Argv& argv) {
    if (argv.size() > 2 && argv[2] == "trigger") {
      // The usbhid-ups stub still gives no answer, so only nutdrv_qx can claim the device.
      test::writeStubProgram(bin() / "nutdrv_qx", calls(),
                             {{"vendorid=0463 -x productid=ffff", test::usbDump("INNO TECH", "Qx 650", "", "0463", "ffff"), 0}});
    }
  };
  EXPECT_EQ(app().UpgradeWinUSB(), "OK");
  const auto list = app().deviceList();
  ASSERT_EQ(slots(list), (std::vector<std::string>{"ups1 nutdrv_qx USB (0463:FFFF)"}));
  // The event may reach the portal after UpgradeWinUSB has returned, so the test polls for it
  // before counting.
  ASSERT_TRUE(test::waitUntil([&] { return !upgradeEvents().empty(); }, std::chrono::seconds(20)));
  const auto events = upgradeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "upgraded");
  EXPECT_EQ(events[0]["usb_vid_pid"], "0463:ffff");
  EXPECT_EQ(events[0]["matched_driver"], "nutdrv_qx");
  const std::string found = collector::SanitizeNutModelName(optionOr(list[0].Options, "vendor"), optionOr(list[0].Options, "model"));
  // Makes sure the expected name really holds the model from the probe. Otherwise the comparison
  // below could pass with a stale name on both sides.
  EXPECT_NE(found.find("Qx 650"), std::string::npos) << found;
  EXPECT_EQ(events[0]["ups_generic_model"], found);
}

TEST_F(UsbScanApp, RefusedInstallLeavesTheDeviceAsItWas) {
  hidDriver(false);
  ASSERT_TRUE(app().ScanUSB().is_object());
  // Applies to the first privileged command, the install. The upgrade must stop there and leave
  // the trigger out.
  answers = {126};
  EXPECT_EQ(app().UpgradeWinUSB(),
            "Driver upgrade failed: administrator authorization declined or failed: pkexec exited with code 126");
  EXPECT_EQ(privileged.size(), 1u) << "no trigger after a refused install";
  EXPECT_EQ(slots(app().deviceList()), (std::vector<std::string>{"ups1 win-hid-ups USB-HID (0463:FFFF)"}));
  EXPECT_EQ(app().GetDashboardState()["engine_status"], "Monitoring");
  EXPECT_EQ(app().GetDashboardState()["is_scanning"], false);
  EXPECT_TRUE(app().GetDashboardState()["winusb_offer"].is_null()) << "the upgrade took the offer";
  EXPECT_FALSE(fs::exists(rules()));
  // The failure is reported once, with no driver.
  ASSERT_TRUE(test::waitUntil([&] { return !upgradeEvents().empty(); }, std::chrono::seconds(20)));
  const auto events = upgradeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "upgrade_failed");
  EXPECT_EQ(events[0]["matched_driver"], "none");
  // On this platform the field carries the exit code of pkexec.
  EXPECT_EQ(events[0]["win32_error_code"], 126);
}

TEST_F(UsbScanApp, DeviceNotFoundAgainHandsOverToAUsbScan) {
  hidDriver(false);
  ASSERT_TRUE(app().ScanUSB().is_object());
  // Both commands succeed, but the stub never gains access. The result is still "OK", because the
  // upgrade falls back to a scan instead of failing.
  EXPECT_EQ(app().UpgradeWinUSB(), "OK");
  EXPECT_EQ(privileged.size(), 2u);
  // Two probe passes over the driver, then the full scan, which finds the HID-only device again.
  EXPECT_EQ(slots(app().deviceList()), (std::vector<std::string>{"ups1 win-hid-ups USB-HID (0463:FFFF)"}));
  // The upgrade had taken the first offer, so this one comes from the scan that followed.
  EXPECT_EQ(app().GetDashboardState()["winusb_offer"]["ups_name"], "ups1");
  EXPECT_NE(app().GetDebugTrace().find("[WinUSB Fast-Probe 2/2] Probing 0463:FFFF"), std::string::npos);
}

TEST_F(UsbScanApp, ChangedListReplacesOnlyTheSameDevice) {
  hidDriver(false);
  // No scan has run and no offer exists: the upgrade finds its device from the list entry alone.
  app().replaceDevices({hidEntry("ups1", "0463", "ffff")});
  // While the installer runs, another HID-only device takes the entry's position.
  onPrivileged = [this](const Argv& argv) {
    if (argv.size() > 2 && argv[2] == "trigger") {
      hidDriver(true);
      // The entry being upgraded moves from index 0 to index 1. Writing the result back by a
      // remembered index would overwrite ups5. The upgrade also must not hold a lock that
      // replaceDevices needs while a command runs.
      app().replaceDevices({hidEntry("ups5", "051d", "0002"), hidEntry("ups1", "0463", "ffff")});
    }
  };
  EXPECT_EQ(app().UpgradeWinUSB(), "OK");
  const auto list = app().deviceList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].UpsName, "ups5");
  EXPECT_EQ(list[0].Driver, "win-hid-ups");
  EXPECT_EQ(optionOr(list[0].Options, "vendorid"), "051d");
  EXPECT_EQ(list[1].Driver, "usbhid-ups");
  EXPECT_EQ(list[1].Source, "USB (0463:FFFF)");
}

TEST_F(UsbScanApp, RefreshReprobesAUsbDeviceThroughTheEngine) {
  vendorDriver();
  // "Old" is a marker: it can only turn into "Qx 1000" if the refresh really probed the driver and
  // stored its answer.
  app().replaceDevices({dev("ups3", "USB (0665:5161)", "nutdrv_qx",
                            {{"vendorid", "0665"}, {"productid", "5161"}, {"model", "Old"}})});
  const auto r = app().RefreshDevice("ups3");
  EXPECT_EQ(r.at("status"), "OK") << r.at("message");
  const auto list = app().deviceList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].UpsName, "ups3");
  EXPECT_EQ(optionOr(list[0].Options, "model"), "Qx 1000");
  EXPECT_NE(app().GetDebugTrace().find("[WinUSB Fast-Probe] Qualified 0665:5161 via nutdrv_qx"), std::string::npos);
}

TEST(BusMembership, Table) {
  // Either the source prefix or the driver can decide: blazer_usb counts as USB with an empty
  // source. Matching is case-sensitive for both source and bus, so "usb (x)" is not USB and the
  // bus "usb" matches nothing here. dummy-ups belongs to USB and SNMP alike.
  struct Case {
    std::string source, driver, bus;
    bool in;
  } cases[] = {
      {"USB (0463:FFFF)", "usbhid-ups", "USB", true}, {"USB-HID (0463:FFFF)", "win-hid-ups", "USB", true},
      {"", "blazer_usb", "USB", true},                {"COM (x)", "blazer_ser", "USB", false},
      {"SIM-1", "dummy-ups", "USB", true},            {"SIM-1", "dummy-ups", "SNMP", true},
      {"XML (h)", "x", "SNMP", true},                 {"", "netxml-ups", "SNMP", true},
      {"COM (x)", "blazer_ser", "COM", true},         {"usb (x)", "nutdrv_qx", "USB", false},
      {"SNMP (h)", "snmp-ups", "ALL", true},          {"SNMP (h)", "snmp-ups", "usb", false},
  };
  for (const auto& c : cases) {
    // Slot and options are the same for each row, so only source, driver and bus can change the
    // result. The message names the row that failed.
    EXPECT_EQ(belongsToBus(dev("ups1", c.source, c.driver, {}), c.bus), c.in) << c.source << " " << c.driver << " " << c.bus;
  }
}

}  // namespace
}  // namespace vorda::app
