/*
 * Checks how a device gets an id that stays the same between runs, and the text cleaning that id
 * is built from. Tokens, serial numbers and model names are first tested alone. The table for
 * BuildStableDeviceUID then combines gateway, maker and the strongest identifier on hand, going
 * from serial number through cached id and connection details to the slot name. The last test
 * shows the id changing when a serial turns up later. The functions take their whole input as
 * arguments, so the cases are independent of each other and of their order.
 */
#include "collector/device_uid.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorda::collector {
namespace {

// A run of characters other than ASCII letters and digits becomes one underscore, and none is kept
// at either end: " / " gives a single one and "/dev/ttyUSB0" starts with dev. Text of nothing but
// separators leaves an empty token, which callers have to handle.
TEST(CleanToken, MakesIdentifierTokens) {
  // The literal with invalid bytes is written in two pieces because d, e and f are hex digits;
  // joined, they would be read as part of the \xFE escape.
  const std::pair<const char*, const char*> cases[] = {
      {"  Maker Co / Line-1500  ", "Maker_Co_Line_1500"},
      {"OFFICE-PC", "OFFICE_PC"},
      {"--__--", ""},
      {"", ""},
      {"/dev/ttyUSB0", "dev_ttyUSB0"},
      {"192.168.1.20", "192_168_1_20"},
      {"Caf\xC3\xA9 Power", "Caf_Power"},
      {"abc\xFF\xFE" "def", "abc_def"},  // invalid UTF-8 is a separator like any symbol
      {"\xC2\xA0x y\xE3\x80\x80", "x_y"},  // Unicode blanks trimmed
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanToken(in), want) << in;
}

// Placeholders are recognised regardless of case and of blanks, dashes or underscores around them,
// but just as the whole text: "-unknown-" goes while "unknown1" stays. All zeros count as no
// serial, yet "000123AB" is returned with its zeros, which are dropped later when the id is built.
TEST(CleanHardwareSerial, DropsPlaceholders) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"   ", ""},        {"N/A", ""},        {"n/a", ""},       {"NA", ""},
      {"None", ""},       {"NULL", ""},       {"unset", ""},      {"-unknown-", ""}, {"_Unavailable_", ""},
      {"0000", ""},       {"0", ""},          {" - 000 - ", ""},  {"\t\r\nunknown", ""},
      {" 3B1234X ", "3B1234X"}, {"000123AB", "000123AB"}, {"unknown1", "unknown1"}, {"n-a", "n-a"},
  };
  // Prints the input on failure, since many rows expect the same empty result.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanHardwareSerial(in), want) << in;
}

// Two devices that both report "N/A" must not end up with one id, so a placeholder in
// device.serial counts as absent and ups.serial is tried next.
TEST(ExtractCleanSerial, PrefersDeviceSerialThenUpsSerial) {
  // A device that has not reported yet has no metrics, so null is valid input.
  EXPECT_EQ(ExtractCleanSerial(nullptr), "");
  const MetricMap a = {{"device.serial", std::string("N/A")}, {"ups.serial", std::string(" XY9 ")}};
  EXPECT_EQ(ExtractCleanSerial(&a), "XY9");
  const MetricMap b = {{"device.serial", std::string("D1")}, {"ups.serial", std::string("U2")}};
  EXPECT_EQ(ExtractCleanSerial(&b), "D1");
  // A driver value made of digits can arrive as an integer, so it is turned into text first.
  const MetricMap c = {{"ups.serial", int64_t{4711}}};
  EXPECT_EQ(ExtractCleanSerial(&c), "4711");
  const MetricMap d = {{"ups.serial", std::string("000000")}};
  EXPECT_EQ(ExtractCleanSerial(&d), "");
}

TEST(SanitizeNutModelName, BuildsDisplayName) {
  const struct {
    const char* maker;
    const char* model;
    const char* want;
  } cases[] = {
      {"Maker Co", "Line 1500", "Maker Co Line 1500"},
      {"Maker Co", "Maker Co Line 1500", "Maker Co Line 1500"},
      {"Maker Co", "maker co line 1500", "maker co line 1500"},
      {"Maker Co", "Maker Line 1500", "Maker Line 1500"},
      {"", "", "Generic Power Device"},
      {"  ", "  ", "Generic Power Device"},
      {"Maker Co", "", "Maker Co"},
      {"", "Line 1500", "Line 1500"},
      {"", "Unknown Smart 1000", "Smart 1000 UPS"},
      {"", "Unknown ", "Unknown"},
      {"Acme", "Unknown Smart 1000", "Acme Smart 1000 UPS"},
      {"", "Line 1500. Send ID 42", "Line 1500"},
      {"", ". send id x", ". send id x"},
      {" Maker ", " Line ", "Maker Line"},
  };
  // Maker and model are both printed because neither identifies a row alone.
  for (const auto& c : cases) EXPECT_EQ(SanitizeNutModelName(c.maker, c.model), c.want) << c.maker << "|" << c.model;
}

