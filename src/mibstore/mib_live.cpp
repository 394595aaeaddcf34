/*
 * Turns live SNMP readings into a metric map in two layers. buildSupplementalMapFromHits stores
 * each hit under a "mib." key as formatMibValue renders it, then adds the canonical names that
 * synthesizeCanonicalNutMetrics derives from the same hits. That second pass works on raw
 * integers, object names, units and descriptions rather than on the formatted values, and drops
 * what it cannot place or what falls outside a plausible range. The order of the hits matters,
 * since the first acceptable reading for a canonical measurement is kept.
 */
#include "mibstore/mib_live.h"

#include <cmath>
#include <optional>

#include <re2/re2.h>

#include "common/text.h"

namespace vorda::mibstore {

namespace {

bool has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

double roundTo(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;  // halves away from zero
}

// The decimals a scale carries: 0.1 keeps one, 0.01 two (at least one, at most six).
int decimalsOfScale(double scale) {
  // The small subtraction keeps floating-point noise from adding a decimal: if -log10(0.01) came
  // out a hair above 2, ceil would give 3. The scale must be positive, as the logarithm requires;
  // formatMibValue checks that first.
  int d = static_cast<int>(std::ceil(-std::log10(scale) - 1e-9));
  return std::clamp(d, 1, 6);
}

bool inRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

}  // namespace

bool isSentinelMibInt(int64_t v) {
  switch (v) {
    case -32768: case -999: case -1: case 9999: case 32767: case 32768:
    case 65533: case 65534: case 65535: case 655350:
      return true;
    default:
      // Both ends of the 32-bit signed range, -2147483648 and 2147483647, count as sentinels, as
      // does everything beyond them.
      return v < -2147483647LL || v > 2147483646LL;
  }
}

collector::MetricValue formatMibValue(const snmp::SnmpValue& val, const MibObjectDef& obj) {
  if (!val.IsInt) return val.Str;
  // Looked up before the sentinel test, so a label defined for a value such as -1 wins over the
  // "N/A" text.
  if (auto it = obj.Enums.find(std::to_string(val.Int)); it != obj.Enums.end())
    return it->second + " (" + std::to_string(val.Int) + ")";
  if (isSentinelMibInt(val.Int)) return std::string("N/A (Sensor Disconnected)");
  // A raw 235 with scale 0.1 becomes 23.5. With a scale of 1, or none above zero, the integer is
  // returned unchanged.
  if (obj.Scale > 0 && obj.Scale != 1)
    return roundTo(static_cast<double>(val.Int) * obj.Scale, decimalsOfScale(obj.Scale));
  return val.Int;
}

bool isCleanMibIdentityText(std::string_view text, size_t minLength) {
  const std::string t(trimSpace(text));
  if (t.size() < minLength || t.size() > 96) return false;
  std::string l = toLowerAscii(t);
  const auto strip = [](char c) {
    return c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  // Stripped only for the comparisons below, so "--N/A--" is recognised as a placeholder; the
  // length limits above apply to the trimmed text with its punctuation.
  size_t b = 0, e = l.size();
  while (b < e && strip(l[b])) ++b;
  while (e > b && strip(l[e - 1])) --e;
  l = l.substr(b, e - b);
  if (l.empty()) return false;
  for (const char* p : {"na", "n/a", "none", "null", "unset", "default", "unknown", "unavailable"})
    if (l == p) return false;
  // Text made only of zeros, such as "0000", is refused as well.
  return l.find_first_not_of('0') != std::string::npos;
}

collector::MetricMap synthesizeCanonicalNutMetrics(const std::vector<MibLiveHit>& hits) {
  static const RE2 kSkip(
      "(?i)(config|setting|setpoint|thresh|limit|nominal|rated|rating|hyst|offset|calib|delay|countdown|timer|"
      "reboot|shutdown|start|stop|test|alarm|fault|trap|event|count|index|ident|descr|location|contact|version|"
      "date|model|serial|high|low|over|under|min|max)");
  collector::MetricMap out;
  std::optional<std::string> serial;
  int serialRank = 0;
  // The first value in range takes the key. One out of range leaves it free for a later hit.
  const auto trySet = [&out](const char* key, double v, double lo, double hi) {
    if (out.contains(key) || !inRange(v, lo, hi)) return;
    out[key] = v;
  };

  for (const MibLiveHit& h : hits) {
    const MibObjectDef& o = h.obj;
    if (!(o.Access.empty() || o.Access == "read-only")) continue;
    const bool scalar = h.idxSuffix.empty() || h.idxSuffix == "0";
    // Of a table only the first row is considered, so a reading at index "2" never stands in for
    // the whole device. Branches that also ask for scalar refuse even row 1.
    if (!scalar && h.idxSuffix != "1" && h.idxSuffix != "1.1") continue;
    const std::string n = toLowerAscii(trimSpace(o.Name));
    const bool enums = !o.Enums.empty();

    if (!h.val.IsInt) {
      if (enums) continue;
      const std::string t(trimSpace(h.val.Str));
      if ((n.ends_with("manufacturer") || n.ends_with("vendor")) && isCleanMibIdentityText(t, 2)) {
        if (!out.contains("device.mfr")) {
          out["device.mfr"] = t;
          out["ups.mfr"] = t;
        }
        continue;
      }
      if (has(n, "serial") && !has(n, "batt") && !has(n, "port") && isCleanMibIdentityText(t, 4)) {
        // A serial that seems to belong to an agent or card ranks below one of the device itself.
        // "cardSerialNumber" gives way to a later "upsSerialNumber", but not the reverse; between
        // equal ranks the first stays.
        const int rank = (has(n, "agent") || has(n, "card") || has(n, "nic")) && !has(n, "device") && !has(n, "ups")
                             ? 1
                             : 2;
        if (rank > serialRank) {
          serialRank = rank;
          serial = t;
        }
      }
      continue;
    }
    if (enums) continue;

    const int64_t v = h.val.Int;
    // The name filter applies to integers only; text serials were handled above, although the
    // pattern contains "serial". The sentinel test needs the raw value, before scaling.
    if (n.ends_with("status") || n.ends_with("state") || RE2::PartialMatch(n, kSkip) || isSentinelMibInt(v)) continue;
    const double s = o.Scale > 0 ? o.Scale : 1;
    double m = s * static_cast<double>(v);
    const std::string u = toLowerAscii(o.Units + " " + o.Description);
    // Captures m by reference, so a unit conversion made later in a branch is included when this
    // is called.
    const auto rounded = [&m] { return roundTo(m, 1); };
    const bool percent = has(u, "%") || has(u, "percent");

    if (has(n, "temp")) {
      if (v == 0) continue;
      // A scaled 77 becomes 25. Text that names both units is left unconverted.
      if (has(u, "fahrenheit") && !has(u, "celsius")) m = (m - 32) * 5 / 9;
      const bool ambient = (n.starts_with("emd") || n.starts_with("env") || n.starts_with("probe") ||
                            n.starts_with("sensor") || has(n, "external") || has(n, "room") || has(n, "rack")) &&
                           !has(u, "inside the ups");
      // Ambient is decided first, so a name starting with "env" that also contains "batt" still
      // goes to the ambient key.
      const char* key = ambient ? "ambient.temperature" : !has(n, "batt") ? "ups.temperature" : "battery.temperature";
      trySet(key, rounded(), -40, 125);
    } else if (has(n, "humid")) {
      if (v > 0) trySet("ambient.humidity", rounded(), 1, 100);
    } else if (scalar && has(n, "batt") && (has(n, "capacity") || has(n, "charge")) && percent) {
      // Percent is required because a capacity may be given in another unit, such as ampere-hours.
      trySet("battery.charge", rounded(), 0, 100);
    } else if (scalar && has(n, "batt") && has(n, "volt")) {
      if (v > 0) trySet("battery.voltage", rounded(), 1, 1500);
    } else if (scalar && has(n, "batt") && has(n, "current")) {
      // Negative currents are accepted; zero sets nothing.
      if (v != 0) trySet("battery.current", rounded(), -2000, 2000);
    } else if (has(n, "input") && has(n, "volt") && !has(n, "bypass")) {
      // Unlike the frequency branches, this one keeps a reading of 0.
      trySet("input.voltage", rounded(), 0, 1000);
    } else if (has(n, "input") && has(n, "freq") && !has(n, "bypass")) {
      if (v > 0) trySet("input.frequency", rounded(), 10, 450);
    } else if (has(n, "output") && has(n, "volt") && !has(n, "bypass")) {
      trySet("output.voltage", rounded(), 0, 1000);
    } else if (has(n, "output") && has(n, "freq") && !has(n, "bypass")) {
      if (v > 0) trySet("output.frequency", rounded(), 10, 450);
    } else if ((has(n, "output") || has(n, "ups")) && has(n, "load") && percent) {
      trySet("ups.load", rounded(), 0, 200);
    } else if (scalar && (has(n, "output") || has(n, "ups")) &&
               (has(n, "watt") || has(n, "realpower") || has(n, "activepower") || has(n, "truepower"))) {
      if (has(u, "kilowatt") || has(u, " kw")) m *= 1000;
      trySet("ups.realpower", rounded(), 0, 10'000'000);
    }
  }
  // Written only after the loop, since a later hit may still outrank an earlier serial.
  if (serial) {
    out["device.serial"] = *serial;
    out["ups.serial"] = *serial;
  }
  return out;
}

collector::MetricMap buildSupplementalMapFromHits(const std::vector<MibLiveHit>& hits) {
  collector::MetricMap out;
  for (const MibLiveHit& h : hits) {
    // An empty index and "0" share one key; when keys repeat, the last hit wins here.
    const std::string key = h.idxSuffix.empty() || h.idxSuffix == "0" ? "mib." + h.obj.Name
                                                                      : "mib." + h.obj.Name + "." + h.idxSuffix;
    out[key] = formatMibValue(h.val, h.obj);
  }
  // Canonical names lack the "mib." prefix, so they replace none of the entries above.
  for (auto& [k, v] : synthesizeCanonicalNutMetrics(hits)) out[k] = std::move(v);
  return out;
}

}  // namespace vorda::mibstore
