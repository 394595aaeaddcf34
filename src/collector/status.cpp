/*
 * Turns device readings into typed metrics and one status text, then derives flags, a readable
 * label and a severity from them. Raw text becomes an integer, a double or a string. Separate
 * steps fill gaps in the metric map and add charger and alarm words to the status, and these
 * change what later steps see: the flags come from the status words, and the severity from those
 * flags plus the output voltage. No function keeps state between calls, and unreadable input
 * yields an empty optional, a false flag or the original text rather than an exception.
 */
#include "collector/status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.h"

namespace vorda::collector {
namespace {

// Length of the blank at s[i] (0 when s[i] starts no blank). Matches exact UTF-8 sequences of
// the Unicode space characters, so stray bytes of invalid text never count as blanks.
size_t blankLen(std::string_view s, size_t i) {
  // The byte is made unsigned first, because plain char may be signed and a value such as 0xC2
  // would then compare as negative.
  const auto b = static_cast<unsigned char>(s[i]);
  switch (b) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return 1;
    default:
      break;
  }
  // Reading past the end gives 0, which matches none of the continuation bytes below, so a
  // sequence cut off at the end of the text is not a blank.
  const auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && at(1) == 0x80) {
    const unsigned char c = at(2);
    // Third bytes 0x80 to 0x8A are U+2000 to U+200A; the other three are U+2028, U+2029 and
    // U+202F. The zero-width space U+200B, with third byte 0x8B, does not count.
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Metrics whose values stay text even when they look numeric. Without this list a serial such as
// "12E4" would become the number 120000.
constexpr std::array<std::string_view, 9> kTextOnlyNames = {
    "device.serial", "ups.serial",   "battery.serial",   "ups.id",     "ups.vendorid",
    "ups.productid", "ups.firmware", "ups.firmware.aux", "device.part"};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decimal float body (no sign): digits with an optional point and exponent. An out-of-range
// result that is an underflow gives 0.
std::optional<double> parseDecimalBody(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars also takes "inf"/"nan" words; those are handled by the caller.
  const char c0 = s.front();
  // This also rejects a second sign: the caller has already removed one, and from_chars would
  // accept the "-5" left over from "+-5".
  if (!(c0 >= '0' && c0 <= '9') && c0 != '.') return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Checked before the range error, so trailing characters make the text invalid even when its
  // number is too large or too small.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: tell underflow from overflow by the decimal exponent of the first non-zero digit.
  long long pointPos = -1, firstNonZero = -1, idx = 0;
  // idx counts mantissa digits without the point, so pointPos and firstNonZero are on the same
  // scale. With no point in the text, pointPos becomes the digit count.
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      pointPos = idx;
      continue;
    }
    if (s[i] != '0' && firstNonZero < 0) firstNonZero = idx;
    ++idx;
  }
  if (pointPos < 0) pointPos = idx;
  long long exp = 0;
  if (i < s.size()) {
    std::string_view e = s.substr(i + 1);
    bool neg = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      neg = e.front() == '-';
      e.remove_prefix(1);
    }
    // Clamp huge exponents; only the sign of the magnitude matters here.
    for (char c : e) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000LL);
    if (neg) exp = -exp;
  }
  if (firstNonZero < 0) return 0.0;
  // The decimal exponent of the first non-zero digit. For "0.001e-400" it is 1 - 3 - 1 - 400 =
  // -403, an underflow that gives 0. For "1e400" it is 1 - 0 - 1 + 400 = 400, an overflow that
  // gives no value.
  const long long magnitude = pointPos - firstNonZero - 1 + exp;
  if (magnitude < 0) return 0.0;
  return std::nullopt;
}

// Hexadecimal float body after "0x": hex digits with an optional point, then a mandatory
// binary exponent. Underscores may follow the prefix or separate digits.
std::optional<double> parseHexBody(std::string_view s) {
  // Underscores are checked against their neighbours and dropped while copying, since from_chars
  // does not know them. "_1_8p1" becomes "18p1", which is 24 * 2 = 48, while "1__8p1" and "1p1_0"
  // are refused.
  std::string body;
  body.reserve(s.size());
  bool inExponent = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      const bool prevOk = i == 0 || isHexDigit(s[i - 1]);
      const bool nextOk = i + 1 < s.size() && isHexDigit(s[i + 1]);
      if (inExponent || !prevOk || !nextOk) return std::nullopt;
      continue;
    }
    if (c == 'p' || c == 'P') inExponent = true;
    body += c;
  }
  // from_chars would take hex digits without an exponent, so the mandatory one is enforced here,
  // together with at least one character before it.
  if (!inExponent || body.empty() || body.front() == 'p' || body.front() == 'P') return std::nullopt;
  if (!isHexDigit(body.front()) && body.front() != '.') return std::nullopt;
  double v = 0;
  const auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::hex);
  // Unlike the decimal path, any range error gives no value here, underflow included.
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

