// The written form of a reading, as the page and the cloud batch read it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "collector/status.h"
#include "collector/telemetry.h"

namespace vorda::collector {
namespace {

// The comparison is on text, not on parsed values, because the order of the keys is part of what
// is checked. Parsed objects would be equal in any order.
TEST(TelemetryJson, OnlineSnapshotHasEveryKeyInFieldOrder) {
  TelemetrySnapshot s;
  // A quarter second is exact in binary, so the printed fraction has no rounding digits.
  s.Timestamp = 1765929600.25;
  s.GatewayID = "gw-1";
  s.UpsName = "ups1";
  s.DeviceUID = "gw-1_SN42";
  s.Description = "Rack UPS";
  s.OnlineCommunication = true;
  s.Status = std::make_shared<StatusInfo>(BuildStatusInfo(" OL CHRG  ALARM "));
  // The entries are given out of order on purpose for the check: they are written sorted by key,
  // with battery.charge first and ups.status last. The float 230.0 is written as 230, so its kind
  // cannot be told from the JSON.
  s.Metrics = std::make_shared<MetricMap>(MetricMap{{"ups.status", std::string("OL CHRG ALARM")},
                                                    {"battery.charge", int64_t{87}},
                                                    {"input.voltage", 230.0},
                                                    {"output.voltage", 229.6},
                                                    {"battery.runtime", int64_t{-1}}});
  const std::string want =
      R"({"timestamp":1765929600.25,"gateway_id":"gw-1","ups_name":"ups1","device_uid":"gw-1_SN42",)"
      R"("description":"Rack UPS","online_communication":true,"error":null,)"
      R"("status":{"raw":"OL CHRG  ALARM","tokens":["OL","CHRG","ALARM"],"online":true,"on_battery":false,)"
      R"("low_battery":false,"high_battery":false,"replace_battery":false,"charging":true,"discharging":false,)"
      R"("bypass":false,"calibration":false,"offline_off":false,"overload":false,"trim":false,"boost":false,)"
      R"("forced_shutdown":false,"has_alarm":true,"waiting":false},)"
      R"("metrics":{"battery.charge":87,"battery.runtime":-1,"input.voltage":230,"output.voltage":229.6,)"
      R"("ups.status":"OL CHRG ALARM"}})";
  EXPECT_EQ(json::dump(toJson(s), false), want);
}

// An empty metric map and a null one are written differently, as {} and null. A reader can tell a
// failed poll without values from a snapshot that carries no map at all.
TEST(TelemetryJson, FailedAndTeardownSnapshots) {
  TelemetrySnapshot failed;
  failed.Timestamp = 12;
  failed.UpsName = "ups2";
  failed.Error = "SNMP-TIMEOUT";
  failed.Metrics = std::make_shared<MetricMap>();
  const auto j = toJson(failed);
  EXPECT_EQ(j["error"], "SNMP-TIMEOUT");
  // Status was never set, and it is written as null instead of an object full of false flags.
  EXPECT_TRUE(j["status"].is_null());
  EXPECT_TRUE(j["metrics"].is_object());
  EXPECT_TRUE(j["metrics"].empty());
  EXPECT_EQ(j["online_communication"], false);

  TelemetrySnapshot teardown;  // no metric map at all
  teardown.Error = "SHUTTING-DOWN";
  EXPECT_TRUE(toJson(teardown)["metrics"].is_null());
}

// Each token is sent alone, so the flag it sets must be its own and no other may turn on with it.
TEST(TelemetryJson, StatusFlagsFollowTheirTokensInAnyCase) {
  struct Case {
    const char* token;
    const char* key;
  };
  const Case cases[] = {{"ol", "online"},         {"OB", "on_battery"},       {"lb", "low_battery"},
                        {"HB", "high_battery"},   {"rb", "replace_battery"}, {"CHRG", "charging"},
                        {"dischrg", "discharging"}, {"BYPASS", "bypass"},     {"cal", "calibration"},
                        {"OFF", "offline_off"},   {"over", "overload"},      {"TRIM", "trim"},
                        {"boost", "boost"},       {"FSD", "forced_shutdown"}, {"alarm", "has_alarm"},
                        {"WAIT", "waiting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto j = toJson(BuildStatusInfo(c.token));
    // Eighteen keys are raw, tokens and the 16 flags; a new flag changes this number and needs its
    // own row above.
    EXPECT_EQ(j.size(), 18u);
    int set = 0;
    for (const auto& [key, value] : j.items()) {
      // The type check skips raw and tokens, leaving the flags that are true.
      if (value.is_boolean() && value.get<bool>()) {
        ++set;
        EXPECT_EQ(key, c.key);
      }
    }
    EXPECT_EQ(set, 1);
    // The token is stored as it was typed: "ol" sets online but is not turned into "OL".
    EXPECT_EQ(j["tokens"], json::Json::array({c.token}));
  }
  // Unknown tokens stay in the list and set no flag; no tokens is an empty list, never null.
  const auto eco = toJson(BuildStatusInfo("ECO"));
  EXPECT_EQ(eco["tokens"], json::Json::array({"ECO"}));
  const auto empty = toJson(BuildStatusInfo("   "));
  EXPECT_EQ(empty["raw"], "");
  EXPECT_TRUE(empty["tokens"].is_array());
  EXPECT_TRUE(empty["tokens"].empty());
}

// JSON has no form for NaN or infinity, so both are written as null. The bytes \xff\xfe are not
// valid UTF-8 and must not break the document; what replaces them is left open here.
TEST(TelemetryJson, HostileMetricValuesStillGiveValidJson) {
  TelemetrySnapshot s;
  s.Metrics = std::make_shared<MetricMap>(MetricMap{
      {"a.nan", std::numeric_limits<double>::quiet_NaN()},
      {"b.inf", std::numeric_limits<double>::infinity()},
      {"c.text", std::string("bad \xff\xfe byte \"quoted\"")},
      {"d.big", int64_t{9223372036854775807}},
  });
  const std::string text = json::dump(toJson(s), false);
  auto back = json::parse(text);
  // This has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_TRUE((*back)["metrics"]["a.nan"].is_null());
  EXPECT_TRUE((*back)["metrics"]["b.inf"].is_null());
  // A detour through double would round this to 9223372036854775808, so equality shows that the
  // integer stayed an integer.
  EXPECT_EQ((*back)["metrics"]["d.big"].get<int64_t>(), 9223372036854775807);
  // The quotes must survive escaping and parsing, even next to the bad bytes.
  EXPECT_NE((*back)["metrics"]["c.text"].get<std::string>().find("\"quoted\""), std::string::npos);
}

}  // namespace
}  // namespace vorda::collector
