#include "mibstore/smi_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <span>
#include <unordered_set>


#include "common/text.h"

namespace vorda::mibstore {

namespace {

constexpr size_t kMaxBodyTokens = 20000;     // one definition's clauses
constexpr size_t kMaxValueTokens = 2 * kMaxOidArcs;
constexpr int kMaxResolutionPasses = 16;

constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
constexpr bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '-'; }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }
// A descriptor as the patterns take it: a letter, then letters, digits, "_" and "-".
bool isDescriptor(std::string_view s) { return !s.empty() && isAlpha(s[0]); }

// Runs of blanks to one space, ends trimmed; stops once the result is longer than limit.
std::string collapseBlanks(std::string_view s, size_t limit = std::string::npos) {
  // The result is never longer than s, nor than two bytes past the limit.
  std::string out(limit == std::string::npos ? s.size() : std::min(s.size(), limit + 2), '\0');
  char* const base = out.data();
  char* w = base;
  bool blank = false;
  for (char c : s) {
    if (static_cast<size_t>(w - base) > limit) break;
    if (isBlank(c)) {
      blank = true;
      continue;
    }
    if (blank && w != base) *w++ = ' ';
    blank = false;
    *w++ = c;
  }
  out.resize(static_cast<size_t>(w - base));
  return out;
}

// The parser's messages are put together without a formatting library, so that a program that
// only parses MIB text needs no more than the C++ runtime.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

std::string tooManyDefinitions(std::string_view fileName) {
  return concat("file '", fileName, "' has too many definitions (more than ", std::to_string(kMaxMibDefinitions), ")");
}

bool endsWithFoldAscii(std::string_view s, std::string_view lowerSuffix) {
  return s.size() >= lowerSuffix.size() && equalFoldAscii(s.substr(s.size() - lowerSuffix.size()), lowerSuffix);
}

// ---- tokens ----

// The text is cut into tokens in one pass that skips comments as it goes, so no cleaned copy of
// a file is ever made: token offsets point into the file itself. A comment that ends its line
// with a units clause stands for a UNITS token and a quoted text; those two tokens are kept aside
// (`extra`) and their offsets cover the comment, so a span of tokens still maps to file text.
enum class Tok : uint8_t { Name, String, Assign, LBrace, RBrace, Other };

struct Token {
  uint32_t begin;
  uint32_t len : 26;  // files are capped far below 64 MiB
  uint32_t kind : 3;
  uint32_t lineStart : 1;  // first token on its line
  uint32_t extra : 1;      // text in Tokens::extras
  uint32_t end() const { return begin + len; }
  Tok tok() const { return static_cast<Tok>(kind); }
};
static_assert(sizeof(Token) == 8);

struct Tokens {
  std::vector<Token> toks;
  std::vector<std::pair<uint32_t, std::string>> extras;  // token index -> text, ascending
  // False when removing a comment would join the text on either side of it ("a--x--b" reads
  // "ab"), or a units comment holds a quote: such a file is cut from a cleaned copy instead.
  bool exact = true;
};

// The units text of a comment's rest ("UNITS 0.1 Volt", quotes optional), or empty.
std::string commentedUnits(std::string_view comment) {
  const std::string rest = trimSpace(comment);
  if (rest.size() <= 6 || !hasPrefixFold(rest, "UNITS ")) return {};
  std::string unit = trimSpace(std::string_view(rest).substr(6));
  while (!unit.empty() && unit.front() == '"') unit.erase(unit.begin());
  while (!unit.empty() && unit.back() == '"') unit.pop_back();
  if (unit.find_first_of("{};") != std::string::npos) return {};
  return unit;
}

