/*
 * Feeds hand-built trap PDUs to DecodeSnmpTrap and compares the names, severity, summary and event
 * type it derives. The small builders make single varbinds, and v2 wraps them in the frame of a v2
 * notification. FakeStore takes the place of the MIB store, while a null store leaves the decoder
 * with its built-in tables and text rules. The last test calls the text helpers directly, which
 * pins down the word rules that the summaries and severities depend on.
 */
#include "trapreceiver/trap_decoder.h"

#include <gtest/gtest.h>

namespace vorda::trapreceiver {
namespace {

snmp::SnmpValue text(std::string oid, std::string s) {
  snmp::SnmpValue v;
  v.OID = std::move(oid);
  v.Tag = snmp::kTagOctetString;
  v.Str = std::move(s);
  return v;
}
// Fills the number and its text alike, as a converted integer has both.
snmp::SnmpValue integer(std::string oid, std::int64_t n) {
  snmp::SnmpValue v;
  v.OID = std::move(oid);
  v.Tag = snmp::kTagInteger;
  v.Int = n;
  v.Str = std::to_string(n);
  v.IsInt = true;
  return v;
}
snmp::SnmpValue objectId(std::string oid, std::string value) {
  snmp::SnmpValue v;
  v.OID = std::move(oid);
  v.Tag = snmp::kTagObjectId;
  v.Str = std::move(value);
  return v;
}
// Version 1 is the wire value for v2c. The first two varbinds are the uptime and the trap OID, in
// the order SNMPv2 prescribes, and the decoder takes the trap's identity from the second. The
// varbinds under test follow in the order given.
TrapPdu v2(std::string trapOid, std::vector<snmp::SnmpValue> more = {}) {
  TrapPdu p;
  p.version = 1;
  p.varbinds.push_back(integer("1.3.6.1.2.1.1.3.0", 1234));
  p.varbinds.push_back(objectId("1.3.6.1.6.3.1.1.4.1.0", std::move(trapOid)));
  for (auto& v : more) p.varbinds.push_back(std::move(v));
  return p;
}

// Knows one trap and one object, so a result with vendor names can only have come through the
// store.
class FakeStore : public TrapMibLookup {
 public:
  std::optional<MibTrapInfo> LookupTrap(std::string_view oid) const override {
    if (oid == "1.3.6.1.4.1.2222.2.0.7") return MibTrapInfo{"vendorOnBattery", "VENDOR-MIB", "warning", "On battery"};
    return std::nullopt;
  }
  std::optional<MibObjectInfo> LookupObject(std::string_view oid) const override {
    MibObjectInfo o;
    o.Name = "vendorBatteryState";
    o.Module = "VENDOR-MIB";
    // The word "fault" matters: the row that uses this object as a trap expects critical, and its
    // name, "Vendor Battery State", has no alarm word.
    o.Description = "The battery state; a fault is reported here";
    o.Enums = {{"2", "batteryLow"}};
    const std::string_view base = "1.3.6.1.4.1.2222.1.1";
    if (oid == base) return o;
    // The dot after the base keeps the match on whole arcs. 1.3.6.1.4.1.2222.1.1.3 gives suffix
    // "3", while 1.3.6.1.4.1.2222.1.10 shares the leading text but is another object. The size
    // test comes first so that the index stays inside the view.
    if (oid.starts_with(base) && oid.size() > base.size() && oid[base.size()] == '.') {
      o.InstanceSuffix = std::string(oid.substr(base.size() + 1));
      return o;
    }
    return std::nullopt;
  }
};

TEST(TrapDecoder, TablesAndFallbacks) {
  const FakeStore store;
  struct Case {
    std::string name;
    TrapPdu pdu;
    const TrapMibLookup* store;
    std::string trapOid, trapName, module, severity, summary, eventType;
  };
  // Generic type 0 becomes the standard OID ending in 5.1: the last arc is the generic type plus
  // one, and the enterprise is not used.
  TrapPdu cold;
  cold.version = 0;
  cold.enterprise = "1.3.6.1.4.1.9999";
  cold.genericTrap = 0;
  TrapPdu enterprise;
  enterprise.version = 0;
  // The outer dots must be stripped before joining, or the result 1.3.6.1.4.1.9999.1.0.5 would
  // hold empty arcs.
  enterprise.enterprise = ".1.3.6.1.4.1.9999.1.";
  enterprise.genericTrap = 6;
  enterprise.specificTrap = 5;
  TrapPdu noEnterprise = enterprise;
  // Only dots, so no enterprise remains and the trap OID becomes the placeholder
  // "enterpriseSpecific.5".
  noEnterprise.enterprise = "..";
  const std::string rx = std::string(kEventTrapReceived);
  const std::string test = std::string(kEventTestTrap);
  // Readable varbind text joins the summary after a dash for generic and store traps, but in
  // brackets for the RFC 1628 ones. The alarm-removed row lacks the 0 arc and must still be
  // recognised. A line break becomes a space, so a sender cannot start a second line in the
  // summary. Test wording changes the event type and lowers a warning to info, but leaves normal
  // alone: coldStart drops to info while linkUp stays normal.
  const std::vector<Case> cases = {
      {"v1 coldStart", cold, nullptr, "1.3.6.1.6.3.1.1.5.1", "coldStart", "SNMPv2-MIB", "warning",
       "SNMP Card Cold Start (Controller Rebooted)", rx},
      {"v1 enterprise specific", enterprise, nullptr, "1.3.6.1.4.1.9999.1.0.5", "", "", "info",
       "Enterprise UPS Event Trap (1.3.6.1.4.1.9999.1.0.5)", rx},
      {"v1 no enterprise", noEnterprise, nullptr, "enterpriseSpecific.5", "", "", "info",
       "Enterprise UPS Event Trap (enterpriseSpecific.5)", rx},
      {"alarm added", v2("1.3.6.1.2.1.33.2.0.3", {objectId("1.3.6.1.2.1.33.1.6.2.1.2.1", "1.3.6.1.2.1.33.1.6.3.2")}),
       nullptr, "1.3.6.1.2.1.33.2.0.3", "upsTrapAlarmEntryAdded", "UPS-MIB (RFC 1628)", "warning",
       "UPS Alarm: Running on Battery Power", rx},
      {"alarm removed", v2("1.3.6.1.2.1.33.2.4", {objectId("1.3.6.1.2.1.33.1.6.2.1.2.1", "1.3.6.1.2.1.33.1.6.3.2")}),
       nullptr, "1.3.6.1.2.1.33.2.4", "upsTrapAlarmEntryRemoved", "UPS-MIB (RFC 1628)", "normal",
       "UPS Alarm Cleared: Running on Battery Power", rx},
      {"alarm as trap OID", v2(".1.3.6.1.2.1.33.1.6.3.8"), nullptr, "1.3.6.1.2.1.33.1.6.3.8", "",
       "UPS-MIB (RFC 1628)", "critical", "UPS Trap: Output Overload Detected", rx},
      {"generic with text", v2("1.3.6.1.6.3.1.1.5.3", {text("1.3.6.1.4.1.9999.5", "eth0 cable unplugged")}), nullptr,
       "1.3.6.1.6.3.1.1.5.3", "linkDown", "SNMPv2-MIB", "warning",
       "UPS Network Interface Link Down \u2014 eth0 cable unplugged", rx},
      {"rfc1628 with text", v2("1.3.6.1.2.1.33.2.0.1", {text("1.3.6.1.4.1.9999.5", "mains lost")}), nullptr,
       "1.3.6.1.2.1.33.2.0.1", "upsTrapOnBattery", "UPS-MIB (RFC 1628)", "warning",
       "UPS Switched to Battery Power (AC Input Interrupted) (mains lost)", rx},
      {"vendor trap from the store", v2("1.3.6.1.4.1.2222.2.0.7", {text("1.3.6.1.4.1.9999.5", "Utility failed")}),
       &store, "1.3.6.1.4.1.2222.2.0.7", "vendorOnBattery", "VENDOR-MIB", "warning",
       "On battery \u2014 Utility failed", rx},
      {"store object as trap", v2("1.3.6.1.4.1.2222.1.1"), &store, "1.3.6.1.4.1.2222.1.1", "vendorBatteryState",
       "VENDOR-MIB", "critical", "Vendor Battery State", rx},
      {"unknown with text", v2("1.3.6.1.4.1.3333.1", {text("1.3.6.1.4.1.3333.2", "Fan failure in bay 2")}), nullptr,
       "1.3.6.1.4.1.3333.1", "", "", "warning", "UPS Notification: Fan failure in bay 2", rx},
      {"control characters", v2("1.3.6.1.4.1.3333.1", {text("1.3.6.1.4.1.3333.2", "Mains lost\nFAKE LOG LINE")}),
       nullptr, "1.3.6.1.4.1.3333.1", "", "", "warning", "UPS Notification: Mains lost FAKE LOG LINE", rx},
      {"nothing at all", TrapPdu{}, nullptr, "", "", "", "info", "UPS SNMP Trap Notification Received", rx},
      {"linkUp test trap keeps normal", v2("1.3.6.1.6.3.1.1.5.4", {text("1.3.6.1.4.1.9999.5", "This is a test trap")}),
       nullptr, "1.3.6.1.6.3.1.1.5.4", "linkUp", "SNMPv2-MIB", "normal",
       "UPS Network Interface Link Restored \u2014 This is a test trap", test},
      {"coldStart commissioning test goes to info",
       v2("1.3.6.1.6.3.1.1.5.1", {text("1.3.6.1.4.1.9999.5", "commissioning test")}), nullptr,
       "1.3.6.1.6.3.1.1.5.1", "coldStart", "SNMPv2-MIB", "info",
       "SNMP Card Cold Start (Controller Rebooted) \u2014 commissioning test", test},
      {"device's own test notification",
       v2("1.3.6.1.4.1.3333.1", {text("1.3.6.1.4.1.3333.2", "Test notification from the web page")}), nullptr,
       "1.3.6.1.4.1.3333.1", "", "", "info", "UPS Notification: Test notification from the web page", test},
      // Mended: our own "UPS Notification: " prefix no longer makes a battery-test result a test trap.
      {"battery test result is not a test trap",
       v2("1.3.6.1.4.1.3333.1", {text("1.3.6.1.4.1.3333.2", "Battery test completed")}), nullptr,
       "1.3.6.1.4.1.3333.1", "", "", "info", "UPS Notification: Battery test completed", rx},
      // Mended: whole words from their start; "Abnormal" is not "normal", "latest" not "test".
      {"abnormal is not normal",
       v2("1.3.6.1.4.1.3333.1", {text("1.3.6.1.4.1.3333.2", "Abnormal output voltage, overload")}), nullptr,
       "1.3.6.1.4.1.3333.1", "", "", "critical", "UPS Notification: Abnormal output voltage, overload", rx},
      {"latest is not test",
       v2("1.3.6.1.4.1.3333.1", {text("1.3.6.1.4.1.3333.2", "latest notification: battery fault")}), nullptr,
       "1.3.6.1.4.1.3333.1", "", "", "critical", "UPS Notification: latest notification: battery fault", rx},
  };
  // The trace names the row, since all rows fail on the same few lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedTrap d = DecodeSnmpTrap(c.pdu, c.store);
    EXPECT_EQ(d.TrapOID, c.trapOid);
    EXPECT_EQ(d.TrapName, c.trapName);
    EXPECT_EQ(d.MibModule, c.module);
    EXPECT_EQ(d.Severity, c.severity);
    EXPECT_EQ(d.Summary, c.summary);
    EXPECT_EQ(d.EventType, c.eventType);
  }
}

TEST(TrapDecoder, VarBindNames) {
  const FakeStore store;
  // One PDU is decoded without and then with the store, so differences between the results come
  // from the store alone.
  const TrapPdu p = v2("1.3.6.1.2.1.33.2.0.1",
                       {integer("1.3.6.1.2.1.33.1.2.1.0", 3), integer("1.3.6.1.4.1.2222.1.1.0", 2),
                        integer("1.3.6.1.4.1.2222.1.1.3", 1), integer("1.3.6.1.4.1.7777.1.0", 9),
                        objectId("1.3.6.1.2.1.33.1.6.2.1.2.1", "1.3.6.1.2.1.33.1.6.3.24"),
                        snmp::SnmpValue{"1.3.6.1.4.1.7777.2", snmp::kTagNull, 0, "", false}});
  const DecodedTrap without = DecodeSnmpTrap(p, nullptr);
  EXPECT_EQ(without.VarBinds.at("sysUpTimeTicks"), VarBindValue(std::int64_t{1234}));
  EXPECT_EQ(without.VarBinds.at("upsBatteryStatus"), VarBindValue(std::int64_t{3}));
  // Unknown to the built-in tables, so the key stays the full OID with its instance and the value
  // stays a number.
  EXPECT_EQ(without.VarBinds.at("1.3.6.1.4.1.2222.1.1.0"), VarBindValue(std::int64_t{2}));
  // The varbind's value is itself an OID; the decoder replaces it with the alarm's text.
  EXPECT_EQ(without.VarBinds.at("upsAlarmCondition"), VarBindValue(std::string("Diagnostic Test in Progress")));
  // A varbind of type null has no value to show and is left out of the map.
  EXPECT_FALSE(without.VarBinds.contains("1.3.6.1.4.1.7777.2"));
  // The trap OID is that of upsTrapOnBattery, yet the alarm carried in the varbinds decides the
  // summary.
  EXPECT_EQ(without.Summary, "UPS Alarm: Diagnostic Test in Progress");

  const DecodedTrap with = DecodeSnmpTrap(p, &store);
  EXPECT_EQ(with.VarBinds.at("vendorBatteryState"), VarBindValue(std::string("batteryLow (2)")));
  // Instance 3 stays in the key, which keeps it apart from the scalar .0 above. Its value 1 has no
  // label in the store, so it remains a plain integer.
  EXPECT_EQ(with.VarBinds.at("vendorBatteryState.3"), VarBindValue(std::int64_t{1}));
}

// Text counts as readable only if it says something to a person: bare numbers, dotted OIDs, two
// letters, mostly control bytes and 241 characters are all turned down.
TEST(TrapDecoder, ReadableTextsSeverityWordsAndNames) {
  EXPECT_FALSE(isHumanReadableText("12.5"));
  EXPECT_FALSE(isHumanReadableText("ab"));
  EXPECT_FALSE(isHumanReadableText("  1.3.6.1  "));
  // The length of 7 covers four control bytes, a space and two letters.
  EXPECT_FALSE(isHumanReadableText(std::string("\x01\x02\x03\x04 ab", 7)));
  EXPECT_TRUE(isHumanReadableText("The UPS is on battery."));
  EXPECT_FALSE(isHumanReadableText(std::string(241, 'a')));

  // Words must match from their start, so "Abnormal" is not "normal" and "latest" is not "test".
  // "Charger failure" is critical but "Fan failed" only a warning, as is "Fan failure in bay 2" in
  // the trap table.
  const std::vector<std::pair<std::string, std::string>> severities = {
      {"Power restored", "normal"},         {"Operating normally", "normal"},
      {"Abnormal input", "info"},           {"Self-test running", "info"},
      {"The latest reading", "info"},       {"Charger failure", "critical"},
      {"Output off", "critical"},           {"Battery aging", "warning"},
      {"Fan failed", "warning"},            {"Hello world", "info"},
  };
  for (const auto& [t, want] : severities) EXPECT_EQ(inferTextSeverity(t), want) << t;

  // Separators turn into spaces and only the first letter of the whole is raised, so "def" stays
  // small.
  EXPECT_EQ(humanizeCamelIdentifier("abc_def-Ghi"), "Abc def Ghi");
  EXPECT_EQ(humanizeCamelIdentifier("upsTrapOnBattery"), "Ups Trap On Battery");
  // A run of capitals stays together and is split before the capital that starts the next word:
  // "UPSAlarm" becomes "UPS" and "Alarm". Blank input gives the fixed text "UPS Event", so a
  // summary built from it is not empty.
  EXPECT_EQ(humanizeCamelIdentifier("UPSAlarm"), "UPS Alarm");
  EXPECT_EQ(humanizeCamelIdentifier("  "), "UPS Event");
}

}  // namespace
}  // namespace vorda::trapreceiver
