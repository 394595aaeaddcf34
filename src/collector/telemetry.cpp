/*
 * Builds the JSON form of a reading from the inside out: the snapshot overload calls the status
 * overload once and the metric overload for each map entry, so one call yields the whole nested
 * object. It takes no lock, so the shared status and metric map must not change while it runs.
 */
#include "collector/telemetry.h"

#include <cmath>

namespace vorda::collector {

json::Json toJson(const StatusInfo& s) {
  json::Json j = json::Json::object();
  j["raw"] = s.Raw;
  j["tokens"] = json::textList(s.Tokens);
  j["online"] = s.Online;
  j["on_battery"] = s.OnBattery;
  j["low_battery"] = s.LowBattery;
  j["high_battery"] = s.HighBattery;
  j["replace_battery"] = s.ReplaceBattery;
  j["charging"] = s.Charging;
  j["discharging"] = s.Discharging;
  j["bypass"] = s.Bypass;
  j["calibration"] = s.Calibration;
  j["offline_off"] = s.OfflineOff;
  j["overload"] = s.Overload;
  j["trim"] = s.Trim;
  j["boost"] = s.Boost;
  j["forced_shutdown"] = s.ForcedShutdown;
  j["has_alarm"] = s.HasAlarm;
  j["waiting"] = s.Waiting;
  return j;
}

json::Json toJson(const MetricValue& v) {
  // An integer is passed on as an integer, so a value above 2^53 loses no digits to a double.
  if (const auto* i = std::get_if<int64_t>(&v)) return json::Json(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? json::number(*d) : json::Json(nullptr);
  return json::Json(std::get<std::string>(v));
}

json::Json toJson(const TelemetrySnapshot& s) {
  json::Json j = json::Json::object();
  j["timestamp"] = std::isfinite(s.Timestamp) ? json::number(s.Timestamp) : json::Json(nullptr);
  j["gateway_id"] = s.GatewayID;
  j["ups_name"] = s.UpsName;
  j["device_uid"] = s.DeviceUID;
  j["description"] = s.Description;
  j["online_communication"] = s.OnlineCommunication;
  // An error that is present but empty is written as an empty string, which keeps it apart from
  // success.
  j["error"] = s.Error ? json::Json(*s.Error) : json::Json(nullptr);
  j["status"] = s.Status ? toJson(*s.Status) : json::Json(nullptr);
  // An empty map gives an empty object, an absent one gives null.
  if (s.Metrics) {
    json::Json m = json::Json::object();
    for (const auto& [name, value] : *s.Metrics) m[name] = toJson(value);  // byte order of the map
    j["metrics"] = std::move(m);
  } else {
    j["metrics"] = nullptr;
  }
  return j;
}

}  // namespace vorda::collector
