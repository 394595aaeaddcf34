/*
 * Decodes in two stages. One pass over the bindings fills VarBinds, collects readable texts,
 * remembers the last alarm and may replace the trap OID built from the SNMPv1 fields. The OID is
 * then tried against the built-in generic and UPS tables, the alarm list and the MIB store, and
 * the first hit decides name, severity and summary; without one, the texts or the bare OID make
 * the summary. classifyTestTrap comes last because it reads that result and may lower its
 * severity.
 */
#include "trapreceiver/trap_decoder.h"

#include <array>
#include <cctype>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::trapreceiver {
namespace {

constexpr std::string_view kEmDashJoin = " \u2014 ";

struct TrapEntry {
  std::string_view name;
  std::string_view severity;
  std::string_view summary;
};

struct GenericTrap {
  std::string_view oid;
  TrapEntry entry;
};

// The last arc is the SNMPv1 generic trap number plus one, which is how DecodeSnmpTrap reaches
// these entries for SNMPv1.
constexpr std::array<GenericTrap, 6> kGenericTraps{{
    {"1.3.6.1.6.3.1.1.5.1", {"coldStart", "warning", "SNMP Card Cold Start (Controller Rebooted)"}},
    {"1.3.6.1.6.3.1.1.5.2", {"warmStart", "info", "SNMP Card Warm Start (Agent Restarted)"}},
    {"1.3.6.1.6.3.1.1.5.3", {"linkDown", "warning", "UPS Network Interface Link Down"}},
    {"1.3.6.1.6.3.1.1.5.4", {"linkUp", "normal", "UPS Network Interface Link Restored"}},
    {"1.3.6.1.6.3.1.1.5.5", {"authenticationFailure", "warning", "SNMP Authentication Failure Reported by UPS Card"}},
    {"1.3.6.1.6.3.1.1.5.6", {"egpNeighborLoss", "warning", "Network Neighbor Connection Lost"}},
}};

// Each trap stands here twice, because an SNMPv1 trap is given an extra 0 arc before its specific
// number: enterprise 1.3.6.1.2.1.33.2 with specific trap 3 becomes 1.3.6.1.2.1.33.2.0.3. Keep both
// entries of a pair alike.
constexpr std::array<GenericTrap, 8> kUpsTraps{{
    {"1.3.6.1.2.1.33.2.1", {"upsTrapOnBattery", "warning", "UPS Switched to Battery Power (AC Input Interrupted)"}},
    {"1.3.6.1.2.1.33.2.0.1", {"upsTrapOnBattery", "warning", "UPS Switched to Battery Power (AC Input Interrupted)"}},
    {"1.3.6.1.2.1.33.2.2", {"upsTrapTestCompleted", "info", "UPS Self-Test Diagnostic Completed"}},
    {"1.3.6.1.2.1.33.2.0.2", {"upsTrapTestCompleted", "info", "UPS Self-Test Diagnostic Completed"}},
    {"1.3.6.1.2.1.33.2.3", {"upsTrapAlarmEntryAdded", "warning", "UPS Active Alarm Raised"}},
    {"1.3.6.1.2.1.33.2.0.3", {"upsTrapAlarmEntryAdded", "warning", "UPS Active Alarm Raised"}},
    {"1.3.6.1.2.1.33.2.4",
     {"upsTrapAlarmEntryRemoved", "normal", "UPS Alarm Condition Cleared (Returned to Normal)"}},
    {"1.3.6.1.2.1.33.2.0.4",
     {"upsTrapAlarmEntryRemoved", "normal", "UPS Alarm Condition Cleared (Returned to Normal)"}},
}};

struct Alarm {
  std::string_view severity;
  std::string_view label;
};

constexpr std::string_view kAlarmPrefix = "1.3.6.1.2.1.33.1.6.3.";
// The position is the alarm number minus one, so the order must not change; findAlarm also has the
// count of 24 written out.
constexpr std::array<Alarm, 24> kAlarms{{
    {"warning", "Battery Needs Replacement"},
    {"warning", "Running on Battery Power"},
    {"critical", "Critical Low Battery Remaining"},
    {"critical", "Battery Depleted"},
    {"warning", "Internal Temperature Out of Range"},
    {"warning", "AC Input Power Out of Range"},
    {"critical", "AC Output Voltage/Frequency Out of Range"},
    {"critical", "Output Overload Detected"},
    {"warning", "Running on Bypass Power"},
    {"warning", "Bypass Power Out of Tolerance"},
    {"critical", "AC Output Turned Off as Requested"},
    {"critical", "UPS System Turned Off as Requested"},
    {"critical", "Battery Charger Failure"},
    {"critical", "UPS Output Switched Off"},
    {"critical", "UPS System Switched Off"},
    {"critical", "Cooling Fan Failure"},
    {"critical", "Fuse Failure Detected"},
    {"critical", "Internal General Hardware Fault"},
    {"warning", "Diagnostic Self-Test Failed"},
    {"critical", "Internal Communications Lost"},
    {"warning", "Awaiting Utility Input Power"},
    {"warning", "Shutdown Countdown Pending"},
    {"critical", "Shutdown Imminent"},
    {"info", "Diagnostic Test in Progress"},
}};

struct VarName {
  std::string_view oid;
  std::string_view name;
};
constexpr std::array<VarName, 11> kVarNames{{
    {"1.3.6.1.2.1.33.1.2.1", "upsBatteryStatus"},
    {"1.3.6.1.2.1.33.1.2.2", "upsSecondsOnBattery"},
    {"1.3.6.1.2.1.33.1.2.3", "upsEstimatedMinutesRemaining"},
    {"1.3.6.1.2.1.33.1.2.4", "upsEstimatedChargeRemaining"},
    {"1.3.6.1.2.1.33.1.2.5", "upsBatteryVoltage"},
    {"1.3.6.1.2.1.33.1.2.7", "upsBatteryTemperature"},
    {"1.3.6.1.2.1.33.1.4.1", "upsOutputSource"},
    {"1.3.6.1.2.1.33.1.6.1", "upsAlarmsPresent"},
    {"1.3.6.1.2.1.33.1.6.2", "upsAlarmDescr"},
    {"1.3.6.1.2.1.33.1.7.3", "upsTestResultsSummary"},
    {"1.3.6.1.2.1.33.1.7.4", "upsTestResultsDetail"},
}};

// Brings OIDs to the form the tables use: ".1.3.6" becomes "1.3.6". Text of dots alone gives an
// empty string.
std::string trimDots(std::string_view text) {
  const std::string s = trimSpace(text);
  const auto b = s.find_first_not_of('.');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of('.') - b + 1);
}

