// The RFC 1628 reader, its alarm vocabulary, the enrichment of snmp-ups readings and the live
// probe, over an agent in memory.

#include "collector/rfc1628.h"

#include <gtest/gtest.h>

#include <optional>

#include "collector/status.h"
#include "rfc1628_fake_agent.h"

namespace vorda::collector {
namespace {

using namespace std::chrono_literals;
using testing::FakeRfc1628Agent;

// Root of the UPS MIB. Scalars below it end in ".0", table cells in column and row, so U +
// ".3.3.1.3.2" is column 3, row 2 of the input table.
const std::string U = "1.3.6.1.2.1.33.1";
// The identity of well-known alarm n, which is what an alarm row holds as its value: alarmOid(8)
// is U + ".6.3.8".
std::string alarmOid(int n) { return U + ".6.3." + std::to_string(n); }

// A single-phase device on mains.
FakeRfc1628Agent mainsAgent() {
  // The values are raw, as the device sends them: 545 is 54.5 V and 2301 is 230.1 V. Source 3 with
  // battery status 2 reads as plain "OL", and the alarm count of 0 means no alarm metrics, so a
  // test has to change only the object it is about.
  FakeRfc1628Agent a;
  a.setText(U + ".1.1.0", "Acme Power");
  a.setText(U + ".1.2.0", "Rack 1500");
  a.setText(U + ".1.3.0", "2.4.1");
  a.setText(U + ".1.5.0", "rack-a");
  a.set(U + ".2.1.0", 2);
  a.set(U + ".2.2.0", 0);
  a.set(U + ".2.3.0", 45);
  a.set(U + ".2.4.0", 100);
  a.set(U + ".2.5.0", 545);
  a.set(U + ".2.6.0", 0);
  a.set(U + ".2.7.0", 27);
  a.set(U + ".3.3.1.2.1", 500);
  a.set(U + ".3.3.1.3.1", 2301);
  a.set(U + ".3.3.1.4.1", 12);
  a.set(U + ".4.1.0", 3);
  a.set(U + ".4.2.0", 500);
  a.set(U + ".4.4.1.2.1", 2290);
  a.set(U + ".4.4.1.3.1", 10);
  a.set(U + ".4.4.1.4.1", 180);
  a.set(U + ".4.4.1.5.1", 23);
  a.set(U + ".6.1.0", 0);
  return a;
}

// Writes the count and one row per descriptor, numbered from 1. Rows of an earlier call are not
// removed, and an empty list still sets the count to 0, so a test that wants a count without rows
// must overwrite it afterwards.
void setAlarms(FakeRfc1628Agent& a, const std::vector<std::string>& descrs) {
  a.set(U + ".6.1.0", static_cast<int64_t>(descrs.size()));
  for (size_t i = 0; i < descrs.size(); ++i) a.setOid(U + ".6.2.1.2." + std::to_string(i + 1), descrs[i]);
}

// The agent is taken by reference because the caller inspects its call log afterwards. Community
// comes before version here and in the collector, but the enrichment and the probe take version
// first. All are strings, so the compiler will not notice a swap.
TelemetrySnapshot read(FakeRfc1628Agent& a, const std::string& community = "public",
                       const std::string& version = "v2c") {
  return CollectIetfSnmpUniversal(a.reads(), "gw-1", "ups1", "127.0.0.1:1161", community, version, "Rack");
}

// A missing metrics map and a missing name both give nullopt. A test that expects a metric to be
// absent therefore has to check separately that the device was read at all.
std::optional<MetricValue> metric(const TelemetrySnapshot& s, const std::string& name) {
  if (!s.Metrics) return std::nullopt;
  auto it = s.Metrics->find(name);
  if (it == s.Metrics->end()) return std::nullopt;
  return it->second;
}

std::string statusOf(const TelemetrySnapshot& s) {
  auto v = metric(s, "ups.status");
  return v ? metricAsText(*v) : "<none>";
}

// ---- the reader: objects to metrics ----

struct ScalarCase {
  const char* name;
  std::string oid;
  int64_t raw;
  const char* metricName;
  std::optional<MetricValue> want;  // nullopt: left out
};

// Each case changes one object of a healthy device. Minutes become seconds, so 45 gives 2700, and
// 64999 is the last raw value accepted (64999 * 60 = 3899940). Tenths become doubles, so 545 gives
// 54.5. The temperature limits are exclusive at both ends: -49 and 149 pass, -50 and 150 are
// dropped. A value out of range leaves its metric out instead of being clamped.
TEST(Rfc1628Reader, ScalarsAreScaledAndRangeChecked) {
  const ScalarCase cases[] = {
      {"minutes remaining", U + ".2.3.0", 45, "battery.runtime", int64_t{2700}},
      {"minutes 0", U + ".2.3.0", 0, "battery.runtime", std::nullopt},
      {"minutes 65535", U + ".2.3.0", 65535, "battery.runtime", std::nullopt},
      {"minutes 64999", U + ".2.3.0", 64999, "battery.runtime", int64_t{3899940}},
      {"minutes 65000 is a runtime sentinel", U + ".2.3.0", 65000, "battery.runtime", std::nullopt},
      {"seconds on battery", U + ".2.2.0", 95, "battery.runtime.elapsed", int64_t{95}},
      {"seconds on battery negative", U + ".2.2.0", -1, "battery.runtime.elapsed", std::nullopt},
      {"charge", U + ".2.4.0", 0, "battery.charge", int64_t{0}},
      {"charge above 100", U + ".2.4.0", 101, "battery.charge", std::nullopt},
      {"battery voltage tenths", U + ".2.5.0", 545, "battery.voltage", 54.5},
      {"battery voltage 0", U + ".2.5.0", 0, "battery.voltage", std::nullopt},
      {"battery current negative", U + ".2.6.0", -25, "battery.current", -2.5},
      {"battery current too low", U + ".2.6.0", -32768, "battery.current", std::nullopt},
      {"temperature -49", U + ".2.7.0", -49, "battery.temperature", int64_t{-49}},
      {"temperature 149", U + ".2.7.0", 149, "battery.temperature", int64_t{149}},
      {"temperature -50", U + ".2.7.0", -50, "battery.temperature", std::nullopt},
      {"temperature 150", U + ".2.7.0", 150, "battery.temperature", std::nullopt},
      {"output frequency", U + ".4.2.0", 499, "output.frequency", 49.9},
      {"output frequency 0", U + ".4.2.0", 0, "output.frequency", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = mainsAgent();
    a.set(c.oid, c.raw);
    const auto s = read(a);
    // Without this, the cases that expect a missing metric would also pass on a snapshot of a
    // device that never answered.
    ASSERT_TRUE(s.OnlineCommunication);
    // Doubles are compared exactly, so the reader's scaling has to give the same bits as the
    // literal. Dividing by 10 does, while multiplying by 0.1 can differ in the last bit.
    EXPECT_EQ(metric(s, c.metricName), c.want);
  }
}

TEST(Rfc1628Reader, IdentityTextsAndFixedKeys) {
  auto a = mainsAgent();
  // With this object gone ups.firmware must be absent, not present as an empty text.
  a.objects.erase(U + ".1.3.0");
  a.setText(U + ".1.5", "bare-instance");  // an agent that answers the object without ".0"
  a.objects.erase(U + ".1.5.0");
  const auto s = read(a);
  EXPECT_EQ(metric(s, "device.mfr"), MetricValue(std::string("Acme Power")));
  EXPECT_EQ(metric(s, "ups.mfr"), MetricValue(std::string("Acme Power")));
  EXPECT_EQ(metric(s, "device.model"), MetricValue(std::string("Rack 1500")));
  EXPECT_EQ(metric(s, "ups.model"), MetricValue(std::string("Rack 1500")));
  EXPECT_FALSE(metric(s, "ups.firmware"));
  EXPECT_EQ(metric(s, "device.type"), MetricValue(std::string("ups")));
  EXPECT_EQ(metric(s, "driver.name"), MetricValue(std::string("ietf-snmp (RFC 1628)")));
  // The fixture has no serial number, and the text under ".1.5" must not be passed off as one.
  EXPECT_FALSE(metric(s, "ups.serial"));
  EXPECT_FALSE(metric(s, "device.serial"));
  EXPECT_FALSE(s.Error);
  EXPECT_EQ(s.GatewayID, "gw-1");
  EXPECT_EQ(s.UpsName, "ups1");
  EXPECT_EQ(s.Description, "Rack");
  EXPECT_FALSE(s.DeviceUID.empty());
}

// One device state and what it must read as. A source of nullopt removes the object from the
// agent, while nullopt in alarmCount or alarmLabels means the metric must be absent.
struct StatusCase {
  const char* name;
  std::optional<int64_t> source;
  int64_t batteryStatus;
  std::vector<std::string> alarms;
  std::optional<int64_t> alarmsPresent;  // overrides the row count
  const char* status;
  std::optional<int64_t> alarmCount;
  std::optional<std::string> alarmLabels;
};

// The source gives the first token, with "OL" for any number it does not map and for none at all.
// Battery status 3 or 4 adds "LB", then the alarms add tokens not yet there. For source 5 with
// alarms 2 and 6, alarm 2 repeats "OB" and alarm 6 (input bad) is expected on battery, so the
// status stays "OB". Both still count, so ups.alarms is 2 with no label text.
TEST(Rfc1628Reader, StatusTokensAndAlarms) {
  const std::string unknown = "1.3.6.1.4.1.99.1.1";
  const StatusCase cases[] = {
      {"on line", 3, 2, {}, std::nullopt, "OL", std::nullopt, std::nullopt},
      {"source other reads on line", 1, 2, {}, std::nullopt, "OL", std::nullopt, std::nullopt},
      {"unknown source number", 9, 2, {}, std::nullopt, "OL", std::nullopt, std::nullopt},
      {"no source at all", std::nullopt, 2, {}, std::nullopt, "OL", std::nullopt, std::nullopt},
      {"off and depleted", 2, 4, {}, std::nullopt, "OFF LB", std::nullopt, std::nullopt},
      {"battery low", 5, 3, {}, std::nullopt, "OB LB", std::nullopt, std::nullopt},
      {"bypass", 4, 2, {}, std::nullopt, "BYPASS", std::nullopt, std::nullopt},
      {"boost", 6, 2, {}, std::nullopt, "BOOST", std::nullopt, std::nullopt},
      {"trim", 7, 2, {}, std::nullopt, "TRIM", std::nullopt, std::nullopt},
      {"on battery alarm adds nothing new", 5, 2, {alarmOid(2)}, std::nullopt, "OB", 1, std::nullopt},
      {"input bad is expected on battery", 5, 2, {alarmOid(2), alarmOid(6)}, std::nullopt, "OB", 2, std::nullopt},
      {"input bad on line", 3, 2, {alarmOid(6)}, std::nullopt, "OL ALARM", 1, "Input Out of Range"},
      {"alarms present, no descriptor", 3, 2, {}, 2, "OL ALARM", 2, std::nullopt},
      {"overload and an unknown alarm", 3, 2, {alarmOid(8), unknown}, std::nullopt, "OL OVER ALARM", 2,
       "Output Overload; UPS Alarm (1.3.6.1.4.1.99.1.1)"},
      {"shutdown imminent", 5, 3, {alarmOid(23)}, std::nullopt, "OB LB FSD ALARM", 1, "Shutdown Imminent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = mainsAgent();
    // Removed first so that the case without a source really has none, as the fixture sets it to
    // 3.
    a.objects.erase(U + ".4.1.0");
    if (c.source) a.set(U + ".4.1.0", *c.source);
    a.set(U + ".2.1.0", c.batteryStatus);
    setAlarms(a, c.alarms);
    // Has to follow setAlarms, which writes the same object from the number of rows.
    if (c.alarmsPresent) a.set(U + ".6.1.0", *c.alarmsPresent);
    const auto s = read(a);
    EXPECT_EQ(statusOf(s), c.status);
    ASSERT_TRUE(s.Status);
    // The status is held twice, as a metric and as a parsed object, and both must carry the same
    // text.
    EXPECT_EQ(s.Status->Raw, c.status);
    EXPECT_EQ(metric(s, "ups.alarms"), c.alarmCount ? std::optional<MetricValue>(*c.alarmCount) : std::nullopt);
    EXPECT_EQ(metric(s, "ups.alarm"),
              c.alarmLabels ? std::optional<MetricValue>(*c.alarmLabels) : std::nullopt);
  }
}

TEST(Rfc1628Reader, AlarmDescriptorsRunInRowOrderPastRowNine) {
  // Rows 1..11; row 10 must come after row 9, not after row 1.
  auto a = mainsAgent();
  // Unknown alarms are labelled with their own OID, so the joined text shows the order in which
  // rows were taken. Eleven is the smallest count that has two rows, 10 and 11, sorting between 1
  // and 2 as text.
  std::vector<std::string> descrs;
  for (int i = 0; i < 11; ++i) descrs.push_back("1.3.6.1.4.1.99.2." + std::to_string(i + 1));
  setAlarms(a, descrs);
  const auto s = read(a);
  std::string want;
  for (int i = 1; i <= 11; ++i) want += (i > 1 ? "; " : "") + std::string("UPS Alarm (1.3.6.1.4.1.99.2.") + std::to_string(i) + ")";
  EXPECT_EQ(metric(s, "ups.alarm"), MetricValue(want));
}

// Each vector is one table column, with element 0 as row 1. An empty vector means the agent lacks
// that column.
struct LinesCase {
  const char* name;
  std::vector<int64_t> inV, inCur, outV, outLoad, outPower, bypassV;
  std::map<std::string, MetricValue> want;
  std::vector<std::string> absent;
};

TEST(Rfc1628Reader, InputOutputAndBypassLines) {
  const LinesCase cases[] = {
      {"one input line in tenths", {2300}, {12}, {2290}, {23}, {180}, {},
       {{"input.voltage", 230.0}, {"input.phases", int64_t{1}}, {"input.current", 1.2}},
       {"input.L1-N.voltage", "input.L1.current"}},
      {"three output loads, one out of range", {2301}, {12}, {230, 231, 232}, {40, 85, 300}, {100, 200, 300}, {},
       {{"output.L1.power.percent", int64_t{40}},
        {"output.L2.power.percent", int64_t{85}},
        {"ups.load", int64_t{85}},
        {"ups.realpower", int64_t{600}},
        {"output.L3.realpower", int64_t{300}},
        {"output.phases", int64_t{3}},
        {"output.voltage", 230.0}},
       {"output.L3.power.percent"}},
      {"first output line dead", {2301}, {12}, {0, 229}, {10, 10}, {1, 1}, {},
       {{"output.voltage", 229.0}, {"output.L1-N.voltage", 0.0}, {"output.L2-N.voltage", 229.0}},
       {}},
      {"first output line out of range", {2301}, {12}, {65535, 229}, {10, 10}, {1, 1}, {},
       {{"output.voltage", 229.0}, {"output.L2-N.voltage", 229.0}},
       {"output.L1-N.voltage"}},
      {"inputs dead, bypass live", {0, 0}, {0, 0}, {2290}, {23}, {180}, {231},
       {{"input.bypass.L1-N.voltage", 231.0}, {"input.voltage", 231.0}, {"input.L1-N.voltage", 0.0}},
       {"input.phases"}},
      {"input current of line 1 out of range", {2301, 2302}, {70000, 15}, {2290}, {23}, {180}, {},
       {{"input.L2.current", 1.5}, {"input.L1-N.voltage", 230.1}},
       {"input.current", "input.L1.current"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = mainsAgent();
    // The fixture's own rows have to go, or its row 1 would fill in for a column the case leaves
    // empty. Erasing invalidates the iterator, so the loop goes on from the one erase returns. The
    // fixture has no bypass rows to clear.
    for (auto it = a.objects.begin(); it != a.objects.end();) {
      it = (it->first.rfind(U + ".3.3.1.", 0) == 0 || it->first.rfind(U + ".4.4.1.", 0) == 0) ? a.objects.erase(it)
                                                                                               : std::next(it);
    }
    auto rows = [&](const std::string& col, const std::vector<int64_t>& vals) {
      for (size_t i = 0; i < vals.size(); ++i) a.set(col + "." + std::to_string(i + 1), vals[i]);
    };
    rows(U + ".3.3.1.3", c.inV);
    rows(U + ".3.3.1.4", c.inCur);
    rows(U + ".4.4.1.2", c.outV);
    rows(U + ".4.4.1.5", c.outLoad);
    rows(U + ".4.4.1.4", c.outPower);
    rows(U + ".5.3.1.2", c.bypassV);
    const auto s = read(a);
    // The name is added to the message because the trace only tells which case failed, not which
    // metric.
    for (const auto& [name, value] : c.want) EXPECT_EQ(metric(s, name), value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(metric(s, name)) << name;
  }
}

TEST(Rfc1628Reader, ElevenInputLinesAreTakenInNumericOrder) {
  auto a = mainsAgent();
  for (int i = 1; i <= 11; ++i) {
    a.set(U + ".3.3.1.2." + std::to_string(i), 500 + i);
    a.set(U + ".3.3.1.3." + std::to_string(i), 2300 + i);
  }
  const auto s = read(a);
  EXPECT_EQ(metric(s, "input.voltage"), MetricValue(230.1));
  EXPECT_EQ(metric(s, "input.L1-N.voltage"), MetricValue(230.1));
  EXPECT_EQ(metric(s, "input.L2-N.voltage"), MetricValue(230.2));  // row 2, not row 10
  EXPECT_EQ(metric(s, "input.L3-N.voltage"), MetricValue(230.3));
  EXPECT_EQ(metric(s, "input.L2.frequency"), MetricValue(50.2));
  EXPECT_EQ(metric(s, "input.phases"), MetricValue(int64_t{11}));
  EXPECT_FALSE(metric(s, "input.L4-N.voltage"));
}

// The GETs succeed here but return nothing, which is different from a time-out: the reader goes
// on, and one answering line table is enough to count as online. With no source object the status
// falls back to "OL".
TEST(Rfc1628Reader, OnlyTheOutputTableAnswers) {
  FakeRfc1628Agent a;
  a.set(U + ".4.4.1.2.1", 229);
  a.set(U + ".4.4.1.5.1", 12);
  const auto s = read(a);
  ASSERT_TRUE(s.OnlineCommunication);
  EXPECT_EQ(statusOf(s), "OL");
  EXPECT_EQ(metric(s, "output.voltage"), MetricValue(229.0));
  EXPECT_EQ(metric(s, "ups.load"), MetricValue(int64_t{12}));
  EXPECT_EQ(metric(s, "device.type"), MetricValue(std::string("ups")));
  // Nothing answered the GETs: the scalar groups are walked instead.
  std::vector<std::pair<std::string, int>> walks;
  // Order and step limits are compared exactly, so a new walk, another order or another limit in
  // the reader has to be entered here too. There is no alarm walk in the list, as no alarm count
  // was read.
  for (const auto& c : a.calls)
    if (c.kind == "walk") walks.emplace_back(c.what, c.steps);
  const std::vector<std::pair<std::string, int>> want = {{U + ".1", 8},       {U + ".2", 10},       {U + ".4", 6},
                                                         {U + ".3.3.1", 28}, {U + ".4.4.1", 32}, {U + ".5.3.1", 16}};
  EXPECT_EQ(walks, want);
}

// Two different failures end in the same snapshot. A transport failure on the first GET stops the
// read at once, so an unreachable device costs a single time-out. An SNMP-level refusal proves
// that something answers, so all four GETs are sent before the reader gives up.
TEST(Rfc1628Reader, SilentAndEmptyAgentsGiveTheTimeoutSnapshot) {
  FakeRfc1628Agent silent;
  silent.silent = true;
  const auto s = read(silent);
  EXPECT_FALSE(s.OnlineCommunication);
  EXPECT_EQ(s.Error, "SNMP-TIMEOUT");
  EXPECT_FALSE(s.Status);
  // The map exists but is empty, so code that reads the snapshot can look into it without a null
  // check.
  ASSERT_TRUE(s.Metrics);
  EXPECT_TRUE(s.Metrics->empty());
  // Built from the gateway "gw-1" and the name "ups1", with the dash turned into an underscore.
  EXPECT_EQ(s.DeviceUID, "gw_1_ups1");
  EXPECT_EQ(silent.calls.size(), 1u);  // one time-out, nothing more

  FakeRfc1628Agent empty;  // answers, but knows nothing of the UPS MIB
  empty.refuseGets = true;
  empty.set(U + ".5.3.1.2.1", 231);  // bypass rows alone do not count
  const auto e = read(empty);
  EXPECT_EQ(e.Error, "SNMP-TIMEOUT");
  EXPECT_EQ(empty.count("get"), 4);
}

TEST(Rfc1628Reader, TransportFailureAfterTheFirstGetStillReadsTheTables) {
  auto a = mainsAgent();
  // GETs 0 and 1 answer and GET 2 times out. The fourth is then not sent, which makes three in the
  // log. The charge is among the objects of the first two, the battery voltage is not, and the
  // walks still deliver the line tables.
  a.transportFailFromGet = 2;
  const auto s = read(a);
  ASSERT_TRUE(s.OnlineCommunication);
  EXPECT_EQ(a.count("get"), 3);
  EXPECT_EQ(metric(s, "battery.charge"), MetricValue(int64_t{100}));
  EXPECT_FALSE(metric(s, "battery.voltage"));
  EXPECT_EQ(metric(s, "input.voltage"), MetricValue(230.1));
  EXPECT_EQ(statusOf(s), "OL");
}

// A blank version becomes "v2c", and an empty community becomes "public" except for v3, where it
// stays empty. The values are checked on every recorded request, so a default applied to the GETs
// but not to the walks would show up.
TEST(Rfc1628Reader, VersionCommunityDefaultsAndTimeouts) {
  struct Case {
    const char* version;
    const char* community;
    const char* sentVersion;
    const char* sentCommunity;
  };
  const Case cases[] = {{"", "", "v2c", "public"},
                        {"  ", "", "v2c", "public"},
                        {"v3", "", "v3", ""},
                        {"v1", "", "v1", "public"},
                        {"v1", "s3cret", "v1", "s3cret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + "/" + c.community);
    auto a = mainsAgent();
    // An active alarm makes the reader walk the descriptor column, which has a shorter time-out
    // than the other requests.
    setAlarms(a, {alarmOid(8)});
    (void)read(a, c.community, c.version);  // only the requests matter here
    for (const auto& call : a.calls) {
      EXPECT_EQ(call.version, c.sentVersion) << call.what;
      EXPECT_EQ(call.community, c.sentCommunity) << call.what;
      const bool alarmWalk = call.what == U + ".6.2.1.2";
      EXPECT_EQ(call.timeout, alarmWalk ? 800ms : 1500ms) << call.what;
      if (alarmWalk) {
        EXPECT_EQ(call.steps, 16);
      }
    }
  }
}

// ---- alarm vocabulary ----

TEST(Rfc1628Alarms, TableHasTheTwentyFourWellKnownAlarms) {
  // The size is asserted together with each key from 1 to 24, so the table can hold no entry
  // beyond these. The keys are full OIDs without a leading dot.
  const auto& t = rfc1628AlarmMap();
  ASSERT_EQ(t.size(), 24u);
  for (int i = 1; i <= 24; ++i) EXPECT_TRUE(t.contains(alarmOid(i))) << i;
  EXPECT_EQ(t.at(alarmOid(1)).tokens, (std::vector<std::string>{"RB", "ALARM"}));
  EXPECT_EQ(t.at(alarmOid(1)).label, "Replace Battery");
  EXPECT_EQ(t.at(alarmOid(24)).tokens, (std::vector<std::string>{"CAL"}));
  // An empty label is allowed: calibration shows up as a status token but adds nothing to the
  // alarm text.
  EXPECT_EQ(t.at(alarmOid(24)).label, "");
}

// Descriptors are trimmed of blanks and outer dots before the lookup, so the two spellings of
// 1.3.6.1.4.1.5.5 count as one alarm, and one made of dots only is dropped. The onBattery argument
// alone decides whether input bad is skipped: with alarms 2 and 6 and false, alarm 6 is still
// reported although alarm 2 says the device is on battery. Alarm 3 after alarm 4 adds no second
// "LB" and no label.
TEST(Rfc1628Alarms, Decoding) {
  struct Case {
    const char* name;
    std::vector<std::string> descrs;
    bool onBattery;
    std::vector<std::string> tokens;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"leading dot", {"." + alarmOid(8)}, false, {"OVER", "ALARM"}, {"Output Overload"}},
      {"on battery skips input bad", {alarmOid(2), alarmOid(6)}, true, {"OB"}, {}},
      {"input bad when not on battery", {alarmOid(2), alarmOid(6)}, false, {"OB", "ALARM"}, {"Input Out of Range"}},
      {"depleted and low", {alarmOid(4), alarmOid(3)}, false, {"LB", "ALARM"}, {"Battery Depleted"}},
      {"unknown twice", {"1.3.6.1.4.1.5.5", " 1.3.6.1.4.1.5.5. "}, false, {"ALARM"}, {"UPS Alarm (1.3.6.1.4.1.5.5)"}},
      {"blank and dots only", {"", " ", "..."}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = DecodeRfc1628AlarmOIDs(c.descrs, c.onBattery);
    EXPECT_EQ(d.tokens, c.tokens);
    EXPECT_EQ(d.labels, c.labels);
  }
}

TEST(Rfc1628Alarms, MergeIgnoresCaseAndEmptyTexts) {
  // The spelling already in the list wins, so "ol" does not replace "OL". Repeats within the added
  // tokens are dropped as well, and the result is a new list that leaves base unchanged.
  const std::vector<std::string> base = {"OL"};
  EXPECT_EQ(mergeStatusTokens(base, {"ol", "", "ALARM", "alarm"}), (std::vector<std::string>{"OL", "ALARM"}));
  EXPECT_EQ(base, std::vector<std::string>{"OL"});
}

// ---- enrichment of an snmp-ups reading ----

TelemetrySnapshot nutReading(const std::string& status, MetricMap extra = {}) {
  // Builds a reading as another driver would leave it. The status goes into both Status and the
  // metrics, because the enrichment is expected to update the two together.
  TelemetrySnapshot s;
  s.OnlineCommunication = true;
  s.Status = std::make_shared<StatusInfo>(BuildStatusInfo(status));
  extra["ups.status"] = status;
  s.Metrics = std::make_shared<MetricMap>(std::move(extra));
  return s;
}

// An alarm count of 1 with no readable rows adds "ALARM" on line but not on battery, where the one
// alarm may just be the on-battery one. "DISCHRG" counts as on battery even next to "OL", so input
// bad is skipped. Labels are compared without case: "Output overload" already covers "Output
// Overload", and only "Fan Failure" is appended.
TEST(Rfc1628Enrich, AddsAlarmsToAnOnlineReading) {
  struct Case {
    const char* name;
    const char* status;
    std::vector<std::string> alarms;
    std::optional<std::string> existingAlarm;
    const char* wantStatus;
    std::optional<std::string> wantAlarm;
  };
  const Case cases[] = {
      {"on battery, descriptors unreadable", "OB DISCHRG", {}, std::nullopt, "OB DISCHRG", std::nullopt},
      {"on line, descriptors unreadable", "OL", {}, std::nullopt, "OL ALARM", std::nullopt},
      {"discharging skips input bad", "OL DISCHRG", {alarmOid(6)}, std::nullopt, "OL DISCHRG", std::nullopt},
      {"label already in the text", "OL", {alarmOid(8)}, "Output overload", "OL OVER ALARM", "Output overload"},
      {"label appended", "OL", {alarmOid(8), alarmOid(16)}, "Output overload", "OL OVER ALARM",
       "Output overload; Fan Failure"},
      {"labels alone", "OL CHRG", {alarmOid(1)}, std::nullopt, "OL CHRG RB ALARM", "Replace Battery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRfc1628Agent a;
    // Only the alarm-present count is set here when there are no rows.
    setAlarms(a, c.alarms);
    // setAlarms has just written a count of 0 for the empty list, and that would end the
    // enrichment early.
    if (c.alarms.empty()) a.set(U + ".6.1.0", 1);
    MetricMap extra;
    if (c.existingAlarm) extra["ups.alarm"] = *c.existingAlarm;
    auto snap = nutReading(c.status, extra);
    // Copying a snapshot copies the pointers only. The enrichment has to put new objects in their
    // place, since writing into the shared map would change this copy as well.
    const auto before = snap;  // a copy made before shares the map and must not change
    EnrichWithRfc1628Alarms(a.reads(), "10.0.0.5", "", "", snap);
    EXPECT_EQ(statusOf(snap), c.wantStatus);
    EXPECT_EQ(snap.Status->Raw, c.wantStatus);
    EXPECT_EQ(metric(snap, "ups.alarms"), MetricValue(int64_t{c.alarms.empty() ? 1 : int64_t(c.alarms.size())}));
    EXPECT_EQ(metric(snap, "ups.alarm"), c.wantAlarm ? std::optional<MetricValue>(*c.wantAlarm) : std::nullopt);
    EXPECT_FALSE(metric(before, "ups.alarms"));
    EXPECT_EQ(before.Status->Raw, c.status);
    // Guards the calls[0] lookups below. Version and community were passed empty, so the values
    // checked there are the defaults.
    ASSERT_FALSE(a.calls.empty());
    EXPECT_EQ(a.calls[0].timeout, 700ms);
    EXPECT_EQ(a.calls[0].community, "public");
    EXPECT_EQ(a.calls[0].version, "v2c");
  }
}

// In the offline and blank-host cases the agent does report an alarm, so only the check on the
// snapshot or the host keeps the reading as it was.
TEST(Rfc1628Enrich, LeavesTheReadingAloneWhenThereIsNothingToAdd) {
  struct Case {
    const char* name;
    bool online;
    const char* host;
    int64_t count;
    bool silent;
  };
  const Case cases[] = {{"offline", false, "10.0.0.5", 1, false},
                        {"blank host", true, "  ", 1, false},
                        {"no alarms", true, "10.0.0.5", 0, false},
                        {"agent silent", true, "10.0.0.5", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRfc1628Agent a;
    a.silent = c.silent;
    a.set(U + ".6.1.0", c.count);
    auto snap = nutReading("OL");
    snap.OnlineCommunication = c.online;
    // These are pointers, and the comparison below is by address: even a rebuilt map with equal
    // content would fail the test.
    const auto metrics = snap.Metrics;
    const auto status = snap.Status;
    EnrichWithRfc1628Alarms(a.reads(), c.host, "v2c", "public", snap);
    EXPECT_EQ(snap.Metrics, metrics);
    EXPECT_EQ(snap.Status, status);
  }
}

// ---- the live probe ----

std::optional<MetricValue> probeMetric(const MetricMap& m, const std::string& name) {
  // The probe returns a bare map and no snapshot, so metric() cannot be used on its result.
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Source 1 is not a mapped state and reads as "OL", and battery status 3 adds "LB". With an alarm
// count of 0 no descriptor walk follows, so one GET and two walks make the three calls. Their
// time-outs of 750 and 700 ms are about half of the full reader's 1500 ms.
TEST(Rfc1628Probe, ReadsLiveStateInShortRequests) {
  auto a = mainsAgent();
  a.set(U + ".4.1.0", 1);  // "other"
  a.set(U + ".2.1.0", 3);
  const auto m = FastProbeSnmpDirect(a.reads(), "10.0.0.5", "v2c", "");
  EXPECT_EQ(probeMetric(m, "ups.status"), MetricValue(std::string("OL LB")));
  EXPECT_EQ(probeMetric(m, "input.voltage"), MetricValue(230.1));
  EXPECT_EQ(probeMetric(m, "output.voltage"), MetricValue(229.0));
  EXPECT_EQ(probeMetric(m, "battery.charge"), MetricValue(int64_t{100}));
  ASSERT_EQ(a.calls.size(), 3u);
  EXPECT_EQ(a.calls[0].timeout, 750ms);
  EXPECT_EQ(a.calls[1].steps, 3);
  EXPECT_EQ(a.calls[1].timeout, 700ms);
  for (const auto& c : a.calls) EXPECT_EQ(c.community, "public");  // an empty community defaults as in the reader
}

// The result must be really empty: the "OL" used when a source is missing must not appear when
// nothing answered. Unlike the full reader, the probe does not stop at the first time-out and
// makes all three requests.
TEST(Rfc1628Probe, SilentAgentGivesAnEmptyMap) {
  FakeRfc1628Agent a;
  a.silent = true;
  EXPECT_TRUE(FastProbeSnmpDirect(a.reads(), "10.0.0.5", "v1", "public").empty());
  EXPECT_EQ(a.calls.size(), 3u);
}

// The probe and the full reader must not show different states for one device. For source 5 with
// alarms 2, 6 and 16 both have to report three alarms and the text "Fan Failure" alone. A metric
// that is absent has to be absent from both.
TEST(Rfc1628Probe, AgreesWithTheFullReadOnStatus) {
  struct Case {
    const char* name;
    std::optional<int64_t> source;
    int64_t batteryStatus;
    std::vector<std::string> alarms;
  };
  const Case cases[] = {
      {"on line", 3, 2, {}},
      {"unknown source", 1, 3, {}},
      {"missing source", std::nullopt, 2, {}},
      {"on battery with alarms", 5, 2, {alarmOid(2), alarmOid(6), alarmOid(16)}},
      {"alarms without descriptors", 3, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = mainsAgent();
    a.objects.erase(U + ".4.1.0");
    if (c.source) a.set(U + ".4.1.0", *c.source);
    a.set(U + ".2.1.0", c.batteryStatus);
    setAlarms(a, c.alarms);
    // The case is picked by its name, so the two texts have to stay equal. Otherwise the count
    // stays at 0 and the case repeats the plain "on line" one.
    if (c.alarms.empty() && std::string(c.name) == "alarms without descriptors") a.set(U + ".6.1.0", 1);
    // Both reads can share one agent, because a request adds to the call log but does not change
    // the objects.
    const auto full = read(a, "", "");
    const auto live = FastProbeSnmpDirect(a.reads(), "127.0.0.1:1161", "", "");
    EXPECT_EQ(probeMetric(live, "ups.status"), metric(full, "ups.status"));
    EXPECT_EQ(probeMetric(live, "ups.alarm"), metric(full, "ups.alarm"));
    EXPECT_EQ(probeMetric(live, "ups.alarms"), metric(full, "ups.alarms"));
    EXPECT_EQ(probeMetric(live, "input.voltage"), metric(full, "input.voltage"));
  }
}

}  // namespace
}  // namespace vorda::collector