// A slot id names a position, not a device, so it must be recognised before it is trusted as a
// cached id. The gateway is cleaned first, so OFFICE-PC matches OFFICE_PC, and an empty one stands
// for HOST. The digits after ups may be missing, but nothing may follow them, and the gateway has
// to match.
TEST(IsBareSlotUID, RecognisesSlotIdentifiers) {
  EXPECT_TRUE(isBareSlotUID("OFFICE-PC", "OFFICE_PC_ups3"));
  EXPECT_TRUE(isBareSlotUID("OFFICE-PC", " office_pc_UPS12 "));
  EXPECT_TRUE(isBareSlotUID("OFFICE-PC", "OFFICE_PC_ups"));
  EXPECT_TRUE(isBareSlotUID("", "HOST_ups1"));
  EXPECT_FALSE(isBareSlotUID("OFFICE-PC", "OFFICE_PC_ups3x"));
  EXPECT_FALSE(isBareSlotUID("OFFICE-PC", "OFFICE_PC_USB_1234_5678"));
  EXPECT_FALSE(isBareSlotUID("OTHER", "OFFICE_PC_ups3"));
}

struct UidCase {
  const char* what;
  const char* gateway;
  const char* slot;
  const char* source;
  const char* driver;
  // nullopt becomes a null pointer in the call, which is a different case from an options map with
  // no entries.
  std::optional<DeviceOptions> options;
  const char* port;
  // Likewise absent for a device that has not been read yet.
  std::optional<MetricMap> metrics;
  const char* want;
};

