/*
 * Polls a UPS over SNMP through the objects under 1.3.6.1.2.1.33 and turns the answers into
 * metrics, status tokens and snapshots. A full reading, a quick probe that returns a bare metric
 * map, and an alarm pass that amends a snapshot already taken share the helpers at the top. Their
 * requests go through the get and walk functions of an SnmpReads, so the same logic runs on
 * whatever pair the caller hands in; the overloads that take credentials build the real pair and
 * forward. Answers arrive as maps from OID to value, from which scalars are looked up by name and
 * table columns by prefix, ordered by row number. Values outside their accepted range are mostly
 * left out, so a missing key means "not known" rather than zero.
 */
#include "collector/rfc1628.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/text.h"
#include "snmp/library.h"

namespace vorda::collector {

using namespace std::chrono_literals;
using snmp::SnmpValue;
using snmp::ValueMap;

namespace {

// The value in each row is itself an OID that names the alarm; DecodeRfc1628AlarmOIDs looks it up
// in rfc1628AlarmMap.
constexpr const char* kAlarmDescrColumn = "1.3.6.1.2.1.33.1.6.2.1.2";
constexpr int kAlarmDescrSteps = 16;

// Scalar objects without their instance: a GET must ask for them with ".0" appended, while
// scalar() takes the bare name and tries the suffixes itself.
constexpr const char* kOutputSource = "1.3.6.1.2.1.33.1.4.1";
constexpr const char* kBatteryStatus = "1.3.6.1.2.1.33.1.2.1";
constexpr const char* kChargeRemaining = "1.3.6.1.2.1.33.1.2.4";
constexpr const char* kAlarmsPresent = "1.3.6.1.2.1.33.1.6.1";
// Written without a leading dot, as in the alarm table; descriptors are stripped of outer dots
// before they are compared with it.
constexpr const char* kUpsAlarmInputBad = "1.3.6.1.2.1.33.1.6.3.6";

// A column's OID is one of these plus "." and the column number. kInputVoltage and kOutputVoltage
// are such columns spelled out, so the probe can walk one column where the reader walks the whole
// table.
constexpr const char* kInputTable = "1.3.6.1.2.1.33.1.3.3.1";
constexpr const char* kOutputTable = "1.3.6.1.2.1.33.1.4.4.1";
constexpr const char* kBypassTable = "1.3.6.1.2.1.33.1.5.3.1";
constexpr const char* kInputVoltage = "1.3.6.1.2.1.33.1.3.3.1.3";
constexpr const char* kOutputVoltage = "1.3.6.1.2.1.33.1.4.4.1.2";

// Given to each request, not to the whole reading: four GETs, up to three fallback walks and three
// table walks can each use it, so raising it can lengthen a reading by up to ten times the
// increase.
constexpr std::chrono::milliseconds kReaderTimeout = 1500ms;
constexpr std::chrono::milliseconds kReaderAlarmTimeout = 800ms;

bool equalsFold(std::string_view a, std::string_view b) { return toLowerAscii(a) == toLowerAscii(b); }

bool hasToken(const std::vector<std::string>& tokens, std::string_view want) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return equalsFold(t, want); });
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// An empty version reads as v2c; an empty community is "public" except for SNMPv3.
struct Carrier {
  std::string version;
  std::string community;
};
// The probe, the reader and the alarm pass call this before their first request, so that every GET
// and walk of one run carries the same version and community.
Carrier effectiveCarrier(const std::string& version, const std::string& community) {
  Carrier c{trimSpace(version).empty() ? std::string("v2c") : version, community};
  if (c.community.empty() && c.version != "v3") c.community = "public";
  return c;
}

// Compares dotted index texts by their numbers, arc by arc (2 before 10); an arc that is not a
// number sorts after numbers, by its text.
bool indexLess(std::string_view a, std::string_view b) {
  // When one index runs out first, the shorter sorts first ("1" before "1.2"). Equal indexes must
  // give false, because std::stable_sort needs a strict ordering.
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return true;
    if (b.empty()) return false;
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view arcA = a.substr(0, da), arcB = b.substr(0, db);
    uint64_t na = 0, nb = 0;
    const auto ra = std::from_chars(arcA.data(), arcA.data() + arcA.size(), na);
    const auto rb = std::from_chars(arcB.data(), arcB.data() + arcB.size(), nb);
    // An arc counts as a number only if all of it parses: "12x" or a value too large for 64 bits
    // is compared as text.
    const bool numA = !arcA.empty() && ra.ec == std::errc() && ra.ptr == arcA.data() + arcA.size();
    const bool numB = !arcB.empty() && rb.ec == std::errc() && rb.ptr == arcB.data() + arcB.size();
    if (numA != numB) return numA;
    if (numA ? na != nb : arcA != arcB) return numA ? na < nb : arcA < arcB;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
  return false;
}

