#include "mibstore/smi_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"

namespace vorda::mibstore {

namespace {

constexpr size_t kMaxBodyTokens = 20000;     // one definition's clauses
constexpr size_t kMaxValueTokens = 2 * kMaxOidArcs;
constexpr int kMaxResolutionPasses = 16;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '-'; }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }
// A descriptor as the patterns take it: a letter, then letters, digits, "_" and "-".
bool isDescriptor(std::string_view s) { return !s.empty() && isAlpha(s[0]); }

// Runs of blanks to one space, ends trimmed; stops once the result is longer than limit.
std::string collapseBlanks(std::string_view s, size_t limit = std::string::npos) {
  std::string out;
  out.reserve(std::min(s.size(), limit == std::string::npos ? s.size() : limit + 1));
  bool blank = false;
  for (char c : s) {
    if (out.size() > limit) break;
    if (isBlank(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// ---- tokens of the cleaned text ----

enum class Tok : uint8_t { Name, String, Assign, LBrace, RBrace, Other };

struct Token {
  Tok kind;
  bool lineStart;  // first token on its line
  uint32_t begin;
  uint32_t end;
};

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  out.reserve(s.size() / 6);
  size_t i = 0;
  bool lineStart = true;
  const auto at = [&](size_t p) { return static_cast<uint32_t>(p); };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
      continue;
    }
    if (isBlank(c)) {
      ++i;
      continue;
    }
    const size_t b = i;
    Tok kind = Tok::Other;
    if (c == '"') {
      const size_t q = s.find('"', i + 1);
      i = q == std::string_view::npos ? s.size() : q + 1;
      kind = Tok::String;
    } else if (isNameChar(c)) {
      while (i < s.size() && isNameChar(s[i])) ++i;
      kind = Tok::Name;
    } else if (s.substr(i, 3) == "::=") {
      i += 3;
      kind = Tok::Assign;
    } else {
      ++i;
      if (c == '{') kind = Tok::LBrace;
      if (c == '}') kind = Tok::RBrace;
    }
    out.push_back(Token{kind, lineStart, at(b), at(i)});
    lineStart = false;
  }
  return out;
}

struct Cursor {
  std::string_view text;
  const std::vector<Token>& toks;

  std::string_view str(size_t i) const { return text.substr(toks[i].begin, toks[i].end - toks[i].begin); }
  bool is(size_t i, Tok k) const { return i < toks.size() && toks[i].kind == k; }
  bool name(size_t i, std::string_view word) const { return is(i, Tok::Name) && str(i) == word; }
  bool nameFold(size_t i, std::string_view word) const { return is(i, Tok::Name) && equalFoldAscii(str(i), word); }
  // The inside of a quoted text token.
  std::string_view quoted(size_t i) const {
    auto s = str(i);
    s.remove_prefix(1);
    if (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
  }
};

enum class DefKind { OidDef, ObjectType, NotificationType, TrapType };

// The definition keyword after a line-opening name, and how many tokens it takes.
std::optional<std::pair<DefKind, size_t>> definitionKeyword(const Cursor& c, size_t i) {
  if (c.name(i, "OBJECT") && c.name(i + 1, "IDENTIFIER")) return std::pair{DefKind::OidDef, size_t{2}};
  if (c.name(i, "MODULE-IDENTITY") || c.name(i, "OBJECT-IDENTITY") || c.name(i, "NOTIFICATION-IDENTITY"))
    return std::pair{DefKind::OidDef, size_t{1}};
  if (c.name(i, "OBJECT-TYPE")) return std::pair{DefKind::ObjectType, size_t{1}};
  if (c.name(i, "NOTIFICATION-TYPE")) return std::pair{DefKind::NotificationType, size_t{1}};
  if (c.name(i, "TRAP-TYPE")) return std::pair{DefKind::TrapType, size_t{1}};
  return std::nullopt;
}

// A line-opening name followed by a definition keyword; "x OBJECT IDENTIFIER" only with its "::=".
bool opensDefinition(const Cursor& c, size_t i) {
  const auto kw = definitionKeyword(c, i + 1);
  if (!kw) return false;
  if (kw->first == DefKind::OidDef && kw->second == 2) return c.is(i + 3, Tok::Assign);
  return true;
}

struct RawDef {
  DefKind kind;
  std::string_view name;              // views into the cleaned text
  size_t bodyBegin = 0, bodyEnd = 0;  // token range of the clauses
  std::string_view value;             // braced value, or the trap number
};

struct Scan {
  std::string moduleName;
  bool hasHeader = false;
  std::vector<std::string> parents;
  std::vector<RawDef> defs;
  bool tooMany = false;
};

bool isStandardImport(std::string_view name) {
  const std::string up = toUpperAscii(name);
  return up.starts_with("SNMPV2-") || up.starts_with("SNMP-") || up.starts_with("RFC") || up == "INET-ADDRESS-MIB";
}

// One walk over the tokens: header, the first IMPORTS clause, and every definition. A definition
// counts only with its own "::=" (and braced value): a SEQUENCE member "x OBJECT IDENTIFIER," or a
// "SYNTAX OBJECT IDENTIFIER" line is no definition.
Scan scanDefinitions(const Cursor& c) {
  Scan out;
  const auto& t = c.toks;
  bool importsSeen = false;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i].kind != Tok::Name) {
      ++i;
      continue;
    }
    if (c.nameFold(i, "IMPORTS")) {
      size_t j = i + 1;
      while (j < t.size() && !(t[j].kind == Tok::Other && c.str(j) == ";")) {
        if (!importsSeen && c.nameFold(j, "FROM") && c.is(j + 1, Tok::Name) && isDescriptor(c.str(j + 1))) {
          const std::string p(c.str(j + 1));
          if (!isStandardImport(p)) out.parents.push_back(p);
        }
        ++j;
      }
      importsSeen = true;
      i = j + 1;
      continue;
    }
    if (!t[i].lineStart || !isDescriptor(c.str(i))) {
      ++i;
      continue;
    }
    if (!out.hasHeader && c.name(i + 1, "DEFINITIONS") && c.is(i + 2, Tok::Assign) && c.name(i + 3, "BEGIN")) {
      out.hasHeader = true;
      out.moduleName = std::string(c.str(i));
      i += 4;
      continue;
    }
    if (c.name(i + 1, "MACRO")) {  // macro bodies of the SMI modules themselves
      size_t j = i + 2;
      while (j < t.size() && !c.name(j, "END")) ++j;
      i = j + 1;
      continue;
    }
    const auto kw = definitionKeyword(c, i + 1);
    if (!kw) {
      ++i;
      continue;
    }
    RawDef d{kw->first, c.str(i), i + 1 + kw->second, 0, {}};
    size_t j = d.bodyBegin;
    if (d.kind == DefKind::OidDef && kw->second == 2) {
      // NAME OBJECT IDENTIFIER ::= { ... }, nothing in between.
      if (!c.is(j, Tok::Assign)) {
        ++i;
        continue;
      }
    } else {
      while (j < t.size() && t[j].kind != Tok::Assign && j - d.bodyBegin < kMaxBodyTokens) {
        // Another definition opens before this one's "::=": this one has none.
        if (t[j].lineStart && t[j].kind == Tok::Name && opensDefinition(c, j)) break;
        ++j;
      }
      if (!c.is(j, Tok::Assign)) {
        ++i;
        continue;
      }
    }
    d.bodyEnd = j;
    ++j;  // "::="
    if (d.kind == DefKind::TrapType) {
      if (!c.is(j, Tok::Name) || !allDigits(c.str(j))) {
        ++i;
        continue;
      }
      d.value = c.str(j);
      i = j + 1;
    } else {
      if (!c.is(j, Tok::LBrace)) {
        ++i;
        continue;
      }
      size_t k = j + 1;
      while (k < t.size() && t[k].kind != Tok::RBrace && t[k].kind != Tok::String && k - j <= kMaxValueTokens) ++k;
      if (!c.is(k, Tok::RBrace) || k == j + 1) {
        ++i;
        continue;
      }
      d.value = c.text.substr(t[j].end, t[k].begin - t[j].end);
      i = k + 1;
    }
    if (out.defs.size() >= kMaxMibDefinitions) {
      out.tooMany = true;
      return out;
    }
    out.defs.push_back(std::move(d));
  }
  return out;
}

