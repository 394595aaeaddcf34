/*
 * Checks the functions that let a UPS keep its slot name, such as ups3, from one device list to
 * the next. Naming takes a fresh list and the previous one: usable names stay, a device found
 * again takes its old name back, and what is left gets a new number. Whether two descriptors mean
 * the same device depends on their identifiers, bus, port and source. The tables treat the
 * functions as depending on their arguments alone; the naming function also changes its list in
 * place.
 */
#include "app/slot_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorda::app {
namespace {

using nutmanager::makeOptions;
using nutmanager::OptionMap;

// 0 stands for "no slot number". Blanks around the name are trimmed, the prefix matches in either
// case, one plus sign and leading zeros are accepted, and anything after the digits spoils the
// name. ups2147483648 is one past the largest 32-bit signed integer, where a careless conversion
// would wrap.
TEST(SlotNames, ParseUpsSlotNumber) {
  struct Case {
    std::string text;
    int want;
  };
  const std::vector<Case> cases = {
      {"ups1", 1},
      {"  UPS7 \t", 7},
      {"ups007", 7},
      {"ups+4", 4},
      {"ups12", 12},
      {"ups0", 0},
      {"ups-3", 0},
      {"ups", 0},
      {"ups+", 0},
      {"ups+-4", 0},
      {"upsx", 0},
      {"ups 5", 0},
      {"ups5x", 0},
      {"my-ups5", 0},
      {"", 0},
      {"ups999999999", kMaxSlotNumber},
      // Beyond what the engine takes, and beyond any integer: not a slot number at all.
      {"ups1000000000", 0},
      {"ups2147483648", 0},
      {"ups99999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUpsSlotNumber(c.text), c.want) << '"' << c.text << '"';
}

// Source prefixes are compared with case, so "usb (lower case)" is not usb. With a blank source
// the driver decides: usbhid-ups gives usb and ietf-snmp gives snmp.
TEST(SlotNames, ClassifySourceBus) {
  struct Case {
    std::string source, driver, want;
  };
  const std::vector<Case> cases = {
      {"USB (0463:FFFF)", "usbhid-ups", "usb"},
      {"USB-HID (0463:FFFF)", "win-hid-ups", "usb"},
      {"", "usbhid-ups", "usb"},
      {"COM (COM3)", "blazer_ser", "serial"},
      {"SNMP (192.0.2.1)", "snmp-ups", "snmp"},
      {"", "ietf-snmp", "snmp"},
      {"usb (lower case)", "blazer_usb", "other"},
      {"Network", "nutdrv_qx", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifySourceBus(DeviceDescriptor{"", c.source, c.driver, "", nullptr}), c.want) << c.source;
  }
}

// std::nullopt makes a device whose options pointer is null, so the comparison has to cope with
// that as well as with options that lack a key.
DeviceDescriptor dev(std::string source, std::string driver, std::string port, std::optional<OptionMap> opts,
                     std::string name = "") {
  return DeviceDescriptor{std::move(name), std::move(source), std::move(driver), std::move(port),
                          opts ? makeOptions(std::move(*opts)) : nullptr};
}

// The traits differ in reach: an identifier matches across buses, a serial only within one bus,
// vendor and product ids only on USB, and a port only off USB, on the same bus and when it is not
// "auto". Blank values match nothing, or two unknown devices would be taken for one.
TEST(SlotNames, SamePhysicalDevice) {
  struct Case {
    const char* what;
    DeviceDescriptor fresh, previous;
    bool want;
  };
  // In the cases that expect false the two sources differ or are blank, so a match by source can't
  // hide the rule under test. The COM10 spellings are one port once the device prefix, the blanks
  // and the case are dropped.
  const std::vector<Case> cases = {
      {"same identifier on different buses and sources",
       dev("USB (0463:FFFF)", "usbhid-ups", "auto", OptionMap{{"cached_uid", "U1"}}),
       dev("SNMP (192.0.2.1)", "snmp-ups", "192.0.2.1", OptionMap{{"cached_uid", "U1"}}), true},
      {"empty identifiers never match",
       dev("USB (0463:FFFF)", "usbhid-ups", "auto", OptionMap{{"cached_uid", ""}}),
       dev("USB (051D:0002)", "usbhid-ups", "auto", OptionMap{{"cached_uid", ""}}), false},
      {"same serial on one bus",
       dev("USB (0463:FFFF)", "usbhid-ups", "auto", OptionMap{{"cached_serial", "S9"}}),
       dev("USB (051D:0002)", "usbhid-ups", "auto", OptionMap{{"cached_serial", "S9"}}), true},
      {"same serial, SNMP and USB",
       dev("SNMP (192.0.2.1)", "snmp-ups", "192.0.2.1", OptionMap{{"cached_serial", "S9"}}),
       dev("USB (051D:0002)", "usbhid-ups", "auto", OptionMap{{"cached_serial", "S9"}}), false},
      {"same USB ids, other spelling",
       dev("USB (0463:FFFF)", "usbhid-ups", "auto", OptionMap{{"vendorid", " 0463"}, {"productid", "FFFF "}}),
       dev("USB", "usbhid-ups", "auto", OptionMap{{"vendorid", "0463"}, {"productid", "ffff"}}), true},
      {"no USB ids at all",
       dev("USB (A)", "usbhid-ups", "auto", OptionMap{}), dev("USB (B)", "usbhid-ups", "auto", OptionMap{}), false},
      {"same USB ids off the USB bus",
       dev("COM (COM3)", "blazer_ser", "", OptionMap{{"vendorid", "0463"}, {"productid", "ffff"}}),
       dev("COM (COM4)", "blazer_ser", "", OptionMap{{"vendorid", "0463"}, {"productid", "ffff"}}), false},
      {"identifier ignored when one side has no options",
       dev("USB (0463:FFFF)", "usbhid-ups", "auto", OptionMap{{"cached_uid", "U1"}}),
       dev("USB (051D:0002)", "usbhid-ups", "auto", std::nullopt), false},
      {"serial port spellings", dev("COM (COM10)", "blazer_ser", "\\\\.\\COM10", std::nullopt),
       dev("COM (com10 old)", "blazer_ser", " com10 ", std::nullopt), true},
      {"port auto never matches by port", dev("SNMP (a)", "snmp-ups", "auto", std::nullopt),
       dev("SNMP (b)", "snmp-ups", "AUTO", std::nullopt), false},
      {"USB ports never match by port", dev("USB (a)", "usbhid-ups", "/dev/hidraw0", std::nullopt),
       dev("USB (b)", "usbhid-ups", "/dev/hidraw0", std::nullopt), false},
      {"same port on different buses", dev("COM (x)", "blazer_ser", "10.0.0.1", std::nullopt),
       dev("SNMP (y)", "snmp-ups", "10.0.0.1", std::nullopt), false},
      {"same source regardless of case", dev(" usb (auto) ", "usbhid-ups", "auto", std::nullopt),
       dev("USB (AUTO)", "usbhid-ups", "auto", std::nullopt), true},
      {"blank sources never match", dev("  ", "x", "", std::nullopt), dev("", "x", "", std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(samePhysicalDeviceSlot(c.fresh, c.previous), c.want) << c.what;
}

std::vector<std::string> names(const std::vector<DeviceDescriptor>& l) {
  std::vector<std::string> out;
  for (const auto& d : l) out.push_back(d.UpsName);
  return out;
}

// An empty argument leaves its key out of the options instead of storing a blank value.
DeviceDescriptor usb(std::string name, std::string uid, std::string vid = "", std::string pid = "") {
  OptionMap m;
  if (!uid.empty()) m["cached_uid"] = uid;
  if (!vid.empty()) m["vendorid"] = vid;
  if (!pid.empty()) m["productid"] = pid;
  // Sources differ between devices unless their ids are the same.
  std::string source = vid.empty() ? "USB (" + uid + ")" : "USB (" + vid + ":" + pid + ")";
  return dev(std::move(source), "usbhid-ups", "auto", m, std::move(name));
}

// Usable names are kept across the whole list before numbers are given out, so a blank entry ahead
// of ups4 becomes ups5. New numbers start above the highest slot in either list: with ups9 in the
// previous one, the next is ups10. The result is true when a new number was handed out; taking
// back an old slot alone gives false.
TEST(SlotNames, AssignStableNames) {
  struct Case {
    const char* what;
    std::vector<DeviceDescriptor> fresh, previous;
    std::vector<std::string> want;
    bool renumbered;
  };
  // A previous entry serves one device, in list order, so two UPSes with equal ids get ups4 and
  // then ups7. With ups999999999 in use there is no higher number, and the lowest free one is
  // taken: ups1 is kept, so B gets ups2.
  const std::vector<Case> cases = {
      {"free names are kept as they are", {usb("ups2", "A"), usb(" ups5 ", "B")}, {}, {"ups2", " ups5 "}, false},
      {"restore: blank names numbered after the kept ones", {usb("", "A"), usb("ups4", "B"), usb("", "C")}, {},
       {"ups5", "ups4", "ups6"}, true},
      {"same USB UPS found again takes its old slot", {usb("", "U3")},
       {usb("ups1", "U1"), usb("ups3", "U3")}, {"ups3"}, false},
      {"same ids: first unclaimed previous entries in order",
       {usb("", "", "0463", "ffff"), usb("", "", "0463", "FFFF")},
       {usb("ups2", "", "051d", "0002"), usb("ups4", "", "0463", "ffff"), usb("ups7", "", "0463", "ffff")},
       {"ups4", "ups7"}, false},
      {"repeated name without a match: above the previous registry",
       {usb("ups2", "A"), usb("ups2", "B")}, {usb("ups9", "Z")}, {"ups2", "ups10"}, true},
      {"repeated name regardless of case, matched by identifier", {usb("ups2", "A"), usb("UPS2", "B")},
       {usb("ups6", "B")}, {"ups2", "ups6"}, false},
      {"a previous slot already taken by a kept name is not handed out again",
       {usb("ups3", "X"), usb("", "U3")}, {usb("ups3", "U3")}, {"ups3", "ups4"}, true},
      {"a previous entry is claimed once", {usb("", "", "0463", "ffff"), usb("", "", "0463", "ffff")},
       {usb("ups5", "", "0463", "ffff")}, {"ups5", "ups6"}, true},
      {"previous entries with blank names are skipped", {usb("", "U1")}, {usb("  ", "U1"), usb("ups2", "Q")},
       {"ups3"}, true},
      {"numbers never go past the largest slot: lowest free one instead",
       {usb("ups1", "A"), usb("", "B")}, {usb("ups999999999", "Z")}, {"ups1", "ups2"}, true},
      {"kept name at the largest slot", {usb("ups999999999", "A"), usb("", "B"), usb("", "C")}, {},
       {"ups999999999", "ups1", "ups2"}, true},
  };
  for (const auto& c : cases) {
    // The function renames entries in place, so it gets a copy of the const case.
    auto list = c.fresh;
    EXPECT_EQ(assignStableUpsSlotNames(list, c.previous), c.renumbered) << c.what;
    EXPECT_EQ(names(list), c.want) << c.what;
  }
}

}  // namespace
}  // namespace vorda::app
