/*
 * Walks byte strings one UTF-8 character at a time and builds validation, repair, trimming and
 * cutting on that walk. seqLen decides what counts as a character, and its 0 for a bad byte is
 * handled by each caller: validation fails, trimming stops, and the others move on by one byte, so
 * their loops end on any input. The case and field helpers look at ASCII only and leave other
 * bytes as they are.
 */
#include "common/text.h"

#include <cstdint>

namespace vorda {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t seqLen(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF, so neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms: E0 80 AF decodes to 0x2F, which fits in one byte. The upper bound
  // matters for lead byte F4.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // Surrogates are not characters in UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Checks nothing itself: n must be the non-zero length that seqLen gave for the same position.
uint32_t decodeAt(std::string_view s, size_t i, size_t n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return b0;
  uint32_t cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = seqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = seqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte only, so a cut-off E2 82 gives two replacement characters. Each takes three
      // bytes, so the result can outgrow the reserved size.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string_view trimSpaceView(std::string_view s) {
  // Most texts start and end with a visible ASCII character, which no blank can end or begin
  // with: nothing to decode then.
  const auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != ' ' && (u < '\t' || u > '\r');
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = seqLen(s, start);
    if (n == 0 || !isUnicodeSpace(decodeAt(s, start, n))) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    const size_t n = seqLen(s, k);
    // The sequence must end exactly at end; otherwise stray continuation bytes follow it and
    // trimming stops. For a final E3 80 80 (U+3000), k moves back two bytes, n is 3, and the whole
    // character goes.
    if (n == 0 || k + n != end || !isUnicodeSpace(decodeAt(s, k, n))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = seqLen(s, i);
    if (n == 0) n = 1;
    // With "aé" (3 bytes) and maxBytes 2, the second character would end at 3, so only "a" is
    // kept.
    if (i + n > maxBytes) break;
    i += n;
    end = i;
  }
  return std::string(s.substr(0, end));
}

std::string truncateChars(std::string_view s, size_t maxChars) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < maxChars; ++count) {
    const size_t n = seqLen(s, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(s.substr(0, i));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // Trailing white space leaves j equal to i, so no empty field is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace vorda