// ---- clauses of one definition ----

std::optional<size_t> findName(const Cursor& c, size_t b, size_t e, std::string_view word, bool fold) {
  for (size_t i = b; i < e; ++i)
    if (fold ? c.nameFold(i, word) : c.name(i, word)) return i;
  return std::nullopt;
}

std::string syntaxClause(const Cursor& c, size_t b, size_t e) {
  const auto s = findName(c, b, e, "SYNTAX", true);
  if (!s || *s + 1 >= e) return {};
  static constexpr std::array<std::string_view, 7> kEnds = {"UNITS",       "MAX-ACCESS", "ACCESS", "STATUS",
                                                            "DESCRIPTION", "INDEX",      "DEFVAL"};
  // Clause words end it outside braces only: an enumeration label such as status(1) does not.
  int depth = 0;
  size_t j = *s + 1;
  for (; j < e; ++j) {
    if (c.toks[j].kind == Tok::LBrace) ++depth;
    if (c.toks[j].kind == Tok::RBrace && depth > 0) --depth;
    if (depth == 0 && c.toks[j].kind == Tok::Name &&
        std::find(kEnds.begin(), kEnds.end(), c.str(j)) != kEnds.end())
      break;
  }
  if (j == *s + 1) return {};
  return collapseBlanks(c.text.substr(c.toks[*s + 1].begin, c.toks[j - 1].end - c.toks[*s + 1].begin));
}

