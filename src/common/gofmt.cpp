/*
 * Expands printf-like format strings with typed arguments. gofmtv scans the format from left to
 * right, collects the flags, width and precision of a directive in a Spec and takes the next
 * argument. formatArg renders that argument by the type it holds, and pad then brings the text to
 * the requested width. Missing arguments, leftover arguments and many mismatched verbs do not stop
 * the expansion; they appear in the output as markers starting with "%!".
 */
#include "common/gofmt.h"

#include <cmath>

#include <fmt/format.h>

#include "common/text.h"

namespace vorda {
namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
};

std::string pad(std::string s, const Spec& sp) {
  // Width counts characters, as Go does.
  size_t chars = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so a two-byte character counts
  // once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  if (sp.width < 0 || chars >= static_cast<size_t>(sp.width)) return s;
  const size_t fill = static_cast<size_t>(sp.width) - chars;
  if (sp.minus) return s + std::string(fill, ' ');
  // Zeros go between the sign and the digits: -42 at width 6 becomes -00042, not 000-42.
  if (sp.zero && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    return s.substr(0, 1) + std::string(fill, '0') + s.substr(1);
  }
  return std::string(fill, sp.zero ? '0' : ' ') + s;
}

std::string formatFloat(double d, char verb, const Spec& sp) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string s;
  if (verb == 'f' || verb == 'F') {
    s = fmt::format("{:.{}f}", d, sp.precision < 0 ? 6 : sp.precision);
  } else if (verb == 'e') {
    s = fmt::format("{:.{}e}", d, sp.precision < 0 ? 6 : sp.precision);
  } else {  // g and v: shortest representation, Go style exponent switch
    if (sp.precision >= 0) {
      s = fmt::format("{:.{}g}", d, sp.precision == 0 ? 1 : sp.precision);
    } else {
      s = fmt::format("{}", d);
      const double a = std::fabs(d);
      if (a != 0 && (a < 1e-4 || a >= 1e21)) {
        s = fmt::format("{:e}", d);
        // Go prints the shortest mantissa: trim zeros like 1.500000e+21 -> 1.5e+21.
        auto e = s.find('e');
        std::string mant = s.substr(0, e), exp = s.substr(e);
        if (mant.find('.') != std::string::npos) {
          while (!mant.empty() && mant.back() == '0') mant.pop_back();
          if (!mant.empty() && mant.back() == '.') mant.pop_back();
        }
        s = mant + exp;
      } else if (s.find('e') != std::string::npos) {
        // The library's shortest form switches to an exponent earlier than the 1e21 limit used
        // here. For 2.5e17 it gives 2.5e+17, which is expanded to 250000000000000000.000000 and
        // then trimmed.
        s = fmt::format("{:f}", d);
        while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
          const bool dot = s.back() == '.';
          s.pop_back();
          // Trimming ends at the decimal point, otherwise the zeros of the integer part would go
          // too.
          if (dot) break;
        }
      }
    }
  }
  if (sp.plus && d >= 0) s = "+" + s;
  return s;
}

std::string formatInt(int64_t i, char verb, const Spec& sp) {
  std::string s;
  switch (verb) {
    // Negating after the cast to unsigned is defined even for the smallest int64_t, whose positive
    // counterpart does not fit. -255 gives -ff.
    case 'x': s = i < 0 ? "-" + fmt::format("{:x}", -static_cast<uint64_t>(i)) : fmt::format("{:x}", i); break;
    case 'X': s = i < 0 ? "-" + fmt::format("{:X}", -static_cast<uint64_t>(i)) : fmt::format("{:X}", i); break;
    case 'o': s = fmt::format("{:o}", i); break;
    case 'b': s = fmt::format("{:b}", i); break;
    case 'c': s = std::string(1, static_cast<char>(i)); break;
    default: s = fmt::format("{}", i);
  }
  if (sp.plus && i >= 0) s = "+" + s;
  // For integers the precision is a minimum digit count that leaves out the sign, so the sign is
  // split off before zeros are added: %.5d of -42 gives -00042.
  if (sp.precision >= 0) {
    std::string digits = s, sign;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      sign = digits.substr(0, 1);
      digits = digits.substr(1);
    }
    if (digits.size() < static_cast<size_t>(sp.precision))
      digits = std::string(static_cast<size_t>(sp.precision) - digits.size(), '0') + digits;
    s = sign + digits;
  }
  return s;
}

