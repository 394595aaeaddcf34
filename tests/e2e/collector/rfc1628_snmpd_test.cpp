// The RFC 1628 reader and the live probe against a real snmpd serving the UPS MIB.

#include <gtest/gtest.h>

#include <optional>

#include "collector/rfc1628.h"
#include "collector/status.h"
#include "support/snmpd.h"

namespace vorda::collector {
namespace {

std::optional<MetricValue> metric(const MetricMap* m, const std::string& name) {
  if (!m) return std::nullopt;
  auto it = m->find(name);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

TelemetrySnapshot readAgent(const test::Snmpd& agent, const std::string& version, const std::string& community) {
  return CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), community, version, {}, "Rack");
}

TEST(Rfc1628Snmpd, ReadsMainsAndBatteryStatesInV1AndV2c) {
  test::Snmpd agent(test::Rfc1628State::onMains(), "s3cret-ro");
  for (const char* version : {"v1", "v2c"}) {
    SCOPED_TRACE(version);
    const auto s = readAgent(agent, version, "s3cret-ro");
    ASSERT_TRUE(s.OnlineCommunication) << s.Error.value_or("") << agent.logs();
    const MetricMap* m = s.Metrics.get();
    EXPECT_EQ(metric(m, "ups.status"), MetricValue(std::string("OL")));
    EXPECT_EQ(metric(m, "device.mfr"), MetricValue(std::string("Acme Power")));
    EXPECT_EQ(metric(m, "ups.firmware"), MetricValue(std::string("2.4.1")));
    EXPECT_EQ(metric(m, "battery.charge"), MetricValue(int64_t{100}));
    EXPECT_EQ(metric(m, "battery.runtime"), MetricValue(int64_t{2700}));
    EXPECT_EQ(metric(m, "battery.voltage"), MetricValue(54.5));
    EXPECT_EQ(metric(m, "input.voltage"), MetricValue(230.1));
    EXPECT_EQ(metric(m, "input.frequency"), MetricValue(50.0));
    EXPECT_EQ(metric(m, "output.voltage"), MetricValue(229.0));
    EXPECT_EQ(metric(m, "ups.load"), MetricValue(int64_t{23}));
    EXPECT_EQ(metric(m, "ups.realpower"), MetricValue(int64_t{180}));
    EXPECT_FALSE(metric(m, "ups.alarms"));
  }

  agent.setState(test::Rfc1628State::onBattery());
  const auto b = readAgent(agent, "v2c", "s3cret-ro");
  ASSERT_TRUE(b.OnlineCommunication);
  ASSERT_TRUE(b.Status);
  EXPECT_TRUE(b.Status->OnBattery);
  EXPECT_EQ(b.Status->Raw, "OB");  // input bad is expected while on battery
  EXPECT_EQ(metric(b.Metrics.get(), "ups.alarms"), MetricValue(int64_t{2}));
  EXPECT_FALSE(metric(b.Metrics.get(), "ups.alarm"));
  EXPECT_EQ(metric(b.Metrics.get(), "battery.current"), MetricValue(-8.3));
  EXPECT_FALSE(metric(b.Metrics.get(), "input.voltage"));

  // A wrong community gets no answer at all: the device is silent.
  const auto wrong = readAgent(agent, "v2c", "public");
  EXPECT_FALSE(wrong.OnlineCommunication);
  EXPECT_EQ(wrong.Error, "SNMP-TIMEOUT");
}

TEST(Rfc1628Snmpd, TenOrMoreRowsAndAlarmsInRowOrder) {
  auto state = test::Rfc1628State::onMains();
  state.inputs.clear();
  for (int i = 1; i <= 11; ++i) state.inputs.push_back({500, 2300 + i, 10 + i, 100});
  state.outputs.clear();
  for (int i = 1; i <= 3; ++i) state.outputs.push_back({2290 + i, 10, 100, 5 * i});
  for (int i = 1; i <= 11; ++i) state.alarms.push_back("1.3.6.1.4.1.99.7." + std::to_string(i));
  test::Snmpd agent(state);
  const auto s = readAgent(agent, "", "");  // empty version and community: v2c and "public"
  ASSERT_TRUE(s.OnlineCommunication) << agent.logs();
  const MetricMap* m = s.Metrics.get();
  EXPECT_EQ(metric(m, "input.L2-N.voltage"), MetricValue(230.2));
  EXPECT_EQ(metric(m, "input.L3.current"), MetricValue(1.3));
  EXPECT_EQ(metric(m, "input.phases"), MetricValue(int64_t{11}));
  EXPECT_FALSE(metric(m, "input.L4-N.voltage"));
  EXPECT_EQ(metric(m, "output.L2.power.percent"), MetricValue(int64_t{10}));
  EXPECT_EQ(metric(m, "ups.load"), MetricValue(int64_t{15}));
  EXPECT_EQ(metric(m, "ups.realpower"), MetricValue(int64_t{300}));
  std::string labels;
  for (int i = 1; i <= 11; ++i)
    labels += (i > 1 ? "; " : "") + std::string("UPS Alarm (1.3.6.1.4.1.99.7.") + std::to_string(i) + ")";
  EXPECT_EQ(metric(m, "ups.alarm"), MetricValue(labels));
  EXPECT_EQ(metric(m, "ups.status"), MetricValue(std::string("OL ALARM")));
}

TEST(Rfc1628Snmpd, LiveProbeAgreesWithTheFullRead) {
  auto unknownSource = test::Rfc1628State::onMains();
  unknownSource.outputSource = 1;
  unknownSource.batteryStatus = 3;
  auto overload = test::Rfc1628State::onMains();
  overload.alarms = {"1.3.6.1.2.1.33.1.6.3.8"};
  test::Snmpd agent(test::Rfc1628State::onMains());
  for (const auto& [name, state] : {std::pair{"mains", test::Rfc1628State::onMains()},
                                    std::pair{"battery", test::Rfc1628State::onBattery()},
                                    std::pair{"unknown source", unknownSource}, std::pair{"overload", overload}}) {
    SCOPED_TRACE(name);
    agent.setState(state);
    const auto full = readAgent(agent, "v2c", "");
    const auto live = FastProbeSnmpDirect(agent.target(), "v2c", "", {});
    ASSERT_TRUE(full.OnlineCommunication);
    EXPECT_EQ(metric(&live, "ups.status"), metric(full.Metrics.get(), "ups.status"));
    EXPECT_EQ(metric(&live, "ups.alarm"), metric(full.Metrics.get(), "ups.alarm"));
    EXPECT_EQ(metric(&live, "battery.charge"), metric(full.Metrics.get(), "battery.charge"));
    EXPECT_EQ(metric(&live, "output.voltage"), metric(full.Metrics.get(), "output.voltage"));
  }
  agent.stop();
  EXPECT_TRUE(FastProbeSnmpDirect(agent.target(), "v2c", "public", {}).empty());
}

TEST(Rfc1628Snmpd, ReadsOverSnmpV3) {
  test::SnmpdOptions opts;
  opts.community = "v2c-only-e2e";
  opts.users = {{"ups-ro", "SHA-256", "auth-pass-e2e-1", "AES", "priv-pass-e2e-1"}};
  test::Snmpd agent(test::Rfc1628State::onBattery().objects(), opts);
  dpapi::SnmpV3Credentials v3;
  v3.Enabled = true;
  v3.SecLevel = "authPriv";
  v3.SecName = "ups-ro";
  v3.AuthProtocol = "SHA-256";
  v3.AuthPassword = "auth-pass-e2e-1";
  v3.PrivProtocol = "AES";
  v3.PrivPassword = "priv-pass-e2e-1";

  const auto s = CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), "", "v3", v3, "Rack");
  ASSERT_TRUE(s.OnlineCommunication) << s.Error.value_or("") << agent.logs();
  EXPECT_EQ(s.Status->Raw, "OB");
  EXPECT_EQ(metric(s.Metrics.get(), "ups.alarms"), MetricValue(int64_t{2}));
  EXPECT_EQ(metric(s.Metrics.get(), "battery.charge"), MetricValue(int64_t{92}));
  const auto live = FastProbeSnmpDirect(agent.target(), "v3", "", v3);
  EXPECT_EQ(metric(&live, "ups.status"), MetricValue(std::string("OB")));

  auto wrong = v3;
  wrong.AuthPassword = "not-the-pass-phrase";
  const auto refused = CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), "", "v3", wrong, "Rack");
  EXPECT_FALSE(refused.OnlineCommunication);
  EXPECT_EQ(refused.Error, "SNMP-TIMEOUT");
}

}  // namespace
}  // namespace vorda::collector
