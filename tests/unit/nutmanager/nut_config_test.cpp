/*
 * Checks the functions that turn device descriptors and settings into NUT's configuration texts
 * and the environment for its programs. Most work on plain values and return text, so the tests
 * compare strings without starting a process. ups.conf gets the closest look: a golden text fixes
 * its whole layout, and tables then vary intervals, SNMP versions, pass phrases and hostile names
 * one at a time. The remaining tables cover the building blocks, namely quoting, slot numbering,
 * name patterns, connection limits and SNMP v3 words.
 */
#include "nutmanager/nut_config.h"

#include <gtest/gtest.h>

#include "nutmanager/snmpv3_words.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {

// Builds a descriptor from the fields the renderer needs. The default source is a USB one, so
// cases that care about the source pass their own.
DeviceDescriptor dev(std::string name, std::string driver, std::string port, OptionMap opts = {},
                     std::string source = "USB (051D:0002)") {
  DeviceDescriptor d;
  d.UpsName = std::move(name);
  d.Source = std::move(source);
  d.Driver = std::move(driver);
  d.Port = std::move(port);
  // Options go in through makeOptions rather than as a bare map, so the descriptor holds them in
  // the form the renderer reads.
  d.Options = makeOptions(std::move(opts));
  return d;
}

// Golden texts are read from the source tree, so a deliberate change of layout means editing the
// file there as well.
std::string golden(const std::string& name) {
  return test::readText(test::sourceDir() / "tests/unit/nutmanager/golden" / name);
}

// One rendering covers several drivers side by side, so the order of sections and of the lines
// within them is fixed along with the values.
TEST(UpsConf, GoldenMixedDevices) {
  dpapi::SnmpV3Credentials v3;
  v3.Enabled = true;
  v3.SecLevel = "authPriv";
  v3.SecName = "monitor";
  // The quote here and the backslash in the other pass phrase make the golden text cover escaping
  // in secrets too.
  v3.AuthPassword = "auth \"secret\"";
  v3.PrivPassword = "priv\\secret";
  // ups3 carries pass phrases in its options that differ from those in v3, so the text reveals
  // which source was used. The serial of ups1 mixes a quote, a backslash and a line break, and its
  // "empty" option has no value. ups4 and ups5 use the drivers that get no section of their own.
  std::vector<DeviceDescriptor> devices = {
      dev("ups1", "usbhid-ups", "auto",
          {{"pollinterval", "3"},
           {"pollfreq", "30"},
           {"pollonly", "true"},
           {"vendorid", "051D"},
           {"productid", "0002"},
           {"Zeta", "upper case sorts first"},
           {"desc", "Back-UPS"},
           {"vendor", "APC"},
           {"model", "BX"},
           {"cached_serial", "S123"},
           {"fp_hash", "x"},
           {"verified_online", "true"},
           {"serial", "AB\"C\\D\nE"},
           {"empty", ""}}),
      dev("ups2", "snmp-ups", "127.0.0.1", {{"community", "c0mm"}, {"mibs", "auto"}}, "SNMP (127.0.0.1)"),
      dev("ups3", "snmp-ups", "127.0.0.2",
          {{"snmp_version", "v3"},
           {"secLevel", "authPriv"},
           {"secName", "monitor"},
           {"authProtocol", "SHA"},
           {"privProtocol", "AES"},
           {"authPassword", "from-options-never"},
           {"privPassword", "from-options-never"},
           {"pollfreq", "5"}},
          "SNMP (127.0.0.2)"),
      dev("ups4", "win-hid-ups", "\\\\?\\hid#vid"),
      dev("ups5", "ietf-snmp", "127.0.0.3"),
      dev("ups6", "blazer_ser", "\\\\.\\COM12", {{"pollinterval", "12"}, {"pollfreq", "7"}}, "COM (COM12)"),
  };
  UpsConf conf = renderUpsConf(devices, "/opt/vorda/nut-engine/bin", &v3);
  EXPECT_EQ(conf.text, golden("mixed_ups.conf"));
  // ups4 and ups5 are left out of the text without being listed here: skipped reports names that
  // failed their pattern, not virtual devices.
  EXPECT_TRUE(conf.skipped.empty());
}