// The pointer leads into a constant table and stays valid after the call.
const TrapEntry* findTrap(const auto& table, std::string_view oid) {
  for (const auto& t : table) {
    if (t.oid == oid) return &t.entry;
  }
  return nullptr;
}

// An alarm key is exactly the prefix and a number 1..24 (no leading zero).
const Alarm* findAlarm(std::string_view oid) {
  if (!oid.starts_with(kAlarmPrefix)) return nullptr;
  const std::string_view n = oid.substr(kAlarmPrefix.size());
  // Refuses "07" and "123", and keeps deeper OIDs such as a prefix followed by "3.0" from passing
  // as alarm 3.
  if (n.empty() || n.size() > 2 || n.front() == '0') return nullptr;
  int v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return nullptr;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 24) return nullptr;
  return &kAlarms[static_cast<std::size_t>(v - 1)];
}

std::string_view varName(std::string_view oid) {
  for (const auto& v : kVarNames) {
    // The arc must end where the table's OID ends: "1.3.6.1.2.1.33.1.2.1.0" is upsBatteryStatus,
    // while "1.3.6.1.2.1.33.1.2.10" is not.
    if (oid == v.oid || (oid.starts_with(v.oid) && oid.size() > v.oid.size() && oid[v.oid.size()] == '.')) {
      return v.name;
    }
  }
  return {};
}