// The value of a scalar: under B.0, else B, else the first OID under B.
const SnmpValue* scalar(const ValueMap& m, const std::string& base) {
  if (auto it = m.find(base + ".0"); it != m.end()) return &it->second;
  if (auto it = m.find(base); it != m.end()) return &it->second;
  // The closing dot keeps siblings apart: without it, a search for "…2.1" would also accept
  // "…2.10". The map is sorted by text, so the first key not below the prefix is the only one that
  // needs checking.
  const std::string prefix = base + ".";
  auto it = m.lower_bound(prefix);
  if (it != m.end() && startsWith(it->first, prefix)) return &it->second;
  return nullptr;
}

// Empty for a missing object and for one that is not an integer; a reported 0 is a value and comes
// through.
std::optional<int64_t> scalarInt(const ValueMap& m, const std::string& base) {
  const SnmpValue* v = scalar(m, base);
  if (!v || !v->IsInt) return std::nullopt;
  return v->Int;
}

// Unlike scalarInt this accepts no other instance, which suits a GET reply where the caller named
// the full OID.
std::optional<int64_t> exactInt(const ValueMap& m, const std::string& oid) {
  auto it = m.find(oid);
  if (it == m.end() || !it->second.IsInt) return std::nullopt;
  return it->second.Int;
}

// One column of a table walk: the integer rows in numeric index order.
std::vector<int64_t> column(const ValueMap& table, const std::string& columnOid) {
  const std::string prefix = columnOid + ".";
  std::vector<std::pair<std::string, int64_t>> rows;
  for (auto it = table.lower_bound(prefix); it != table.end() && startsWith(it->first, prefix); ++it) {
    // Rows without an integer leave no gap, so a position in the result counts readable rows.
    // Callers derive the L1 to L3 names from that position.
    if (!it->second.IsInt) continue;
    rows.emplace_back(it->first.substr(prefix.size()), it->second.Int);
  }
  // The map yields rows in text order, for example 1, 10, 2; sorting by number restores 1, 2, 10
  // so that lines keep their order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return indexLess(x.first, y.first); });
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(r.second);
  return out;
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }
double tenths(int64_t raw) { return static_cast<double>(raw) / 10.0; }

// The status token of upsOutputSource; an unknown or missing source reads as on line.
std::string sourceToken(std::optional<int64_t> source) {
  if (source) {
    switch (*source) {
      case 2: return "OFF";
      case 3: return "OL";
      case 4: return "BYPASS";
      case 5: return "OB";
      case 6: return "BOOST";
      case 7: return "TRIM";
      default: break;
    }
  }
  return "OL";
}

// The status tokens both the reader and the probe build from the same objects, so that the two
// agree on an unchanged device. Alarm count above 0: ups.alarms, the decoded alarms (or "ALARM"
// when no descriptor could be read) and ups.alarm.
std::vector<std::string> rfc1628StatusTokens(const SnmpReads& reads, const Carrier& c, const std::string& host,
                                             std::optional<int64_t> source, std::optional<int64_t> batteryStatus,
                                             std::optional<int64_t> alarmsPresent,
                                             std::chrono::milliseconds alarmTimeout, MetricMap& metrics) {
  // The source token comes first and is always there, so the list is never empty. The alarm
  // decoding below also depends on it to know whether the UPS is on battery.
  std::vector<std::string> tokens{sourceToken(source)};
  if (batteryStatus && (*batteryStatus == 3 || *batteryStatus == 4)) tokens.push_back("LB");
  if (alarmsPresent && *alarmsPresent > 0) {
    // The count is stored before the walk, so it is reported even if no descriptor can be read.
    metrics["ups.alarms"] = *alarmsPresent;
    const auto descrs = walkRfc1628AlarmDescrs(reads, host, c.version, c.community, alarmTimeout);
    const auto decoded = DecodeRfc1628AlarmOIDs(descrs, hasToken(tokens, "OB"));
    // Descriptors that were read but decode to no token leave the status alone. On battery with
    // input-bad as the sole alarm, the result is just "OB"; the plain "ALARM" is kept for a walk
    // that brought no descriptors.
    if (!decoded.tokens.empty()) {
      tokens = mergeStatusTokens(tokens, decoded.tokens);
    } else if (descrs.empty()) {
      tokens = mergeStatusTokens(tokens, {"ALARM"});
    }
    if (!decoded.labels.empty()) metrics["ups.alarm"] = joinWith(decoded.labels, "; ");
  }
  return tokens;
}

