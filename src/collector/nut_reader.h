#pragma once
// Reads one device from upsd over the NUT network protocol and turns it into one snapshot.
// No state between calls; every call opens and closes its own connection.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "collector/reading_codes.h"
#include "collector/telemetry.h"

namespace vorda::collector {

// The address dialled when the caller has none.
inline constexpr std::string_view kDefaultUpsdAddr = "127.84.93.1:53493";

// Bounds of one reading. The defaults are the production values; tests shorten the deadlines.
struct NutReadLimits {
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds exchangeTimeout{3000};  // one deadline for the whole request/reply
  std::chrono::milliseconds closeTimeout{150};      // LOGOUT and its answer
  size_t maxLineBytes = 64 * 1024;                  // a longer line is a read error
  size_t maxReplyBytes = 8 * 1024 * 1024;           // so is a longer reply
};

// Reads all variables of upsName from upsd at addr ("host:port"; empty: kDefaultUpsdAddr).
// Never fails: a failed reading is a snapshot with OnlineCommunication false and an error code.
TelemetrySnapshot CollectNutTcpAddr(std::string_view addr, std::string_view gatewayID,
                                    std::string_view upsName, std::string_view description);
TelemetrySnapshot CollectNutTcpAddr(std::string_view addr, std::string_view gatewayID,
                                    std::string_view upsName, std::string_view description,
                                    const NutReadLimits& limits);

// Slot names that may be sent on a protocol line: "ups" (any letter case) and decimal digits.
bool isValidNutUpsName(std::string_view upsName);

// Undoes upsd's value escapes: backslash-quote and backslash-backslash.
std::string unescapeNutValue(std::string_view quoted);

// One VAR line (already trimmed): `VAR <device> <name> "<value>"`. Returns false when the
// line has another form.
bool parseNutVarLine(std::string_view line, std::string& name, std::string& value);

// Collects the reply to "LIST VAR", one line at a time (without its line feed).
class NutVarListParser {
 public:
  enum class Step { More, End, Error };
  Step feedLine(std::string_view line);
  // The code of an "ERR" line, once feedLine returned Error.
  const std::string& errorCode() const { return error_; }
  MetricMap& metrics() { return metrics_; }

 private:
  MetricMap metrics_;
  std::string error_;
  std::string value_;  // reused between lines
};

// Decides on a complete list and fills the snapshot: an error code, or the answered reading
// with enriched status, normalised metrics and the stable identifier.
void finishNutSnapshot(TelemetrySnapshot& snap, MetricMap&& metrics);

}  // namespace vorda::collector