std::string joined(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool containsAnyWord(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (containsWordFrom(text, p)) return true;
  }
  return false;
}

// Tells whether a binding has both a name and a value; the tags refused here stand for the absence
// of a value.
bool isConvertible(const snmp::SnmpValue& v) {
  if (trimDots(v.OID).empty()) return false;
  switch (v.Tag) {
    case snmp::kTagNull:
    case snmp::kTagNoSuchObject:
    case snmp::kTagNoSuchInstance:
    case snmp::kTagEndOfMibView:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool containsWordFrom(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  // A hit inside a word does not end the search, so "latest test" still matches "test" at its
  // second place. The end of the word is not checked: "fail" also finds "failure".
  for (std::size_t pos = text.find(phrase); pos != std::string_view::npos; pos = text.find(phrase, pos + 1)) {
    if (pos == 0 || !isAlnum(text[pos - 1])) return true;
  }
  return false;
}

bool isHumanReadableText(std::string_view text) {
  const std::string t = trimSpace(text);
  if (t.size() < 3 || t.size() > 240) return false;
  bool other = false;
  std::size_t printable = 0;
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= '0' && c <= '9') || c == '.')) other = true;
    if (c >= 32 && c <= 126) ++printable;
  }
  // The share is a whole percentage of bytes: 17 printable of 20 gives 85 and passes, 16 of 20
  // gives 80 and fails. Bytes above 126 count against the text, so one written largely in
  // non-ASCII characters is refused.
  return other && printable * 100 / t.size() >= 85;
}

std::string inferTextSeverity(std::string_view text) {
  const std::string t = toLowerAscii(text);
  // The order of these checks decides mixed texts. "Battery fault cleared" is normal because
  // recovery words come first, and "battery test failed" is info because "test" is looked for
  // before the failure words.
  if (containsAnyWord(t, {"restored", "cleared", "returned to normal", "normal"})) return "normal";
  if (containsAnyWord(t, {"test"})) return "info";
  if (containsAnyWord(t, {"critical", "low battery", "depleted", "overload", "fault", "imminent", "output off",
                          "charger fail"})) {
    return "critical";
  }
  if (containsAnyWord(t, {"battery", "bypass", "alarm", "warning", "fail", "lost", "outage"})) return "warning";
  return "info";
}