// With keepExisting, emplace leaves an OID that is already present untouched, so values from a GET
// win over those from a later walk.
void addAll(ValueMap& into, const ValueMap& from, bool keepExisting) {
  for (const auto& [oid, v] : from) {
    if (keepExisting) {
      into.emplace(oid, v);
    } else {
      into[oid] = v;
    }
  }
}

// The pattern is a run-time string, so fmt cannot check it while compiling; a malformed one throws
// when it is used. "input.L{}.current" with place 2 gives "input.L2.current".
std::string perLine(const char* format, size_t place) { return fmt::format(fmt::runtime(format), place); }

}  // namespace

// Both functions capture their own copy of the credentials, so the result may outlive the
// argument. That also means the credentials stay in memory as long as the SnmpReads or any copy of
// it does.
SnmpReads universalSnmpReads(const dpapi::SnmpV3Credentials& v3) {
  SnmpReads r;
  r.get = [v3](const std::string& target, const std::string& version, const std::string& community,
               const std::vector<std::string>& oids, std::chrono::milliseconds timeout) -> Result<ValueMap> {
    auto got = snmp::GetMultiUniversal(target, version, community, oids, v3, timeout);
    if (got.error) return fail(std::move(*got.error));
    return std::move(got.values);
  };
  // A walk has no failing Result: the status travels beside the values. The callers here look at
  // the values alone, so a failed walk counts for whatever rows it brought.
  r.walk = [v3](const std::string& target, const std::string& version, const std::string& community,
                const std::string& root, int maxSteps, std::chrono::milliseconds timeout) {
    return snmp::WalkSubtreeUniversalWithStatus(target, version, community, root, maxSteps, v3, timeout);
  };
  return r;
}

// ---- alarm vocabulary ----

const std::map<std::string, rfc1628AlarmMapping>& rfc1628AlarmMap() {
  // Built on the first call and shared afterwards; C++ makes that initialisation thread-safe. Keys
  // have no leading dot. An entry with an empty label changes the status tokens but adds nothing
  // to the ups.alarm text.
  static const std::map<std::string, rfc1628AlarmMapping> table = {
      {"1.3.6.1.2.1.33.1.6.3.1", {{"RB", "ALARM"}, "Replace Battery"}},
      {"1.3.6.1.2.1.33.1.6.3.2", {{"OB"}, ""}},
      {"1.3.6.1.2.1.33.1.6.3.3", {{"LB"}, ""}},
      {"1.3.6.1.2.1.33.1.6.3.4", {{"LB", "ALARM"}, "Battery Depleted"}},
      {"1.3.6.1.2.1.33.1.6.3.5", {{"ALARM"}, "Temperature Out of Range"}},
      {"1.3.6.1.2.1.33.1.6.3.6", {{"ALARM"}, "Input Out of Range"}},
      {"1.3.6.1.2.1.33.1.6.3.7", {{"ALARM"}, "Output Out of Range"}},
      {"1.3.6.1.2.1.33.1.6.3.8", {{"OVER", "ALARM"}, "Output Overload"}},
      {"1.3.6.1.2.1.33.1.6.3.9", {{"BYPASS"}, ""}},
      {"1.3.6.1.2.1.33.1.6.3.10", {{"ALARM"}, "Bypass Out of Range"}},
      {"1.3.6.1.2.1.33.1.6.3.11", {{"OFF"}, ""}},
      {"1.3.6.1.2.1.33.1.6.3.12", {{"OFF"}, ""}},
      {"1.3.6.1.2.1.33.1.6.3.13", {{"ALARM"}, "Charger Failure"}},
      {"1.3.6.1.2.1.33.1.6.3.14", {{"OFF"}, ""}},
      {"1.3.6.1.2.1.33.1.6.3.15", {{"OFF", "ALARM"}, "UPS System Off"}},
      {"1.3.6.1.2.1.33.1.6.3.16", {{"ALARM"}, "Fan Failure"}},
      {"1.3.6.1.2.1.33.1.6.3.17", {{"ALARM"}, "Fuse Failure"}},
      {"1.3.6.1.2.1.33.1.6.3.18", {{"ALARM"}, "General UPS Fault"}},
      {"1.3.6.1.2.1.33.1.6.3.19", {{"ALARM"}, "Diagnostic Test Failed"}},
      {"1.3.6.1.2.1.33.1.6.3.20", {{"ALARM"}, "Internal UPS Comm Lost"}},
      {"1.3.6.1.2.1.33.1.6.3.21", {{"OFF", "ALARM"}, "Awaiting Utility Power"}},
      {"1.3.6.1.2.1.33.1.6.3.22", {{"FSD", "ALARM"}, "Shutdown Countdown Active"}},
      {"1.3.6.1.2.1.33.1.6.3.23", {{"FSD", "ALARM"}, "Shutdown Imminent"}},
      {"1.3.6.1.2.1.33.1.6.3.24", {{"CAL"}, ""}},
  };
  return table;
}

