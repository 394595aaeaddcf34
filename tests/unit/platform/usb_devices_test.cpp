// USB enumeration over a sysfs fixture tree, and the bounded readers it uses.

#include "platform/usb_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace vorda::platform {
namespace {

// Takes the place of the file system root: enumeration looks for sys/bus/usb/devices below the
// folder it is given.
std::filesystem::path fixtureRoot() { return test::sourceDir() / "tests/fixtures/usb/sysfs"; }

// The pointer leads into the caller's vector and holds only while that vector lives unchanged. It
// is null when no device has the name, so check it before use.
const UsbDevice* byName(const std::vector<UsbDevice>& list, const std::string& name) {
  for (const auto& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

TEST(UsbDevices, FixtureTreeGivesEachDeviceWithItsInterfaces) {
  const auto list = enumerateUsbDevices(fixtureRoot());
  std::vector<std::string> names;
  // The names are compared as a sequence, so the order counts too. Directory order is unspecified,
  // which means that enumeration has to sort.
  for (const auto& d : list) names.push_back(d.name);
  // usb1 is a root hub and 1-7 has no hexadecimal identifiers.
  EXPECT_EQ(names, (std::vector<std::string>{"1-1", "1-2", "1-3", "1-4", "1-5", "1-6"}));

  // An attribute the device lacks is expected as an empty text. Only the first interface is
  // compared in detail, even for 1-6, which has three.
  struct Case {
    std::string name, vid, pid, mfr, product, serial;
    int deviceClass;
    size_t interfaces;
    int firstClass;
    std::string firstDriver;
    bool power;
  } cases[] = {
      {"1-1", "0463", "ffff", "EATON", "Ellipse ECO", "BDCN1234", 0x00, 1, 0x03, "usbhid", true},
      {"1-2", "0665", "5161", "INNO TECH", "USB to Serial", "", 0x00, 1, 0xff, "", false},
      {"1-3", "046d", "c077", "Logitech", "USB Optical Mouse", "", 0x00, 1, 0x03, "usbhid", false},
      {"1-4", "0781", "5581", "SanDisk", "Ultra", "4C530001", 0x00, 1, 0x08, "usb-storage", false},
      {"1-5", "05e3", "0608", "", "USB2.0 Hub", "", 0x09, 1, 0x09, "hub", false},
      {"1-6", "046d", "0825", "", "", "", 0xef, 3, 0x0e, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsbDevice* d = byName(list, c.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->vid, c.vid);
    EXPECT_EQ(d->pid, c.pid);
    EXPECT_EQ(d->manufacturer, c.mfr);
    EXPECT_EQ(d->product, c.product);
    EXPECT_EQ(d->serial, c.serial);
    EXPECT_EQ(d->deviceClass, c.deviceClass);
    // Must stop the test on a mismatch, since the lines below index the first interface.
    ASSERT_EQ(d->interfaces.size(), c.interfaces);
    EXPECT_EQ(d->interfaces[0].cls, c.firstClass);
    EXPECT_EQ(d->interfaces[0].driver, c.firstDriver);
    EXPECT_EQ(d->interfaces[0].powerDevice, c.power);
  }
}

TEST(UsbDevices, OnlyThePowerDeviceIsAHidUps) {
  // Class and driver are not enough to pick a UPS: the mouse 1-3 has interface class 0x03 and
  // driver usbhid just like 1-1. Only the powerDevice flag separates them.
  const auto hid = hidUpsDevices(enumerateUsbDevices(fixtureRoot()));
  ASSERT_EQ(hid.size(), 1u);
  EXPECT_EQ(hid[0].PnpID, "1-1");
  EXPECT_EQ(hid[0].VID, "0463");
  EXPECT_EQ(hid[0].PID, "ffff");
  EXPECT_EQ(hid[0].Manufacturer, "EATON");
  EXPECT_EQ(hid[0].Model, "Ellipse ECO");
}

TEST(UsbDevices, MissingTreeAndHostileTextsAreHarmless) {
  EXPECT_TRUE(enumerateUsbDevices("/nonexistent/root").empty());
  test::TempDir tmp;
  const auto dev = tmp.path() / "sys/bus/usb/devices/3-1";
  std::filesystem::create_directories(dev);
  // Identifiers are accepted with or without a trailing line feed and come out in lower case:
  // "ABCD\n" becomes "abcd".
  test::writeText(dev / "idVendor", "ABCD\n");
  test::writeText(dev / "idProduct", "12ef");
  // A line feed, a terminal escape sequence, two bytes that are not valid UTF-8, and then 5000
  // more characters. The result must have lost the control characters and be cut to kMaxUsbText.
  test::writeText(dev / "product", std::string("Evil\n\x1b[2J\xff\xfe") + std::string(5000, 'x'));
  test::writeText(dev / "manufacturer", "");
  const auto list = enumerateUsbDevices(tmp.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].vid, "abcd");
  EXPECT_EQ(list[0].pid, "12ef");
  EXPECT_LE(list[0].product.size(), kMaxUsbText);
  EXPECT_EQ(list[0].product.find('\n'), std::string::npos);
  EXPECT_EQ(list[0].product.find('\x1b'), std::string::npos);
  // This device has no class attribute. That gives -1, because 0x00 is a real value, as several
  // fixture devices show.
  EXPECT_EQ(list[0].deviceClass, -1);
}

TEST(UsbDevices, DeviceNames) {
  for (const char* ok : {"1-1", "1-1.2", "12-3.4.5", "3-10"}) EXPECT_TRUE(isValidUsbDeviceName(ok)) << ok;
  // A valid name is a bus number, a hyphen and port numbers joined by single dots. Names with a
  // colon belong to interfaces, and "1-1/.." would lead out of the device's folder if it were used
  // in a path.
  for (const char* bad : {"", "usb1", "1-1:1.0", "1-", "-1", "1-1.", "1-.1", "1-1..2", "a-1", "1-1/..", "1-1 "}) {
    EXPECT_FALSE(isValidUsbDeviceName(bad)) << bad;
  }
  // Exactly four hexadecimal digits in either case, with no prefix and no spaces.
  for (const char* ok : {"0463", "FFFF", "a0B9"}) EXPECT_TRUE(isValidUsbId(ok)) << ok;
  for (const char* bad : {"", "463", "04634", "04g3", "04 3", "0x63"}) EXPECT_FALSE(isValidUsbId(bad)) << bad;
}

TEST(UsbDevices, ReportDescriptorPowerPages) {
  // The lengths are passed to std::string explicitly because several descriptors hold zero bytes,
  // at which a plain C string would end.
  struct Case {
    std::string bytes;
    bool power;
  } cases[] = {
      {std::string("\x05\x84\x09\x04", 4), true},                    // one-byte usage page
      {std::string("\x06\x85\x00\x09\x01", 5), true},                // two-byte battery-system page
      {std::string("\x07\x84\x00\x00\x00", 5), true},                // four-byte page
      {std::string("\x05\x01\x09\x02\xa1\x01", 6), false},           // generic desktop (a mouse)
      {std::string("\x06\x84", 2), false},                           // truncated item
      {std::string("\x09\x84\x05\x01", 4), false},                   // 0x84 as a usage, not a page
      {std::string("\xfe\x02\x10\x05\x84\x05\x01", 7), false},       // long item's data is skipped
      {std::string("\xfe\x02\x10\x05\x84\x05\x84", 7), true},        // page after a long item
      {std::string("\xfe\xff", 2), false},                           // long item running off the end
      {std::string(), false},
  };
  for (const auto& c : cases) {
    // Looking for a byte value anywhere is not enough: the same byte counts as a page in one row
    // and not in another, so items have to be walked one by one.
    EXPECT_EQ(reportDescriptorHasPowerPage(c.bytes), c.power) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace vorda::platform
