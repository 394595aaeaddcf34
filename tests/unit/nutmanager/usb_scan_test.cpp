// USB discovery with stand-in NUT programs (real child processes) over sysfs fixture trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/clock.h"
#include "nutmanager/nut_manager.h"
#include "support/test_support.h"
#include "support/usb_stubs.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;
using test::StubAnswer;

// The checked-in sysfs tree; the tests that use it expect the devices and texts it holds, such as
// the Ellipse ECO at port 1-1.
fs::path fixtureRoot() { return test::sourceDir() / "tests/fixtures/usb/sysfs"; }

// One vendor-class device without a kernel driver under root.
void vendorDevice(const fs::path& root, const std::string& name, const std::string& vid, const std::string& pid) {
  // Follows the sysfs layout: "2-1" is the device folder and "2-1:1.0" below it is an interface.
  // Creating the interface folder makes its parents too, so the identifier files can be written
  // straight after.
  const fs::path d = root / "sys/bus/usb/devices" / name;
  fs::create_directories(d / (name + ":1.0"));
  test::writeText(d / "idVendor", vid + "\n");
  test::writeText(d / "idProduct", pid + "\n");
  test::writeText(d / (name + ":1.0") / "bInterfaceClass", "ff\n");
}

// The programs are looked up below the manager's base folder, so a test decides which ones exist
// by writing stubs into bin(). All stubs append to one log that is not cleared between steps, so
// counts taken late in a test include earlier calls.
struct UsbScan : ::testing::Test {
  test::TempDir tmp;
  FakeClock clock;
  fs::path bin() const { return tmp / "nut-engine/bin"; }
  fs::path calls() const { return tmp / "calls.log"; }
  UsbScan() {
    clock.setAutoAdvance(true);
    fs::create_directories(bin());
  }
  std::unique_ptr<NutManager> manager(const fs::path& sysRoot) {
    NutManagerOptions o;
    o.clock = &clock;
    o.traceToStdout = false;
    o.usb.sysRoot = sysRoot;
    return std::make_unique<NutManager>(tmp.path(), std::move(o));
  }
  // Counts log lines by substring, so a shorter text matches more calls: "vendorid=0463" finds a
  // probe by any driver.
  size_t callsContaining(const std::string& text) const {
    auto c = test::stubCalls(calls());
    return static_cast<size_t>(
        std::count_if(c.begin(), c.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

// The scanner reports 0463:FFFF and the bus dump repeats it beside 0665:5161, so the two results
// also show that the repeat was merged. The second device is accepted through nutdrv_qx, because
// the usbhid-ups stub has no answer for it.
TEST_F(UsbScan, ScannerAndProbesOverTheFixture) {
  test::writeStubProgram(bin() / "nut-scanner", calls(),
                         {{"-U -q",
                           "[nutdev1]\n\tdriver = \"usbhid-ups\"\n\tport = \"auto\"\n\tvendorid = \"0463\"\n"
                           "\tproductid = \"FFFF\"\n\tproduct = \"Ellipse ECO\"\n\tserial = \"BDCN1234\"\n",
                           0}});
  test::writeStubProgram(bin() / "usbhid-ups", calls(), {});
  // Each answer is the argument text to match, the output and the exit code. The enum_usb answer
  // exits with 1, yet its list is still used.
  test::writeStubProgram(
      bin() / "nutdrv_qx", calls(),
      {{"enum_usb",
        "Checking device (0463/FFFF)\n- VendorID: 0463\n- ProductID: ffff\n"
        "Checking device (0665/5161)\n- VendorID: 0665\n- ProductID: 5161\n- Manufacturer: unknown\n",
        1},
       {"vendorid=0665 -x productid=5161", test::usbDump("", "", "", "", ""), 0}});
  auto m = manager(fixtureRoot());
  const auto list = m->ScanUSB(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Driver, "usbhid-ups");
  EXPECT_EQ(list[0].Source, "USB (0463:FFFF)");
  EXPECT_EQ(optionOr(list[0].Options, "cached_serial"), "BDCN1234");
  EXPECT_EQ(list[1].Driver, "nutdrv_qx");
  EXPECT_EQ(list[1].Source, "USB (0665:5161)");
  EXPECT_EQ(list[1].Port, "auto");
  // The bus dump listed it first with "unknown" texts, which count as none and are kept over
  // the sysfs texts; the dump names no maker or model either.
  EXPECT_EQ(optionOr(list[1].Options, "vendor"), "");
  // With no model text from the dump, model and desc both fall back to a name built from the
  // identifiers.
  EXPECT_EQ(optionOr(list[1].Options, "model"), "USB UPS (0665:5161)");
  EXPECT_EQ(optionOr(list[1].Options, "desc"), "USB UPS (0665:5161)");
  EXPECT_EQ(optionOr(list[1].Options, "cached_type"), "ups");
  for (const auto& d : list) EXPECT_TRUE(d.UpsName.empty());

  EXPECT_EQ(callsContaining("vendorid=0463"), 0u) << "found by nut-scanner, not probed again";
  EXPECT_EQ(callsContaining("usbhid-ups -s probe_usb -x port=auto -x vendorid=0665 -x productid=5161 -x pollonly -d 1"),
            1u);
  EXPECT_EQ(callsContaining("vendorid=046d"), 0u) << "webcam and mouse are never probed";
  EXPECT_EQ(callsContaining("vendorid=0781"), 0u);
  // The automatic probe is a later stage, skipped here because devices were already found.
  EXPECT_EQ(callsContaining("probe_usb_auto"), 0u);
  EXPECT_NE(m->GetTraceLog().find("USB Scan finished: 2 device(s) ready."), std::string::npos);
}

// Two variables are enough with exit 0. With exit 1 the count decides: four are refused and five
// accepted. A "data stale" line refuses the dump even with exit 0.
TEST_F(UsbScan, ProbeAcceptanceNeedsExitZeroOrFiveVariables) {
  struct Case {
    std::string dump;
    int exitCode;
    bool accepted;
  } cases[] = {
      {"ups.status: OL\nups.mfr: X\n", 0, true},
      {"ups.status: OL\nups.mfr: X\nbattery.charge: 1\ninput.voltage: 2\n", 1, false},
      {"ups.status: OL\nups.mfr: X\nbattery.charge: 1\ninput.voltage: 2\ndriver.name: q\n", 1, true},
      {"ups.status: OL\nups.mfr: X\nbattery.charge: 1\ninput.voltage: 2\ndata stale\n", 0, false},
  };
  // The fixture's root is tmp/sys, so the device lands in tmp/sys/sys/bus/usb/devices/2-1. It
  // stays the same for all cases; only the stub's answer changes.
  vendorDevice(tmp / "sys", "2-1", "0665", "5161");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    test::writeStubProgram(bin() / "nutdrv_qx", calls(), {{"probe_usb", c.dump, c.exitCode}});
    auto m = manager(tmp / "sys");
    const auto list = m->ScanUSB(false);
    // Compared before the element is read, and list[0] is touched only in accepted cases, where
    // one device is expected.
    EXPECT_EQ(list.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(optionOr(list[0].Options, "model"), "USB UPS (0665:5161)");
    }
  }
}

// The stub answers only calls that contain "probe_usb_auto", so the probes by identifier get
// nothing usable. Once that answer is removed as well, the UPS can be reported only from its sysfs
// entry.
TEST_F(UsbScan, AutoProbeThenHidFallback) {
  // The HID UPS is refused by every probe (no access), so stage 3 and stage 4 decide.
  test::writeStubProgram(bin() / "usbhid-ups", calls(),
                         {{"probe_usb_auto", "ups.status: OL\ndevice.model: Auto UPS\nups.vendorid: 463\n", 0}});
  {
    auto m = manager(fixtureRoot());
    const auto list = m->ScanUSB(true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Source, "USB (AUTO)");
    EXPECT_EQ(list[0].Driver, "usbhid-ups");
    // The dump does name a vendor (463), but an automatically found device must not be tied to
    // identifiers.
    EXPECT_FALSE(list[0].Options->contains("vendorid"));
    EXPECT_EQ(optionOr(list[0].Options, "desc"), "Auto UPS");
  }
  // Rewriting the stub with no answers makes the automatic probe fail too.
  test::writeStubProgram(bin() / "usbhid-ups", calls(), {});
  {
    auto m = manager(fixtureRoot());
    const auto list = m->ScanUSB(true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Driver, "win-hid-ups");
    EXPECT_EQ(list[0].Source, "USB-HID (0463:FFFF)");
    EXPECT_EQ(list[0].Port, "1-1");
    // The whole map is compared, so an additional option would fail the test. The product
    // identifier is lower case here although Source shows it in upper case.
    EXPECT_EQ(*list[0].Options, (OptionMap{{"vendorid", "0463"},
                                           {"productid", "ffff"},
                                           {"vendor", "EATON"},
                                           {"model", "Ellipse ECO"},
                                           {"desc", "EATON Ellipse ECO"},
                                           {"cached_serial", "BDCN1234"}}));
    // The same bus with the argument false gives nothing: the HID entry is reported only when the
    // caller asks for it with true.
    EXPECT_TRUE(manager(fixtureRoot())->ScanUSB(false).empty());
  }
}

// Probes one device by its identifiers, without a scan. The sysfs root does not exist, so the
// outcome depends on the driver stubs alone.
TEST_F(UsbScan, ProbeSpecificDevice) {
  test::writeStubProgram(bin() / "usbhid-ups", calls(), {});
  test::writeStubProgram(bin() / "nutdrv_qx", calls(), {});
  auto m = manager(tmp / "none");
  // Five digits and a semicolon are both refused. The empty log afterwards also gives the count of
  // four below a clean start.
  EXPECT_FALSE(m->ProbeSpecificUsbDevice("04633", "ffff", "x"));
  EXPECT_FALSE(m->ProbeSpecificUsbDevice("0463", "ff;f", "x"));
  EXPECT_TRUE(test::stubCalls(calls()).empty()) << "nothing runs for bad identifiers";

  // Time is read from the fake clock, so the pause can be compared exactly.
  const auto before = clock.steadyNow();
  EXPECT_FALSE(m->ProbeSpecificUsbDevice(" 0463 ", "FFFF", "x"));
  EXPECT_EQ(test::stubCalls(calls()).size(), 4u) << "two passes over both drivers";
  EXPECT_EQ(clock.steadyNow() - before, std::chrono::milliseconds(2000)) << "one pause, between the passes";
  // Two of the four calls, one in each pass, have this exact argument order. The text also shows "
  // 0463 " trimmed and "FFFF" turned to lower case.
  EXPECT_EQ(callsContaining("vendorid=0463 -x productid=ffff -x pollonly -d 1"), 2u);

  test::writeStubProgram(bin() / "nutdrv_qx", calls(),
                         {{"vendorid=0463", test::usbDump("EATON", "", "S1", "", ""), 0}});
  auto d = m->ProbeSpecificUsbDevice("0463", "FFFF", "Ellipse ECO");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Driver, "nutdrv_qx");
  EXPECT_EQ(d->Source, "USB (0463:FFFF)");
  // "Ellipse ECO" is the name the caller passed; the stub's dump does not contain it. The serial
  // S1 does come from the dump.
  EXPECT_EQ(optionOr(d->Options, "model"), "Ellipse ECO");
  EXPECT_EQ(optionOr(d->Options, "cached_serial"), "S1");
}

}  // namespace
}  // namespace vorda::nutmanager
