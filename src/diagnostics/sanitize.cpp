#include "diagnostics/sanitize.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "common/text.h"

namespace vorda::diagnostics {

namespace {

// The last words of the keys that name a secret; any prefix of letters, digits, "_" and "-"
// may come before them (smtp_password, x-auth-token, snmp_communities, upsdAdminPass, ...).
#define VORDA_SECRET_WORDS                                                                             \
  "(?:communities|community|password|passwd|passphrase|secret|secret_?key|private_?key|token|api_?key|" \
  "pairing_?code|adminpass|monpass|(?:auth|priv)_?key)"

struct Rule {
  RE2 re;
  std::string_view rewrite;  // RE2 rewrite text
};

const std::array<Rule, 7>& simpleRules() {
  static const RE2::Options opts;  // UTF-8 mode; the text is made valid UTF-8 first
  static const auto* rules = new std::array<Rule, 7>{{
      // Passwords in URLs: scheme, user and "@" stay.
      {RE2(R"((?i)\b([a-z][a-z0-9+.-]*://[^/\s:@]+:)([^@\s/]+)(@))", opts), "\\1[REDACTED]\\3"},
      {RE2(R"((?i)\b(Bearer\s+)[A-Za-z0-9._~+/=-]+)", opts), "\\1[REDACTED]"},
      // Pairing codes.
      {RE2(R"((?i)\bUPS-[A-Z0-9]{4}-[A-Z0-9]{3}\b)", opts), "[REDACTED]"},
      // Community lists, also under a prefixed key (snmp_communities=[a b]).
      {RE2(R"((?i)\b([a-z0-9_-]*communities\s*[=:]\s*)\[[^\]]*\])", opts), "\\1[REDACTED]"},
      // Driver options on a command line.
      {RE2(R"((?i)(-x\s+(?:community|write_community|authPassword|privPassword|password|passphrase)\s*=\s*))"
           R"((?:"[^"]*"|'[^']*'|[^\s,;]+))",
           opts),
       "\\1[REDACTED]"},
      // The argument of the option c (case-sensitive).
      {RE2(R"((\s-c\s+)(?:"[^"]*"|'[^']*'|[^\s,;]+))", opts), "\\1[REDACTED]"},
      // JSON members named like a secret: the mask stays a JSON string.
      {RE2(R"((?i)("[a-z0-9_-]*)" VORDA_SECRET_WORDS R"("\s*:\s*)(?:"(?:\\.|[^"\\])*"|\[[^\]]*\]))", opts),
       "\\1\"[REDACTED]\""},
  }};
  return *rules;
}

// Key and value pairs (key=value, key: value, key = "value").
const RE2& keyValueRule() {
  static const RE2* re = new RE2(R"((?i)\b([a-z0-9_-]*)" VORDA_SECRET_WORDS
                                 R"(\s*[=:]\s*)(?:"[^"]*"|'[^']*'|[^\s,;\]})]+))");
  return *re;
}

// Secrets given after a word and blanks instead of "=" or ":".
const std::array<Rule, 3>& wordRules() {
  static const auto* rules = new std::array<Rule, 3>{{
      // The NUT network protocol's PASSWORD command (upsd sessions in traces).
      {RE2(R"(\b(PASSWORD[ \t]+)[^\s]+)"), "\\1[REDACTED]"},
      // Net-SNMP configuration lines: "authpass <phrase>", "defPrivPassphrase <phrase>".
      {RE2(R"((?i)\b([a-z0-9_-]*(?:auth|priv)_?pass(?:word|phrase)?[ \t]+)(?:"[^"]*"|'[^']*'|[^\s,;=:\[][^\s,;]*))"),
       "\\1[REDACTED]"},
      // An SMTP login with its initial response: the base64 text holds user and password.
      {RE2(R"((?i)\b(AUTH[ \t]+PLAIN[ \t]+)[A-Za-z0-9+/=]+)"), "\\1[REDACTED]"},
  }};
  return *rules;
}

#undef VORDA_SECRET_WORDS

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trimAscii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string rebuildKeyValue(std::string_view match) {
  const size_t sep = match.find_first_of("=:");
  if (sep == std::string_view::npos) return std::string(match);
  size_t keep = sep + 1;
  while (keep < match.size() && (match[keep] == ' ' || match[keep] == '\t')) ++keep;
  std::string out(match.substr(0, keep));
  const std::string rest = trimAscii(match.substr(keep));
  // Already masked by an earlier rule (a list, a driver option): the value pattern stops at its "]".
  if (rest.starts_with(kRedacted.substr(0, kRedacted.size() - 1))) return std::string(match);
  if (rest.size() > 1 && rest.front() == '"' && rest.back() == '"') {
    out += '"';
    out += kRedacted;
    out += '"';
  } else if (rest.size() > 1 && rest.front() == '\'' && rest.back() == '\'') {
    out += '\'';
    out += kRedacted;
    out += '\'';
  } else {
    out += kRedacted;
  }
  return out;
}

std::string replaceKeyValues(const std::string& text) {
  const RE2& re = keyValueRule();
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text, pos, start - pos);
    out += rebuildKeyValue(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    if (m.empty()) {  // cannot happen (the key is never empty); never loop on it
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// Moves i forward past UTF-8 continuation bytes, so that a cut there never splits a character.
size_t toCharBoundary(std::string_view s, size_t i) {
  size_t steps = 0;
  while (i < s.size() && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    ++i;
    ++steps;
  }
  return i;
}

}  // namespace

std::string SanitizeDiagnosticText(std::string_view text) {
  if (text.empty()) return {};
  std::string s = sanitizeUtf8(text);
  for (const Rule& r : simpleRules()) RE2::GlobalReplace(&s, r.re, r.rewrite);
  s = replaceKeyValues(s);
  for (const Rule& r : wordRules()) RE2::GlobalReplace(&s, r.re, r.rewrite);
  return s;
}

std::string TailAndSanitizeLines(std::string_view text, int n) {
  if (text.empty() || n <= 0) return {};
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.empty()) return {};
  // Walk back over n line breaks: the lines after the n-th one from the end are kept.
  size_t start = 0;
  int seen = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '\n' && ++seen == n) {
      start = i + 1;
      break;
    }
  }
  // A text read from the middle of a file may begin inside a character.
  start = toCharBoundary(s, start);
  return SanitizeDiagnosticText(std::string_view(s).substr(start));
}

std::string TruncateTailBytes(std::string_view text, long long n) {
  if (n <= 0) return {};
  if (static_cast<unsigned long long>(n) >= text.size()) return sanitizeUtf8(text);
  std::string_view tail = text.substr(text.size() - static_cast<size_t>(n));
  const size_t lf = tail.find('\n');
  if (lf == std::string_view::npos || lf + 1 == tail.size()) {
    return sanitizeUtf8(tail.substr(toCharBoundary(tail, 0)));
  }
  std::string out(kTruncatedMarker);
  out += '\n';
  out += sanitizeUtf8(tail.substr(lf + 1));
  return out;
}

}  // namespace vorda::diagnostics