std::string_view stringAfter(const Cursor& c, size_t b, size_t e, std::string_view word) {
  for (size_t i = b; i + 1 < e; ++i)
    if (c.nameFold(i, word) && c.is(i + 1, Tok::String)) return c.quoted(i + 1);
  return {};
}

std::string accessClause(const Cursor& c, size_t b, size_t e) {
  for (size_t i = b; i + 1 < e; ++i)
    if ((c.nameFold(i, "MAX-ACCESS") || c.nameFold(i, "ACCESS")) && c.is(i + 1, Tok::Name)) {
      const auto v = c.str(i + 1);
      if (std::all_of(v.begin(), v.end(), [](char ch) { return isAlpha(ch) || isDigit(ch) || ch == '-'; }))
        return toLowerAscii(v);
    }
  return {};
}

bool hasIndexClause(const Cursor& c, size_t b, size_t e) {
  for (size_t i = b; i + 1 < e; ++i)
    if (c.name(i, "INDEX") && c.is(i + 1, Tok::LBrace)) return true;
  return false;
}

// label(value) pairs of an enumerated syntax.
std::map<std::string, std::string> enumItems(std::string_view syn) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < syn.size()) {
    if (!isAlpha(syn[i]) || (i > 0 && isNameChar(syn[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < syn.size() && isNameChar(syn[j])) ++j;
    const std::string_view label = syn.substr(i, j - i);
    size_t k = j;
    while (k < syn.size() && isBlank(syn[k])) ++k;
    if (k < syn.size() && syn[k] == '(') {
      ++k;
      while (k < syn.size() && isBlank(syn[k])) ++k;
      const size_t nb = k;
      if (k < syn.size() && syn[k] == '-') ++k;
      const size_t db = k;
      while (k < syn.size() && isDigit(syn[k])) ++k;
      const size_t ne = k;
      while (k < syn.size() && isBlank(syn[k])) ++k;
      if (ne > db && k < syn.size() && syn[k] == ')') {
        out[std::string(syn.substr(nb, ne - nb))] = std::string(label);
        i = k + 1;
        continue;
      }
    }
    i = j;
  }
  return out;
}

// ---- enterprise roots ----

std::string enterpriseRootOf(std::string_view oid) {
  constexpr std::string_view kEnt = "1.3.6.1.4.1.";
  if (oid.starts_with(kEnt)) {
    size_t k = kEnt.size();
    while (k < oid.size() && isDigit(oid[k])) ++k;
    if (k > kEnt.size()) return std::string(oid.substr(0, k));
    return {};
  }
  if (oid == "1.3.6.1.2.1.33" || oidUnder(oid, "1.3.6.1.2.1.33")) return "1.3.6.1.2.1.33";
  return {};
}

struct BaseSymbol {
  std::string_view name, oid;
};
constexpr std::array<BaseSymbol, 19> kBaseSymbols = {{
    {"iso", "1"},
    {"org", "1.3"},
    {"dod", "1.3.6"},
    {"internet", "1.3.6.1"},
    {"directory", "1.3.6.1.1"},
    {"mgmt", "1.3.6.1.2"},
    {"mib-2", "1.3.6.1.2.1"},
    {"system", "1.3.6.1.2.1.1"},
    {"interfaces", "1.3.6.1.2.1.2"},
    {"upsMIB", "1.3.6.1.2.1.33"},
    {"experimental", "1.3.6.1.3"},
    {"private", "1.3.6.1.4"},
    {"enterprises", "1.3.6.1.4.1"},
    {"security", "1.3.6.1.5"},
    {"snmpV2", "1.3.6.1.6"},
    {"snmpDomains", "1.3.6.1.6.1"},
    {"snmpProxys", "1.3.6.1.6.2"},
    {"snmpModules", "1.3.6.1.6.3"},
    {"snmpMIB", "1.3.6.1.6.3.1"},
}};

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Words of a name and description for the severity test: camelCase, digits and punctuation split.
std::vector<std::string> severityWords(std::string_view name, std::string_view description) {
  std::vector<std::string> words;
  std::string cur;
  const auto flush = [&] {
    if (!cur.empty()) words.push_back(toLowerAscii(cur));
    cur.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    if (!isAlpha(ch) && !isDigit(ch)) {
      flush();
      continue;
    }
    if (!cur.empty()) {
      const char prev = cur.back();
      const bool lowerToUpper = (isLower(prev) || isDigit(prev)) && isUpper(ch);
      const bool acronymEnd = isUpper(prev) && isUpper(ch) && i + 1 < name.size() && isLower(name[i + 1]);
      if (lowerToUpper || acronymEnd) flush();
    }
    cur += ch;
  }
  flush();
  for (char ch : description) {
    if (isAlpha(ch) || isDigit(ch))
      cur += ch;
    else
      flush();
  }
  flush();
  return words;
}

// A key of one or more words matches consecutive words; the last may carry a plain ending
// ("returned", "failure", "alarms"), and a key's words may also stand written together.
bool severityKeyHits(const std::vector<std::string>& words, std::string_view key) {
  static constexpr std::array<std::string_view, 7> kEndings = {"", "s", "es", "ed", "ing", "ure", "ures"};
  std::string joined;
  for (char ch : key)
    if (ch != ' ') joined += ch;
  const auto matches = [&](std::string_view w, std::string_view k) {
    if (!w.starts_with(k)) return false;
    const auto rest = w.substr(k.size());
    return std::find(kEndings.begin(), kEndings.end(), rest) != kEndings.end();
  };
  const auto keyWords = splitFields(key);
  for (size_t i = 0; i < words.size(); ++i) {
    if (matches(words[i], joined)) return true;
    if (keyWords.size() > 1 && i + keyWords.size() <= words.size()) {
      bool all = true;
      for (size_t k = 0; k < keyWords.size() && all; ++k) {
        const bool last = k + 1 == keyWords.size();
        all = last ? matches(words[i + k], keyWords[k]) : words[i + k] == keyWords[k];
      }
      if (all) return true;
    }
  }
  return false;
}

}  // namespace

std::string stripSmiComments(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool quoted = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    size_t i = 0;
    while (i < line.size()) {
      // Copy up to the next byte that matters here: a quote, or outside quotes a dash.
      size_t j = i;
      while (j < line.size() && line[j] != '"' && (quoted || line[j] != '-')) ++j;
      out.append(line.substr(i, j - i));
      i = j;
      if (i >= line.size()) break;
      if (line[i] == '"') {
        quoted = !quoted;
        out += '"';
        ++i;
        continue;
      }
      if (i + 1 < line.size() && line[i + 1] == '-') {
        const size_t close = line.find("--", i + 2);
        if (close != std::string_view::npos) {
          i = close + 2;
          continue;
        }
        // To the end of the line; a commented units clause still counts as one.
        const std::string rest = trimSpace(line.substr(i + 2));
        if (rest.size() > 6 && hasPrefixFold(rest, "UNITS ")) {
          std::string unit = trimSpace(std::string_view(rest).substr(6));
          while (!unit.empty() && unit.front() == '"') unit.erase(unit.begin());
          while (!unit.empty() && unit.back() == '"') unit.pop_back();
          if (!unit.empty() && unit.find_first_of("{};") == std::string::npos) out += " UNITS \"" + unit + "\"";
        }
        i = line.size();
        break;
      }
      out += '-';
      ++i;
    }
    out += '\n';
    if (nl == text.size()) break;
    pos = nl + 1;
  }
  return out;
}