bool tokenPresentFold(const std::vector<std::string>& tokens, std::string_view word) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return equalFoldAscii(t, word); });
}

std::string joinTokens(const std::vector<std::string>& tokens, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += sep;
    out += tokens[i];
  }
  return out;
}

const MetricValue* findMetric(const MetricMap& m, std::string_view name) {
  const auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Only values already stored as numbers count; a text such as "230" gives nothing.
// extractNumericMetric adds the text parsing where it is wanted.
std::optional<double> numberOf(const MetricValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

}  // namespace

// Runs of blanks and blanks at either end produce no empty words, so a blank or empty text gives
// an empty list.
std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = blankLen(s, i);
    if (n) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && blankLen(s, i) == 0) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

bool isTextOnlyMetric(std::string_view name) {
  // Asked for every variable of every reading: a scan comparing sizes first is cheaper than a
  // search of a set.
  if (name.starts_with("driver.version")) return true;
  // Most names have a length none of the listed names has.
  static constexpr uint64_t kLengths = [] {
    // Bit n is set when a listed name has n characters. "ups.load" has 8, no listed name does, and
    // it is dismissed without comparing any text.
    uint64_t bits = 0;
    for (const std::string_view n : kTextOnlyNames) bits |= uint64_t{1} << n.size();
    return bits;
  }();
  // The size test must come first, because shifting a 64-bit value by 64 or more is undefined.
  if (name.size() >= 64 || !((kLengths >> name.size()) & 1)) return false;
  return std::any_of(kTextOnlyNames.begin(), kTextOnlyNames.end(), [&](std::string_view n) { return n == name; });
}