std::vector<std::string> mergeStatusTokens(const std::vector<std::string>& base,
                                           const std::vector<std::string>& extra) {
  // The base keeps its order and new tokens go to the end. Each is checked against the growing
  // result, so repeats within extra vanish too: {"OL"} with {"RB", "ALARM", "alarm"} gives OL, RB,
  // ALARM.
  std::vector<std::string> out = base;
  for (const auto& t : extra) {
    if (t.empty() || hasToken(out, t)) continue;
    out.push_back(t);
  }
  return out;
}

DecodedAlarms DecodeRfc1628AlarmOIDs(const std::vector<std::string>& descrs, bool onBattery) {
  DecodedAlarms out;
  const auto& table = rfc1628AlarmMap();
  // Labels stay in row order and appear once, even if several rows name the same alarm.
  auto addLabel = [&](const std::string& label) {
    if (std::find(out.labels.begin(), out.labels.end(), label) == out.labels.end()) out.labels.push_back(label);
  };
  for (const auto& raw : descrs) {
    std::string oid = trimSpace(raw);
    const size_t first = oid.find_first_not_of('.');
    if (first == std::string::npos) continue;
    // Agents may write the OID with a leading dot, which would miss the table: ".1.3.6" becomes
    // "1.3.6". A text of nothing but blanks or dots has already been skipped.
    oid = oid.substr(first, oid.find_last_not_of('.') - first + 1);
    // Bad input is what being on battery already says; letting it through would add ALARM to every
    // outage in which the device lists it.
    if (onBattery && oid == kUpsAlarmInputBad) continue;
    if (auto it = table.find(oid); it != table.end()) {
      out.tokens = mergeStatusTokens(out.tokens, it->second.tokens);
      if (!it->second.label.empty()) addLabel(it->second.label);
    } else {
      // An alarm that is not in the table still raises ALARM, and its OID goes into the label so
      // that the user can look it up.
      out.tokens = mergeStatusTokens(out.tokens, {"ALARM"});
      addLabel("UPS Alarm (" + oid + ")");
    }
  }
  return out;
}

// Returns the descriptor texts in row order. The result is empty both when the walk brings nothing
// and when no row holds text; callers take either as "no descriptor could be read".
std::vector<std::string> walkRfc1628AlarmDescrs(const SnmpReads& reads, const std::string& host,
                                                const std::string& version, const std::string& community,
                                                std::chrono::milliseconds timeout) {
  const auto walked = reads.walk(host, version, community, kAlarmDescrColumn, kAlarmDescrSteps, timeout);
  const std::string prefix = std::string(kAlarmDescrColumn) + ".";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [oid, v] : walked.values) {
    if (v.Str.empty()) continue;
    // A row outside the column keeps its whole OID as the sort key, so it is ordered rather than
    // dropped.
    rows.emplace_back(startsWith(oid, prefix) ? oid.substr(prefix.size()) : oid, v.Str);
  }
  // Row order by number, as the agent's own table runs (row 2 before row 10).
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return indexLess(a.first, b.first); });
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

std::vector<std::string> walkRfc1628AlarmDescrs(const std::string& host, const std::string& version,
                                                const std::string& community, std::chrono::milliseconds timeout,
                                                const dpapi::SnmpV3Credentials& v3) {
  return walkRfc1628AlarmDescrs(universalSnmpReads(v3), host, version, community, timeout);
}