// A real serial wins over all else, even over a cached uid, and is looked for in the metrics, then
// in cached_serial, then in the serial option. A cached uid comes next, provided it belongs to
// this gateway and is not a bare slot id. After that the connection supplies the id, with the slot
// as last resort.
TEST(BuildStableDeviceUID, PicksTheStrongestShape) {
  const UidCase cases[] = {
      {"serial with maker", "OFFICE-PC", "ups1", "", "", std::nullopt, "",
       MetricMap{{"device.mfr", std::string("Maker Co")}, {"ups.serial", std::string("3B1234X56789")}},
       "OFFICE_PC_Maker_Co_3B1234X56789"},
      {"serial without maker", "OFFICE-PC", "ups1", "", "", std::nullopt, "",
       MetricMap{{"device.serial", std::string("AB-12")}}, "OFFICE_PC_AB_12"},
      {"leading zeros of serial dropped", "G", "ups1", "", "", std::nullopt, "",
       MetricMap{{"ups.serial", std::string("000123AB")}}, "G_123AB"},
      {"ups.mfr when device.mfr blank", "G", "ups1", "", "", std::nullopt, "",
       MetricMap{{"device.mfr", std::string("  ")}, {"ups.mfr", std::string("Acme")},
                 {"ups.serial", std::string("S1")}},
       "G_Acme_S1"},
      {"vendor option as maker", "G", "ups1", "", "", DeviceOptions{{"vendor", "Opt Maker"}}, "",
       MetricMap{{"ups.serial", std::string("S1")}}, "G_Opt_Maker_S1"},
      {"cached serial", "G", "ups1", "", "", DeviceOptions{{"cached_serial", "CS9"}, {"serial", "S0"}}, "",
       std::nullopt, "G_CS9"},
      {"serial option after placeholder cache", "G", "ups1", "", "",
       DeviceOptions{{"cached_serial", "N/A"}, {"serial", "S0"}}, "", std::nullopt, "G_S0"},
      {"placeholder metric serial falls to cache", "G", "ups1", "", "",
       DeviceOptions{{"cached_serial", "C7"}}, "", MetricMap{{"ups.serial", std::string("unknown")}}, "G_C7"},
      {"serial beats cached uid", "G", "ups1", "", "", DeviceOptions{{"cached_uid", "G_USB_1234_5678"}}, "",
       MetricMap{{"ups.serial", std::string("NEW1")}}, "G_NEW1"},
      {"cached uid returned as stored", "G", "ups1", "USB (1111:2222)", "usbhid-ups",
       DeviceOptions{{"cached_uid", " G_USB_1234_5678 "}, {"vendorid", "1111"}, {"productid", "2222"}}, "auto",
       std::nullopt, "G_USB_1234_5678"},
      {"cached uid of other gateway ignored", "G", "ups1", "", "",
       DeviceOptions{{"cached_uid", "OTHER_USB_1234_5678"}}, "", std::nullopt, "G_ups1"},
      {"bare slot cached uid ignored", "G", "ups1", "", "", DeviceOptions{{"cached_uid", "G_ups4"}}, "",
       std::nullopt, "G_ups1"},
      {"usb ids upper-cased", "OFFICE-PC", "ups1", "USB (1234:ABCD)", "usbhid-ups",
       DeviceOptions{{"vendorid", "1234"}, {"productid", "abcd"}}, "auto", std::nullopt, "OFFICE_PC_USB_1234_ABCD"},
      {"usb ids from metrics", "G", "ups1", "", "", DeviceOptions{{"vendorid", "0764"}}, "",
       MetricMap{{"ups.vendorid", std::string("ffff")}, {"ups.productid", std::string("0501")},
                 {"device.mfr", std::string("Maker Co")}},
       "G_Maker_Co_USB_0764_0501"},
      {"snmp by source", "OFFICE-PC", "ups2", "SNMP (192.168.1.20)", "snmp-ups", DeviceOptions{}, "192.168.1.20",
       std::nullopt, "OFFICE_PC_SNMP_192_168_1_20"},
      {"snmp by driver with maker", "G", "ups2", "", "ietf-snmp", std::nullopt, "10.0.0.5:1161",
       MetricMap{{"device.mfr", std::string("Acme")}}, "G_Acme_SNMP_10_0_0_5_1161"},
      {"snmp empty port falls to slot", "G", "ups2", "SNMP ()", "snmp-ups", std::nullopt, "  ",
       MetricMap{{"ups.mfr", std::string("Acme")}}, "G_Acme_ups2"},
      {"serial port", "G", "ups3", "COM (COM3)", "nutdrv_qx", std::nullopt, "COM3", std::nullopt,
       "G_SER_nutdrv_qx_COM3"},
      {"serial device path prefix", "G", "ups3", "COM (COM12)", "nutdrv_qx", std::nullopt, "\\\\.\\COM12",
       std::nullopt, "G_SER_nutdrv_qx_COM12"},
      {"linux serial port", "G", "ups3", " com (/dev/ttyUSB0)", "nutdrv_qx", std::nullopt, "/dev/ttyUSB0",
       std::nullopt, "G_SER_nutdrv_qx_dev_ttyUSB0"},
      {"serial port without driver", "G", "ups3", "COM (COM3)", "", std::nullopt, "COM3", std::nullopt, "G_SER_COM3"},
      {"serial driver without port", "G", "ups3", "COM", "blazer_ser", std::nullopt, "", std::nullopt,
       "G_SER_blazer_ser"},
      {"serial nothing known", "G", "ups3", "COM", "", std::nullopt, "", std::nullopt, "G_ups3"},
      {"slot fallback", "OFFICE-PC", "ups7", "", "", std::nullopt, "", std::nullopt, "OFFICE_PC_ups7"},
      {"empty gateway", "", "ups1", "", "", std::nullopt, "", std::nullopt, "HOST_ups1"},
      {"symbol gateway", " #!? ", "ups1", "", "", std::nullopt, "", MetricMap{{"ups.serial", std::string("Z")}},
       "HOST_Z"},
      {"invalid utf-8 maker", "G", "ups1", "", "", std::nullopt, "",
       MetricMap{{"device.mfr", std::string("\xFF\xFEMk")}, {"ups.serial", std::string("S\xC3")}}, "G_Mk_S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointers refer into the table row, which outlives the call.
    EXPECT_EQ(BuildStableDeviceUID(c.gateway, c.slot, c.source, c.driver, c.options ? &*c.options : nullptr, c.port,
                                   c.metrics ? &*c.metrics : nullptr),
              c.want);
  }
}

// The id of one and the same device is allowed to change once, from its USB ids to its serial.
// Anything keyed by the id sees a new key at that moment.
TEST(BuildStableDeviceUID, SwitchesToSerialShapeOnceTheSerialAppears) {
  const DeviceOptions opts = {{"vendorid", "1234"}, {"productid", "5678"}};
  // The key is present but holds no usable serial, so the USB ids from the options have to serve.
  const MetricMap before = {{"ups.serial", std::string("")}};
  EXPECT_EQ(BuildStableDeviceUID("G", "ups1", "USB (1234:5678)", "usbhid-ups", &opts, "auto", &before),
            "G_USB_1234_5678");
  // Everything but the metrics is as before, so the new serial alone causes the switch to G_SN42.
  const MetricMap after = {{"ups.serial", std::string("SN42")}};
  EXPECT_EQ(BuildStableDeviceUID("G", "ups1", "USB (1234:5678)", "usbhid-ups", &opts, "auto", &after), "G_SN42");
}

}  // namespace
}  // namespace vorda::collector
