#pragma once
// The status vocabulary every reader and every user of a reading applies to a snapshot:
// value typing, status tokens and flags, severity, the human status text, numeric extraction,
// metric normalisation and the time stamp. Pure functions; no state, no locks.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/telemetry.h"

namespace vorda::collector {

// Severity words.
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityNormal = "normal";

// Splits on runs of blanks: ASCII white space and the other Unicode space characters.
// Bytes that are not valid UTF-8 are never blanks.
std::vector<std::string> splitBlanks(std::string_view s);

// True for the names whose values are never read as numbers (serials, ids, firmware, ...).
bool isTextOnlyMetric(std::string_view name);

// The printed form of a value: a text unchanged, an integer in decimal, a float in its
// shortest decimal form (exponent form only for very large or very small magnitudes).
std::string metricAsText(const MetricValue& v);

// Number parsing independent of the process locale. parseInt64 takes an optional sign
// ("+" or "-") and decimal digits; parseFloat64 also takes fractions, exponents, the
// hexadecimal form with a binary exponent ("0x1.8p1"), and "inf"/"nan" words. Both need the
// whole text; a float out of range fails, one that underflows gives zero.
std::optional<int64_t> parseInt64(std::string_view s);
std::optional<double> parseFloat64(std::string_view s);

// Types one raw value: integer, float or (trimmed) text.
MetricValue parseTypedValue(std::string_view name, std::string_view raw);

// Adds CHRG/DISCHRG from battery.charger.status and ALARM from ups.alarm(s); returns the
// tokens joined by single blanks.
std::string enrichNut285StatusTokens(std::string_view status, const MetricMap& metrics);

// Drops runtime sentinels and fills input.voltage, output.voltage and ups.load from
// per-phase readings when the device reports no summary value.
void normalizeNutMetrics(MetricMap& metrics);

// A raw AC reading in volts; 1000..5000 are tenths of a volt; out-of-range readings give 0.
double normalizeAcVoltage(int64_t raw);

StatusInfo BuildStatusInfo(std::string_view status);

std::string FormatHumanStatus(std::string_view status, std::string_view inputSource);

std::string EvaluateSnapshotSeverity(const TelemetrySnapshot& snap);

// The first of names whose value is numeric and finite; {false, 0} when none is.
std::pair<bool, double> extractNumericMetric(const MetricMap* metrics,
                                             std::initializer_list<std::string_view> names);

// Current time in Unix seconds.
double nowUnixFloat();

}  // namespace vorda::collector
