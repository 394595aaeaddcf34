// Writable control actions of an SNMP device: the vendor MIB's writable enumerations, else the
// standard UPS MIB's controls the device answers.
#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.h"
#include "mibstore/mib_store.h"

namespace vorda::mibstore {

namespace {

using std::chrono::milliseconds;

// An entry serves while its age is below this; at exactly 300 seconds it counts as expired and the
// device is read again.
constexpr auto kControlCacheTtl = std::chrono::seconds(300);

struct ActionText {
  std::string_view id, label, description, category;
  bool dangerous;
  std::string_view confirmLevel, confirmWarning;
};

// The id ties this table to the classifier and to kFallbacks: an id used there without a row here
// would give an action with no command id or text. The declared size has to grow with the rows,
// since a larger size than the rows leaves blank entries and a smaller one does not compile.
constexpr std::array<ActionText, 13> kActionTexts = {{
    {"ups.standby.enable", "Enable UPS Standby (Turn Output Off)",
     "Places the UPS into Standby mode and turns off output power to connected equipment.", "power", true, "danger",
     "Warning: Enabling UPS Standby will turn off output power, and all equipment connected to this UPS will shut "
     "down immediately. Please make sure all connected systems are safely powered off before continuing."},
    {"ups.standby.disable", "Disable UPS Standby (Turn Output On)",
     "Exits UPS Standby mode and restores active output power.", "power", false, "warning",
     "Disabling UPS Standby will turn the UPS output ON and supply power to all connected equipment."},
    {"alarm.acknowledge", "Acknowledge / Reset Active Alarm",
     "Acknowledges and resets latched alarms on the UPS controller.", "diagnostics", false, "", ""},
    {"battery.test.stop", "Stop Battery Test", "Stops an active battery test in progress.", "diagnostics", false, "",
     ""},
    {"battery.test.deep", "Start Deep Battery Calibration",
     "Runs an in-depth battery analysis test without interrupting power to the load.", "diagnostics", false,
     "warning",
     "Runs an in-depth battery analysis test without interrupting power to the connected load. Please keep in mind "
     "that available battery backup time will be limited immediately after the test until the batteries recharge. "
     "We recommend running this test at a safe and convenient time for your equipment and business operations."},
    {"battery.test.quick", "Start Quick Battery Test",
     "Runs a basic battery self-test without interrupting power to the load.", "diagnostics", false, "info",
     "Runs a basic battery self-test without interrupting power to the connected load. We recommend running this "
     "test at a safe and convenient time for your equipment and business operations."},
    {"beeper.mute", "Mute Audible Alarm", "Temporarily silences the UPS audible alarm.", "diagnostics", false, "", ""},
    {"beeper.enable", "Enable Audible Beeper", "Enables the UPS audible alarm beeper.", "diagnostics", false, "", ""},
    {"beeper.disable", "Disable Audible Beeper", "Disables the UPS audible alarm beeper.", "diagnostics", false, "",
     ""},
    {"mode.eco", "Switch UPS to ECO Mode", "Switches the UPS operating mode to high-efficiency ECO mode.", "power",
     false, "warning",
     "Switches the UPS into high-efficiency ECO mode while keeping output power active for connected equipment."},
    {"mode.normal", "Switch UPS to Normal Mode", "Returns the UPS to normal online double-conversion mode.", "power",
     false, "", ""},
    {"mode.bypass", "Transfer Load to Bypass", "Transfers connected load to static bypass.", "power", false, "warning",
     "Transfers the UPS load directly to static bypass. While in Bypass mode, connected equipment will no longer be "
     "protected by battery backup."},
    {"mode.inverter", "Transfer Load to Inverter", "Transfers connected load back to inverter protection.", "power",
     false, "", ""},
}};

// Fills in the texts alone; the caller adds the OID, the SET value and the object name. An unknown
// id is not reported: the action comes back with an empty CommandID.
MibWritableAction actionFor(std::string_view id) {
  MibWritableAction a;
  for (const auto& t : kActionTexts) {
    if (t.id != id) continue;
    a.CommandID = std::string(t.id);
    a.Label = std::string(t.label);
    a.Description = std::string(t.description);
    a.Category = std::string(t.category);
    a.Dangerous = t.dangerous;
    a.ConfirmLevel = std::string(t.confirmLevel);
    a.ConfirmWarning = std::string(t.confirmWarning);
  }
  return a;
}

// setType says which value counts: rows of type 6 write setOid, rows of type 2 write setInt.
struct Fallback {
  std::string_view id, oid;
  int setType;
  int64_t setInt;
  std::string_view setOid, objectName;
};
// Rows may share an OID, so the eight rows need four reads: one test object carries three actions,
// one audible-status object three more, and the two delay objects one each. The order here is the
// order in which the actions are added.
constexpr std::array<Fallback, 8> kFallbacks = {{
    {"battery.test.quick", "1.3.6.1.2.1.33.1.7.1.0", 6, 0, ".1.3.6.1.2.1.33.1.7.7.4", "upsTestId"},
    {"battery.test.deep", "1.3.6.1.2.1.33.1.7.1.0", 6, 0, ".1.3.6.1.2.1.33.1.7.7.5", "upsTestId"},
    {"battery.test.stop", "1.3.6.1.2.1.33.1.7.1.0", 6, 0, ".1.3.6.1.2.1.33.1.7.7.2", "upsTestId"},
    {"beeper.mute", "1.3.6.1.2.1.33.1.9.8.0", 2, 3, "", "upsConfigAudibleStatus"},
    {"beeper.enable", "1.3.6.1.2.1.33.1.9.8.0", 2, 2, "", "upsConfigAudibleStatus"},
    {"beeper.disable", "1.3.6.1.2.1.33.1.9.8.0", 2, 1, "", "upsConfigAudibleStatus"},
    {"ups.standby.enable", "1.3.6.1.2.1.33.1.8.2.0", 2, 0, "", "upsShutdownAfterDelay"},
    {"ups.standby.disable", "1.3.6.1.2.1.33.1.8.3.0", 2, 0, "", "upsStartupAfterDelay"},
}};

// Matched as substrings of a lower-cased object name, so entries must be lower case and a short
// word reaches far: "ident" excludes "upsIdentName", and "descr" excludes any name with
// "description" in it.
constexpr std::array<std::string_view, 34> kAdminWords = {
    "agent",         "firewall",     "trap",           "schedule",         "weekly",   "special",
    "eventstatus",   "firstwarning", "warninginterval", "turnoffaftershutdown", "shutdowndelay", "controldelay",
    "ident",         "contact",      "location",       "descr",            "ipaddr",   "subnet",
    "gateway",       "ntp",          "timezone",       "dhcp",             "telnet",   "tftp",
    "history",       "pollrate",     "baud",           "clear",            "resettodefault", "lowbatttime",
    "transferpoint", "nominal",      "configinput",    "configoutput"};

bool has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// Accepts a text that is a number from end to end. "2x", "+2", an empty text and a value beyond 64
// bits all give nullopt; surrounding blanks must be trimmed by the caller.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The words of a label as written ("alarmAck", "ack-alarm", "ACK_ALL"), in lower case.
std::vector<std::string> labelWords(std::string_view label) {
  std::vector<std::string> out;
  // Keeps the letters as written until the word ends, because the border test below looks at the
  // case of the previous character.
  std::string cur;
  const auto flush = [&] {
    if (!cur.empty()) out.push_back(toLowerAscii(cur));
    cur.clear();
  };
  for (size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // Any byte that is not an ASCII letter or digit ends the word and is dropped, so repeated
    // separators produce no empty words.
    if (!alpha && !digit) {
      flush();
      continue;
    }
    const bool upper = c >= 'A' && c <= 'Z';
    if (!cur.empty()) {
      const char p = cur.back();
      const bool pLower = p >= 'a' && p <= 'z';
      const bool pDigit = p >= '0' && p <= '9';
      // A word also ends before a capital that follows a small letter or digit, and wherever
      // letters and digits meet: "alarmAck2" gives "alarm", "ack", "2". Capitals in a row stay
      // together, so "ACK_ALL" gives "ack", "all".
      if ((upper && (pLower || pDigit)) || (digit != pDigit)) flush();
    }
    cur += c;
  }
  flush();
  return out;
}

// "ack" as a word of its own or the start of one ("ack", "acked", "acknowledge"), never inside
// "backup", "rack" or "feedback".
bool hasAckWord(std::string_view label) {
  // Needs the label in its original case. Once lower-cased, "alarmAck" is the single word
  // "alarmack", which does not start with "ack".
  for (const auto& w : labelWords(label))
    if (w.starts_with("ack")) return true;
  return false;
}

}  // namespace

json::Json toJson(const MibWritableAction& a) {
  json::Json j = json::Json::object();
  j["command_id"] = a.CommandID;
  j["label"] = a.Label;
  j["description"] = a.Description;
  j["category"] = a.Category;
  j["dangerous"] = a.Dangerous;
  // Empty texts are left out of the object instead of being written as "".
  if (!a.ConfirmLevel.empty()) j["confirm_level"] = a.ConfirmLevel;
  if (!a.ConfirmWarning.empty()) j["confirm_warning"] = a.ConfirmWarning;
  j["oid"] = a.OID;
  j["set_type"] = a.SetType;
  // A value of 0 is left out too, so a reader has to take a missing set_int as 0; the two standby
  // fallbacks are such a case.
  if (a.SetInt != 0) j["set_int"] = a.SetInt;
  if (!a.SetOID.empty()) j["set_oid"] = a.SetOID;
  j["object_name"] = a.ObjectName;
  if (!a.EnumLabel.empty()) j["enum_label"] = a.EnumLabel;
  return j;
}

// Discovery asks this before it reads an object, so an excluded one costs no request and is not
// offered whatever its labels say.
bool isAdminOrScheduleWritableObject(std::string_view name) {
  const std::string n = toLowerAscii(trimSpace(name));
  return std::any_of(kAdminWords.begin(), kAdminWords.end(), [&n](std::string_view w) { return has(n, w); });
}

// Decides from the words in the label and the object name; the number is carried along as the
// value to write and plays no part in the choice. nullopt means the value is not offered.
std::optional<MibWritableAction> classifyMibEnumAction(int64_t value, std::string_view label,
                                                       const MibObjectDef& obj) {
  const std::string l = toLowerAscii(trimSpace(label));
  const std::string n = toLowerAscii(trimSpace(obj.Name));
  if (l.empty() || l == "nothing" || l == "none" || l == "unknown" || l == "noaction") return std::nullopt;
  // The word may stand in either place: object "upsBatteryTest" with label "abort" counts as a
  // test, and so does label "quickTest" on an object named otherwise.
  const bool test = has(n, "test") || has(l, "test");
  std::string_view id;
  // The first matching branch wins, so the order matters. "abortSelfTest" also contains "self" and
  // would start a test if the stop branch came later; "deepBatteryTest" also contains "batt" and
  // would become the quick test. "eco" must be the whole label unless it reads "ecomode", as the
  // three letters also occur in "second" and "recovery".
  if (has(l, "standbyon") || (has(l, "standby") && has(l, "enable")))
    id = "ups.standby.enable";
  else if (has(l, "standbyoff") || (has(l, "standby") && has(l, "disable")))
    id = "ups.standby.disable";
  else if ((has(l, "alarm") || has(n, "alarm")) && (has(l, "reset") || hasAckWord(label) || has(l, "clear")))
    id = "alarm.acknowledge";
  else if (test && (has(l, "abort") || has(l, "stop") || has(l, "cancel")))
    id = "battery.test.stop";
  else if (test && (has(l, "deep") || has(l, "calib")))
    id = "battery.test.deep";
  else if (test && (has(l, "quick") || has(l, "self") || has(l, "start") || has(l, "batt")))
    id = "battery.test.quick";
  else if ((has(n, "audible") || has(n, "beeper") || has(n, "buzzer")) && has(l, "mute"))
    id = "beeper.mute";
  else if (has(l, "ecomode") || l == "eco")
    id = "mode.eco";
  else if (has(l, "normalmode"))
    id = "mode.normal";
  else if (has(l, "onbypass"))
    id = "mode.bypass";
  else if (has(l, "oninverter"))
    id = "mode.inverter";
  else
    return std::nullopt;
  MibWritableAction a = actionFor(id);
  // Enumeration values are written as integers, hence tag 2 for every action made here.
  a.SetType = 2;
  // A scalar object is read and written at its instance, the object's OID followed by ".0".
  a.OID = obj.OID + ".0";
  a.SetInt = value;
  a.ObjectName = obj.Name;
  a.EnumLabel = std::string(label);
  return a;
}

// Takes controlMu_ alone, so it may be called while mu_ is held without breaking the lock order.
void MibStore::InvalidateControlCache() {
  MutexLock lk(controlMu_);
  controlCache_.clear();
}

// Picks the covering module, tries the cache, then asks the device which controls it answers, and
// stores the result. No lock is held during the SNMP reads. forced skips the cache lookup, but the
// fresh result still replaces the cached one.
SnmpControlDiscovery MibStore::DiscoverSnmpControlActions(const std::string& target, const std::string& snmpVersion,
                                                          const std::string& community, const std::string& sysOID,
                                                          const dpapi::SnmpV3Credentials& v3, bool forced) {
  SnmpControlDiscovery out;
  const std::string host(trimSpace(target));
  if (host.empty()) return out;
  std::string version(trimSpace(snmpVersion));
  const std::string oid = trimOid(sysOID);

  size_t moduleCount = 0;
  // A copy, so the module can be used during the slow reads after mu_ is released, even if the
  // store replaces it meanwhile.
  std::optional<CompiledMibModule> chosen;
  {
    MutexLock lk(mu_);
    moduleCount = state_.modules.size();
    // Points into the map and is valid just while mu_ is held, which is why it is copied before
    // the block ends.
    const CompiledMibModule* partial = nullptr;
    // The map runs in name order, so with several exact covers the first name wins. A partial
    // cover is used if no module covers the device exactly.
    for (const auto& [_, m] : state_.modules) {
      const auto cover = moduleCoversSysOID(oid, m);
      if (cover.exact) {
        chosen = m;
        break;
      }
      if (cover.partial && !partial) partial = &m;
    }
    if (!chosen && partial) chosen = *partial;
  }
  // An empty version shares its entry with "v2c". The module count is part of the key, so adding a
  // module leads to a fresh discovery.
  const std::string key = host + "|" + (version.empty() ? "v2c" : version) + "|" + oid + "|" +
                          std::to_string(moduleCount);
  if (!forced) {
    MutexLock lk(controlMu_);
    auto it = controlCache_.find(key);
    if (it != controlCache_.end() && clock_.steadyNow() - it->second.updatedAt < kControlCacheTtl) {
      out.actions = it->second.actions;
      out.remoteControlEnabled = it->second.remoteCtrlEnabled;
      return out;
    }
  }

  std::vector<MibWritableAction> kept;
  if (chosen) {
    std::vector<std::string> reads;
    std::string remoteOid;
    // These pointers reach into chosen, which must stay unchanged until the loops below are done.
    std::vector<const MibObjectDef*> candidates;
    for (const auto& [_, o] : chosen->Objects) {
      // A table column has no ".0" instance to read or write.
      if (o.IsTabular) continue;
      const std::string n = toLowerAscii(o.Name);
      const std::string inst = trimOid(o.OID) + ".0";
      // The first object with such a name supplies the remote-control setting. It need not be
      // writable to be read.
      if (has(n, "remotectrl") || has(n, "remotecontrol")) {
        if (remoteOid.empty()) {
          remoteOid = inst;
          reads.push_back(inst);
        }
      }
      if (equalFoldAscii(o.Access, "read-write") && !o.Enums.empty() && !isAdminOrScheduleWritableObject(o.Name)) {
        candidates.push_back(&o);
        // The remote-control object may be a candidate as well; its instance is already in the
        // list and is not requested twice.
        if (inst != remoteOid) reads.push_back(inst);
      }
    }
    snmp::ValueMap got;
    if (!reads.empty()) got = io_.get(host, version, community, reads, v3, milliseconds(1500)).values;
    if (!remoteOid.empty()) {
      auto it = got.find(remoteOid);
      // Stays unset when the object is missing, unanswered or not an integer. 1 means enabled and
      // any other integer means disabled.
      if (it != got.end() && it->second.IsInt) out.remoteControlEnabled = it->second.Int == 1;
    }
    // Gives a repeatable order, which decides below which of two equal commands is kept. It
    // compares text, so an arc of 10 sorts before an arc of 2.
    std::sort(candidates.begin(), candidates.end(),
              [](const MibObjectDef* a, const MibObjectDef* b) { return trimOid(a->OID) < trimOid(b->OID); });
    for (const MibObjectDef* o : candidates) {
      const std::string inst = trimOid(o->OID) + ".0";
      // An object the device did not answer is not offered, even though its MIB lists it.
      if (!got.contains(inst)) continue;
      std::vector<std::pair<int64_t, std::string>> values;
      for (const auto& [k, label] : o->Enums) {
        // Enumeration keys are text. One that is not a number is skipped, as there would be no
        // value to write.
        auto n = parseInt64(trimSpace(k));
        if (n) values.emplace_back(*n, label);
      }
      // Sorts by number, so 2 comes before 10, unlike the text keys.
      std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [v, label] : values) {
        auto a = classifyMibEnumAction(v, label, *o);
        if (!a) continue;
        a->OID = inst;
        // One action is kept per command, from the lowest OID and then the lowest value. If 2 is
        // "quickTest" and 3 is "selfTest", both become battery.test.quick and the action writes 2.
        const bool dup = std::any_of(kept.begin(), kept.end(),
                                     [&a](const MibWritableAction& k) { return k.CommandID == a->CommandID; });
        if (!dup) kept.push_back(std::move(*a));
      }
    }
  }
  // The standard controls stand in when no module covers the device or its module yielded nothing;
  // they are not mixed with vendor actions.
  if (kept.empty()) {
    // Must list each distinct OID of kFallbacks: a row whose OID is not requested here finds no
    // answer and is not offered.
    static const std::vector<std::string> kFallbackReads = {"1.3.6.1.2.1.33.1.7.1.0", "1.3.6.1.2.1.33.1.9.8.0",
                                                           "1.3.6.1.2.1.33.1.8.2.0", "1.3.6.1.2.1.33.1.8.3.0"};
    const snmp::ValueMap got = io_.get(host, version, community, kFallbackReads, v3, milliseconds(1400)).values;
    for (const auto& f : kFallbacks) {
      // One answer admits every row with that OID, so a device answering just the test object gets
      // the quick, deep and stop actions.
      if (!got.contains(std::string(f.oid))) continue;
      MibWritableAction a = actionFor(f.id);
      if (f.id == "beeper.mute") a.Description = "Temporarily silences the active audible alarm.";
      a.OID = std::string(f.oid);
      a.SetType = f.setType;
      a.SetInt = f.setInt;
      a.SetOID = std::string(f.setOid);
      a.ObjectName = std::string(f.objectName);
      kept.push_back(std::move(a));
    }
  }
  // Moves diagnostics to the front and keeps the order within both groups: eco, quick test,
  // bypass, acknowledge becomes quick test, acknowledge, eco, bypass.
  std::stable_partition(kept.begin(), kept.end(),
                        [](const MibWritableAction& a) { return a.Category == "diagnostics"; });
  // Copied before kept is moved into the cache entry below.
  out.actions = kept;
  {
    MutexLock lk(controlMu_);
    // An empty result is stored as well, so a device that answered nothing is not asked again
    // until the entry expires, the cache is emptied or the caller forces it. The age counts from
    // the end of the reads.
    controlCache_[key] = cachedControlSet{std::move(kept), out.remoteControlEnabled, moduleCount, clock_.steadyNow()};
  }
  return out;
}

}  // namespace vorda::mibstore