std::string formatUint(uint64_t u, char verb, const Spec& sp) {
  std::string s;
  switch (verb) {
    case 'x': s = fmt::format("{:x}", u); break;
    case 'X': s = fmt::format("{:X}", u); break;
    case 'o': s = fmt::format("{:o}", u); break;
    default: s = fmt::format("{}", u);
  }
  if (sp.plus) s = "+" + s;
  (void)sp;
  return s;
}

std::string hexText(const std::string& s, bool upper) {
  std::string out;
  for (unsigned char c : s) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

// The stored type selects the branch and the verb selects the form within it. No padding happens
// here, so the "%!" markers returned for mismatches are padded by gofmtv like ordinary text.
std::string formatArg(const FmtArg& a, char verb, const Spec& sp) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "%!" + std::string(1, verb) + "(<nil>)";
        } else if constexpr (std::is_same_v<T, std::string>) {
          switch (verb) {
            case 's': case 'v': case 'w':
              return sp.precision >= 0 ? truncateChars(x, static_cast<size_t>(sp.precision)) : x;
            case 'q': return goQuote(x);
            case 'x': return hexText(x, false);
            case 'X': return hexText(x, true);
            default: return "%!" + std::string(1, verb) + "(string=" + x + ")";
          }
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (verb == 'q') return goQuote(std::string(1, static_cast<char>(x)));
          if (verb == 'f' || verb == 'g' || verb == 'e') return "%!" + std::string(1, verb) + "(int=" + std::to_string(x) + ")";
          if (verb == 's') return "%!s(int=" + std::to_string(x) + ")";
          return formatInt(x, verb, sp);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (verb == 's') return "%!s(uint64=" + std::to_string(x) + ")";
          return formatUint(x, verb, sp);
        } else if constexpr (std::is_same_v<T, double>) {
          if (verb == 'd' || verb == 's') return "%!" + std::string(1, verb) + "(float64=" + formatFloat(x, 'g', Spec{}) + ")";
          return formatFloat(x, verb, sp);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (verb == 'v' || verb == 't') return x ? "true" : "false";
          return std::string("%!") + verb + "(bool=" + (x ? "true" : "false") + ")";
        } else {  // list
          // List items are joined by single spaces inside brackets. Only %q changes the items: a
          // and b give [a b] with %v and ["a" "b"] with %q.
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            out += verb == 'q' ? goQuote(x[i]) : x[i];
          }
          return out + "]";
        }
      },
      a.v);
}

}  // namespace

// Walks the text by character: an ASCII byte advances by one, a valid multi-byte character is
// copied whole, and an invalid byte is escaped alone so that the byte after it gets its own check.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Keep valid multi-byte characters; escape invalid bytes.
    size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // The length test catches a character cut off at the end: a final 0xE2 promises three bytes,
    // so it is written as \xe2.
    if (n && i + n <= s.size() && isValidUtf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  return out + "\"";
}

std::string gofmtv(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      // Flags may come in any order. A leading 0 is consumed here, so %08d means zero fill with
      // width 8. With a minus the zero has no effect, since pad tests minus first.
      const char c = f[j];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[j] - '0');
      // Capping after each digit keeps the next multiplication within int and limits how much
      // padding a format can request.
      if (sp.width > 10000) sp.width = 10000;
      ++j;
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      // A point without digits means precision 0, so %.f equals %.0f.
      sp.precision = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        sp.precision = sp.precision * 10 + (f[j] - '0');
        if (sp.precision > 1000) sp.precision = 1000;
        ++j;
      }
    }
    // The format ended inside a directive, as in "abc%5". No argument has been taken for it, so
    // any that remain are still listed as EXTRA below.
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[j];
    // Leaves i on the verb; the loop's own increment then steps past it.
    i = j;
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += pad(formatArg(args[argi++], verb, sp), sp);
  }
  // Leftover arguments are shown rather than dropped: "%d" with 1, 2 and x gives 1%!(EXTRA 2, x).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += formatArg(args[k], 'v', Spec{});
    }
    out += ")";
  }
  return out;
}

}  // namespace vorda