std::string metricAsText(const MetricValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  const double d = std::get<double>(v);
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then laid out as plain decimal unless the magnitude is extreme.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = 0;
  // from_chars does not accept a leading plus, so the one in an exponent such as "e+02" is stepped
  // over.
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Exponents from -4 to 20 are written as plain decimals. Outside that range the exponent gets at
  // least two digits: 0.00001 becomes "1e-05" and 1e21 becomes "1e+21".
  if (exp < -4 || exp >= 21) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  // For 0.0123 the digits are "123" and exp is -2, so one zero goes between the point and the
  // digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const auto intLen = static_cast<size_t>(exp) + 1;
  // A whole number gets padding zeros and no point: 230.0 has digits "23" and intLen 3, giving
  // "230". 230.5 has digits "2305" and is split after the third.
  if (digits.size() <= intLen) return sign + digits + std::string(intLen - digits.size(), '0');
  return sign + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

// Accepts a leading plus, which from_chars refuses, but not "+-5". Blanks, trailing characters and
// values outside 64 bits give no result; parseTypedValue then tries such text as a double.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The sign is removed here so that the body parsers see none, and is applied to the result at the
// end. Infinity and NaN are valid results, so callers that need a finite number must test for it.
// Surrounding blanks are not trimmed.
std::optional<double> parseFloat64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::optional<double> v;
  if (equalFoldAscii(s, "inf") || equalFoldAscii(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (equalFoldAscii(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    v = parseHexBody(s.substr(2));
  } else {
    v = parseDecimalBody(s);
  }
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

// A leading zero without a decimal point marks a code rather than a quantity, so "007" stays text,
// while "0" becomes an integer and "0.5" a double. An integer too large for 64 bits becomes a
// double. Non-finite words such as "nan" stay text, and text is returned trimmed.
MetricValue parseTypedValue(std::string_view name, std::string_view raw) {
  const std::string_view t = trimSpaceView(raw);
  if (t.empty() || isTextOnlyMetric(name)) return std::string(t);
  const bool shortOrNoLeadingZero = t.size() == 1 || t.front() != '0';
  if (shortOrNoLeadingZero) {
    if (const auto i = parseInt64(t)) return *i;
  }
  if (const auto f = parseFloat64(t); f && std::isfinite(*f)) {
    if (t.find('.') != std::string_view::npos || shortOrNoLeadingZero) return *f;
  }
  return std::string(t);
}

std::string enrichNut285StatusTokens(std::string_view status, const MetricMap& metrics) {
  // The words to add, in order; most readings add none.
  std::array<std::string_view, 2> words{};
  size_t wordCount = 0;
  if (const auto* charger = findMetric(metrics, "battery.charger.status")) {
    const std::string c = toLowerAscii(trimSpace(metricAsText(*charger)));
    if (c == "charging") words[wordCount++] = "CHRG";
    else if (c == "discharging") words[wordCount++] = "DISCHRG";
  }
  bool alarm = false;
  for (const auto& [name, value] : metrics) {
    // The suffix test also finds alarm texts under a prefixed name. A blank alarm text does not
    // count, and the search goes on.
    if (name == "ups.alarm" || name.ends_with(".ups.alarm")) {
      if (!trimSpace(metricAsText(value)).empty()) {
        alarm = true;
        break;
      }
    }
  }
  if (!alarm) {
    // The alarm count is consulted only when no alarm text was found; a missing or unreadable
    // count means no alarm.
    const auto [found, n] = extractNumericMetric(&metrics, {"ups.alarms"});
    alarm = found && n > 0;
  }
  if (alarm) words[wordCount++] = "ALARM";
  // Words joined by single spaces already, as servers write them: the text as it is.
  const bool joined = !status.empty() && status.front() != ' ' && status.back() != ' ' &&
                      status.find("  ") == std::string_view::npos &&
                      std::all_of(status.begin(), status.end(), [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        // Any non-ASCII byte fails this test as well, since it may begin a
                        // multi-byte blank; splitBlanks then decides.
                        return u < 0x80 && (u < '\t' || u > '\r');
                      });
  if (wordCount == 0 && (joined || status.empty())) return std::string(status);
  std::vector<std::string> tokens = splitBlanks(status);
  for (size_t i = 0; i < wordCount; ++i) {
    // A word already present in any letter case is not repeated. "OL  chrg" with a charging
    // battery and one alarm becomes "OL chrg ALARM".
    if (!tokenPresentFold(tokens, words[i])) tokens.emplace_back(words[i]);
  }
  return joinTokens(tokens, " ");
}

void normalizeNutMetrics(MetricMap& metrics) {
  if (const auto it = metrics.find("battery.runtime"); it != metrics.end()) {
    const double rt = numberOf(it->second).value_or(0);
    // The entry is removed, not set to 0, so readers see no runtime instead of an exhausted
    // battery. A runtime held as text counts as 0 here and is kept.
    if (rt >= 3'900'000 || rt == 65535) metrics.erase(it);
  }
  const auto fillFrom = [&](const std::string& target, std::initializer_list<const char*> sources) {
    // A value the device reported itself is never overwritten, not even a zero. Otherwise the
    // first source present wins, so the order of each list is its preference.
    if (metrics.contains(target)) return;
    for (const char* src : sources) {
      if (const auto it = metrics.find(src); it != metrics.end()) {
        metrics[target] = it->second;
        return;
      }
    }
  };
  fillFrom("input.voltage", {"input.L1-N.voltage", "input.L1.voltage", "input.L1-L2.voltage"});
  fillFrom("output.voltage", {"output.L1-N.voltage", "output.L1.voltage", "output.L1-L2.voltage"});
  if (!metrics.contains("ups.load")) {
    // Starting at -1 keeps a real load of 0 distinct from no reading. The highest source is used
    // and rounded: 42, 57.6 and 31 give 58.
    double best = -1;
    for (const char* src : {"output.L1.power.percent", "output.L2.power.percent",
                            "output.L3.power.percent", "ups.L1.load"}) {
      if (const auto it = metrics.find(src); it != metrics.end()) {
        if (const auto n = numberOf(it->second); n && *n > best) best = *n;
      }
    }
    if (best >= 0) metrics["ups.load"] = std::round(best);
  }
}

// Values from 1000 to 5000 are taken as tenths of a volt, so 2304 becomes 230.4, while 230 is kept
// as whole volts. Anything outside 1 to 65534 gives 0.
double normalizeAcVoltage(int64_t raw) {
  if (raw < 1 || raw > 65534) return 0;
  if (raw >= 1000 && raw <= 5000) return static_cast<double>(raw) / 10.0;
  return static_cast<double>(raw);
}

StatusInfo BuildStatusInfo(std::string_view status) {
  StatusInfo info;
  info.Raw = trimSpace(status);
  info.Tokens = splitBlanks(info.Raw);
  struct Flag {
    std::string_view word;
    bool StatusInfo::*field;
  };
  static constexpr std::array<Flag, 16> kFlags = {{
      {"OL", &StatusInfo::Online},
      {"OB", &StatusInfo::OnBattery},
      {"LB", &StatusInfo::LowBattery},
      {"HB", &StatusInfo::HighBattery},
      {"RB", &StatusInfo::ReplaceBattery},
      {"CHRG", &StatusInfo::Charging},
      {"DISCHRG", &StatusInfo::Discharging},
      {"BYPASS", &StatusInfo::Bypass},
      {"CAL", &StatusInfo::Calibration},
      {"OFF", &StatusInfo::OfflineOff},
      {"OVER", &StatusInfo::Overload},
      {"TRIM", &StatusInfo::Trim},
      {"BOOST", &StatusInfo::Boost},
      {"FSD", &StatusInfo::ForcedShutdown},
      {"ALARM", &StatusInfo::HasAlarm},
      {"WAIT", &StatusInfo::Waiting},
  }};
  for (const auto& t : info.Tokens) {
    for (const auto& f : kFlags) {
      // Whole words are compared, so "DISCHRG" does not also set Charging. An unknown word sets no
      // flag but stays in Tokens.
      if (equalFoldAscii(t, f.word)) info.*(f.field) = true;
    }
  }
  return info;
}

std::string FormatHumanStatus(std::string_view status, std::string_view inputSource) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kLabels = {{
      {"OL", "Normal Power"},
      {"OB", "Running on Battery"},
      {"CHRG", "Charging"},
      {"DISCHRG", "Discharging"},
      {"LB", "Low Battery"},
      {"HB", "High Battery"},
      {"RB", "Replace Battery"},
      {"BYPASS", "Bypass Mode"},
      {"TRIM", "Voltage Trim"},
      {"BOOST", "Voltage Boost"},
      {"OVER", "Overload"},
      {"CAL", "Battery Calibration"},
      {"OFF", "Output Off"},
      {"FSD", "Forced Shutdown"},
      {"ALARM", "Active Alarm"},
      {"WAIT", "Initializing"},
      {"ECO", "ECO Mode"},
  }};
  const std::string normalWithSource = "Normal Power (" + std::string(inputSource) + ")";
  std::vector<std::string> labels;
  for (const auto& token : splitBlanks(status)) {
    const std::string upper = toUpperAscii(token);
    // A word without a label is shown in its original spelling, so unfamiliar states remain
    // visible.
    std::string label = token;
    for (const auto& [word, text] : kLabels) {
      if (upper == word) {
        label = std::string(text);
        break;
      }
    }
    // Duplicates are removed by label, keeping first-seen order, so "OL ol" gives a single label.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  if (labels.empty()) return inputSource.empty() ? "Initializing" : normalWithSource;
  // The source is added only when normal power is the sole label; "OL CHRG" gives "Normal Power,
  // Charging" without it.
  if (labels.size() == 1 && labels.front() == "Normal Power" && !inputSource.empty()) return normalWithSource;
  return joinTokens(labels, ", ");
}

std::string EvaluateSnapshotSeverity(const TelemetrySnapshot& snap) {
  // The order of tests matters: lost communication outranks whatever status the snapshot still
  // holds, and the critical conditions are tested before the warning ones, so "OB LB" is critical.
  if (!snap.OnlineCommunication) return std::string(kSeverityCritical);
  if (!snap.Status) return std::string(kSeverityWarning);
  const StatusInfo& s = *snap.Status;
  const auto [hasOut, outV] = extractNumericMetric(snap.Metrics.get(), {"output.voltage", "output.L1-N.voltage"});
  // The voltage counts only when one was read; a device that reports none is not critical for that
  // reason.
  if (s.HasAlarm || s.OfflineOff || s.LowBattery || s.Overload || s.ForcedShutdown || (hasOut && outV <= 0.5))
    return std::string(kSeverityCritical);
  if (!(s.OnBattery || s.Discharging || s.Bypass || s.ReplaceBattery || s.Trim || s.Boost || s.HighBattery ||
        s.Calibration || s.Waiting))
    return std::string(kSeverityNormal);
  return std::string(kSeverityWarning);
}

// Returns the first listed metric that holds a finite number, so the order of names is a
// preference. A missing, unparsable or non-finite entry moves on to the next name. The flag
// separates a real 0 from nothing found, and a null map counts as empty.
std::pair<bool, double> extractNumericMetric(const MetricMap* metrics,
                                             std::initializer_list<std::string_view> names) {
  if (!metrics) return {false, 0};
  for (const auto name : names) {
    const auto* v = findMetric(*metrics, name);
    if (!v) continue;
    std::optional<double> n = numberOf(*v);
    // Reached only when the value is neither integer nor double, so reading it as a string cannot
    // throw.
    if (!n) n = parseFloat64(trimSpace(std::get<std::string>(*v)));
    if (n && std::isfinite(*n)) return {true, *n};
  }
  return {false, 0};
}

double nowUnixFloat() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Seconds since the Unix epoch with a fraction; at present-day values a double resolves about a
  // quarter of a microsecond, so the finest nanosecond digits are lost.
  return static_cast<double>(ns) / 1e9;
}

}  // namespace vorda::collector