TEST(UpsConf, OnlyVirtualDevicesGiveJustTheDriverPath) {
  std::vector<DeviceDescriptor> devices = {dev("ups1", "win-hid-ups", "x"), dev("ups2", "ietf-snmp", "y")};
  // Backslashes in the driver path become forward slashes, so C:\engine\bin is written as
  // C:/engine/bin. A null credentials pointer is accepted.
  EXPECT_EQ(renderUpsConf(devices, "C:\\engine\\bin", nullptr).text, "driverpath = \"C:/engine/bin\"\n");
}

TEST(UpsConf, IntervalsAndVersionLines) {
  struct Case {
    const char* name;
    DeviceDescriptor d;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // pollinterval has a floor of 5: 3, "ten" and a missing value all give 5, while 12 stays. For
  // usbhid-ups pollfreq has a floor of 15, so 10 becomes 15 and 30 stays; snmp-ups gets 10 when
  // none is given, and nutdrv_qx passes its 7 through unchanged. A blank snmp_version counts as
  // missing and gives v2c. The driver and port keys in a device's options lose to the descriptor's
  // own fields, as a repeated key would make the section ambiguous.
  const std::vector<Case> cases = {
      {"interval 3", dev("ups1", "nutdrv_qx", "auto", {{"pollinterval", "3"}}), {"    pollinterval = 5\n"}, {}},
      {"interval non-number", dev("ups1", "nutdrv_qx", "auto", {{"pollinterval", "ten"}}),
       {"    pollinterval = 5\n"}, {}},
      {"interval absent", dev("ups1", "nutdrv_qx", "auto"), {"    pollinterval = 5\n"}, {"pollfreq"}},
      {"interval 12", dev("ups1", "nutdrv_qx", "auto", {{"pollinterval", "12"}}), {"    pollinterval = 12\n"}, {}},
      {"usbhid pollfreq 10", dev("ups1", "usbhid-ups", "auto", {{"pollfreq", "10"}}),
       {"    pollonly\n", "    pollfreq = \"15\"\n"}, {}},
      {"usbhid pollfreq 30", dev("ups1", "usbhid-ups", "auto", {{"pollfreq", "30"}}), {"    pollfreq = \"30\"\n"}, {}},
      {"snmp without pollfreq", dev("ups1", "snmp-ups", "h"), {"    pollfreq = \"10\"\n", "    snmp_version = \"v2c\"\n"}, {}},
      {"snmp blank version", dev("ups1", "snmp-ups", "h", {{"snmp_version", "  "}}),
       {"    snmp_version = \"v2c\"\n"}, {"\"  \""}},
      {"snmp v3 from options", dev("ups1", "snmp-ups", "h", {{"snmp_version", "v3"}}),
       {"    snmp_version = \"v3\"\n"}, {"v2c"}},
      {"other driver pollfreq as option", dev("ups1", "nutdrv_qx", "auto", {{"pollfreq", "7"}}),
       {"    pollfreq = \"7\"\n"}, {}},
      {"section keys in the map are not repeated", dev("ups1", "nutdrv_qx", "auto", {{"driver", "x"}, {"port", "y"}}),
       {"    driver = nutdrv_qx\n", "    port = \"auto\"\n"}, {"\"x\"", "\"y\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = renderUpsConf({c.d}, "/b", nullptr).text;
    // The expected pieces include the indent and the line feed, so "pollinterval = 5" cannot match
    // a longer number such as 50.
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << text;
  }
}

// A name with a line break or bracket could open a section or add a setting of its own. Such names
// are dropped rather than escaped, because section names, drivers and keys are written without
// quotes.
TEST(UpsConf, NamesFailingTheirPatternNeverReachTheFile) {
  struct Case {
    const char* name;
    DeviceDescriptor d;
    const char* forbidden;
  };
  // A bad slot or driver name costs the device its section, a bad key just that option. Blanks are
  // not trimmed here, so " ups7 " is refused although it would be valid without them.
  const std::vector<Case> cases = {
      {"slot with a bracket", dev("ups1]\n[evil", "nutdrv_qx", "auto"), "evil"},
      {"slot not ups+digits", dev("myups", "nutdrv_qx", "auto"), "myups"},
      {"slot with blanks", dev(" ups7 ", "nutdrv_qx", "auto"), "ups7"},
      {"driver with a path", dev("ups1", "../../bin/sh", "auto"), "sh"},
      {"driver with a line break", dev("ups1", "dummy-ups\n    user = root", "auto"), "root"},
      {"option key with a blank", dev("ups1", "nutdrv_qx", "auto", {{"a b", "1"}}), "a b"},
      {"option key with an equals sign", dev("ups1", "nutdrv_qx", "auto", {{"x=y", "1"}}), "x=y"},
      {"option key with a line break", dev("ups1", "nutdrv_qx", "auto", {{"k\n[ups9]", "1"}}), "ups9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path /b contains none of the forbidden pieces, so a match below can come from the device
    // alone.
    UpsConf conf = renderUpsConf({c.d}, "/b", nullptr);
    EXPECT_EQ(conf.text.find(c.forbidden), std::string::npos) << conf.text;
    // One entry per case: the refusal is reported to the caller, not silently swallowed.
    EXPECT_EQ(conf.skipped.size(), 1u);
  }
}

TEST(UpsConf, PassPhrasesOnlyForEnabledV3SnmpDevices) {
  dpapi::SnmpV3Credentials v3;
  v3.Enabled = true;
  v3.AuthPassword = "AUTHPW";
  v3.PrivPassword = "PRIVPW";
  struct Case {
    const char* name;
    std::string driver, version, level;
    bool enabled;
    std::string authPw, privPw;
    bool wantAuth, wantPriv;
  };
  // Four things must hold before a pass phrase is written: the snmp-ups driver, version v3 in
  // lower case, enabled credentials and a level that uses it. "auth" allows the first phrase but
  // not the second, "noauth" neither. An empty auth phrase drops its own line and leaves the
  // privacy phrase in place.
  const std::vector<Case> cases = {
      {"authPriv", "snmp-ups", "v3", "authPriv", true, "AUTHPW", "PRIVPW", true, true},
      {"authNoPriv", "snmp-ups", "v3", "auth", true, "AUTHPW", "PRIVPW", true, false},
      {"noAuthNoPriv", "snmp-ups", "v3", "noauth", true, "AUTHPW", "PRIVPW", false, false},
      {"authPriv without auth pass phrase", "snmp-ups", "v3", "authPriv", true, "", "PRIVPW", false, true},
      {"upper-case V3", "snmp-ups", "V3", "authPriv", true, "AUTHPW", "PRIVPW", false, false},
      {"v2c", "snmp-ups", "v2c", "authPriv", true, "AUTHPW", "PRIVPW", false, false},
      {"disabled", "snmp-ups", "v3", "authPriv", false, "AUTHPW", "PRIVPW", false, false},
      {"other driver", "nutdrv_qx", "v3", "authPriv", true, "AUTHPW", "PRIVPW", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Working on a copy keeps one case's level and phrases from leaking into the next.
    dpapi::SnmpV3Credentials cr = v3;
    cr.Enabled = c.enabled;
    cr.SecLevel = c.level;
    cr.AuthPassword = c.authPw;
    cr.PrivPassword = c.privPw;
    const std::string text =
        renderUpsConf({dev("ups1", c.driver, "h", {{"snmp_version", c.version}})}, "/b", &cr).text;
    // Presence is compared with the wish as two booleans, so a pass phrase that should be absent
    // fails the case just like a missing one.
    EXPECT_EQ(text.find("authPassword = \"AUTHPW\"") != std::string::npos, c.wantAuth) << text;
    EXPECT_EQ(text.find("privPassword = \"PRIVPW\"") != std::string::npos, c.wantPriv) << text;
  }
}

TEST(NutQuote, Table) {
  // Quotes and backslashes get a backslash in front, so the three backslashes of the COM10 path
  // become six. CR and LF are removed, which keeps a value on its own line. A # needs no escape
  // inside quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"\\\\.\\COM10", "\"\\\\\\\\.\\\\COM10\""},
      {"line\r\nbreak\n", "\"linebreak\""},
      {"# not a comment", "\"# not a comment\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nutQuote(in), want) << in;
}

// Numbering looks at trimmed names in any case, so " UPS7 " sets the highest number to 7 and the
// blank names become ups8 and ups9. Names that are present stay as they are, even those that would
// fail isValidSlotName.
TEST(SlotNames, UnnamedDevicesFollowTheHighestNumber) {
  std::vector<DeviceDescriptor> devices = {dev("ups2", "d", "p"), dev("", "d", "p"),
                                           dev(" UPS7 ", "d", "p"), dev("  ", "d", "p"),
                                           dev("other", "d", "p")};
  assignSlotNames(devices);
  EXPECT_EQ(devices[0].UpsName, "ups2");
  EXPECT_EQ(devices[1].UpsName, "ups8");
  EXPECT_EQ(devices[2].UpsName, " UPS7 ");
  EXPECT_EQ(devices[3].UpsName, "ups9");
  EXPECT_EQ(devices[4].UpsName, "other");

  // With no numbered name in the list, counting starts at 1.
  std::vector<DeviceDescriptor> fresh = {dev("", "d", "p"), dev("", "d", "p")};
  assignSlotNames(fresh);
  EXPECT_EQ(fresh[0].UpsName, "ups1");
  EXPECT_EQ(fresh[1].UpsName, "ups2");
}

TEST(Validation, Patterns) {
  for (const char* ok : {"ups1", "ups12", "ups123456789"}) EXPECT_TRUE(isValidSlotName(ok)) << ok;
  // Nine digits pass and ten do not. Unlike the numbering above, this check neither trims nor
  // ignores case.
  for (const char* bad : {"ups", "UPS1", "ups1a", " ups1", "ups-1", "ups1234567890", "x1"}) {
    EXPECT_FALSE(isValidSlotName(bad)) << bad;
  }
  for (const char* ok : {"usbhid-ups", "nutdrv_qx", "snmp-ups"}) EXPECT_TRUE(isValidDriverName(ok)) << ok;
  // A driver name becomes part of a program path, so dots and slashes are refused. Option keys
  // below may contain dots.
  for (const char* bad : {"", "a/b", "..", "a.b", "a b", "x;y"}) EXPECT_FALSE(isValidDriverName(bad)) << bad;
  for (const char* ok : {"vendorid", "Zeta", "x.y-z_1"}) EXPECT_TRUE(isValidOptionKey(ok)) << ok;
  for (const char* bad : {"", "a b", "a=b", "a\"", "a\n"}) EXPECT_FALSE(isValidOptionKey(bad)) << bad;
}

TEST(OtherFiles, Texts) {
  EXPECT_EQ(renderNutConf(), "MODE=standalone\n");
  // Without a third argument the connection limit is 64.
  EXPECT_EQ(renderUpsdConf("127.84.93.1", 40001), "MAXAGE 30\nMAXCONN 64\nLISTEN 127.84.93.1 40001\n");
  // The limit leaves room for readers however many drivers run.
  struct Case {
    size_t devices;
    uint64_t openFiles;
    int want;
  };
  // The wish is 16384 plus one per device, so 100 devices give 16484. Below that the open file
  // limit less 32 counts: 4096 gives 4064 and 1024 gives 992. With 50 files, no devices give 64
  // and 64 devices give 64 + 32 = 96. The huge last case is capped at a million, so the sum cannot
  // overflow the int result.
  const Case cases[] = {
      // Room for thousands of idle connections beside the drivers and readers.
      {0, upsdWantedOpenFiles(0), 16384},
      {100, upsdWantedOpenFiles(100), 16484},
      {2, 1u << 20, 16386},
      // A lower limit bounds it, with room for upsd's own descriptors...
      {0, 4096, 4064},
      // ...but never below the drivers plus 32 readers.
      {0, 1024, 992},
      {0, 50, 64},
      {64, 50, 96},
      {size_t{1} << 40, uint64_t{1} << 50, 1'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(upsdMaxConn(c.devices, c.openFiles), c.want) << c.devices << " " << c.openFiles;
  EXPECT_EQ(renderUpsdConf("127.0.0.1", 1, upsdMaxConn(100, 100000)), "MAXAGE 30\nMAXCONN 16484\nLISTEN 127.0.0.1 1\n");
  // The admin section needs both rights: actions = SET for the kill-power flag and instcmds = ALL
  // for the commands themselves.
  EXPECT_EQ(renderUpsdUsers("m0n", "adm1n"),
            "[monuser]\n    password = m0n\n    upsmon primary\n\n"
            "[upsadmin]\n    password = adm1n\n    actions = SET\n    instcmds = ALL\n");
}

TEST(NutEnv, ReplacesEngineVariablesInAnyCase) {
  // Path and PATH both appear, and so does a lower-case nut_confpath, because names are matched
  // without regard to case when old entries are removed.
  const std::vector<std::string> base = {"HOME=/root", "Path=/weird", "PATH=/usr/bin:/bin",
                                         "nut_confpath=/etc/nut", "NUT_STATEPATH=/run/nut",
                                         "NUT_ALTPIDPATH=/x", "NUT_OTHER=keep", "LANG=C"};
  const auto env = buildNutEnv(base, "/r/etc", "/tmp/s", "/r/state", "/r/bin", "/r/sbin");
  // Kept entries come first in their old order, then the engine's own. The new PATH puts the
  // engine folders ahead of the value of the exact PATH entry, and /weird is gone. The socket
  // folder goes to NUT_STATEPATH while the state folder serves as NUT_ALTPIDPATH.
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/root", "NUT_OTHER=keep", "LANG=C",
                                           "NUT_CONFPATH=/r/etc", "NUT_STATEPATH=/tmp/s",
                                           "NUT_ALTPIDPATH=/r/state",
                                           "PATH=/r/bin:/r/sbin:/usr/bin:/bin"}));
}

TEST(SnmpV3Words, Table) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* out;
  };
  // Blanks, case and the hyphen do not matter, so " SHA-512 " gives SHA512. Anything unrecognised
  // falls to a default instead of an error: an empty level gives authPriv, SHA-224 gives SHA, and
  // an empty privacy protocol gives AES.
  const std::vector<Case> cases = {
      {normalizeNutV3SecLevel, " auth ", "authNoPriv"},
      {normalizeNutV3SecLevel, "AuthNoPriv", "authNoPriv"},
      {normalizeNutV3SecLevel, "noauth", "noAuthNoPriv"},
      {normalizeNutV3SecLevel, "NOAUTHNOPRIV", "noAuthNoPriv"},
      {normalizeNutV3SecLevel, "authPriv", "authPriv"},
      {normalizeNutV3SecLevel, "", "authPriv"},
      {normalizeNutV3AuthProto, "md5", "MD5"},
      {normalizeNutV3AuthProto, "sha-256", "SHA256"},
      {normalizeNutV3AuthProto, "SHA384", "SHA384"},
      {normalizeNutV3AuthProto, " SHA-512 ", "SHA512"},
      {normalizeNutV3AuthProto, "SHA-224", "SHA"},
      {normalizeNutV3AuthProto, "SHA1", "SHA"},
      {normalizeNutV3PrivProto, "des", "DES"},
      {normalizeNutV3PrivProto, "aes-192", "AES192"},
      {normalizeNutV3PrivProto, "AES256", "AES256"},
      {normalizeNutV3PrivProto, "AES-128", "AES"},
      {normalizeNutV3PrivProto, "", "AES"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorda::nutmanager