namespace {

// lookup(name) gives the OID a name stands for, or nullptr.
template <typename Lookup>
std::string resolveWith(std::string_view value, Lookup&& lookup) {
  std::vector<std::string_view> elems;
  for (size_t i = 0; i < value.size();) {
    while (i < value.size() && isBlank(value[i])) ++i;
    size_t j = i;
    while (j < value.size() && !isBlank(value[j])) ++j;
    if (j > i) elems.push_back(value.substr(i, j - i));
    if (elems.size() > kMaxOidArcs) return {};
    i = j;
  }
  if (elems.empty()) return {};
  std::string out;
  size_t arcs = 0;
  const auto addArc = [&](std::string_view digits) {
    // An arc is an unsigned 32-bit number.
    if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return false;
    if (!out.empty()) out += '.';
    out += digits;
    return ++arcs <= kMaxOidArcs;
  };
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string_view e = elems[i];
    if (allDigits(e)) {
      if (!addArc(e)) return {};
      continue;
    }
    // name(number)
    const size_t open = e.find('(');
    if (open != std::string_view::npos && open > 0 && isAlpha(e[0]) && e.back() == ')' &&
        std::all_of(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(open), isNameChar) &&
        allDigits(e.substr(open + 1, e.size() - open - 2))) {
      if (!addArc(e.substr(open + 1, e.size() - open - 2))) return {};
      continue;
    }
    const std::string* oid = lookup(e);
    if (!oid || oid->empty()) return {};
    if (i == 0) {
      out = *oid;
      arcs = oidArcCount(out);
      if (arcs > kMaxOidArcs) return {};
    } else {
      if (oid->find('.') != std::string::npos) return {};
      if (!addArc(*oid)) return {};
    }
  }
  return out;
}

