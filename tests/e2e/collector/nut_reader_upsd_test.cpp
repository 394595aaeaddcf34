// The reader against a real upsd serving a dummy-ups device whose sequence switches between
// mains and a low battery.

#include <gtest/gtest.h>

#include "collector/nut_reader.h"
#include "collector/status.h"
#include "nut_engine_support.h"
#include "support/test_support.h"

namespace vorda::collector {
namespace {

using namespace std::chrono_literals;

// Two states of two seconds each. dummy-ups starts again at the top after the last TIMER, so a
// reader that misses one state meets it on a later round.
constexpr const char* kSeq =
    "ups.mfr: Maker Co\n"
    "ups.serial: 00SN42\n"
    "input.voltage: 230.0\n"
    "output.voltage: 230.0\n"
    "ups.status: OL\n"
    "battery.charge: 100\n"
    "TIMER 2\n"
    "ups.status: OB DISCHRG LB\n"
    "battery.charge: 9\n"
    "TIMER 2\n";

// Reads until pred holds for a snapshot (bounded, so a broken engine fails instead of hanging).
TelemetrySnapshot readUntil(const std::string& addr, const std::string& name,
                            const std::function<bool(const TelemetrySnapshot&)>& pred) {
  // The last snapshot is returned even when the 60 s run out, so callers must check it again
  // before relying on it.
  TelemetrySnapshot last;
  test::waitUntil(
      [&] {
        last = CollectNutTcpAddr(addr, "OFFICE-PC", name, "rack");
        return pred(last);
      },
      60s);
  return last;
}

// Status is tested before Raw is read, because a snapshot taken without a driver has a null
// Status.
bool hasStatus(const TelemetrySnapshot& s, std::string_view raw) {
  return s.OnlineCommunication && s.Status && s.Status->Raw == raw;
}

// The order matters: the driver is stopped while upsd still answers, so its error can be told
// apart from the one seen once the server is gone.
TEST(NutReaderAgainstUpsd, FollowsTheDeviceThroughPowerLossAndDriverStop) {
  e2e::NutEngine engine(kSeq);

  const auto online = readUntil(engine.addr(), "ups1", [](const auto& s) { return hasStatus(s, "OL"); });
  ASSERT_TRUE(hasStatus(online, "OL")) << online.Error.value_or("") << "\n" << engine.logs();
  EXPECT_FALSE(online.Error.has_value());
  EXPECT_TRUE(online.Status->Online);
  EXPECT_FALSE(online.Status->OnBattery);
  EXPECT_EQ(EvaluateSnapshotSeverity(online), "normal");
  EXPECT_EQ(FormatHumanStatus(online.Status->Raw, ""), "Normal Power");
  // Host, maker and serial are joined with underscores: OFFICE-PC, Maker Co and 00SN42 give
  // OFFICE_PC_Maker_Co_SN42. The serial loses its leading zeros here but keeps them in the
  // ups.serial metric.
  EXPECT_EQ(online.DeviceUID, "OFFICE_PC_Maker_Co_SN42");
  EXPECT_EQ(online.Description, "rack");
  EXPECT_EQ(online.Metrics->at("input.voltage"), MetricValue(230.0));
  EXPECT_EQ(online.Metrics->at("ups.serial"), MetricValue(std::string("00SN42")));
  EXPECT_EQ(online.Metrics->at("driver.name"), MetricValue(std::string("dummy-ups")));

  const auto onBattery =
      readUntil(engine.addr(), "ups1", [](const auto& s) { return hasStatus(s, "OB DISCHRG LB"); });
  ASSERT_TRUE(hasStatus(onBattery, "OB DISCHRG LB")) << engine.logs();
  EXPECT_TRUE(onBattery.Status->OnBattery);
  EXPECT_TRUE(onBattery.Status->Discharging);
  EXPECT_TRUE(onBattery.Status->LowBattery);
  EXPECT_FALSE(onBattery.Status->Online);
  EXPECT_EQ(EvaluateSnapshotSeverity(onBattery), "critical");
  EXPECT_EQ(FormatHumanStatus(onBattery.Status->Raw, ""), "Running on Battery, Discharging, Low Battery");
  // A whole number such as 9 arrives as int64_t, while 230.0 above stays a double.
  EXPECT_EQ(onBattery.Metrics->at("battery.charge"), MetricValue(int64_t{9}));
  EXPECT_EQ(onBattery.DeviceUID, online.DeviceUID);

  const auto unknown = CollectNutTcpAddr(engine.addr(), "OFFICE-PC", "ups9", "");
  EXPECT_EQ(unknown.Error.value_or(""), "UNKNOWN-UPS");
  EXPECT_FALSE(unknown.OnlineCommunication);
  // With no maker or serial read, the UID is made of the host and the UPS name.
  EXPECT_EQ(unknown.DeviceUID, "OFFICE_PC_ups9");

  engine.stopDriver();
  // upsd may need a moment to notice that the driver has gone, hence polling instead of a single
  // read.
  const auto noDriver = readUntil(engine.addr(), "ups1", [](const auto& s) {
    return s.Error.value_or("") == "DRIVER-NOT-CONNECTED";
  });
  EXPECT_EQ(noDriver.Error.value_or(""), "DRIVER-NOT-CONNECTED") << engine.logs();
  EXPECT_FALSE(noDriver.OnlineCommunication);
  EXPECT_EQ(noDriver.Status, nullptr);
  // Metrics still points to a map, an empty one, whereas Status is null.
  EXPECT_TRUE(noDriver.Metrics->empty());
  EXPECT_EQ(EvaluateSnapshotSeverity(noDriver), "critical");

  engine.stopUpsd();
  const auto noServer = CollectNutTcpAddr(engine.addr(), "OFFICE-PC", "ups1", "");
  EXPECT_EQ(noServer.Error.value_or(""), "UPSD-NOT-RUNNING");
}

}  // namespace
}  // namespace vorda::collector
