// USB discovery through the engine's real process launcher: Debian's nut-scanner on this machine
// (which finds no UPS here and must not fail the scan), and a stand-in driver whose probe hangs
// until its time-out ends it.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <filesystem>

#include "common/clock.h"
#include "nutmanager/nut_manager.h"
#include "support/test_support.h"
#include "support/usb_stubs.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;

TEST(UsbScanE2E, RealNutScannerFindingNothingIsNoFailure) {
  if (!fs::exists("/usr/bin/nut-scanner")) GTEST_SKIP() << "nut-scanner is not installed";
  test::TempDir tmp;
  fs::create_directories(tmp / "nut-engine/bin");
  fs::create_symlink("/usr/bin/nut-scanner", tmp / "nut-engine/bin/nut-scanner");
  NutManagerOptions o;
  o.traceToStdout = false;
  o.usb.sysRoot = tmp / "no-sysfs";
  NutManager m(tmp.path(), std::move(o));
  const auto list = m.ScanUSB(false);
  for (const auto& d : list) {
    EXPECT_FALSE(d.Driver.empty());
    EXPECT_TRUE(d.UpsName.empty());
  }
  const std::string log = m.GetTraceLog();
  EXPECT_NE(log.find("[Stage 1] nut-scanner finished (exit="), std::string::npos) << log;
  EXPECT_NE(log.find("USB Scan finished:"), std::string::npos);
}

TEST(UsbScanE2E, HangingProbeIsEndedAtItsTimeoutAndTheNextDriverRuns) {
  test::TempDir tmp;
  const fs::path bin = tmp / "nut-engine/bin";
  fs::create_directories(bin);
  // A vendor-class device without a kernel driver.
  const fs::path dev = tmp / "sys/bus/usb/devices/2-1";
  fs::create_directories(dev / "2-1:1.0");
  test::writeText(dev / "idVendor", "0665\n");
  test::writeText(dev / "idProduct", "5161\n");
  test::writeText(dev / "2-1:1.0/bInterfaceClass", "ff\n");
  // usbhid-ups is tried first and hangs; nutdrv_qx answers.
  const fs::path pidFile = tmp / "hung.pid";
  test::writeText(bin / "usbhid-ups",
                  "#!/bin/sh\n# upsdrv_initinfo libusb_init\necho $$ > '" + pidFile.string() + "'\nexec sleep 3600\n");
  fs::permissions(bin / "usbhid-ups", fs::perms::owner_all);
  test::writeStubProgram(bin / "nutdrv_qx", tmp / "calls.log",
                         {{"vendorid=0665", test::usbDump("INNO TECH", "Qx 1000", "Q1", "", ""), 0}});

  NutManagerOptions o;
  o.traceToStdout = false;
  o.usb.sysRoot = tmp.path();
  NutManager m(tmp.path(), std::move(o));
  const auto list = m.ScanUSB(false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Driver, "nutdrv_qx");
  EXPECT_EQ(optionOr(list[0].Options, "model"), "Qx 1000");
  EXPECT_EQ(optionOr(list[0].Options, "cached_serial"), "Q1");
  // The hanging probe (an hour's sleep) was ended at its time-out, not waited out.
  const pid_t hung = static_cast<pid_t>(std::stol(test::readText(pidFile)));
  EXPECT_NE(::kill(hung, 0), 0);
}

}  // namespace
}  // namespace vorda::nutmanager