// The parse's symbol table without copying the stored modules' symbols: names this file
// resolved, then the base symbols, then the known tables in order, then enterprise comments.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

struct SymbolView {
  std::span<const SymbolTable> known;
  NameMap resolved;
  NameMap comments;

  const std::string* find(std::string_view name) const {
    if (auto it = resolved.find(name); it != resolved.end()) return &it->second;
    if (const std::string* b = baseSymbol(name)) return b;
    if (!known.empty()) {
      const std::string key(name);
      for (const auto& t : known)
        if (auto it = t.find(key); it != t.end() && !it->second.empty()) return &it->second;
    }
    if (auto it = comments.find(name); it != comments.end()) return &it->second;
    return nullptr;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }

  static const std::string* baseSymbol(std::string_view name) {
    static const NameMap kBase = [] {
      NameMap m;
      for (const auto& b : kBaseSymbols) m.emplace(b.name, b.oid);
      return m;
    }();
    auto it = kBase.find(name);
    return it == kBase.end() ? nullptr : &it->second;
  }
};

}  // namespace

std::string resolveBracedOid(std::string_view value, const std::unordered_map<std::string, std::string>& symbols) {
  return resolveWith(value, [&symbols](std::string_view name) -> const std::string* {
    auto it = symbols.find(std::string(name));
    return it == symbols.end() ? nullptr : &it->second;
  });
}