// Byte classes of the tokenizer.
enum : uint8_t { kBlankByte = 1, kNameByte = 2 };
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (ch != '\n' && isBlank(ch)) t[c] |= kBlankByte;
    if (isNameChar(ch)) t[c] |= kNameByte;
  }
  return t;
}();
uint8_t byteClass(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// With comments false the text is taken as already cleaned.
Tokens tokenize(std::string_view s, bool comments) {
  Tokens out;
  out.toks.reserve(s.size() / 4);
  const char* const p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  bool lineStart = true;
  const auto push = [&](Tok kind, size_t b, size_t e) {
    out.toks.push_back(Token{static_cast<uint32_t>(b), static_cast<uint32_t>(e - b), static_cast<uint32_t>(kind),
                             lineStart ? 1u : 0u, 0u});
    lineStart = false;
  };
  while (i < n) {
    const char c = p[i];
    const uint8_t cls = byteClass(c);
    if (cls & kBlankByte) {
      ++i;
      while (i < n && (byteClass(p[i]) & kBlankByte)) ++i;
      continue;
    }
    if (c == '\n') {
      lineStart = true;
      ++i;
      continue;
    }
    if (comments && c == '-' && i + 1 < n && p[i + 1] == '-') {
      // A comment ends at the next "--" on its line, else at the line's end.
      const void* nlp = std::memchr(p + i + 2, '\n', n - i - 2);
      const size_t eol = nlp ? static_cast<size_t>(static_cast<const char*>(nlp) - p) : n;
      const std::string_view body(p + i + 2, eol - i - 2);
      const size_t close = body.find("--");
      if (close != std::string_view::npos) {
        const size_t after = i + 2 + close + 2;
        if (i > 0 && !isBlank(p[i - 1]) && after < n && !isBlank(p[after])) {
          out.exact = false;
          return out;
        }
        i = after;
        continue;
      }
      if (const std::string unit = commentedUnits(body); !unit.empty()) {
        if (unit.find('"') != std::string::npos) {
          out.exact = false;
          return out;
        }
        const bool ls = lineStart;
        out.toks.push_back(Token{static_cast<uint32_t>(i), static_cast<uint32_t>(eol - i),
                                 static_cast<uint32_t>(Tok::Name), ls ? 1u : 0u, 1u});
        out.extras.emplace_back(static_cast<uint32_t>(out.toks.size() - 1), "UNITS");
        out.toks.push_back(
            Token{static_cast<uint32_t>(i), static_cast<uint32_t>(eol - i), static_cast<uint32_t>(Tok::String), 0u, 1u});
        out.extras.emplace_back(static_cast<uint32_t>(out.toks.size() - 1), "\"" + unit + "\"");
        lineStart = false;
      }
      i = eol;
      continue;
    }
    const size_t b = i;
    if (cls & kNameByte) {
      // A name ends where a comment begins.
      ++i;
      while (i < n && (byteClass(p[i]) & kNameByte)) {
        if (p[i] == '-' && comments && i + 1 < n && p[i + 1] == '-') break;
        ++i;
      }
      push(Tok::Name, b, i);
    } else if (c == '"') {
      const void* q = std::memchr(p + i + 1, '"', n - i - 1);
      i = q ? static_cast<size_t>(static_cast<const char*>(q) - p) + 1 : n;
      push(Tok::String, b, i);
    } else if (c == ':' && i + 2 < n && p[i + 1] == ':' && p[i + 2] == '=') {
      i += 3;
      push(Tok::Assign, b, i);
    } else {
      ++i;
      push(c == '{' ? Tok::LBrace : c == '}' ? Tok::RBrace : Tok::Other, b, i);
    }
  }
  return out;
}

struct Cursor {
  std::string_view text;
  const Tokens& all;
  const std::vector<Token>& toks;
  bool cleaned = false;  // text has no comments left
  // Cleaned copies of the spans that hold a comment; rare, and kept for the views into them.
  mutable std::deque<std::string> cleanedSpans;

  std::string_view str(size_t i) const {
    const Token& t = toks[i];
    if (t.extra) [[unlikely]] {
      auto it = std::lower_bound(all.extras.begin(), all.extras.end(), static_cast<uint32_t>(i),
                                 [](const auto& e, uint32_t k) { return e.first < k; });
      return it->second;
    }
    return text.substr(t.begin, t.len);
  }
  bool is(size_t i, Tok k) const { return i < toks.size() && toks[i].tok() == k; }
  bool name(size_t i, std::string_view word) const { return is(i, Tok::Name) && str(i) == word; }
  bool nameFold(size_t i, std::string_view word) const { return is(i, Tok::Name) && equalFoldAscii(str(i), word); }
  // The inside of a quoted text token.
  std::string_view quoted(size_t i) const {
    auto s = str(i);
    s.remove_prefix(1);
    if (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
  }
  // The text from offset b to e as it reads without its comments.
  std::string_view span(size_t b, size_t e) const {
    const std::string_view raw = text.substr(b, e - b);
    if (cleaned || raw.find("--") == std::string_view::npos) return raw;
    return cleanedSpans.emplace_back(stripSmiComments(raw));
  }
};

enum class DefKind { OidDef, ObjectType, NotificationType, TrapType };

// The definition keyword after a line-opening name, and how many tokens it takes.
std::optional<std::pair<DefKind, size_t>> definitionKeyword(const Cursor& c, size_t i) {
  if (!c.is(i, Tok::Name)) return std::nullopt;
  // Looked at by length first: this runs for every name that opens a line.
  const std::string_view w = c.str(i);
  switch (w.size()) {
    case 6:
      if (w == "OBJECT" && c.name(i + 1, "IDENTIFIER")) return std::pair{DefKind::OidDef, size_t{2}};
      break;
    case 15:
      if (w == "MODULE-IDENTITY" || w == "OBJECT-IDENTITY") return std::pair{DefKind::OidDef, size_t{1}};
      break;
    case 21:
      if (w == "NOTIFICATION-IDENTITY") return std::pair{DefKind::OidDef, size_t{1}};
      break;
    case 11:
      if (w == "OBJECT-TYPE") return std::pair{DefKind::ObjectType, size_t{1}};
      break;
    case 17:
      if (w == "NOTIFICATION-TYPE") return std::pair{DefKind::NotificationType, size_t{1}};
      break;
    case 9:
      if (w == "TRAP-TYPE") return std::pair{DefKind::TrapType, size_t{1}};
      break;
    default:
      break;
  }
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
  std::string_view name;              // views into the file's text
  size_t bodyBegin = 0, bodyEnd = 0;  // token range of the clauses
  std::string_view value;             // braced value, or the trap number
};

struct Scan {
  std::string moduleName;
  bool hasHeader = false;
  std::vector<std::string> parents;
  std::vector<RawDef> defs;
  bool tooMany = false;
  // First definition each cap of the scan dropped, as the report words it.
  std::string longBody, longValue;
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
    if (t[i].tok() != Tok::Name) {
      ++i;
      continue;
    }
    if (c.nameFold(i, "IMPORTS")) {
      size_t j = i + 1;
      while (j < t.size() && !(t[j].tok() == Tok::Other && c.str(j) == ";")) {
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
      while (j < t.size() && t[j].tok() != Tok::Assign && j - d.bodyBegin < kMaxBodyTokens) {
        // Another definition opens before this one's "::=": this one has none.
        if (t[j].lineStart && t[j].tok() == Tok::Name && opensDefinition(c, j)) break;
        ++j;
      }
      if (!c.is(j, Tok::Assign)) {
        if (j - d.bodyBegin >= kMaxBodyTokens && out.longBody.empty())
          out.longBody = concat("'", d.name, "': clauses longer than ", std::to_string(kMaxBodyTokens), " tokens");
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
      while (k < t.size() && t[k].tok() != Tok::RBrace && t[k].tok() != Tok::String && k - j <= kMaxValueTokens) ++k;
      if (!c.is(k, Tok::RBrace) || k == j + 1) {
        if (k - j > kMaxValueTokens && out.longValue.empty())
          out.longValue = concat("'", d.name, "': value longer than ", std::to_string(kMaxValueTokens), " tokens");
        ++i;
        continue;
      }
      d.value = c.span(t[j].end(), t[k].begin);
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
    if (c.toks[j].tok() == Tok::LBrace) ++depth;
    if (c.toks[j].tok() == Tok::RBrace && depth > 0) --depth;
    if (depth == 0 && c.toks[j].tok() == Tok::Name &&
        std::find(kEnds.begin(), kEnds.end(), c.str(j)) != kEnds.end())
      break;
  }
  if (j == *s + 1) return {};
  return collapseBlanks(c.span(c.toks[*s + 1].begin, c.toks[j - 1].end()));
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

// ---- the two patterns read from the raw text, comments included ----
//
// Hand-written matchers of two fixed patterns (\s is [\t\n\f\r ], names are
// [A-Za-z][A-Za-z0-9_-]*, numbers [0-9]+); each gives exactly the groups the pattern would:
//   enterprise comment:  (?i)enterprises\s*\(\s*1\s*\)\s+(name)\s*\(\s*(number)\s*\)
//                        (?:\s+(name)\s*\(\s*(number)\s*\))?
//   commented OID def:   --\s*(name)\s+OBJECT\s+IDENTIFIER\s*::=\s*\{\s*([A-Za-z0-9_() \t.-]+)\s*\}
// A name or number run is taken whole: a shorter run is followed by another name character,
// where neither pattern could go on.

bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct Scanner {
  std::string_view s;
  size_t i;
  bool at(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i;
    return true;
  }
  bool eatWord(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  size_t spaces() {
    const size_t b = i;
    while (i < s.size() && isReSpace(s[i])) ++i;
    return i - b;
  }
  std::string_view name() {
    if (i >= s.size() || !isAlpha(s[i])) return {};
    const size_t b = i;
    while (i < s.size() && isNameChar(s[i])) ++i;
    return s.substr(b, i - b);
  }
  std::string_view number() {
    const size_t b = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return s.substr(b, i - b);
  }
  // "(" number ")" with \s* around the number.
  std::string_view parenNumber() {
    if (!eat('(')) return {};
    spaces();
    const auto n = number();
    if (n.empty()) return {};
    spaces();
    return eat(')') ? n : std::string_view{};
  }
};

// Finds "enterprises", letter case aside, at rising positions: it looks for its rarest letter,
// the "p", with memchr and keeps where the next "p" and "P" stand, so a whole text costs one pass.
class EnterprisesFinder {
 public:
  explicit EnterprisesFinder(std::string_view s) : s_(s) {}
  size_t next(size_t from) {
    constexpr std::string_view kWord = "enterprises";
    constexpr size_t kAt = 5;  // where the "p" stands in the word
    for (size_t want = from + kAt;;) {
      if (lower_ < want) lower_ = s_.find('p', want);
      if (upper_ < want) upper_ = s_.find('P', want);
      const size_t p = std::min(lower_, upper_);
      if (p == std::string_view::npos || p - kAt + kWord.size() > s_.size()) return std::string_view::npos;
      const size_t b = p - kAt;
      size_t k = 0;
      while (k < kWord.size() && (s_[b + k] | 0x20) == kWord[k]) ++k;
      if (k == kWord.size()) return b;
      want = p + 1;
    }
  }

 private:
  std::string_view s_;
  size_t lower_ = 0, upper_ = 0;  // next "p" and "P" at or after the last wanted place
};

struct EnterpriseComment {
  std::string_view name1, number1, name2, number2;
  size_t end;
};

std::optional<EnterpriseComment> matchEnterpriseComment(std::string_view s, size_t at) {
  Scanner sc{s, at + 11};  // past "enterprises"
  sc.spaces();
  if (!sc.eat('(')) return std::nullopt;
  sc.spaces();
  if (!sc.eat('1')) return std::nullopt;
  sc.spaces();
  if (!sc.eat(')') || sc.spaces() == 0) return std::nullopt;
  EnterpriseComment e{};
  e.name1 = sc.name();
  if (e.name1.empty()) return std::nullopt;
  sc.spaces();
  e.number1 = sc.parenNumber();
  if (e.number1.empty()) return std::nullopt;
  e.end = sc.i;
  Scanner more = sc;
  if (more.spaces() > 0) {
    const auto n2 = more.name();
    if (!n2.empty()) {
      more.spaces();
      if (const auto num2 = more.parenNumber(); !num2.empty()) {
        e.name2 = n2;
        e.number2 = num2;
        e.end = more.i;
      }
    }
  }
  return e;
}

struct CommentedOidDef {
  std::string_view name, value;
  size_t end;
};

bool isOidValueChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '(' || c == ')' || c == ' ' || c == '\t' || c == '.' || c == '-'; }

std::optional<CommentedOidDef> matchCommentedOidDef(std::string_view s, size_t at) {
  Scanner sc{s, at + 2};  // past "--"
  sc.spaces();
  CommentedOidDef d{};
  d.name = sc.name();
  if (d.name.empty() || sc.spaces() == 0 || !sc.eatWord("OBJECT") || sc.spaces() == 0 || !sc.eatWord("IDENTIFIER"))
    return std::nullopt;
  sc.spaces();
  if (!sc.eatWord("::=")) return std::nullopt;
  sc.spaces();
  if (!sc.eat('{')) return std::nullopt;
  const size_t wsBegin = sc.i;
  sc.spaces();
  size_t vb = sc.i;
  if (!(vb < s.size() && isOidValueChar(s[vb]))) {
    // The value may only be the last blank of the run before "}" ("{ }" has the value " ").
    if (sc.i == wsBegin || (s[sc.i - 1] != ' ' && s[sc.i - 1] != '\t') || !sc.at('}')) return std::nullopt;
    d.value = s.substr(sc.i - 1, 1);
    d.end = sc.i + 1;
    return d;
  }
  size_t ve = vb;
  while (ve < s.size() && isOidValueChar(s[ve])) ++ve;
  sc.i = ve;
  sc.spaces();
  if (!sc.eat('}')) return std::nullopt;
  d.value = s.substr(vb, ve - vb);
  d.end = sc.i;
  return d;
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

// lookup(name) gives the OID a name stands for, or nullptr;
// capped, when given, is set when the value was refused only for holding more than the arcs an
// OID may have.
template <typename Lookup>
std::string resolveWith(std::string_view value, Lookup&& lookup, bool* capped = nullptr) {
  std::array<std::string_view, kMaxOidArcs> elemStore;
  size_t count = 0;
  for (size_t i = 0; i < value.size();) {
    while (i < value.size() && isBlank(value[i])) ++i;
    size_t j = i;
    while (j < value.size() && !isBlank(value[j])) ++j;
    if (j > i) {
      if (count == elemStore.size()) {
        if (capped) *capped = true;
        return {};
      }
      elemStore[count++] = value.substr(i, j - i);
    }
    i = j;
  }
  if (count == 0) return {};
  const std::span<const std::string_view> elems(elemStore.data(), count);
  std::string out;
  size_t arcs = 0;
  const auto addArc = [&](std::string_view digits) {
    // An arc is an unsigned 32-bit number.
    if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return false;
    if (!out.empty()) out += '.';
    out += digits;
    if (++arcs <= kMaxOidArcs) return true;
    if (capped) *capped = true;
    return false;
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
      if (arcs > kMaxOidArcs) {
        if (capped) *capped = true;
        return {};
      }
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
      // The stored tables take only strings; one buffer per thread spares an allocation a lookup.
      static thread_local std::string key;
      key.assign(name);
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
    return fail(concat("file '", fileName, "' is too large (", std::to_string(content.size()), " bytes, at most ",
                     std::to_string(kMaxMibFileBytes), ")"));
  Tokens toks = tokenize(content, true);
  std::string cleanedText;
  const bool exact = toks.exact;
  if (!exact) {
    cleanedText = stripSmiComments(content);
    toks = tokenize(cleanedText, false);
  }
  const Cursor c{exact ? content : std::string_view(cleanedText), toks, toks.toks, !exact, {}};
  Scan scan = scanDefinitions(c);
  if (!scan.hasHeader) return fail("invalid file format: missing SMI 'DEFINITIONS ::= BEGIN' header");
  if (scan.tooMany)
    return fail(tooManyDefinitions(fileName));
  const std::string& moduleName = scan.moduleName;

  SymbolView symbols{knownSymbols, {}, {}};
  const auto lookup = [&symbols](std::string_view name) { return symbols.find(name); };

  // Names this file itself gives an OID (roots are taken from these, not from other modules).
  std::set<std::string> ownOids;

  {
    // Every match begins with the word "enterprises": try the pattern only where the word stands
    // (a scan of the whole text for it costs a fraction of the pattern's own scan).
    EnterprisesFinder finder(content);
    for (size_t at = finder.next(0); at != std::string_view::npos;) {
      const auto e = matchEnterpriseComment(content, at);
      if (!e) {
        at = finder.next(at + 1);
        continue;
      }
      at = finder.next(e->end);
      const std::string g1(e->name1), g2(e->number1), g3(e->name2), g4(e->number2);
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
    std::string_view name;  // into the file's text
    std::string_view value;
  };
  std::vector<Pending> pending;
  for (DefKind k : {DefKind::OidDef, DefKind::ObjectType, DefKind::NotificationType})
    for (const auto& d : scan.defs)
      if (d.kind == k) pending.push_back({d.name, d.value});
  {
    std::unordered_set<std::string_view> names;
    for (const auto& p : pending) names.insert(p.name);
    // Every match begins with "--".
    for (size_t at = content.find("--"); at != std::string_view::npos;) {
      const auto d = matchCommentedOidDef(content, at);
      if (!d) {
        at = content.find("--", at + 1);
        continue;
      }
      at = content.find("--", d->end);
      if (pending.size() >= kMaxMibDefinitions)
        return fail(tooManyDefinitions(fileName));
      const std::string_view name = d->name, value = d->value;
      if (names.insert(name).second) pending.push_back({name, value});
    }
  }

  auto& resolved = symbols.resolved;
  std::string_view firstCapped;  // first definition whose OID would pass the arc cap
  bool passesRanOut = false;
  for (int pass = 0; pass < kMaxResolutionPasses; ++pass) {
    bool progress = false;
    for (const auto& p : pending) {
      if (resolved.contains(p.name)) continue;
      bool capped = false;
      std::string oid = resolveWith(p.value, lookup, &capped);
      if (oid.empty()) {
        if (capped && firstCapped.empty()) firstCapped = p.name;
        continue;
      }
      resolved.emplace(std::string(p.name), std::move(oid));
      progress = true;
    }
    if (!progress) break;
    passesRanOut = pass + 1 == kMaxResolutionPasses;
  }
  if (report) {
    // What a cap dropped is said, not just left out: the first definition each cap stopped, and
    // then every definition left without an OID (those after it in a chain fail with it).
    auto& limits = report->limits;
    if (!scan.longBody.empty()) limits.push_back(scan.longBody);
    if (!scan.longValue.empty()) limits.push_back(scan.longValue);
    if (!firstCapped.empty())
      limits.push_back(concat("'", firstCapped, "': OID longer than ", std::to_string(kMaxOidArcs), " arcs"));
    const size_t before = report->unresolvedDefinitions.size();
    for (const auto& p : pending)
      if (!resolved.contains(p.name)) report->unresolvedDefinitions.emplace_back(p.name);
    if (passesRanOut && report->unresolvedDefinitions.size() > before)
      limits.push_back(concat("resolution stopped after ", std::to_string(kMaxResolutionPasses), " passes"));
  }

  // A definition's OID is its own resolution, never another module's entry of the same name.
  const auto oidOf = [&](const RawDef& d) -> std::string {
    if (auto it = resolved.find(d.name); it != resolved.end()) return it->second;
    return resolveWith(d.value, lookup);
  };
  std::vector<std::string> unresolved;

  CompiledMibModule m;
  std::unordered_set<std::string, TextHash, std::equal_to<>> tableRoots;
  for (const auto& d : scan.defs) {
    if (d.kind != DefKind::ObjectType) continue;
    const std::string oid = oidOf(d);
    if (oid.empty()) {
      unresolved.emplace_back(d.name);
      continue;
    }
    const std::string syntax = syntaxClause(c, d.bodyBegin, d.bodyEnd);
    if (hasPrefixFold(syntax, "SEQUENCE OF") || hasIndexClause(c, d.bodyBegin, d.bodyEnd) ||
        endsWithFoldAscii(d.name, "table") || endsWithFoldAscii(d.name, "entry")) {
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
      if (tableRoots.contains(p)) {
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
  for (const auto& [_, oid] : resolved) addRoot(oid);

  if (m.Objects.empty() && m.Traps.empty() && roots.empty()) {
    if (!pending.empty() && !scan.parents.empty()) {
      std::string parents;
      for (const auto& p : scan.parents) parents += (parents.empty() ? "" : ", ") + p;
      return fail(concat("module '", moduleName, "' depends on parent registration MIB (", parents,
                       "). Please import that base MIB file first, then import '", fileName, "'"));
    }
    return fail(concat("file '", fileName, "' contains no resolvable SNMP objects or trap definitions"));
  }

  while (!resolved.empty()) {
    auto node = resolved.extract(resolved.begin());
    m.Symbols.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
  }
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