// Adds the alarms to a reading another collector took. The snapshot stays exactly as it was unless
// it is online, a host is given and the device reports an alarm count above 0; a failed request
// never turns an online reading into a failed one.
void EnrichWithRfc1628Alarms(const SnmpReads& reads, const std::string& host, const std::string& version,
                             const std::string& community, TelemetrySnapshot& snap) {
  if (!snap.OnlineCommunication || trimSpace(host).empty()) return;
  const Carrier c = effectiveCarrier(version, community);
  auto got = reads.get(host, c.version, c.community, {std::string(kAlarmsPresent) + ".0"}, 700ms);
  if (!got) return;
  const auto count = exactInt(*got, std::string(kAlarmsPresent) + ".0");
  if (!count || *count <= 0) return;

  // Copies of the snapshot share its map: work on a copy of it.
  auto metrics = std::make_shared<MetricMap>(snap.Metrics ? *snap.Metrics : MetricMap{});
  (*metrics)["ups.alarms"] = *count;

  std::string statusText;
  if (snap.Status) {
    // The raw status text is preferred; the ups.status metric stands in only when the snapshot has
    // no Status.
    statusText = snap.Status->Raw;
  } else if (auto it = metrics->find("ups.status"); it != metrics->end()) {
    statusText = metricAsText(it->second);
  }
  std::vector<std::string> tokens = splitBlanks(statusText);
  // The status may come from another reader, so DISCHRG counts as on battery as well as OB.
  const bool onBattery = hasToken(tokens, "OB") || hasToken(tokens, "DISCHRG");

  const auto descrs = walkRfc1628AlarmDescrs(reads, host, c.version, c.community, 800ms);
  const auto decoded = DecodeRfc1628AlarmOIDs(descrs, onBattery);
  if (!decoded.tokens.empty()) {
    // Decoded tokens are added to the existing status and remove nothing from it. If no descriptor
    // could be read, ALARM is added only off battery; on battery the count in ups.alarms is then
    // the only sign.
    tokens = mergeStatusTokens(tokens, decoded.tokens);
  } else if (descrs.empty() && !onBattery) {
    tokens = mergeStatusTokens(tokens, {"ALARM"});
  }

  if (!decoded.labels.empty()) {
    auto have = metrics->find("ups.alarm");
    std::string text = have != metrics->end() ? trimSpace(metricAsText(have->second)) : std::string();
    // Alarm text from the first collector is kept and extended. A label already contained in it,
    // in any letter case, is not added again: "Fan Failure" plus "Fan Failure" and "Fuse Failure"
    // gives "Fan Failure; Fuse Failure".
    if (have != metrics->end() && !text.empty()) {
      for (const auto& label : decoded.labels) {
        if (toLowerAscii(text).find(toLowerAscii(label)) != std::string::npos) continue;
        text += "; " + label;
      }
      (*metrics)["ups.alarm"] = text;
    } else {
      (*metrics)["ups.alarm"] = joinWith(decoded.labels, "; ");
    }
  }

  const std::string joined = joinWith(tokens, " ");
  if (!joined.empty()) {
    (*metrics)["ups.status"] = joined;
    // The metric and the Status object are set from the same text so that they agree. A new object
    // is made instead of changing the old one, which copies of the snapshot may still hold.
    snap.Status = std::make_shared<StatusInfo>(BuildStatusInfo(joined));
  }
  snap.Metrics = std::move(metrics);
}

void EnrichWithRfc1628Alarms(const std::string& host, const std::string& version, const std::string& community,
                             TelemetrySnapshot& snap, const dpapi::SnmpV3Credentials& v3) {
  EnrichWithRfc1628Alarms(universalSnmpReads(v3), host, version, community, snap);
}