std::string humanizeSmiIdentifier(std::string_view name) {
  const std::string t = trimSpace(name);
  std::string spaced;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i + 1 < t.size() && (isLower(t[i]) || isDigit(t[i])) && isUpper(t[i + 1])) {
      spaced += t[i];
      spaced += ' ';
      spaced += t[i + 1];
      ++i;
      continue;
    }
    spaced += t[i];
  }
  for (char& ch : spaced)
    if (ch == '_' || ch == '-') ch = ' ';
  std::string out;
  for (auto w : splitFields(spaced)) {
    if (w.size() > 1 && toLowerAscii(w) == w) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string classifyTrapSeverityFromText(std::string_view name, std::string_view description) {
  struct Group {
    std::string_view severity;
    std::vector<std::string_view> keys;
  };
  static const std::array<Group, 4> kGroups = {{
      {"info", {"test", "heartbeat", "informational"}},
      {"normal", {"restored", "return", "cleared", "normal", "recovered", "completed", "end", "ok"}},
      {"critical",
       {"lowbattery", "low battery", "depleted", "overload", "fault", "shutdown", "imminent", "overtemp",
        "overtemperature", "charger fail", "output off", "emergency", "critical"}},
      {"warning", {"battery", "bypass", "power fail", "utility", "mains", "warning", "alarm", "lost"}},
  }};
  const auto words = severityWords(name, description);
  for (const auto& g : kGroups)
    for (auto k : g.keys)
      if (severityKeyHits(words, k)) return std::string(g.severity);
  return "info";
}

std::string cleanSingleLineDesc(std::string_view text) {
  std::string s = collapseBlanks(text, 220);
  if (s.size() > 220) {
    s.resize(217);
    s += "...";
  }
  return s;
}

Result<CompiledMibModule> ParseMibContent(std::string_view fileName, std::string_view content,
                                          std::string_view source, std::span<const SymbolTable> knownSymbols,
                                          MibParseReport* report) {
  if (content.size() > kMaxMibFileBytes)
    return fail(fmt::format("file '{}' is too large ({} bytes, at most {})", fileName, content.size(),
                            kMaxMibFileBytes));
  const std::string cleaned = stripSmiComments(content);
  const std::vector<Token> toks = tokenize(cleaned);
  const Cursor c{cleaned, toks};
  Scan scan = scanDefinitions(c);
  if (!scan.hasHeader) return fail("invalid file format: missing SMI 'DEFINITIONS ::= BEGIN' header");
  if (scan.tooMany)
    return fail(fmt::format("file '{}' has too many definitions (more than {})", fileName, kMaxMibDefinitions));
  const std::string& moduleName = scan.moduleName;

  SymbolView symbols{knownSymbols, {}, {}};
  const auto lookup = [&symbols](std::string_view name) { return symbols.find(name); };

  // Names this file itself gives an OID (roots are taken from these, not from other modules).
  std::set<std::string> ownOids;

  static const RE2 kEnterpriseComment(
      R"((?i)enterprises\s*\(\s*1\s*\)\s+([A-Za-z][A-Za-z0-9_-]*)\s*\(\s*([0-9]+)\s*\)(?:\s+([A-Za-z][A-Za-z0-9_-]*)\s*\(\s*([0-9]+)\s*\))?)",
      latin1());
  static const RE2 kCommentedOidDef(
      R"((?m)--\s*([A-Za-z][A-Za-z0-9_-]*)\s+OBJECT\s+IDENTIFIER\s*::=\s*\{\s*([A-Za-z0-9_() \t.-]+)\s*\})",
      latin1());
  {
    re2::StringPiece in(content.data(), content.size());
    std::string g1, g2, g3, g4;
    while (RE2::FindAndConsume(&in, kEnterpriseComment, &g1, &g2, &g3, &g4)) {
      if (g1.empty() || g2.empty() || g2.size() > 10) continue;
      const std::string oid = "1.3.6.1.4.1." + g2;
      if (!symbols.has(g1)) symbols.comments.emplace(g1, oid);
      if (!symbols.has(g1 + "MIB")) symbols.comments.emplace(g1 + "MIB", oid);
      ownOids.insert(oid);
      if (!g3.empty() && !g4.empty() && g4.size() <= 10) {
        const std::string sub = oid + "." + g4;
        if (!symbols.has(g3)) symbols.comments.emplace(g3, sub);
        ownOids.insert(sub);
      }
    }
  }

  struct Pending {
    std::string_view name;  // into the cleaned or the raw text
    std::string_view value;
  };
  std::vector<Pending> pending;
  for (DefKind k : {DefKind::OidDef, DefKind::ObjectType, DefKind::NotificationType})
    for (const auto& d : scan.defs)
      if (d.kind == k) pending.push_back({d.name, d.value});
  {
    std::unordered_set<std::string_view> names;
    for (const auto& p : pending) names.insert(p.name);
    re2::StringPiece in(content.data(), content.size());
    re2::StringPiece g1, g2;
    while (RE2::FindAndConsume(&in, kCommentedOidDef, &g1, &g2)) {
      if (pending.size() >= kMaxMibDefinitions)
        return fail(fmt::format("file '{}' has too many definitions (more than {})", fileName, kMaxMibDefinitions));
      const std::string_view name(g1.data(), g1.size()), value(g2.data(), g2.size());
      if (names.insert(name).second) pending.push_back({name, value});
    }
  }

  auto& resolved = symbols.resolved;
  for (int pass = 0; pass < kMaxResolutionPasses; ++pass) {
    bool progress = false;
    for (const auto& p : pending) {
      if (resolved.contains(p.name)) continue;
      std::string oid = resolveWith(p.value, lookup);
      if (oid.empty()) continue;
      resolved.emplace(std::string(p.name), std::move(oid));
      progress = true;
    }
    if (!progress) break;
  }
  for (const auto& [_, oid] : resolved) ownOids.insert(oid);

  // A definition's OID is its own resolution, never another module's entry of the same name.
  const auto oidOf = [&](const RawDef& d) -> std::string {
    if (auto it = resolved.find(d.name); it != resolved.end()) return it->second;
    return resolveWith(d.value, lookup);
  };
  std::vector<std::string> unresolved;

  CompiledMibModule m;
  std::unordered_set<std::string> tableRoots;
  for (const auto& d : scan.defs) {
    if (d.kind != DefKind::ObjectType) continue;
    const std::string oid = oidOf(d);
    if (oid.empty()) {
      unresolved.emplace_back(d.name);
      continue;
    }
    const std::string syntax = syntaxClause(c, d.bodyBegin, d.bodyEnd);
    const std::string lowerName = toLowerAscii(d.name);
    if (hasPrefixFold(syntax, "SEQUENCE OF") || hasIndexClause(c, d.bodyBegin, d.bodyEnd) ||
        lowerName.ends_with("table") || lowerName.ends_with("entry")) {
      tableRoots.insert(trimOid(oid));
      continue;
    }
    const std::string access = accessClause(c, d.bodyBegin, d.bodyEnd);
    if (access == "not-accessible") continue;
    MibObjectDef o;
    o.OID = oid;
    o.Name = std::string(d.name);
    o.Module = moduleName;
    o.Syntax = syntax;
    o.Units = trimSpace(stringAfter(c, d.bodyBegin, d.bodyEnd, "UNITS"));
    o.Access = access;
    o.Description = cleanSingleLineDesc(stringAfter(c, d.bodyBegin, d.bodyEnd, "DESCRIPTION"));
    if (syntax.find('{') != std::string::npos && syntax.find('}') != std::string::npos) o.Enums = enumItems(syntax);
    const std::string trimmed = trimOid(oid);
    for (std::string_view p = trimmed;;) {
      const size_t dot = p.rfind('.');
      if (dot == std::string_view::npos) break;
      p = p.substr(0, dot);
      if (tableRoots.contains(std::string(p))) {
        o.IsTabular = true;
        break;
      }
    }
    o.Scale = inferScaleFromUnitsDesc(o.Units, o.Description);
    m.Objects[oid] = std::move(o);
  }

  const auto makeTrap = [&](const RawDef& d, std::string oid) {
    MibTrapDef t;
    t.OID = std::move(oid);
    t.Name = std::string(d.name);
    t.Module = moduleName;
    t.Description = cleanSingleLineDesc(stringAfter(c, d.bodyBegin, d.bodyEnd, "DESCRIPTION"));
    t.Summary = (!t.Description.empty() && t.Description.size() <= 95) ? t.Description : humanizeSmiIdentifier(d.name);
    t.Severity = classifyTrapSeverityFromText(d.name, t.Description);
    return t;
  };
  for (const auto& d : scan.defs) {
    if (d.kind != DefKind::NotificationType) continue;
    std::string oid = oidOf(d);
    if (oid.empty()) {
      unresolved.emplace_back(d.name);
      continue;
    }
    m.Traps[oid] = makeTrap(d, oid);
  }
  for (const auto& d : scan.defs) {
    if (d.kind != DefKind::TrapType) continue;
    std::string enterprise;
    for (size_t i = d.bodyBegin; i + 1 < d.bodyEnd; ++i)
      if (c.nameFold(i, "ENTERPRISE") && c.is(i + 1, Tok::Name) && isDescriptor(c.str(i + 1))) {
        if (const std::string* e = symbols.find(c.str(i + 1))) enterprise = *e;
        break;
      }
    if (enterprise.empty() || oidArcCount(enterprise) + 2 > kMaxOidArcs || d.value.size() > 10) {
      unresolved.emplace_back(d.name);
      continue;
    }
    const std::string number(d.value);
    MibTrapDef t = makeTrap(d, enterprise + ".0." + number);
    t.AltOID = enterprise + "." + number;
    m.Traps[t.OID] = std::move(t);
  }

  std::set<std::string> roots;
  const auto addRoot = [&roots](std::string_view oid) {
    if (auto r = enterpriseRootOf(oid); !r.empty()) roots.insert(std::move(r));
  };
  for (const auto& [k, _] : m.Objects) addRoot(k);
  for (const auto& [k, _] : m.Traps) addRoot(k);
  for (const auto& oid : ownOids) addRoot(oid);

  if (m.Objects.empty() && m.Traps.empty() && roots.empty()) {
    if (!pending.empty() && !scan.parents.empty()) {
      std::string parents;
      for (const auto& p : scan.parents) parents += (parents.empty() ? "" : ", ") + p;
      return fail(fmt::format(
          "module '{}' depends on parent registration MIB ({}). Please import that base MIB file first, then import '{}'",
          moduleName, parents, fileName));
    }
    return fail(fmt::format("file '{}' contains no resolvable SNMP objects or trap definitions", fileName));
  }

  for (const auto& [name, oid] : resolved) m.Symbols[name] = oid;
  m.ModuleName = moduleName;
  const std::string base = std::filesystem::path(std::string(fileName)).filename().string();
  m.FileName = base.empty() ? "." : base;
  m.ImportedAt = utcNowRfc3339();
  m.Source = source.empty() ? std::string(kSourceUserImport) : std::string(source);
  m.EnterpriseRoots.assign(roots.begin(), roots.end());
  if (report) report->unresolved = std::move(unresolved);
  return normalizeCompiledModule(std::move(m));
}

}  // namespace vorda::mibstore