// Makes a readable title from a MIB name, used as the summary when only an object definition is
// known: "upsOnBattery" gives "Ups On Battery" and "ups_low-battery" gives "Ups low battery".
std::string humanizeCamelIdentifier(std::string_view identifier) {
  const std::string id = trimSpace(identifier);
  if (id.empty()) return "UPS Event";
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::string walked;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '_' || c == '-') {
      walked += ' ';
      continue;
    }
    if (i > 0 && upper(c)) {
      const char prev = id[i - 1];
      const bool nextLower = i + 1 < id.size() && lower(id[i + 1]);
      // A run of capitals stays together until its last letter starts a new word: in "UPSTrap" the
      // T follows a capital and precedes a small letter, so the result is "UPS Trap".
      if (lower(prev) || (upper(prev) && nextLower)) walked += ' ';
    }
    walked += c;
  }
  std::string out;
  // Splitting and joining again folds the double spaces left by neighbouring separators.
  for (const std::string& f : splitFields(walked)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  if (!out.empty() && lower(out[0])) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Looks at the trap name, the summary and the device texts together, so a hint in one of them is
// enough. It changes only the event type and the severity, and expects both name and summary to be
// set already.
void classifyTestTrap(DecodedTrap& trap, const std::vector<std::string>& texts) {
  // Our own generic prefix speaks of a notification; it says nothing about the device's words.
  constexpr std::string_view kOwnPrefix = "UPS Notification: ";
  std::string_view summary = trap.Summary;
  if (summary.starts_with(kOwnPrefix)) summary.remove_prefix(kOwnPrefix.size());
  const std::string all =
      toLowerAscii(trap.TrapName + " " + std::string(summary) + " " + joined(texts, " "));
  // "testtrap" catches the name "testTrap" after lower-casing. "test" and "notification" may stand
  // apart, but both must occur.
  const bool test = containsAnyWord(all, {"test trap", "testtrap", "commissioning test", "simulated test"}) ||
                    (containsWordFrom(all, "test") && containsWordFrom(all, "notification"));
  if (!test) return;
  trap.EventType = kEventTestTrap;
  // A test must not raise a real alert; other severities, such as "normal", are kept.
  if (trap.Severity == "warning" || trap.Severity == "critical") trap.Severity = "info";
}

DecodedTrap DecodeSnmpTrap(const TrapPdu& pdu, const TrapMibLookup* store) {
  DecodedTrap out;
  std::vector<std::string> texts;
  const Alarm* alarm = nullptr;

  std::string trapOid;
  if (pdu.version == 0) {
    const std::string enterprise = trimDots(pdu.enterprise);
    // Generic numbers 0 to 5 map to the standard trap OIDs one higher: 2 becomes
    // 1.3.6.1.6.3.1.1.5.3, linkDown. Other numbers use the enterprise and the specific trap
    // number.
    if (pdu.genericTrap >= 0 && pdu.genericTrap <= 5) {
      trapOid = "1.3.6.1.6.3.1.1.5." + std::to_string(pdu.genericTrap + 1);
    } else if (!enterprise.empty()) {
      trapOid = gofmt("%s.0.%d", enterprise, pdu.specificTrap);
    } else {
      trapOid = gofmt("enterpriseSpecific.%d", pdu.specificTrap);
    }
  }

  for (const snmp::SnmpValue& vb : pdu.varbinds) {
    const std::string name = trimDots(vb.OID);
    if (name.empty()) continue;
    if (name == "1.3.6.1.2.1.1.3.0" || name == "1.3.6.1.2.1.1.3") {
      if (vb.IsInt) out.VarBinds["sysUpTimeTicks"] = vb.Int;
      continue;
    }
    if (name == "1.3.6.1.6.3.1.1.4.1.0" || name == "1.3.6.1.6.3.1.1.4.1") {
      // A usable trap OID binding replaces one built from the SNMPv1 fields, whatever the version;
      // an empty one leaves it as it was.
      if (isConvertible(vb) && !vb.Str.empty()) trapOid = trimDots(vb.Str);
      continue;
    }
    if (!isConvertible(vb)) continue;
    // Here the alarm is the binding's value, not its name. It is stored as a label under a fixed
    // key, and the skip keeps the raw OID out of VarBinds.
    if (const Alarm* a = findAlarm(trimDots(vb.Str))) {
      out.VarBinds["upsAlarmCondition"] = std::string(a->label);
      alarm = a;
      continue;
    }
    VarBindValue value = vb.IsInt ? VarBindValue(vb.Int) : VarBindValue(vb.Str);
    std::string key;
    std::optional<MibObjectInfo> obj;
    if (store != nullptr) obj = store->LookupObject(name);
    if (obj) {
      key = obj->Name;
      // The suffix 0 marks a scalar and is dropped. A table row keeps its suffix, so rows 1 and 2
      // of one column get separate keys and do not overwrite each other.
      if (!obj->InstanceSuffix.empty() && obj->InstanceSuffix != "0") key += "." + obj->InstanceSuffix;
      if (vb.IsInt) {
        // An integer with a known label is shown with both: 3 labelled "batteryLow" becomes
        // "batteryLow (3)", and "name: batteryLow" joins the texts used for summary and severity.
        if (auto it = obj->Enums.find(std::to_string(vb.Int)); it != obj->Enums.end()) {
          value = gofmt("%s (%d)", it->second, vb.Int);
          texts.push_back(gofmt("%s: %s", obj->Name, it->second));
        }
      }
    } else {
      key = name;
      if (const std::string_view n = varName(name); !n.empty()) key = std::string(n);
    }
    out.VarBinds[key] = std::move(value);
    // Only octet strings can become texts, so OID values never show up as a message in the
    // summary.
    if (!vb.IsInt && vb.Tag == snmp::kTagOctetString && isHumanReadableText(vb.Str)) {
      // The text goes into one-line summaries and log lines: no control characters.
      std::string t = trimSpace(vb.Str);
      for (char& c : t) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
      }
      texts.push_back(std::move(t));
    }
    // A binding may also be named after an alarm. It stays in VarBinds, and the last alarm found
    // in either way is the one used below.
    if (const Alarm* a = findAlarm(name)) alarm = a;
  }

  out.TrapOID = trapOid;
  const std::string first = texts.empty() ? std::string() : texts.front();
  // The built-in tables are asked before the MIB store, so a loaded MIB cannot change the wording
  // or severity of these traps.
  if (const TrapEntry* g = findTrap(kGenericTraps, trapOid)) {
    out.TrapName = g->name;
    out.Severity = g->severity;
    out.Summary = g->summary;
    out.MibModule = "SNMPv2-MIB";
    if (!texts.empty()) out.Summary = std::string(g->summary) + std::string(kEmDashJoin) + first;
  } else if (const TrapEntry* u = findTrap(kUpsTraps, trapOid)) {
    out.TrapName = u->name;
    out.Severity = u->severity;
    out.Summary = u->summary;
    out.MibModule = "UPS-MIB (RFC 1628)";
    // The alarm says more than the trap and replaces its severity and summary:
    // upsTrapAlarmEntryAdded with alarm 3 rises from warning to critical. For a removed entry the
    // same alarm means recovery, so its own severity is ignored.
    if (alarm != nullptr) {
      if (u->name.find("Removed") != std::string_view::npos) {
        out.Severity = "normal";
        out.Summary = gofmt("UPS Alarm Cleared: %s", alarm->label);
      } else {
        out.Severity = alarm->severity;
        out.Summary = gofmt("UPS Alarm: %s", alarm->label);
      }
    } else if (!texts.empty()) {
      out.Summary = gofmt("%s (%s)", u->summary, first);
    }
  } else if (const Alarm* a = findAlarm(trapOid)) {
    out.MibModule = "UPS-MIB (RFC 1628)";
    out.Severity = a->severity;
    out.Summary = "UPS Trap: " + std::string(a->label);
  } else {
    std::optional<MibTrapInfo> def;
    std::optional<MibObjectInfo> obj;
    if (store != nullptr && !trapOid.empty()) {
      def = store->LookupTrap(trapOid);
      // Asked only when no trap definition exists, since a sender may use an object's OID as the
      // trap OID.
      if (!def) obj = store->LookupObject(trapOid);
    }
    if (def) {
      out.TrapName = def->Name;
      out.MibModule = def->Module;
      out.Severity = def->Severity;
      out.Summary = def->Summary;
      // The device text is added only when the definition's summary does not already contain it,
      // compared without regard to case.
      if (!texts.empty() && toLowerAscii(out.Summary).find(toLowerAscii(first)) == std::string::npos) {
        out.Summary = def->Summary + std::string(kEmDashJoin) + first;
      }
    } else if (obj) {
      out.TrapName = obj->Name;
      out.MibModule = obj->Module;
      // An object definition carries no severity, so it is inferred from the words of its name,
      // its description and the texts.
      out.Severity = inferTextSeverity(obj->Name + " " + obj->Description + " " + joined(texts, " "));
      out.Summary = humanizeCamelIdentifier(obj->Name);
      if (!texts.empty()) out.Summary += std::string(kEmDashJoin) + first;
    } else if (!texts.empty()) {
      // With no definition to lean on, all the texts go into the summary, not just the first.
      const std::string all = joined(texts, " | ");
      out.Severity = inferTextSeverity(all);
      out.Summary = "UPS Notification: " + all;
    } else if (!trapOid.empty()) {
      // Nothing here hints at urgency, so the severity keeps its default of info.
      out.Summary = gofmt("Enterprise UPS Event Trap (%s)", trapOid);
    } else {
      out.Summary = "UPS SNMP Trap Notification Received";
    }
  }
  classifyTestTrap(out, texts);
  return out;
}

}  // namespace vorda::trapreceiver
