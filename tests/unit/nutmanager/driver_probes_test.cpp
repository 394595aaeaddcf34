// Driver program lists, probe and scanner output readers, serial cleaning, and the USB class
// filter over the sysfs fixture.

#include "nutmanager/driver_probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "nutmanager/usb_scan.h"
#include "platform/usb_devices.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;

// Feeds made-up program files, probe dumps, scanner text and a sysfs fixture to the readers and
// compares what comes out: which drivers are listed and in what order, which dumps count as a
// working UPS, and which options reach a device entry. No driver or scanner is run. The two
// constants stand in for driver programs, since the list functions judge a file by the marks in
// its bytes as well as by its name.
constexpr const char* kUsbContent = "\x7f" "ELF ... upsdrv_initinfo ... libusb_init ...";
// The literal is split after \x7f because E is a hex digit and would otherwise be read as part of
// the escape.
constexpr const char* kSerialContent = "\x7f" "ELF ... dstate_setinfo ... ser_get_line ...";

// A file is listed when it holds both a driver mark, such as upsdrv_initinfo or dstate_setinfo,
// and a USB mark, such as usb_open, libusb_init or vendorid, and its name is not excluded.
TEST(DriverPrograms, UsbListOrderAndExclusions) {
  test::TempDir bin;
  test::writeText(bin / "usbhid-ups", kUsbContent);
  // A serial mark beside the USB ones does not take a driver off the USB list.
  test::writeText(bin / "nutdrv_qx", std::string(kUsbContent) + " ser_send");
  test::writeText(bin / "snmp-ups", kUsbContent);              // left out by its name
  test::writeText(bin / "riello_usb", "upsdrv_initinfo usb_open");
  test::writeText(bin / "blazer_usb", "usb_open libusb_init");  // no driver marks
  test::writeText(bin / "NUT-SCANNER", kUsbContent);           // names compare lower-cased
  test::writeText(bin / "Apc_usb", "dstate_setinfo vendorid");
  test::writeText(bin / "libfoo.so", kUsbContent);             // not a program name
  fs::create_directory(bin / "bcmxcp_usb");                     // a folder
  // usbhid-ups and nutdrv_qx lead, the others follow by name.
  EXPECT_EQ(listUsbDriverBinaries(bin.path()),
            (std::vector<std::string>{"usbhid-ups", "nutdrv_qx", "Apc_usb", "riello_usb"}));
  // A folder that does not exist gives the two leading drivers as a default, where the serial list
  // below gives none.
  EXPECT_EQ(listUsbDriverBinaries(bin / "missing"), (std::vector<std::string>{"usbhid-ups", "nutdrv_qx"}));
}

TEST(DriverPrograms, SerialListOrder) {
  test::TempDir bin;
  // All ten files have the same content, so what is left out goes by name alone: blazer_ser,
  // tripplite_usb, usbhid-ups and generic_modbus.
  for (const char* n : {"apcsmart", "mge-shut-x", "nutdrv_qx", "bestups", "riello_ser", "al175_modbus", "blazer_ser",
                        "tripplite_usb", "usbhid-ups", "generic_modbus"}) {
    test::writeText(bin / n, kSerialContent);
  }
  test::writeText(bin / "belkin", "dstate_setinfo");  // no serial marks
  // nutdrv_qx comes first and bestups last; the ones between are in name order.
  EXPECT_EQ(listSerialDriverBinaries(bin.path()),
            (std::vector<std::string>{"nutdrv_qx", "al175_modbus", "apcsmart", "mge-shut-x", "riello_ser", "bestups"}));
  EXPECT_TRUE(listSerialDriverBinaries(bin / "missing").empty());
}

