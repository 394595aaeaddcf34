/*
 * Checks the functions that turn raw device text into typed metrics, a parsed status, a readable
 * label, a severity and cleaned-up readings. The tests mostly walk a table of inputs and expected
 * results through one function, so a changed rule usually means a changed row. BuildStatusInfo is
 * tested by itself and also feeds the severity test through snapshotWith, so a broken token rule
 * can fail in both places. Metric values are variants of int64_t, double and string, and the kind
 * a value ends up with is checked as well as its number.
 */
#include "collector/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace vorda::collector {
namespace {

// Whatever is neither int64_t nor double counts as text, so a new alternative in MetricValue would
// be reported as "text" here.
std::string kindOf(const MetricValue& v) {
  if (std::holds_alternative<int64_t>(v)) return "int";
  if (std::holds_alternative<double>(v)) return "float";
  return "text";
}

struct TypedCase {
  const char* name;
  const char* raw;
  const char* kind;
  const char* text;  // metricAsText of the result
};

// An integer needs plain decimal digits with an optional sign. A leading 0 with more digits after
// it keeps the value as text, so "007" keeps its zeros, while "-0x1p4" gets past that rule because
// it starts with the sign. "99999999999999999999" does not fit int64_t and becomes a float
// instead. The name can override all this: "123" stays text for ups.serial and "2.8" for
// driver.version, yet "5" under driver.name is still an int.
TEST(ParseTypedValue, TypesValuesByTheirText) {
  const TypedCase cases[] = {
      {"battery.charge", "100", "int", "100"},
      {"battery.charge", "0", "int", "0"},
      {"battery.charge", "-12", "int", "-12"},
      {"battery.charge", "-0", "int", "0"},
      {"battery.charge", "+5", "int", "5"},
      {"battery.charge", " 42 ", "int", "42"},
      {"battery.charge", "0100", "text", "0100"},
      {"battery.charge", "007", "text", "007"},
      {"input.voltage", "230.0", "float", "230"},
      {"input.voltage", "230.5", "float", "230.5"},
      {"input.voltage", "0.5", "float", "0.5"},
      {"input.voltage", "1e3", "float", "1000"},
      {"input.voltage", "+2.5", "float", "2.5"},
      {"input.voltage", ".5", "float", "0.5"},
      {"input.voltage", "0x1.8p1", "float", "3"},      // hex form with a point
      {"input.voltage", "-0x1p4", "float", "-16"},     // signed hex form
      {"input.voltage", "0x1p4", "text", "0x1p4"},     // leading 0 without a point
      {"input.voltage", "0x10", "text", "0x10"},       // hex without binary exponent
      {"input.voltage", "99999999999999999999", "float", "100000000000000000000"},
      {"input.voltage", "1e400", "text", "1e400"},     // out of range
      {"input.voltage", "1e-400", "float", "0"},       // underflow is zero
      {"input.voltage", "NaN", "text", "NaN"},
      {"input.voltage", "Inf", "text", "Inf"},
      {"input.voltage", "-infinity", "text", "-infinity"},
      {"input.voltage", "1,5", "text", "1,5"},         // no locale decimal comma
      {"input.voltage", "1_000", "text", "1_000"},
      {"input.voltage", "12V", "text", "12V"},
      {"input.voltage", "+", "text", "+"},
      {"input.voltage", "", "text", ""},
      {"input.voltage", "  ", "text", ""},
      {"ups.serial", "0123", "text", "0123"},
      {"ups.serial", "123", "text", "123"},
      {"ups.vendorid", "0764", "text", "0764"},
      {"device.part", "42", "text", "42"},
      {"driver.version", "2.8", "text", "2.8"},
      {"driver.version.internal", "0.47", "text", "0.47"},
      {"driver.name", "5", "int", "5"},
      {"ups.status", "OL", "text", "OL"},
      {"ups.mfr", "Caf\xC3\xA9 \xFF\xFE", "text", "Caf\xC3\xA9 \xFF\xFE"},  // raw bytes kept
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing spaces of the raw value visible in a failure message.
    SCOPED_TRACE(std::string(c.name) + " = '" + c.raw + "'");
    const MetricValue v = parseTypedValue(c.name, c.raw);
    EXPECT_EQ(kindOf(v), c.kind);
    EXPECT_EQ(metricAsText(v), c.text);
  }
}

// The printed form has the fewest digits that read back as the same double: 230.1 stays short, but
// 0.1 + 0.2 is a different double from 0.3 and needs 17 digits. Plain notation still applies at
// 0.0001 and at 1e20, while 0.00001 and 1e21 switch to an exponent.
TEST(MetricAsText, PrintsFloatsInShortestDecimalForm) {
  const std::pair<double, const char*> cases[] = {
      {230.0, "230"},       {230.1, "230.1"},       {0.5, "0.5"},         {-1.25, "-1.25"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"},     {1e20, "100000000000000000000"},
      {1e21, "1e+21"},      {1234567.0, "1234567"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(metricAsText(MetricValue(v)), want) << want;
  // The smallest int64_t is built by subtraction because 9223372036854775808 does not fit the type
  // before the minus sign is applied.
  EXPECT_EQ(metricAsText(MetricValue(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

// Pointers to members let a row name bool fields as data. A row lists the flags that must be true,
// and the test expects the remaining ones to be false.
struct StatusCase {
  const char* status;
  const char* tokens;  // joined by "|"
  std::vector<bool StatusInfo::*> flags;
};

// Matching takes the whole token, so "OLX" and "OBB" set nothing. Tokens without a flag, such as
// ECO or a stray \xFF byte, stay in the list. Case is ignored for flags but kept in Tokens: "  ol
// chrg " gives ol and chrg with Online and Charging set.
TEST(BuildStatusInfo, SetsFlagsForKnownTokensRegardlessOfCase) {
  const StatusCase cases[] = {
      {"", "", {}},
      {"   ", "", {}},
      {"OL", "OL", {&StatusInfo::Online}},
      {"  ol  chrg ", "ol|chrg", {&StatusInfo::Online, &StatusInfo::Charging}},
      {"OB DISCHRG LB", "OB|DISCHRG|LB",
       {&StatusInfo::OnBattery, &StatusInfo::Discharging, &StatusInfo::LowBattery}},
      {"HB RB BYPASS CAL OFF OVER TRIM BOOST FSD ALARM WAIT",
       "HB|RB|BYPASS|CAL|OFF|OVER|TRIM|BOOST|FSD|ALARM|WAIT",
       {&StatusInfo::HighBattery, &StatusInfo::ReplaceBattery, &StatusInfo::Bypass,
        &StatusInfo::Calibration, &StatusInfo::OfflineOff, &StatusInfo::Overload, &StatusInfo::Trim,
        &StatusInfo::Boost, &StatusInfo::ForcedShutdown, &StatusInfo::HasAlarm, &StatusInfo::Waiting}},
      {"OL ECO FOO", "OL|ECO|FOO", {&StatusInfo::Online}},
      {"OL\tCHRG\xC2\xA0" "OB", "OL|CHRG|OB",
       {&StatusInfo::Online, &StatusInfo::Charging, &StatusInfo::OnBattery}},  // tab and no-break space
      {"OLX OBB", "OLX|OBB", {}},
      {"OL \xFF", "OL|\xFF", {&StatusInfo::Online}},
  };
  // A flag left out of this list goes unchecked, so a new StatusInfo flag has to be added here as
  // well.
  const std::vector<bool StatusInfo::*> all = {
      &StatusInfo::Online,      &StatusInfo::OnBattery,   &StatusInfo::LowBattery, &StatusInfo::HighBattery,
      &StatusInfo::ReplaceBattery, &StatusInfo::Charging, &StatusInfo::Discharging, &StatusInfo::Bypass,
      &StatusInfo::Calibration, &StatusInfo::OfflineOff,  &StatusInfo::Overload,   &StatusInfo::Trim,
      &StatusInfo::Boost,       &StatusInfo::ForcedShutdown, &StatusInfo::HasAlarm, &StatusInfo::Waiting};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const StatusInfo info = BuildStatusInfo(c.status);
    std::string joined;
    // The separator goes before each token but the first, so an empty token made from repeated
    // spaces would show up as "||".
    for (size_t i = 0; i < info.Tokens.size(); ++i) joined += (i ? "|" : "") + info.Tokens[i];
    EXPECT_EQ(joined, c.tokens);
    for (size_t i = 0; i < all.size(); ++i) {
      const bool want = std::find(c.flags.begin(), c.flags.end(), all[i]) != c.flags.end();
      // A pointer to member has no printable name, so a failure gives its index in the list above:
      // flag #2 is LowBattery.
      EXPECT_EQ(info.*(all[i]), want) << "flag #" << i;
    }
  }
  // Raw loses only the outer spaces; the double space between the words stays.
  EXPECT_EQ(BuildStatusInfo("  OL  CHRG ").Raw, "OL  CHRG");
}

// Labels are joined in token order and a repeated label appears once, so "ol OL" is one Normal
// Power. Unknown tokens stand for themselves with their case, which is why foo and FOO both
// remain. The source is added only when Normal Power is the sole label: "OL CHRG" with mains drops
// it. With no tokens the source decides, giving Initializing when it is empty and Normal Power
// when it is not.
TEST(FormatHumanStatus, MapsTokensToLabels) {
  const struct {
    const char* status;
    const char* source;
    const char* want;
  } cases[] = {
      {"", "", "Initializing"},
      {"  ", "mains", "Normal Power (mains)"},
      {"OL", "mains", "Normal Power (mains)"},
      {"OL", "", "Normal Power"},
      {"ol OL CHRG", "", "Normal Power, Charging"},
      {"ol OL", "mains", "Normal Power (mains)"},
      {"OL CHRG", "mains", "Normal Power, Charging"},
      {"OL FOO", "", "Normal Power, FOO"},
      {"OL foo FOO", "", "Normal Power, foo, FOO"},
      {"WAIT", "", "Initializing"},
      {"WAIT", "mains", "Initializing"},
      {"OB DISCHRG LB", "", "Running on Battery, Discharging, Low Battery"},
      {"HB RB BYPASS TRIM BOOST OVER CAL OFF FSD ALARM ECO", "",
       "High Battery, Replace Battery, Bypass Mode, Voltage Trim, Voltage Boost, Overload, "
       "Battery Calibration, Output Off, Forced Shutdown, Active Alarm, ECO Mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHumanStatus(c.status, c.source), c.want) << c.status;
}

// A null status leaves Status unset, which is not the same as "": that one gives a StatusInfo
// without tokens, and the severity differs (warning against normal). The metric map is always
// allocated, even when empty.
TelemetrySnapshot snapshotWith(bool online, const char* status, MetricMap metrics = {}) {
  TelemetrySnapshot s;
  s.OnlineCommunication = online;
  if (status) s.Status = std::make_shared<StatusInfo>(BuildStatusInfo(status));
  s.Metrics = std::make_shared<MetricMap>(std::move(metrics));
  return s;
}

// Lost communication outranks everything, then a missing status gives a warning. An output voltage
// of 0.5 or less is critical even with OL, while 0.6 is not. Numeric text counts too, and an
// unreadable "n/a" passes the choice on to output.L1-N.voltage; a readable 230.0 stops there, so
// the zero phase is ignored. Critical tokens beat warning ones: OB alone warns, OB with LB is
// critical.
TEST(EvaluateSnapshotSeverity, FollowsTheFirstRuleThatApplies) {
  const struct {
    bool online;
    const char* status;
    MetricMap metrics;
    const char* want;
  } cases[] = {
      {false, "OL", {}, "critical"},
      {false, nullptr, {}, "critical"},
      {true, nullptr, {}, "warning"},
      {true, "", {}, "normal"},
      {true, "OL", {}, "normal"},
      {true, "OL CHRG", {}, "normal"},
      {true, "OL ECO", {}, "normal"},
      {true, "OL", {{"output.voltage", int64_t{0}}}, "critical"},
      {true, "OL", {{"output.voltage", 0.5}}, "critical"},
      {true, "OL", {{"output.voltage", 0.6}}, "normal"},
      {true, "OL", {{"output.voltage", std::string(" 0.2 ")}}, "critical"},
      {true, "OL", {{"output.voltage", std::string("n/a")}, {"output.L1-N.voltage", 0.0}}, "critical"},
      {true, "OL", {{"output.voltage", 230.0}, {"output.L1-N.voltage", 0.0}}, "normal"},
      {true, "OB DISCHRG", {}, "warning"},
      {true, "OB LB", {}, "critical"},
      {true, "OL ALARM", {}, "critical"},
      {true, "OFF", {}, "critical"},
      {true, "OL OVER", {}, "critical"},
      {true, "FSD", {}, "critical"},
      {true, "OL BYPASS", {}, "warning"},
      {true, "OL RB", {}, "warning"},
      {true, "OL TRIM", {}, "warning"},
      {true, "OL BOOST", {}, "warning"},
      {true, "OL HB", {}, "warning"},
      {true, "OL CAL", {}, "warning"},
      {true, "WAIT", {}, "warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? c.status : "(no status)");
    EXPECT_EQ(EvaluateSnapshotSeverity(snapshotWith(c.online, c.status, c.metrics)), c.want);
  }
  // snapshotWith cannot produce a null map, so it is dropped by hand. No voltage reading must not
  // be taken for zero output, which would be critical.
  TelemetrySnapshot noMetrics = snapshotWith(true, "OL");
  noMetrics.Metrics.reset();
  EXPECT_EQ(EvaluateSnapshotSeverity(noMetrics), "normal");
}

// Names are tried in order, and one that is absent, not a number or not finite is passed over: the
// fifth row skips four names before a.float gives 2.5. Text is read more freely here than by
// parseTypedValue: "0x1p2" yields 4, whereas "0x1p4" stays text there.
TEST(ExtractNumericMetric, TakesTheFirstFiniteNumber) {
  const MetricMap m = {
      {"a.int", int64_t{7}},         {"a.float", 2.5},          {"a.text", std::string(" 3.5 ")},
      {"a.word", std::string("on")}, {"a.nan", std::string("NaN")}, {"a.inf", std::string("+Inf")},
      {"a.hex", std::string("0x1p2")},
  };
  const struct {
    // The array behind each list lives as long as cases because the rows are brace-initialised in
    // place. A copy of a row would not extend that lifetime.
    std::initializer_list<std::string_view> names;
    bool found;
    double value;
  } cases[] = {
      {{"a.int"}, true, 7},
      {{"a.float"}, true, 2.5},
      {{"a.text"}, true, 3.5},
      {{"a.hex"}, true, 4},
      {{"missing", "a.word", "a.nan", "a.inf", "a.float"}, true, 2.5},
      {{"a.word", "a.nan", "a.inf"}, false, 0},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    const auto [found, value] = extractNumericMetric(&m, c.names);
    EXPECT_EQ(found, c.found);
    // The value is checked on failure too: it has to be 0 when nothing was found.
    EXPECT_DOUBLE_EQ(value, c.value);
  }
  EXPECT_FALSE(extractNumericMetric(nullptr, {"a.int"}).first);
}

// The charger token is added before ALARM, and only if the status lacks it in any case, so "OL
// chrg" keeps its own spelling. A blank ups.alarm text or a count of 0 adds nothing, while a count
// of 2 or the text "1" does. Whitespace is reduced to single spaces even when no token is added,
// and an empty status gains "CHRG" without a leading space.
TEST(EnrichStatusTokens, AddsChargerAndAlarmTokensOnce) {
  const struct {
    const char* status;
    MetricMap metrics;
    const char* want;
  } cases[] = {
      {"OL", {{"battery.charger.status", std::string("charging")}}, "OL CHRG"},
      {"OL", {{"battery.charger.status", std::string(" Discharging ")}}, "OL DISCHRG"},
      {"OL chrg", {{"battery.charger.status", std::string("charging")}}, "OL chrg"},
      {"OL", {{"battery.charger.status", std::string("resting")}}, "OL"},
      {"OL", {{"battery.charger.status", std::string("charging")}, {"ups.alarm", std::string("")}}, "OL CHRG"},
      {"OL",
       {{"battery.charger.status", std::string("charging")}, {"ups.alarm", std::string("Fan failure")}},
       "OL CHRG ALARM"},
      {"OL ALARM", {{"ups.alarm", std::string("x")}}, "OL ALARM"},
      {"OL", {{"outlet.1.ups.alarm", std::string("hot")}}, "OL ALARM"},
      {"OL", {{"ups.alarms", int64_t{0}}}, "OL"},
      {"OL", {{"ups.alarms", int64_t{2}}}, "OL ALARM"},
      {"OL", {{"ups.alarms", std::string("1")}}, "OL ALARM"},
      {"OL", {{"ups.alarm", std::string("   ")}}, "OL"},
      {"  OL   CHRG  ", {}, "OL CHRG"},
      {"OL\tCHRG", {}, "OL CHRG"},
      {"OL\xC2\xA0LB", {}, "OL LB"},  // a no-break space between the words
      {"", {}, ""},
      {"", {{"battery.charger.status", std::string("charging")}}, "CHRG"},
  };
  for (const auto& c : cases) EXPECT_EQ(enrichNut285StatusTokens(c.status, c.metrics), c.want) << c.status;
}

// Runtime is dropped at 65535 and from 3900000 up. Missing totals are filled from phase values,
// and a total already present is left alone. A copied voltage keeps its kind, so int 400 stays an
// int, but ups.load is always stored as a float: the larger of 12 and 40.5 is rounded to 41.0, and
// int 0 becomes 0.0.
TEST(NormalizeNutMetrics, HandlesSentinelsAndPhaseFallbacks) {
  const struct {
    const char* what;
    MetricMap in;
    MetricMap want;
  } cases[] = {
      {"runtime 65535 removed", {{"battery.runtime", int64_t{65535}}}, {}},
      {"runtime 65535.0 removed", {{"battery.runtime", 65535.0}}, {}},
      {"runtime 3900000 removed", {{"battery.runtime", int64_t{3'900'000}}}, {}},
      {"runtime 3899999 kept", {{"battery.runtime", int64_t{3'899'999}}}, {{"battery.runtime", int64_t{3'899'999}}}},
      {"runtime text kept", {{"battery.runtime", std::string("n/a")}}, {{"battery.runtime", std::string("n/a")}}},
      {"input from L1-N first",
       {{"input.L1-N.voltage", 229.5}, {"input.L1.voltage", int64_t{1}}},
       {{"input.L1-N.voltage", 229.5}, {"input.L1.voltage", int64_t{1}}, {"input.voltage", 229.5}}},
      {"output from L1-L2 keeps its kind",
       {{"output.L1-L2.voltage", int64_t{400}}},
       {{"output.L1-L2.voltage", int64_t{400}}, {"output.voltage", int64_t{400}}}},
      {"present input.voltage wins",
       {{"input.voltage", int64_t{230}}, {"input.L1.voltage", int64_t{1}}},
       {{"input.voltage", int64_t{230}}, {"input.L1.voltage", int64_t{1}}}},
      {"load from largest phase",
       {{"output.L1.power.percent", int64_t{12}}, {"output.L2.power.percent", 40.5}},
       {{"output.L1.power.percent", int64_t{12}}, {"output.L2.power.percent", 40.5}, {"ups.load", 41.0}}},
      {"load ignores texts",
       {{"output.L3.power.percent", std::string("99")}, {"ups.L1.load", int64_t{0}}},
       {{"output.L3.power.percent", std::string("99")}, {"ups.L1.load", int64_t{0}}, {"ups.load", 0.0}}},
      {"negative phase load gives none", {{"ups.L1.load", int64_t{-3}}}, {{"ups.L1.load", int64_t{-3}}}},
      {"present ups.load wins",
       {{"ups.load", int64_t{5}}, {"ups.L1.load", int64_t{50}}},
       {{"ups.load", int64_t{5}}, {"ups.L1.load", int64_t{50}}}},
  };
  for (const auto& c : cases) {
    // The function edits its argument in place, so it works on a copy of the constant row.
    MetricMap m = c.in;
    normalizeNutMetrics(m);
    // Comparing whole maps also catches stray keys, lost source keys and a wrong variant kind,
    // since int64_t 0 and double 0.0 are unequal here.
    EXPECT_EQ(m, c.want) << c.what;
  }
}

// Only 1000 to 5000 is divided by ten, both ends included: 2301 becomes 230.1, while 999 and 5001
// pass through as they are. Zero, negative values and 65535 give 0.
TEST(NormalizeAcVoltage, ReadsTenthsOnlyInTheirRange) {
  const std::pair<int64_t, double> cases[] = {{0, 0},       {-5, 0},       {1, 1},       {999, 999},
                                              {1000, 100},  {2301, 230.1}, {5000, 500},  {5001, 5001},
                                              {65534, 65534}, {65535, 0}};
  for (const auto& [raw, want] : cases) EXPECT_DOUBLE_EQ(normalizeAcVoltage(raw), want) << raw;
}

// The result has to lie between two direct clock readings. A value cut to whole seconds would
// nearly always fall below the first one.
TEST(NowUnixFloat, IsCurrentUnixTimeWithFraction) {
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double t = nowUnixFloat();
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // At present-day Unix times neighbouring doubles are about 2.4e-7 apart, so the microsecond of
  // slack absorbs rounding in the conversions.
  EXPECT_GE(t, before - 1e-6);
  EXPECT_LE(t, after + 1e-6);
}

}  // namespace
}  // namespace vorda::collector
