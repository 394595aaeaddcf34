#include "mibstore/mib_module.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "common/text.h"
#include "mibstore/oid_lookup.h"

namespace vorda::mibstore {

namespace {

using json::Json;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Json textListOrNull(const std::vector<std::string>& l) {
  if (l.empty()) return Json(nullptr);
  return json::textList(l);
}

template <typename T>
Status decodeTable(const Json& v, std::map<std::string, T>& out, Status (*one)(const Json&, T&)) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return fail("expected an object");
  std::map<std::string, T> tmp;
  for (const auto& [k, e] : v.items()) {
    T item;
    if (auto st = one(e, item); !st) return fail(Error::wrap(k, st.error()));
    tmp.emplace(k, std::move(item));
  }
  out = std::move(tmp);
  return {};
}

Status decodeObjectDef(const Json& v, MibObjectDef& o) {
  return json::Fields()
      .add("oid", o.OID)
      .add("name", o.Name)
      .add("module", o.Module)
      .add("syntax", o.Syntax)
      .add("units", o.Units)
      .add("access", o.Access)
      .add("description", o.Description)
      .add("enums", o.Enums)
      .add("scale", o.Scale)
      .add("is_tabular", o.IsTabular)
      .decodeObject(v);
}

Status decodeTrapDef(const Json& v, MibTrapDef& t) {
  return json::Fields()
      .add("oid", t.OID)
      .add("alt_oid", t.AltOID)
      .add("name", t.Name)
      .add("module", t.Module)
      .add("severity", t.Severity)
      .add("summary", t.Summary)
      .add("description", t.Description)
      .decodeObject(v);
}

Status decodeModule(const Json& v, CompiledMibModule& m) {
  return json::Fields()
      .add("module_name", m.ModuleName)
      .add("file_name", m.FileName)
      .add("imported_at", m.ImportedAt)
      .add("source", m.Source)
      .add("enterprise_roots", m.EnterpriseRoots)
      .add("object_subtrees", m.ObjectSubtrees)
      .add("verified_sys_oids", m.VerifiedSysOIDs)
      .add("symbols", m.Symbols)
      .custom("objects", [&m](const Json& x) { return decodeTable<MibObjectDef>(x, m.Objects, decodeObjectDef); })
      .custom("traps", [&m](const Json& x) { return decodeTable<MibTrapDef>(x, m.Traps, decodeTrapDef); })
      .decodeObject(v);
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Words of lower-case text: runs of letters and digits.
std::vector<std::string_view> lowerWords(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !isAsciiAlnum(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && isAsciiAlnum(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Units that a metric prefix may stand before ("centivolts", "deci-amps").
bool isUnitStem(std::string_view w) {
  static constexpr std::array<std::string_view, 20> kStems = {
      "volt", "volts", "amp", "amps", "ampere", "amperes", "watt", "watts", "hertz", "hz",
      "degree", "degrees", "second", "seconds", "percent", "va", "celsius", "kelvin", "vac", "vdc"};
  return std::find(kStems.begin(), kStems.end(), w) != kStems.end();
}

bool hasPrefixedUnit(const std::vector<std::string_view>& words, std::string_view prefix) {
  for (size_t i = 0; i < words.size(); ++i) {
    const auto w = words[i];
    if (w == prefix) {
      if (i + 1 < words.size() && isUnitStem(words[i + 1])) return true;
    } else if (w.starts_with(prefix) && isUnitStem(w.substr(prefix.size()))) {
      return true;
    }
  }
  return false;
}

bool hasWord(const std::vector<std::string_view>& words, std::initializer_list<std::string_view> any) {
  for (auto w : words)
    for (auto a : any)
      if (w == a) return true;
  return false;
}

void eraseAll(std::string& s, std::string_view what) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

}  // namespace

Json toJson(const MibObjectDef& o) {
  Json j = Json::object();
  j["oid"] = o.OID;
  j["name"] = o.Name;
  j["module"] = o.Module;
  j["syntax"] = o.Syntax;
  if (!o.Units.empty()) j["units"] = o.Units;
  if (!o.Access.empty()) j["access"] = o.Access;
  if (!o.Description.empty()) j["description"] = o.Description;
  if (!o.Enums.empty()) j["enums"] = json::textMap(o.Enums);
  if (o.Scale != 0) j["scale"] = json::number(o.Scale);
  if (o.IsTabular) j["is_tabular"] = true;
  return j;
}

Json toJson(const MibTrapDef& t) {
  Json j = Json::object();
  j["oid"] = t.OID;
  if (!t.AltOID.empty()) j["alt_oid"] = t.AltOID;
  j["name"] = t.Name;
  j["module"] = t.Module;
  j["severity"] = t.Severity;
  j["summary"] = t.Summary;
  if (!t.Description.empty()) j["description"] = t.Description;
  return j;
}

Json toJson(const CompiledMibModule& m) {
  Json j = Json::object();
  j["module_name"] = m.ModuleName;
  j["file_name"] = m.FileName;
  j["imported_at"] = m.ImportedAt;
  j["source"] = m.Source;
  j["enterprise_roots"] = textListOrNull(m.EnterpriseRoots);
  if (!m.ObjectSubtrees.empty()) j["object_subtrees"] = json::textList(m.ObjectSubtrees);
  if (!m.VerifiedSysOIDs.empty()) j["verified_sys_oids"] = json::textList(m.VerifiedSysOIDs);
  if (!m.Symbols.empty()) j["symbols"] = json::textMap(m.Symbols);
  Json objects = Json::object();
  for (const auto& [k, o] : m.Objects) objects[k] = toJson(o);
  j["objects"] = std::move(objects);
  Json traps = Json::object();
  for (const auto& [k, t] : m.Traps) traps[k] = toJson(t);
  j["traps"] = std::move(traps);
  return j;
}

Json toJson(const CompiledIndexFile& f) {
  Json j = Json::object();
  j["schema_version"] = f.SchemaVersion;
  j["updated_at"] = f.UpdatedAt;
  Json modules = Json::object();
  for (const auto& [k, m] : f.Modules) modules[k] = toJson(m);
  j["modules"] = std::move(modules);
  return j;
}

Result<CompiledIndexFile> decodeIndexFile(std::string_view text) {
  CompiledIndexFile f;
  auto st = json::Fields()
                .add("schema_version", f.SchemaVersion)
                .add("updated_at", f.UpdatedAt)
                .custom("modules",
                        [&f](const Json& x) { return decodeTable<CompiledMibModule>(x, f.Modules, decodeModule); })
                .decode(text);
  if (!st) return fail(st.error());
  return f;
}

Result<CompiledMibModule> decodeCompiledModule(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  CompiledMibModule m;
  if (auto st = decodeModule(*parsed, m); !st) return fail(st.error());
  return m;
}

std::string trimOid(std::string_view oid) {
  size_t b = 0, e = oid.size();
  while (b < e && isBlank(oid[b])) ++b;
  while (e > b && isBlank(oid[e - 1])) --e;
  while (b < e && oid[b] == '.') ++b;
  while (e > b && oid[e - 1] == '.') --e;
  return std::string(oid.substr(b, e - b));
}

bool oidUnder(std::string_view oid, std::string_view root) {
  return oid.size() > root.size() && oid.starts_with(root) && oid[root.size()] == '.';
}

std::string utcNowRfc3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

double inferScaleFromUnitsDesc(std::string_view units, std::string_view description) {
  static const RE2 kHundredth(R"((?i)\b0\.01(?:[^0-9.]|$))");
  static const RE2 kTenth(R"((?i)\b0\.1(?:[^0-9.]|$))");
  std::string text = toLowerAscii(units);
  text += ' ';
  text += toLowerAscii(description);
  eraseAll(text, "version 0.1");
  eraseAll(text, "rev 0.1");
  const auto words = lowerWords(text);
  // The patterns can only match where "0.0" or "0.1" stands.
  const bool decimal = text.find("0.0") != std::string::npos || text.find("0.1") != std::string::npos;
  if ((decimal && RE2::PartialMatch(text, kHundredth)) || hasWord(words, {"hundredth", "hundredths"}) ||
      hasPrefixedUnit(words, "centi"))
    return 0.01;
  if ((decimal && RE2::PartialMatch(text, kTenth)) || hasWord(words, {"tenth", "tenths"}) || hasPrefixedUnit(words, "deci") ||
      text.find("1/10") != std::string::npos)
    return 0.1;
  return 1;
}

size_t oidArcCount(std::string_view oid) {
  const std::string t = trimOid(oid);
  if (t.empty()) return 0;
  return static_cast<size_t>(std::count(t.begin(), t.end(), '.')) + 1;
}

std::vector<std::string> computeObjectSubtrees(const std::map<std::string, MibObjectDef>& objects) {
  if (objects.empty()) return {};
  std::vector<std::string> all;
  std::set<std::string> candidates;
  for (const auto& [key, _] : objects) {
    std::string k = trimOid(key);
    if (k.empty()) continue;
    all.push_back(k);
    const size_t dot = k.rfind('.');
    if (dot != std::string::npos && oidArcCount(std::string_view(k).substr(0, dot)) >= 7)
      candidates.insert(k.substr(0, dot));
    else
      candidates.insert(k);
  }
  // How many of all OIDs are S or lie under S: all is sorted, so they form one run from S on.
  std::sort(all.begin(), all.end());
  auto population = [&all](const std::string& s) {
    size_t n = 0;
    for (auto it = std::lower_bound(all.begin(), all.end(), s); it != all.end(); ++it) {
      if (*it == s || oidUnder(*it, s))
        ++n;
      else if (!it->starts_with(s))
        break;
      if (n > 20) break;
    }
    return n;
  };
  std::vector<std::string> kept;
  std::vector<size_t> keptPopulation;
  for (const auto& c : candidates) {
    bool drop = false;
    const size_t arcs = oidArcCount(c);
    for (size_t i = 0; i < kept.size() && !drop; ++i) {
      const auto& s = kept[i];
      if (oidUnder(c, s) && arcs - oidArcCount(s) < 3 && keptPopulation[i] <= 20) drop = true;
    }
    if (!drop) {
      kept.push_back(c);
      keptPopulation.push_back(population(c));
    }
  }
  return kept;
}

CompiledMibModule normalizeCompiledModule(CompiledMibModule m) {
  std::vector<std::string> prefixes;
  for (const auto& [name, oid] : m.Symbols) {
    const std::string lower = toLowerAscii(trimSpace(name));
    const std::string o = trimSpace(oid);
    if ((lower.ends_with("entry") || lower.ends_with("table")) && !o.empty()) prefixes.push_back(o + ".");
  }
  for (auto& [key, obj] : m.Objects) {
    std::string oid = trimSpace(obj.OID);
    if (oid.empty()) {
      oid = trimSpace(key);
      obj.OID = oid;
    }
    if (!obj.IsTabular)
      for (const auto& p : prefixes)
        if (oid.starts_with(p)) {
          obj.IsTabular = true;
          break;
        }
    if (obj.Scale == 0) obj.Scale = inferScaleFromUnitsDesc(obj.Units, obj.Description);
  }
  if (m.ObjectSubtrees.empty() && !m.Objects.empty()) m.ObjectSubtrees = computeObjectSubtrees(m.Objects);
  return m;
}

CoverResult moduleCoversSysOID(std::string_view sysOID, const CompiledMibModule& m) {
  if (sysOID.empty()) return {};
  for (const auto& v : m.VerifiedSysOIDs)
    if (trimSpace(v) == sysOID) return {true, true};
  for (const auto& s : m.ObjectSubtrees) {
    const std::string t = trimOid(s);
    if (!t.empty() && (t == sysOID || oidUnder(t, sysOID) || oidUnder(sysOID, t))) return {true, true};
  }
  for (const auto& r : m.EnterpriseRoots) {
    const std::string t = trimOid(r);
    if (t == "1.3.6.1.2.1.33" && (sysOID == t || oidUnder(sysOID, t))) return {true, true};
  }
  for (const auto& r : m.EnterpriseRoots) {
    const std::string t = trimOid(r);
    if (!t.empty() && (t == sysOID || oidUnder(sysOID, t) || oidUnder(t, sysOID))) return {false, true};
  }
  return {};
}

ObjectLookup lookupObjectInModule(std::string_view oid, const CompiledMibModule& m) {
  return lookupObjectIn(oid, m.Objects);
}

bool isDynamicAlarmObject(const MibObjectDef& o) {
  if (!o.IsTabular) return false;
  const std::string n = toLowerAscii(o.Name);
  return n.find("alarm") != std::string::npos || n.find("fault") != std::string::npos ||
         n.find("event") != std::string::npos;
}

}  // namespace vorda::mibstore