TEST(ProbeOutput, Judgement) {
  // In the garbage case the length is given because the text starts with a zero byte and would
  // otherwise make an empty string; 33 bytes take in all but the last newline.
  struct Case {
    const char* name;
    std::string output;
    bool valid;
    size_t vars;
  } cases[] = {
      {"stale", "ups.status: OL\nbattery.charge: 100\nDATA STALE on device", false, 0},
      {"wait and driver key", "ups.status: WAIT\ndriver.name: usbhid-ups\n", false, 2},
      {"OL and one driver key", "ups.status: OL\ndriver.name: usbhid-ups\n", false, 2},
      {"plus mfr", "ups.status: OL\ndriver.name: usbhid-ups\nups.mfr: EATON\n", true, 3},
      {"input.source, no status", "input.source: \"mains\"\ndevice.type: ups\n", true, 2},
      {"input.source alone", "input.source: x\n", true, 1},
      {"no status", "battery.charge: 100\nups.mfr: X\n", false, 2},
      {"setinfo form", "0.1 dstate_setinfo: SETINFO ups.status \"OL CHRG\"\n   setinfo Battery.Charge   \"95\"\n", true,
       2},
      {"device.status counts", "device.status: OL\noutput.voltage: 230\n", true, 2},
      {"empty ups.status falls to device.status", "SETINFO ups.status \"\"\ndevice.status: OB\nups.serial: 1\n", true, 3},
      {"empty status everywhere", "SETINFO ups.status \" \"\nups.serial: 1\n", false, 2},
      {"garbage", std::string("\0\xff\n:::\n[x]\nNoDot: y\nups.status OL\n", 33), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An invalid dump still returns its variables, except a stale one, which returns none. Status
    // OL with only driver.name is not enough, and adding ups.mfr makes it valid. input.source is
    // enough without any status, and an empty ups.status gives way to device.status.
    const OneshotDump d = validateNutOneshotDump(c.output);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.vars.size(), c.vars);
  }
  // Both line forms fill the same map, and quotes around a value are removed.
  const auto d = validateNutOneshotDump("input.source: \"mains\"\nSETINFO ups.status \"OL\"\nups.status: OB\n");
  EXPECT_EQ(d.vars.at("input.source"), "mains");
  EXPECT_EQ(d.vars.at("ups.status"), "OB");  // a later line wins
}

TEST(ProbeOutput, BoundsHoldOnHugeOutput) {
  std::string out;
  // Far more distinct keys than are kept, so the cap on the number of variables has to take
  // effect.
  for (int i = 0; i < 50000; ++i) out += "ups.k" + std::to_string(i) + ": v\n";
  out += "ups.long: " + std::string(10000, 'x') + "\n";
  const auto d = validateNutOneshotDump(out);
  EXPECT_LE(d.vars.size(), kMaxProbeVars);
  EXPECT_FALSE(d.vars.contains("ups.long"));
  for (const auto& [k, v] : d.vars) EXPECT_LE(v.size(), kMaxProbeLine);
  // Control bytes become spaces, so the escape sequence loses its effect and leaves "[2J" as text.
  // The literal is split before B, which is a hex digit and would join the \x01.
  EXPECT_EQ(validateNutOneshotDump("ups.mfr: A\x01" "B\x1b[2J\n").vars.at("ups.mfr"), "A B [2J");
}

TEST(SerialNumbers, PlaceholdersCleanToEmpty) {
  // Padding, letter case and surrounding dashes or underscores do not hide a placeholder, and a
  // serial of zeros alone counts as one.
  for (const char* s : {"N/A", "  0000 ", "-unknown-", "Unavailable", "", "  ", "null", "__NONE__", "0"}) {
    EXPECT_EQ(cleanDiscoveredSerial(s), "") << s;
  }
  EXPECT_EQ(cleanDiscoveredSerial("  AbC123 \r\n"), "AbC123");
  // Dashes are ignored only when looking for a placeholder; a real serial keeps them.
  EXPECT_EQ(cleanDiscoveredSerial("-X1-"), "-X1-");
}