// Reports no error: a silent device gives an empty map. The voltage walks run even if the GET
// fails, because some agents answer only walks.
MetricMap FastProbeSnmpDirect(const SnmpReads& reads, const std::string& host, const std::string& version,
                              const std::string& community) {
  MetricMap out;
  const Carrier c = effectiveCarrier(version, community);
  // The positions matter: below, 0 is read as the output source, 1 as the battery status, 2 as the
  // charge and 3 as the alarm count.
  const std::vector<std::string> oids = {std::string(kOutputSource) + ".0", std::string(kBatteryStatus) + ".0",
                                         std::string(kChargeRemaining) + ".0", std::string(kAlarmsPresent) + ".0"};
  auto got = reads.get(host, c.version, c.community, oids, 750ms);
  if (got && !got->empty()) {
    const ValueMap& m = *got;
    const auto tokens = rfc1628StatusTokens(reads, c, host, exactInt(m, oids[0]), exactInt(m, oids[1]),
                                            exactInt(m, oids[3]), 650ms, out);
    if (auto charge = exactInt(m, oids[2]); charge && inRange(*charge, 0, 100)) out["battery.charge"] = *charge;
    if (!tokens.empty()) out["ups.status"] = joinWith(tokens, " ");
  }

  // The first line with a reading above 0, else the first readable one, as the reader takes it.
  auto lineVoltage = [&](const char* col) -> std::optional<double> {
    const auto walked = reads.walk(host, c.version, c.community, col, 3, 700ms);
    std::optional<double> first;
    // A reading of 0 is remembered but the search goes on, so a dead first line does not hide a
    // live second one; 0 is returned only if no line is above it.
    for (int64_t raw : column(walked.values, col)) {
      if (!inRange(raw, 0, 65534)) continue;
      const double v = normalizeAcVoltage(raw);
      if (v > 0) return v;
      if (!first) first = v;
    }
    return first;
  };
  if (auto v = lineVoltage(kInputVoltage)) out["input.voltage"] = *v;
  if (auto v = lineVoltage(kOutputVoltage)) out["output.voltage"] = *v;
  return out;
}

MetricMap FastProbeSnmpDirect(const std::string& host, const std::string& version, const std::string& community,
                              const dpapi::SnmpV3Credentials& v3) {
  return FastProbeSnmpDirect(universalSnmpReads(v3), host, version, community);
}

// ---- the reader ----

