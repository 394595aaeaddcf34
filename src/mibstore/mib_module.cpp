#include "mibstore/mib_module.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <unordered_map>


#include "common/text.h"
#include "mibstore/oid_lookup.h"

namespace vorda::mibstore {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Neither end is a byte that could begin a space (ASCII or UTF-8): trimming would change nothing.
bool hasPlainEnds(std::string_view s) {
  const auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7f; };
  return !s.empty() && plain(s.front()) && plain(s.back());
}

// trimSpace(s) when it would change s, else empty (the caller then uses s itself).
std::string trimmedCopyIfNeeded(std::string_view s) { return hasPlainEnds(s) ? std::string() : trimSpace(s); }

bool endsWithFold(std::string_view s, std::string_view lowerSuffix) {
  if (s.size() < lowerSuffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - lowerSuffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != lowerSuffix[i]) return false;
  }
  return true;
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

// The number stands on its own: no word character before it, no digit or point after it.
bool hasDecimal(std::string_view text, std::string_view number) {
  const auto word = [](char c) { return isAsciiAlnum(c) || c == '_'; };
  for (size_t p = text.find(number); p != std::string_view::npos; p = text.find(number, p + 1)) {
    const size_t e = p + number.size();
    if ((p == 0 || !word(text[p - 1])) && (e == text.size() || !((text[e] >= '0' && text[e] <= '9') || text[e] == '.'))) return true;
  }
  return false;
}

void eraseAll(std::string& s, std::string_view what) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

}  // namespace

std::string_view trimOidView(std::string_view oid) {
  size_t b = 0, e = oid.size();
  while (b < e && isBlank(oid[b])) ++b;
  while (e > b && isBlank(oid[e - 1])) --e;
  while (b < e && oid[b] == '.') ++b;
  while (e > b && oid[e - 1] == '.') --e;
  return oid.substr(b, e - b);
}

std::string trimOid(std::string_view oid) { return std::string(trimOidView(oid)); }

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
  std::string text;
  text.reserve(units.size() + 1 + description.size());
  const auto lower = [&text](std::string_view s) {
    for (char ch : s) text += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  };
  lower(units);
  text += ' ';
  lower(description);
  eraseAll(text, "version 0.1");
  eraseAll(text, "rev 0.1");
  // Most objects carry none of the words below: answer those without cutting the text into words.
  static constexpr std::array<std::string_view, 7> kHints = {"0.0", "0.1", "1/10", "tenth", "hundredth", "centi", "deci"};
  if (std::none_of(kHints.begin(), kHints.end(), [&text](std::string_view h) { return text.find(h) != std::string::npos; }))
    return 1;
  const auto words = lowerWords(text);
  // The patterns can only match where "0.0" or "0.1" stands.
  const bool decimal = text.find("0.0") != std::string::npos || text.find("0.1") != std::string::npos;
  if ((decimal && hasDecimal(text, "0.01")) || hasWord(words, {"hundredth", "hundredths"}) ||
      hasPrefixedUnit(words, "centi"))
    return 0.01;
  if ((decimal && hasDecimal(text, "0.1")) || hasWord(words, {"tenth", "tenths"}) || hasPrefixedUnit(words, "deci") ||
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
  // Views into the map's keys: a module of thousands of objects is not copied twice over.
  std::vector<std::string_view> all;
  std::set<std::string_view> candidates;
  all.reserve(objects.size());
  for (const auto& [key, _] : objects) {
    const std::string_view k = trimOidView(key);
    if (k.empty()) continue;
    all.push_back(k);
    const size_t dot = k.rfind('.');
    if (dot != std::string::npos && oidArcCount(k.substr(0, dot)) >= 7)
      candidates.insert(k.substr(0, dot));
    else
      candidates.insert(k);
  }
  // How many of all OIDs are S or lie under S: all is sorted, so they form one run from S on.
  std::sort(all.begin(), all.end());
  auto population = [&all](std::string_view s) {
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
  for (const auto c : candidates) {
    bool drop = false;
    const size_t arcs = oidArcCount(c);
    for (size_t i = 0; i < kept.size() && !drop; ++i) {
      const auto& s = kept[i];
      if (oidUnder(c, s) && arcs - oidArcCount(s) < 3 && keptPopulation[i] <= 20) drop = true;
    }
    if (!drop) {
      kept.emplace_back(c);
      keptPopulation.push_back(population(c));
    }
  }
  return kept;
}

CompiledMibModule normalizeCompiledModule(CompiledMibModule m) {
  std::vector<std::string> prefixes;
  for (const auto& [name, oid] : m.Symbols) {
    const std::string n = trimmedCopyIfNeeded(name);
    const std::string_view nv = n.empty() ? std::string_view(name) : std::string_view(n);
    if (!(endsWithFold(nv, "entry") || endsWithFold(nv, "table"))) continue;
    const std::string o = trimSpace(oid);
    if (!o.empty()) prefixes.push_back(o + ".");
  }
  for (auto& [key, obj] : m.Objects) {
    const std::string trimmed = trimmedCopyIfNeeded(obj.OID);
    std::string_view oid = trimmed.empty() ? std::string_view(obj.OID) : std::string_view(trimmed);
    if (!hasPlainEnds(obj.OID) && trimmed.empty()) {
      obj.OID = trimSpace(key);
      oid = obj.OID;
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
