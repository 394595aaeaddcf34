#pragma once
// The telemetry vocabulary shared by every reader and every user of a reading.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace vorda::collector {

// A metric value: signed 64-bit integer, 64-bit float or text.
using MetricValue = std::variant<int64_t, double, std::string>;
using MetricMap = std::map<std::string, MetricValue, std::less<>>;  // looked up by views and literals without a copy

// The parsed NUT status text.
struct StatusInfo {
  std::string Raw;
  std::vector<std::string> Tokens;
  bool Online = false;          // OL
  bool OnBattery = false;       // OB
  bool LowBattery = false;      // LB
  bool HighBattery = false;     // HB
  bool ReplaceBattery = false;  // RB
  bool Charging = false;        // CHRG
  bool Discharging = false;     // DISCHRG
  bool Bypass = false;          // BYPASS
  bool Calibration = false;     // CAL
  bool OfflineOff = false;      // OFF
  bool Overload = false;        // OVER
  bool Trim = false;            // TRIM
  bool Boost = false;           // BOOST
  bool ForcedShutdown = false;  // FSD
  bool HasAlarm = false;        // ALARM
  bool Waiting = false;         // WAIT
};

// One reading of one device. Copies share the metric map and the status record; both are
// final once single-device collection has filtered the snapshot.
struct TelemetrySnapshot {
  double Timestamp = 0;
  std::string GatewayID;
  std::string UpsName;
  std::string DeviceUID;
  std::string Description;
  bool OnlineCommunication = false;
  std::optional<std::string> Error;          // absent when the reading succeeded
  std::shared_ptr<StatusInfo> Status;        // absent or the parsed status
  std::shared_ptr<MetricMap> Metrics;        // absent only for a reading asked for during teardown
  // Why a failed reading failed, in the operator's words, when the code alone would mislead
  // (an SNMPv3 agent that refuses the pass phrase reads as SNMP-TIMEOUT); never written to JSON.
  std::string ErrorDetail;
};

// The written forms, as the page and the cloud batch read them. Keys in field order; an absent
// error, status or metric map is null; the tokens are a list, empty when there are none; a float
// that is not finite is written as null (JSON has no such number).
json::Json toJson(const StatusInfo& s);
json::Json toJson(const MetricValue& v);
json::Json toJson(const TelemetrySnapshot& s);

}  // namespace vorda::collector