TEST(DumpEnricher, IdentityKeys) {
  OptionMap o{{"cached_serial", "old"}, {"keep", "1"}};
  // device.serial is a placeholder, so ups.serial is used instead, trimmed, and it replaces the
  // old cached value. Keys unrelated to the identity stay.
  DumpVars v{{"device.serial", "n/a"}, {"ups.serial", " S42 "}, {"device.type", " ups "}};
  enrichOptionsFromDumpVars(o, v);
  EXPECT_EQ(o, (OptionMap{{"cached_serial", "S42"}, {"cached_type", "ups"}, {"keep", "1"}}));
}

TEST(ScannerOutput, Sections) {
  const std::string out =
      "junk before = ignored\n"
      "[nutdev1]\n"
      "\tdriver = \"usbhid-ups\"\n"
      "\tport = \"auto\"\n"
      "\tvendorid = \"0463\"\n"
      "\tproductid = \"FFFF\"\n"
      "\tproduct = \"Ellipse ECO\"\n"
      "\tserial = \"000000\"\n"
      "\tvendor = \"EATON\"\n"
      "\tbus = \"001\"\n"
      "\tdevice = \"002\"\n"
      "\tbusport = \"003\"\n"
      "# comment\n"
      "[nutdev2]\n"
      "\tport = \"x\"\n"
      "[nutdev3]\n"
      "\tdriver = \"nutdrv_qx\"\n"
      "\tport = \"\"\n"
      "\tvendorid = \"0665\"\n"
      "\tserial = \" SN9 \"\n"
      "\tdesc = \"Qx UPS\"\n"
      "[nutdev4]\n"
      "\tdriver = \"blazer_usb\"\n"
      "\tvendorid = \"06da\"\n";
  const auto list = parseNutScannerIni(out, "USB");
  // Four sections give three entries: nutdev2 names no driver and is dropped.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Driver, "usbhid-ups");
  EXPECT_EQ(list[0].Port, "auto");
  // The source shows the identifiers in upper case, while the productid option below is stored in
  // lower case.
  EXPECT_EQ(list[0].Source, "USB (0463:FFFF)");
  // The whole map is compared, so bus, device and busport must be absent, as must the serial of
  // zeros. Without a desc the model is made from the identifiers, even though a product is given.
  EXPECT_EQ(*list[0].Options, (OptionMap{{"vendorid", "0463"},
                                         {"productid", "ffff"},
                                         {"product", "Ellipse ECO"},
                                         {"vendor", "EATON"},
                                         {"model", "USB UPS (0463:FFFF)"}}));
  // An empty port becomes auto.
  EXPECT_EQ(list[1].Port, "auto");
  // With no productid the source stays a bare label.
  EXPECT_EQ(list[1].Source, "USB");
  EXPECT_EQ(optionOr(list[1].Options, "model"), "Qx UPS");
  EXPECT_EQ(optionOr(list[1].Options, "serial"), "SN9");
  // A usable serial is stored twice, trimmed, under both keys.
  EXPECT_EQ(optionOr(list[1].Options, "cached_serial"), "SN9");
  // The missing productid leaves its half empty: vendorid 06da gives "06DA:".
  EXPECT_EQ(optionOr(list[2].Options, "model"), "USB UPS (06DA:)");
  // The label comes from the caller, and identifiers are added for "USB" but not for "Serial",
  // even for a section that has both.
  EXPECT_EQ(parseNutScannerIni(out, "Serial")[0].Source, "Serial");
}