TelemetrySnapshot CollectIetfSnmpUniversal(const SnmpReads& reads, const std::string& gatewayID,
                                           const std::string& upsName, const std::string& host,
                                           const std::string& community, const std::string& version,
                                           const std::string& description) {
  // Prepared first so that each early return hands back a complete offline snapshot; a successful
  // reading starts as a copy of it. Until metrics are known, the identifier is made of gateway and
  // slot.
  TelemetrySnapshot failed;
  failed.Timestamp = nowUnixFloat();
  failed.GatewayID = gatewayID;
  failed.UpsName = upsName;
  failed.Description = description;
  failed.OnlineCommunication = false;
  failed.Error = std::string(kSnmpTimeoutError);
  failed.Metrics = std::make_shared<MetricMap>();
  failed.DeviceUID = fmt::format("{}_{}", cleanToken(gatewayID), cleanToken(upsName));

  const Carrier c = effectiveCarrier(version, community);
  const std::string ups = "1.3.6.1.2.1.33.1";
  auto at = [&](const char* suffix) { return ups + suffix; };

  // Scalars, in four GETs. A transport failure on the first means the device is silent.
  const std::vector<std::vector<std::string>> groups = {
      {at(".1.1.0"), at(".1.2.0"), at(".1.3.0"), at(".1.5.0")},
      {at(".2.1.0"), at(".2.2.0"), at(".2.3.0"), at(".2.4.0")},
      {at(".2.5.0"), at(".2.6.0"), at(".2.7.0")},
      {at(".4.1.0"), at(".4.2.0"), at(".6.1.0")},
  };
  ValueMap scalars;
  for (size_t i = 0; i < groups.size(); ++i) {
    auto got = reads.get(host, c.version, c.community, groups[i], kReaderTimeout);
    if (!got) {
      // The code stays SNMP-TIMEOUT; the detail tells a refused pass phrase from a dead device.
      if (i == 0 && snmp::IsAuthenticationError(&got.error())) failed.ErrorDetail = std::string(kSnmpV3AuthFailedDetail);
      // On the first group a transport error ends the reading, which spares a dead device's caller
      // the remaining timeouts. On a later group it stops the GETs but keeps the scalars already
      // received. Any other error skips only its own group.
      if (snmp::IsTransportError(&got.error())) {
        if (i == 0) return failed;
        break;
      }
      continue;
    }
    addAll(scalars, *got, false);
  }

  // Agents that refuse a GET of several objects may still walk.
  auto walk = [&](const char* root, int steps) {
    return reads.walk(host, c.version, c.community, root, steps, kReaderTimeout).values;
  };
  // Other scalars came but the charge did not: walk the battery group to fill the gaps, without
  // replacing what the GETs returned.
  if (!scalars.empty() && !scalars.contains(at(".2.4.0"))) {
    addAll(scalars, walk("1.3.6.1.2.1.33.1.2", 10), true);
  } else if (scalars.empty()) {
    addAll(scalars, walk("1.3.6.1.2.1.33.1.1", 8), false);
    addAll(scalars, walk("1.3.6.1.2.1.33.1.2", 10), false);
    addAll(scalars, walk("1.3.6.1.2.1.33.1.4", 6), false);
  }

  // SNMP walks run column by column, so a step limit that is too small loses the last columns
  // first; in the output table that is the load percentage.
  const ValueMap input = walk(kInputTable, 28);
  const ValueMap output = walk(kOutputTable, 32);
  const ValueMap bypass = walk(kBypassTable, 16);
  // Bypass rows alone do not count as an answer.
  if (scalars.empty() && input.empty() && output.empty()) return failed;

  auto metrics = std::make_shared<MetricMap>();
  MetricMap& m = *metrics;

  auto text = [&](const char* suffix, std::initializer_list<const char*> names) {
    const SnmpValue* v = scalar(scalars, at(suffix));
    // A missing or empty text creates no key, so the metrics hold no blank names.
    if (!v || v->Str.empty()) return;
    for (const char* n : names) m[n] = v->Str;
  };
  text(".1.1", {"device.mfr", "ups.mfr"});
  text(".1.2", {"device.model", "ups.model"});
  text(".1.3", {"ups.firmware"});
  text(".1.5", {"ups.id"});
  auto number = [&](const char* suffix) { return scalarInt(scalars, at(suffix)); };
  if (auto v = number(".2.2"); v && *v >= 0) m["battery.runtime.elapsed"] = *v;
  // The device reports minutes and the metric is in seconds: 12 becomes 720. A value of 0 is left
  // out.
  if (auto v = number(".2.3"); v && inRange(*v, 1, 65534)) m["battery.runtime"] = *v * 60;
  if (auto v = number(".2.4"); v && inRange(*v, 0, 100)) m["battery.charge"] = *v;
  if (auto v = number(".2.5"); v && inRange(*v, 1, 65534)) m["battery.voltage"] = tenths(*v);
  // The sign is kept, in tenths like the voltage: -15 becomes -1.5.
  if (auto v = number(".2.6"); v && inRange(*v, -32767, 32766)) m["battery.current"] = tenths(*v);
  if (auto v = number(".2.7"); v && inRange(*v, -49, 149)) m["battery.temperature"] = *v;
  if (auto v = number(".4.2"); v && inRange(*v, 1, 65534)) m["output.frequency"] = tenths(*v);

  // Input lines.
  {
    const auto freq = column(input, std::string(kInputTable) + ".2");
    const bool lines = freq.size() > 1;
    bool first = true;
    for (size_t i = 0; i < freq.size(); ++i) {
      // A skipped row still uses up its number. With rows 500, 0, 500 the results are
      // input.frequency 50.0, L1 and L3, and no L2. Per-line keys appear only when there is more
      // than one row.
      if (!inRange(freq[i], 1, 65534)) continue;
      if (first) m["input.frequency"] = tenths(freq[i]);
      first = false;
      if (lines && i < 3) m[perLine("input.L{}.frequency", i + 1)] = tenths(freq[i]);
    }
  }
  bool inputLive = false;
  {
    const auto volt = column(input, kInputVoltage);
    const bool lines = volt.size() > 1;
    for (size_t i = 0; i < volt.size(); ++i) {
      const double v = normalizeAcVoltage(volt[i]);
      if (lines && i < 3 && inRange(volt[i], 0, 65534)) m[perLine("input.L{}-N.voltage", i + 1)] = v;
      // The first line above 0 supplies input.voltage, while input.phases counts all the integer
      // rows, dead ones included. If none is above 0, inputLive stays false and the bypass table
      // is tried.
      if (v > 0 && !inputLive) {
        m["input.voltage"] = v;
        m["input.phases"] = static_cast<int64_t>(volt.size());
        inputLive = true;
      }
    }
  }
  if (!inputLive && !bypass.empty()) {
    const auto volt = column(bypass, std::string(kBypassTable) + ".2");
    bool first = true;
    for (size_t i = 0; i < volt.size() && i < 3; ++i) {
      const double v = normalizeAcVoltage(volt[i]);
      if (v <= 0) continue;
      m[perLine("input.bypass.L{}-N.voltage", i + 1)] = v;
      if (first) m["input.voltage"] = v;
      first = false;
    }
  }
  auto currents = [&](const ValueMap& table, const std::string& col, const char* total, const char* lineKey) {
    const auto cur = column(table, col);
    const bool lines = cur.size() > 1;
    for (size_t i = 0; i < cur.size(); ++i) {
      if (!inRange(cur[i], 0, 65534)) continue;
      // This key takes the first row's current, not a sum: rows 32, 28, 30 give 3.2 here and 3.2,
      // 2.8, 3.0 for the lines. If the first row is out of range, the key is left out.
      if (i == 0) m[total] = tenths(cur[i]);
      if (lines && i < 3) m[perLine(lineKey, i + 1)] = tenths(cur[i]);
    }
  };
  currents(input, std::string(kInputTable) + ".4", "input.current", "input.L{}.current");

  // Output lines.
  {
    const auto volt = column(output, kOutputVoltage);
    const bool lines = volt.size() > 1;
    std::optional<double> outV;
    for (size_t i = 0; i < volt.size(); ++i) {
      if (!inRange(volt[i], 0, 65534)) continue;
      const double v = normalizeAcVoltage(volt[i]);
      // Takes the first usable row, but lets a later one above 0 replace a 0. Unlike on the input
      // side, an output that reads 0 throughout is still reported as 0.
      if (!outV || (*outV == 0 && v > 0)) outV = v;
      if (lines && i < 3) m[perLine("output.L{}-N.voltage", i + 1)] = v;
    }
    if (outV) {
      m["output.voltage"] = *outV;
      m["output.phases"] = static_cast<int64_t>(volt.size());
    }
  }
  currents(output, std::string(kOutputTable) + ".3", "output.current", "output.L{}.current");
  {
    const auto power = column(output, std::string(kOutputTable) + ".4");
    const bool lines = power.size() > 1;
    std::optional<int64_t> sum;
    for (size_t i = 0; i < power.size(); ++i) {
      if (!inRange(power[i], 0, 9'999'999)) continue;
      // The sum covers every usable row, though only three get a key of their own: 400, 350 and 0
      // give 750. With no usable row it stays empty and ups.realpower is left out.
      sum = sum.value_or(0) + power[i];
      if (lines && i < 3) m[perLine("output.L{}.realpower", i + 1)] = power[i];
    }
    if (sum) m["ups.realpower"] = *sum;
  }
  {
    const auto load = column(output, std::string(kOutputTable) + ".5");
    const bool lines = load.size() > 1;
    std::optional<int64_t> top;
    for (size_t i = 0; i < load.size(); ++i) {
      if (!inRange(load[i], 0, 200)) continue;
      // The load is that of the busiest line, not an average: 35, 62 and 40 give 62.
      top = std::max(top.value_or(load[i]), load[i]);
      if (lines && i < 3) m[perLine("output.L{}.power.percent", i + 1)] = load[i];
    }
    if (top) m["ups.load"] = *top;
  }

  // This may send one more walk for the alarms and writes their metrics into m, so it has to run
  // before normalizeNutMetrics.
  const auto tokens = rfc1628StatusTokens(reads, c, host, number(".4.1"), number(".2.1"), number(".6.1"),
                                          kReaderAlarmTimeout, m);
  const std::string status = joinWith(tokens, " ");
  m["ups.status"] = status;
  m["device.type"] = std::string("ups");
  m["driver.name"] = std::string(kRfc1628DriverName);
  normalizeNutMetrics(m);

  TelemetrySnapshot s = failed;
  s.OnlineCommunication = true;
  s.Error.reset();
  s.Status = std::make_shared<StatusInfo>(BuildStatusInfo(status));
  // The identifier is built from the normalised metrics, and before the next line moves the
  // pointer away; in the other order metrics.get() would be null.
  s.DeviceUID = BuildStableDeviceUID(gatewayID, upsName, "", "", nullptr, "", metrics.get());
  s.Metrics = std::move(metrics);
  return s;
}

TelemetrySnapshot CollectIetfSnmpUniversal(const std::string& gatewayID, const std::string& upsName,
                                           const std::string& host, const std::string& community,
                                           const std::string& version, const dpapi::SnmpV3Credentials& v3,
                                           const std::string& description) {
  return CollectIetfSnmpUniversal(universalSnmpReads(v3), gatewayID, upsName, host, community, version,
                                  description);
}

}  // namespace vorda::collector
