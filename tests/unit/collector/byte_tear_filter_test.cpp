/*
 * Drives a filter that holds back jumps of about 25.6 in fractional readings, or 256 in
 * whole-number ones, until a second reading confirms them. The sequence suite feeds one device's
 * readings through a single filter and compares what stays in the snapshot after each call, so the
 * order of readings matters. The plain tests pin the static helpers the rule rests on: which
 * metric names count, how a value becomes a number, and where the window ends. The remaining tests
 * cover how tracks are keyed, dropped and aged. A fake clock supplies the time, so no test sleeps.
 */
#include "collector/byte_tear_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorda::collector {
namespace {

using namespace std::chrono_literals;

// One poll of the device. The last two fields have defaults so that a row in the table needs to
// name them just when it tests a status change or a silent device.
struct Reading {
  // Seconds the clock moves before this reading is taken, so it is the gap to the previous
  // reading, not a time since the start.
  double advanceSec;
  MetricValue value;
  MetricValue shown;             // what the snapshot holds after the filter
  std::string status = "OL";
  bool online = true;
};

struct Sequence {
  const char* name;
  const char* metric;
  std::vector<Reading> readings;
};

// Status goes into both the StatusInfo and the ups.status metric, as a real poll would carry it,
// so the two cannot disagree within a test.
TelemetrySnapshot snapshotOf(const Clock& clock, const std::string& metric, const Reading& r) {
  TelemetrySnapshot s;
  s.Timestamp = clock.unixSeconds();
  s.DeviceUID = "uid-1";
  s.OnlineCommunication = r.online;
  auto st = std::make_shared<StatusInfo>();
  st->Raw = r.status;
  s.Status = st;
  s.Metrics = std::make_shared<MetricMap>();
  (*s.Metrics)[metric] = r.value;
  (*s.Metrics)["ups.status"] = r.status;
  return s;
}

// Each Sequence becomes a test of its own with a fresh clock and filter, so no track leaks from
// one row to the next.
class ByteTearSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ByteTearSequence, ShowsCleanValues) {
  FakeClock clock;
  // Made once per sequence, outside the loop: the clean value and the pending one must survive
  // from reading to reading.
  UsbByteTearFilter filter(clock);
  int i = 0;
  for (const Reading& r : GetParam().readings) {
    SCOPED_TRACE("reading " + std::to_string(i++));
    clock.advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(r.advanceSec)));
    TelemetrySnapshot s = snapshotOf(clock, GetParam().metric, r);
    filter.SanitizeSnapshot("", s);
    // The filter edits the snapshot in place, so the held value is read back from the same map.
    // MetricValue compares type as well as number, so an int64 row also proves that the value kept
    // its type.
    EXPECT_EQ(s.Metrics->at(GetParam().metric), r.shown);
  }
}

// Rows read {seconds, value, shown, status, online}. In TearHeldThenConfirmed, 230 to 255.6 is a
// 25.6 jump and stays at 230; 255.0 lies near the pending 255.6 and is let through. In
// PendingMissedThenTearAgain, 204.4 does not match the pending 255.6 but is itself 25.6 below 230,
// so it is held in turn and 204.0 confirms it. In SmallStepsAreNeverTears the clean value follows
// to 80, which is why 105.6 is held. A track survives a gap of 45 seconds but not 46.
INSTANTIATE_TEST_SUITE_P(
    Rules, ByteTearSequence,
    ::testing::Values(
        Sequence{"TearHeldThenConfirmed",
                 "input.voltage",
                 {{0, 230.0, 230.0}, {2, 255.6, 230.0}, {2, 255.0, 255.0}, {2, 255.2, 255.2}}},
        Sequence{"TearHeldThenDropped",
                 "input.voltage",
                 {{0, 230.0, 230.0}, {2, 255.6, 230.0}, {2, 230.0, 230.0}, {2, 231.0, 231.0}}},
        Sequence{"PendingMissedThenTearAgain",
                 "input.voltage",
                 {{0, 230.0, 230.0}, {2, 255.6, 230.0}, {2, 204.4, 230.0}, {2, 204.0, 204.0}}},
        Sequence{"IntegerHighByteJump",
                 "ups.realpower",
                 {{0, int64_t{512}, int64_t{512}}, {2, int64_t{768}, int64_t{512}}, {2, int64_t{769}, int64_t{769}}}},
        Sequence{"FloatsNeedNotFollowThe256Rule",
                 "ups.realpower",
                 {{0, 512.0, 512.0}, {2, 768.0, 768.0}}},
        Sequence{"MixedIntAndFloatNoEither",
                 "ups.realpower",
                 {{0, int64_t{512}, int64_t{512}}, {2, 768.0, 768.0}}},
        Sequence{"InputVoltageToZeroIsAnOutage",
                 "input.voltage",
                 {{0, 25.6, 25.6}, {2, 0.0, 0.0}}},
        Sequence{"CurrentToZeroIsATear",
                 "output.current",
                 {{0, 25.6, 25.6}, {2, 0.0, 25.6}}},
        Sequence{"TextValuesKeepTheirForm",
                 "battery.charge",
                 {{0, std::string("70"), std::string("70")}, {2, std::string("326"), std::string("70")},
                  {2, std::string(" 71.5 "), std::string(" 71.5 ")}}},
        Sequence{"GapOf46SecondsStartsNewTrack",
                 "input.voltage",
                 {{0, 230.0, 230.0}, {46, 255.6, 255.6}, {2, 255.0, 255.0}}},
        Sequence{"GapOf45SecondsKeepsTrack",
                 "input.voltage",
                 {{0, 230.0, 230.0}, {45, 255.6, 230.0}}},
        Sequence{"StatusChangeStartsNewTrack",
                 "input.voltage",
                 {{0, 230.0, 230.0}, {2, 255.6, 255.6, "OB"}, {2, 255.0, 255.0, "OB"}}},
        Sequence{"SilentSnapshotDropsTrack",
                 "input.voltage",
                 {{0, 230.0, 230.0}, {2, 0.0, 0.0, "OL", false}, {2, 255.6, 255.6}, {2, 255.0, 255.0}}},
        Sequence{"SmallStepsAreNeverTears",
                 "input.frequency",
                 {{0, 50.0, 50.0}, {2, 60.0, 60.0}, {2, 80.0, 80.0}, {2, 105.6, 80.0}}}),
    [](const ::testing::TestParamInfo<Sequence>& p) { return p.param.name; });