TEST(ScannerOutput, HostileSectionsNeverReachConfiguration) {
  // The port value of [b] contains a real newline, so the reader sees it as two lines.
  const std::string out =
      "[a]\n driver = ../../bin/sh\n"                          // not a plain driver name: dropped
      "[b]\n driver = usbhid-ups\n port = \"auto\n\\\"x\"\n"     // odd port: auto
      " vendorid = 04g3\n productid = 12345\n"                  // bad identifiers: dropped
      " bad key = v\n ok.key = \"va\x01lue\"\n"
      "[c]\n driver = nutdrv_qx\n" +
      std::string(kMaxProbeLine + 10, 'y') + "=1\n";
  const auto list = parseNutScannerIni(out, "USB");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Port, "auto");
  EXPECT_EQ(list[0].Source, "USB");
  EXPECT_FALSE(list[0].Options->contains("vendorid"));
  EXPECT_FALSE(list[0].Options->contains("productid"));
  EXPECT_FALSE(list[0].Options->contains("bad key"));
  // The key may contain a dot but not a space, and the control byte in the value becomes a space.
  EXPECT_EQ(optionOr(list[0].Options, "ok.key"), "va lue");
  // The overlong line is skipped without losing its section: the driver is still listed, with no
  // options and no made-up model.
  EXPECT_EQ(list[1].Options->size(), 0u);
}

TEST(UsbEnumerationDump, Candidates) {
  const std::string out =
      "Checking device (1D6B/0002) (001/001)\n- VendorID: 1d6b\n- ProductID: 0002\n- Manufacturer: Linux\n"
      "Checking device (0000/0000)\n- VendorID: 0000\n- ProductID: 0000\n"
      "Checking device (05E3/0608)\n- VendorID: 05e3\n- ProductID: 0608\n- Manufacturer: unknown\n"
      "- Product: USB2.0 HUB\n"
      "Checking device (0665/5161)\n- VendorID: 0665\n- ProductID: 5161\n- Manufacturer: UNKNOWN\n"
      "- Product: unknown\n"
      "Checking device (0463/FFFF)\n- VendorID: 0463\n- ProductID: FFFF\n- Manufacturer: EATON\n"
      "- Product: Ellipse\n"
      "Checking device (no ids)\n- Manufacturer: x\n";
  const auto c = parseUsbEnumerationDump(out);
  // Of six devices two remain. The root hub, the all-zero identifiers, the product called HUB and
  // the block without identifiers are dropped.
  ASSERT_EQ(c.size(), 2u);
  // "unknown" in either letter case is read as no name, and the device still stays a candidate.
  EXPECT_EQ(c.at("0665:5161").mfr, "");
  EXPECT_EQ(c.at("0665:5161").prod, "");
  // Keys are vendor:product in lower case, so FFFF is found as ffff.
  EXPECT_EQ(c.at("0463:ffff").mfr, "EATON");
  EXPECT_EQ(c.at("0463:ffff").prod, "Ellipse");
}

TEST(UsbClasses, FixtureDevices) {
  // Reads the fixture tree instead of the host's own devices, so the result is the same on each
  // machine.
  const auto list = platform::enumerateUsbDevices(test::sourceDir() / "tests/fixtures/usb/sysfs");
  struct Case {
    std::string name;
    // The two answers are independent: 1-6 is of a class that no UPS has, yet it counts as a
    // user-space candidate.
    bool nonUps, candidate;
  } cases[] = {
      {"1-1", false, true},   // HID UPS: a NUT driver can take it over
      {"1-2", false, true},   // vendor-class UPS with no kernel driver
      {"1-3", true, false},   // boot mouse
      {"1-4", true, false},   // mass storage
      {"1-5", true, false},   // hub
      {"1-6", true, true},    // video and audio, no driver loaded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == c.name; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(isNonUpsUsbClass(*it), c.nonUps);
    EXPECT_EQ(isUserSpaceUsbCandidate(*it), c.candidate);
  }
  // A device with no class data at all is judged by its product text.
  platform::UsbDevice named;
  named.product = "Wireless Receiver";
  EXPECT_TRUE(isNonUpsUsbClass(named));
  // The words are found anywhere in the name and in any letter case.
  for (const char* t : {"USB Optical MOUSE", "Gaming Keyboard", "Smart Card Reader", "4-Port HUB"}) {
    EXPECT_TRUE(isIgnoredPeripheral(t)) << t;
  }
  EXPECT_FALSE(isIgnoredPeripheral("EATON Ellipse ECO"));
}

}  // namespace
}  // namespace vorda::nutmanager