// Matching ignores case and outer blanks, as "  Input.Voltage " shows. Limits and ratings such as
// battery.charge.low or input.voltage.nominal are settings rather than measurements, so a jump in
// them must pass at once.
TEST(ByteTear, AnalogNames) {
  struct Case {
    const char* name;
    bool analog;
  };
  for (const Case& c : {Case{"battery.charge.low", false}, Case{"input.transfer.high", false},
                        Case{"battery.runtime", false}, Case{"ups.status", false},
                        Case{"driver.parameter.pollfreq", false}, Case{"device.voltage", false},
                        Case{"input.voltage.nominal", false}, Case{"ups.firmware", false},
                        Case{"", false}, Case{"ups.id", false}, Case{"ups.load", true},
                        Case{"battery.charge", true}, Case{"ups.temperature", true},
                        Case{"input.frequency", true}, Case{"  Input.Voltage ", true},
                        Case{"ups.realpower", true}, Case{"output.current", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsbByteTearFilter::isUsbAnalogTelemetryKey(c.name), c.analog);
  }
}

// Text counts as an integer when it has neither point nor exponent and fits int64: "42" does,
// "42.0" does not. Twenty nines overflow int64 and fall back to a double, which rounds to 1e20.
// The integer flag matters because it selects the 256 rule over the 25.6 one.
TEST(ByteTear, NumericValues) {
  struct Case {
    MetricValue v;
    bool ok;
    bool isInt;
    double value;
  };
  for (const Case& c :
       {Case{int64_t{-7}, true, true, -7}, Case{2.5, true, false, 2.5},
        Case{std::numeric_limits<double>::quiet_NaN(), false, false, 0},
        Case{std::string(" 42 "), true, true, 42}, Case{std::string("42.0"), true, false, 42},
        Case{std::string("+5"), true, true, 5}, Case{std::string("1e3"), true, false, 1000},
        Case{std::string("99999999999999999999"), true, false, 1e20},
        Case{std::string(""), false, false, 0}, Case{std::string("inf"), false, false, 0},
        Case{std::string("+-5"), false, false, 0}, Case{std::string("abc"), false, false, 0}}) {
    const auto n = UsbByteTearFilter::extractUsbNumeric(c.v);
    EXPECT_EQ(n.ok, c.ok);
    // For rejected input the last two columns are fillers, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(n.isInt, c.isInt);
    EXPECT_DOUBLE_EQ(n.value, c.value);
  }
}

TEST(ByteTear, TearWindowEdges) {
  struct Case {
    const char* name;
    double clean, cur;
    bool ints, tear;
  };
  for (const Case& c : {Case{"ups.load", 10, 33.6, false, true}, Case{"ups.load", 10, 37.6, false, true},
                        Case{"ups.load", 10, 37.7, false, false}, Case{"ups.load", 10, 33.5, false, false},
                        Case{"ups.load", 300, 47, true, true}, Case{"ups.load", 300, 40, true, false},
                        Case{"ups.load", 300, 41, true, true}, Case{"output.voltage", 30.6, 5, false, false},
                        Case{"output.voltage", 30.6, 5.1, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.clean << "->" << c.cur);
    EXPECT_EQ(UsbByteTearFilter::isUsbHex0100ByteTear(c.name, c.clean, c.cur, c.ints), c.tear);
  }
}

// Sends the same 100 to 356 jump, a step of 256, through both groups of names in one snapshot, so
// the name alone decides the outcome.
TEST(ByteTear, OnlyAnalogMetricsAreTouched) {
  FakeClock clock;
  UsbByteTearFilter filter(clock);
  const std::vector<std::string> untouched = {"battery.charge.low", "input.transfer.high", "battery.runtime",
                                              "driver.parameter.pollfreq"};
  const std::vector<std::string> filtered = {"ups.load", "battery.charge", "ups.temperature", "input.frequency"};
  auto snap = [&](int64_t v) {
    TelemetrySnapshot s;
    // DeviceUID is left unset, so the slot name is what ties the second snapshot to the first.
    s.UpsName = "ups1";
    s.OnlineCommunication = true;
    s.Metrics = std::make_shared<MetricMap>();
    for (const auto& n : untouched) (*s.Metrics)[n] = v;
    for (const auto& n : filtered) (*s.Metrics)[n] = v;
    (*s.Metrics)["ups.status"] = std::string("OL");
    return s;
  };
  TelemetrySnapshot first = snap(100);
  filter.SanitizeSnapshot("", first);
  clock.advance(2s);
  TelemetrySnapshot second = snap(356);
  filter.SanitizeSnapshot("", second);
  // A failure here would mean that a real change to a limit or runtime is shown late.
  for (const auto& n : untouched) EXPECT_EQ(second.Metrics->at(n), MetricValue(int64_t{356})) << n;
  for (const auto& n : filtered) EXPECT_EQ(second.Metrics->at(n), MetricValue(int64_t{100})) << n;
}

// Follows the number of tracks through adding, removing and resetting. An explicit key, the device
// id and neither of them are tried in turn.
TEST(ByteTear, KeysResetAndRemove) {
  FakeClock clock;
  UsbByteTearFilter filter(clock);
  auto snap = [&](const std::string& uid, double v) {
    TelemetrySnapshot s;
    s.DeviceUID = uid;
    s.OnlineCommunication = true;
    s.Metrics = std::make_shared<MetricMap>(MetricMap{{"input.voltage", v}});
    return s;
  };
  TelemetrySnapshot a = snap("A", 230), b = snap("B", 230);
  filter.SanitizeSnapshot("", a);
  filter.SanitizeSnapshot("explicit", b);
  EXPECT_EQ(filter.trackedDevices(), 2u);
  // The explicit key wins over the device id.
  TelemetrySnapshot b2 = snap("B", 255.6);
  // Passes because the 230 baseline was stored under the explicit key; looked up under "B" there
  // would be no baseline and 255.6 would go through.
  filter.SanitizeSnapshot("explicit", b2);
  EXPECT_EQ(b2.Metrics->at("input.voltage"), MetricValue(230.0));
  filter.RemoveDevice("explicit");
  // Removing a key that has no track must leave the others alone: the count goes from 2 to 1, not
  // to 0.
  filter.RemoveDevice("");
  EXPECT_EQ(filter.trackedDevices(), 1u);
  filter.Reset();
  EXPECT_EQ(filter.trackedDevices(), 0u);
  TelemetrySnapshot noKey = snap("", 230);
  // With nothing to key by, no track is made; otherwise unrelated nameless devices would share one
  // baseline.
  filter.SanitizeSnapshot("", noKey);
  EXPECT_EQ(filter.trackedDevices(), 0u);
  TelemetrySnapshot noMetrics = snap("C", 230);
  // A snapshot with a null metrics map must be accepted and leave no track behind.
  noMetrics.Metrics.reset();
  filter.SanitizeSnapshot("", noMetrics);
  EXPECT_EQ(filter.trackedDevices(), 0u);
}

// The gap is steady time: wall-clock steps neither keep a stale track nor end a live one.
TEST(ByteTear, WallClockStepsDoNotDecideTheGap) {
  FakeClock clock;
  UsbByteTearFilter filter(clock);
  auto snap = [&](double v) {
    TelemetrySnapshot s;
    // Carries the wall clock, so a filter that took the gap from the snapshot's own timestamp
    // would fail below.
    s.Timestamp = clock.unixSeconds();
    s.DeviceUID = "u";
    s.OnlineCommunication = true;
    s.Metrics = std::make_shared<MetricMap>(MetricMap{{"input.voltage", v}});
    return s;
  };
  TelemetrySnapshot s1 = snap(230);
  filter.SanitizeSnapshot("", s1);
  // The wall clock jumps an hour but steady time moves 2 seconds, so the track is alive and 255.6
  // is held at 230.
  clock.setWall(clock.now() + 1h);
  clock.advance(2s);
  TelemetrySnapshot s2 = snap(255.6);
  filter.SanitizeSnapshot("", s2);
  EXPECT_EQ(s2.Metrics->at("input.voltage"), MetricValue(230.0));
  clock.setWall(clock.now() - 3h);
  // Fifty steady seconds exceed the 45 second limit although the wall clock went backwards. On a
  // live track 204.4 would be held, being 25.6 below 230, so seeing it pass proves that the track
  // ended.
  clock.advance(50s);
  TelemetrySnapshot s3 = snap(204.4);
  filter.SanitizeSnapshot("", s3);
  EXPECT_EQ(s3.Metrics->at("input.voltage"), MetricValue(204.4));
}

}  // namespace
}  // namespace vorda::collector
