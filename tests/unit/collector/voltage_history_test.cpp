/*
 * Drives the voltage history store against a real SQLite file in a temporary directory, with a
 * fake clock in place of waiting. Readings are turned into snapshots stamped with the clock's wall
 * time and handed to the store, which decides whether a sample is due, keeps it in memory and
 * writes it to the database. The tests look at both sides: sampleCount and GetHistorySummary for
 * memory, and a second connection for the rows on disk. That split matters because the two may
 * differ, for example after a failed write or after Close. The rules for rounding, labels and
 * thinning out samples are tested without a store.
 */
#include "common/paths.h"
#include "collector/voltage_history.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::collector {
namespace {

using namespace std::chrono_literals;
using Sample = VoltageHistoryStore::rawSample;

// Fractional seconds do not convert to a clock duration by themselves, so steps such as 1.9 need
// the explicit cast.
Duration secs(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// The defaults describe a healthy steady device, so a test states only what differs from that.
struct Reading {
  double inV = 230;
  std::optional<double> outV = 230.0;
  std::optional<double> temp;
  std::string status = "OL";
};

// The status is filled in by hand, without BuildStatusInfo: only the exact strings "OL" and "OB"
// set a flag, and Tokens stays empty. A missing output voltage or temperature leaves its key out
// of the map, which is not the same as storing 0.
TelemetrySnapshot snapshotOf(const Clock& clock, const std::string& uid, const Reading& r) {
  TelemetrySnapshot s;
  s.Timestamp = clock.unixSeconds();
  s.DeviceUID = uid;
  s.OnlineCommunication = true;
  auto st = std::make_shared<StatusInfo>();
  st->Raw = r.status;
  st->Online = r.status == "OL";
  st->OnBattery = r.status == "OB";
  s.Status = st;
  s.Metrics = std::make_shared<MetricMap>();
  (*s.Metrics)["input.voltage"] = r.inV;
  if (r.outV) (*s.Metrics)["output.voltage"] = *r.outV;
  if (r.temp) (*s.Metrics)["ups.temperature"] = *r.temp;
  return s;
}

// A new fixture object is made for each test, so directory, database and clock start fresh, while
// calling open again inside one test reads the same database back.
class VoltageHistoryTest : public ::testing::Test {
 protected:
  // In this notation the sign counts westwards, so XYZ-2 is two hours east of UTC. The time labels
  // the tests expect, such as 00:13 for 22:13 UTC, depend on it, and tzset makes the C library
  // pick up the change.
  void SetUp() override {
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
  }
  // A failure is reported here and gives null, so callers still assert the pointer before using
  // it.
  std::unique_ptr<VoltageHistoryStore> open() {
    auto s = VoltageHistoryStore::NewVoltageHistoryStore(dir_.path(), clock_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::filesystem::path dbPath() const { return agentStateDir(dir_.path()) / "voltage_history.db"; }
  // Counts through its own connection, so it sees committed rows only and nothing that exists just
  // in the store's memory. The default condition "1" is true for each row.
  int64_t rows(const std::string& where = "1") {
    auto db = sqlite::Database::open(dbPath());
    auto st = db->prepare("SELECT count(*) FROM voltage_history WHERE " + where);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->columnInt64(0);
  }
  test::TempDir dir_;
  FakeClock clock_;  // 2023-11-14 22:13:20 UTC
};

// Values are rounded to one decimal: 30.25 is exact in binary and goes up to 30.3. A value out of
// range or not a number does not end the search, so -40.0 in the first key gives way to 25.0 in
// the second. The lower bound itself, -39.9, is allowed.
TEST(VoltageHistoryRules, BoundedMetrics) {
  struct Case {
    const char* name;
    MetricMap m;
    std::optional<double> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"rounded", {{"ups.temperature", 23.04}}, 23.0},
      {"half_up", {{"ups.temperature", 30.25}}, 30.3},
      {"integer", {{"ups.temperature", int64_t{41}}}, 41.0},
      {"text", {{"ups.temperature", std::string(" 31.26\t")}}, 31.3},
      {"too_cold_next_key", {{"ups.temperature", -40.0}, {"battery.temperature", 25.0}}, 25.0},
      {"lowest_allowed", {{"ups.temperature", -39.9}}, -39.9},
      {"too_hot", {{"ups.temperature", 125.1}}, std::nullopt},
      {"not_a_number", {{"ups.temperature", nan}, {"ambient.temperature", std::string("x")}}, std::nullopt},
      {"absent", {{"other", 1.0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the names is their priority.
    const auto got = VoltageHistoryStore::parseBoundedFloatMetric(
        c.m, {"ups.temperature", "battery.temperature", "ambient.temperature"}, -39.9, 125);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

// Labels change where rounding would make the old unit look odd. At 90 s the span is 1.5 minutes
// and rounds to 2m; 3569 s is 59.5 minutes short of a second and gives 59m, while 3570 s would
// round to 60m and becomes 1.0h. From 84600 s, which is 23.5 hours, the label stays at 24h, and
// negative spans count as Live.
TEST(VoltageHistoryRules, SpanLabels) {
  struct Case {
    double sec;
    const char* label;
  };
  for (const Case& c : {Case{0, "Live"}, Case{89, "Live"}, Case{-500, "Live"}, Case{90, "Last 2m"},
                        Case{3569, "Last 59m"}, Case{3570, "Last 1.0h"}, Case{5400, "Last 1.5h"},
                        Case{84599, "Last 23.5h"}, Case{84600, "Last 24h"}, Case{90000, "Last 24h"}}) {
    EXPECT_EQ(VoltageHistoryStore::formatSpanDuration(c.sec), c.label) << c.sec;
  }
}

// Samples are one second apart from 1000, so a timestamp gives back the index: 1001 is the second
// sample.
std::vector<Sample> samplesOf(const std::vector<double>& volts) {
  std::vector<Sample> out;
  for (size_t i = 0; i < volts.size(); ++i) {
    Sample s;
    s.ts = 1000.0 + static_cast<double>(i);
    s.v = volts[i];
    out.push_back(s);
  }
  return out;
}

// With a limit of 110 the first and last samples are kept and the 198 between them fall into 54
// buckets. Each bucket gives its lowest and highest sample, so the result has at most 1 + 54 * 2 +
// 1 = 110 samples, and at least 56 when both are the same one.
TEST(VoltageHistoryRules, DownsampleKeepsPeaksInTimeOrder) {
  std::vector<double> volts;
  // The normal values run from 230 to 236, so 180 and 270 each occur exactly once and can be found
  // again by value.
  for (int i = 0; i < 200; ++i) volts.push_back(230 + (i % 7));
  volts[57] = 180;   // a sag
  volts[143] = 270;  // a surge
  const auto all = samplesOf(volts);
  EXPECT_EQ(VoltageHistoryStore::downsamplePreservingPeaks(samplesOf({1, 2, 3}), 110).size(), 3u);
  // An input exactly at the limit is returned whole.
  EXPECT_EQ(VoltageHistoryStore::downsamplePreservingPeaks(std::vector<Sample>(all.begin(), all.begin() + 110), 110).size(), 110u);
  // A limit as small as 5 is not applied, and all 200 samples come back.
  EXPECT_EQ(VoltageHistoryStore::downsamplePreservingPeaks(all, 5).size(), 200u);

  const auto out = VoltageHistoryStore::downsamplePreservingPeaks(all, 110);
  ASSERT_LE(out.size(), 110u);
  ASSERT_GE(out.size(), 56u);
  EXPECT_EQ(out.front().ts, all.front().ts);
  EXPECT_EQ(out.back().ts, all.back().ts);
  // Strictly rising times show that the low and high of a bucket are put in time order and that no
  // sample is taken twice.
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].ts, out[i].ts);
  auto has = [&](double v) {
    return std::any_of(out.begin(), out.end(), [&](const Sample& s) { return s.v == v; });
  };
  EXPECT_TRUE(has(180));
  EXPECT_TRUE(has(270));

  // Flat buckets give one sample each; the first of equal values wins.
  const auto flat = VoltageHistoryStore::downsamplePreservingPeaks(samplesOf(std::vector<double>(200, 230)), 110);
  EXPECT_EQ(flat.size(), 56u);  // first, 54 buckets, last
  EXPECT_EQ(flat[1].ts, 1001.0);
}

// One RecordFromSnapshot call after moving the clock, and whether it recorded.
struct Step {
  // Counted from the previous step, not from the start of the sequence.
  double advanceSec;
  Reading reading;
  bool force;
  // Whether a sample is expected to be stored; the call itself returns true either way.
  bool recorded;
};
// A sequence begins with an empty store, so its first usable reading is recorded whatever its
// value, and later steps are measured against what was recorded before.
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// Joining the fixture with the parameter gives each sequence its own directory, clock and store.
class RecordSequence : public VoltageHistoryTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(RecordSequence, RecordsWhenDue) {
  auto store = open();
  ASSERT_TRUE(store);
  size_t expected = 0;
  int i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    clock_.advance(secs(s.advanceSec));
    // True means that nothing failed, not that a sample was stored, so the count below has to show
    // which steps were due.
    EXPECT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", s.reading), s.force));
    if (s.recorded) ++expected;
    EXPECT_EQ(store->sampleCount("dev"), expected);
  }
  // The database must agree with memory at the end of the sequence.
  EXPECT_EQ(rows(), static_cast<int64_t>(expected));
}

// Varies the input voltage alone, so output, temperature and status cannot be the reason a step is
// recorded.
Reading v(double x) { return Reading{x, 230.0, std::nullopt, "OL"}; }

// Changes are measured from the last recorded sample, not the last reading: 231.9 is skipped, then
// 232.0 is recorded because it is 2 V from 230, though only 0.1 V from the step before.
// Temperature works the same way with a step of 1 degree. Value changes also need 2 s, but a new
// status or severity does not. Steady readings are due after 12 s until the store holds eight
// samples, then after 60 s: 12 + 47.9 + 0.1. Force skips the timing but not the voltage range.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecordSequence,
    ::testing::Values(
        Sequence{"NoUsableInputVoltageEvenForced",
                 {{0, v(-1), true, false}, {0, v(1000), true, false}, {0, v(999.9), false, true}}},
        Sequence{"BigChangeNeedsTwoSeconds",
                 {{0, v(230), false, true}, {1.9, v(280), false, false}, {0.1, v(280), false, true}}},
        Sequence{"StatusChangeAnyTime",
                 {{0, v(230), false, true}, {0.5, Reading{230, 230.0, std::nullopt, "OB"}, false, true}}},
        Sequence{"SeverityChangeAnyTime",
                 {{0, v(230), false, true}, {0.5, Reading{230, 0.0, std::nullopt, "OL"}, false, true}}},
        Sequence{"OutputAppearingCountsTen",
                 {{0, Reading{230, std::nullopt, std::nullopt, "OL"}, false, true},
                  {2, Reading{230, 230.0, std::nullopt, "OL"}, false, true}}},
        Sequence{"TemperatureAppearingCountsFive",
                 {{0, v(230), false, true},
                  {2, Reading{230, 230.0, 25.0, "OL"}, false, true},
                  {2, Reading{230, 230.0, 25.9, "OL"}, false, false},
                  {2, Reading{230, 230.0, 26.0, "OL"}, false, true}}},
        Sequence{"SmallVoltageMovesWait",
                 {{0, v(230), false, true}, {2, v(231.9), false, false}, {2, v(232.0), false, true}}},
        Sequence{"ForceAlwaysRecords",
                 {{0, v(230), true, true}, {0, v(230), true, true}, {0, v(230), false, false}}},
        Sequence{"SteadyReadingsTwelveSecondsUntilEight",
                 {{0, v(230), false, true},
                  {12, v(230), false, true},
                  {12, v(230), false, true},
                  {12, v(230), false, true},
                  {11.9, v(230), false, false},
                  {0.1, v(230), false, true},
                  {12, v(230), false, true},
                  {12, v(230), false, true},
                  {12, v(230), false, true},  // the eighth sample
                  {12, v(230), false, false},
                  {47.9, v(230), false, false},
                  {0.1, v(230), false, true}}}),
    [](const ::testing::TestParamInfo<Sequence>& p) { return p.param.name; });

// Both readings are forced and otherwise valid, so only the lost communication and the empty id
// can keep them out. Skipping them is not a failure, hence the true results.
TEST_F(VoltageHistoryTest, IgnoresSilentOrUnidentifiedDevices) {
  auto store = open();
  ASSERT_TRUE(store);
  TelemetrySnapshot silent = snapshotOf(clock_, "dev", v(230));
  silent.OnlineCommunication = false;
  EXPECT_TRUE(store->RecordFromSnapshot(silent, true));
  EXPECT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "", v(230)), true));
  EXPECT_EQ(store->sampleCount("dev"), 0u);
  EXPECT_EQ(rows(), 0);
}

// The inner block ends the first store before the same database is opened again. The two recorded
// samples each lack a value, the first the output and the second the temperature, so the current
// values have to be found separately.
TEST_F(VoltageHistoryTest, ReloadKeepsLastDayAndForgetsStatus) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", Reading{230.04, std::nullopt, 30.0, "OL"}), false));
    clock_.advance(60s);
    ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", Reading{231, 229.0, std::nullopt, "OL"}), false));
    // A row from two days ago, written by hand: deleted at the next open.
    auto db = sqlite::Database::open(dbPath());
    auto ins = db->prepare("INSERT INTO voltage_history (device_uid, ts, voltage) VALUES (?, ?, ?)");
    ASSERT_TRUE(ins && ins->bindAll("dev", clock_.unixSeconds() - 2 * 86400, 100.0) && ins->run());
    // A statement has to be reset before it can take new values. This row is recent, so its empty
    // id is the only thing that sets it apart.
    ASSERT_TRUE(ins->reset() && ins->bindAll("", clock_.unixSeconds(), 100.0) && ins->run());
  }
  EXPECT_EQ(rows(), 4);
  clock_.advance(1s);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(rows(), 3);                   // the old row is gone
  EXPECT_EQ(store->sampleCount("dev"), 2u);  // the empty id is skipped
  const auto sum = store->GetHistorySummary("dev");
  ASSERT_TRUE(sum.HasData);
  // 230.04 was rounded to one decimal. The minimum would be 100 if either hand-written row had
  // been loaded into this device's series.
  EXPECT_DOUBLE_EQ(sum.MinV, 230.0);
  EXPECT_TRUE(sum.HasOut);
  EXPECT_TRUE(sum.HasTemp);
  EXPECT_DOUBLE_EQ(sum.CurrentOutV, 229.0);
  // The latest sample has no temperature, so the value comes from the one before it.
  EXPECT_DOUBLE_EQ(sum.CurrentTempC, 30.0);
  // Loaded samples carry no status: an OB reading 1 s later is judged by time and value only.
  clock_.advance(1s);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", Reading{231, 229.0, std::nullopt, "OB"}), false));
  EXPECT_EQ(store->sampleCount("dev"), 2u);
}

// The table is created without the output and temperature columns, and opening the store has to
// add them while keeping the row.
TEST_F(VoltageHistoryTest, OldDatabaseGainsTheNewColumns) {
  // No store has run yet, so the directory for the database must be made here.
  std::filesystem::create_directories(agentStateDir(dir_.path()));
  {
    auto db = sqlite::Database::open(dbPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE voltage_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " device_uid TEXT NOT NULL, ts REAL NOT NULL, voltage REAL NOT NULL);"));
    auto ins = db->prepare("INSERT INTO voltage_history (device_uid, ts, voltage) VALUES ('dev', ?, 228.5)");
    ASSERT_TRUE(ins && ins->bind(1, clock_.unixSeconds() - 10) && ins->run());
  }
  auto store = open();
  ASSERT_TRUE(store);
  const auto sum = store->GetHistorySummary("dev");
  EXPECT_TRUE(sum.HasData);
  // The old row has no output value, which must read as absent and not as 0 V.
  EXPECT_FALSE(sum.HasOut);
  EXPECT_DOUBLE_EQ(sum.CurrentV, 228.5);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", Reading{230, 231.0, 20.0, "OL"}), true));
  // Finding the row by the added columns shows that new samples are written to them.
  EXPECT_EQ(rows("output_voltage = 231.0 AND temperature = 20.0"), 1);
}

// The first samples are taken at 0 s and the next at 86300 s, when nothing is a day old yet. At
// 87000 s the first ones have expired and more than ten minutes have passed since the last
// recording, so the next one clears them from memory and disk.
TEST_F(VoltageHistoryTest, PrunesTheDayEveryTenMinutes) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "old", v(230)), true));
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), true));
  clock_.advance(secs(86400 - 100));
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(231)), true));
  clock_.advance(700s);
  // Past the day, but no recording has pruned yet: the summary filters the old sample out.
  EXPECT_FALSE(store->GetHistorySummary("old").HasData);
  EXPECT_EQ(store->GetHistorySummary("dev").Count, 1);
  // The expired sample is still counted in memory, although the summary above already leaves it
  // out.
  EXPECT_EQ(store->sampleCount("dev"), 2u);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(232)), true));
  EXPECT_EQ(store->sampleCount("dev"), 2u);
  EXPECT_EQ(store->sampleCount("old"), 0u);
  EXPECT_EQ(rows(), 2);
}

// One sample a minute for 1440 minutes, none of them forced: 60 s apart is enough for each to be
// due. Two outliers sit in a cycle of 230, 231 and 232, and only the last ten samples carry a
// temperature.
TEST_F(VoltageHistoryTest, SummaryOverADay) {
  auto store = open();
  ASSERT_TRUE(store);
  const double start = clock_.unixSeconds();
  for (int i = 0; i < 1440; ++i) {
    double volts = 230 + (i % 3);
    if (i == 400) volts = 190;
    if (i == 1000) volts = 260;
    Reading r{volts, 229.0 + (i % 2), std::nullopt, "OL"};
    if (i >= 1430) r.temp = 20.0 + (i - 1430);
    ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", r), false));
    clock_.advance(60s);
  }
  const auto s = store->GetHistorySummary("dev");
  ASSERT_TRUE(s.HasData);
  // The clock has moved on to exactly one day after the first sample, which still counts as inside
  // the window.
  EXPECT_EQ(s.Count, 1440);
  EXPECT_DOUBLE_EQ(s.MinV, 190);
  EXPECT_DOUBLE_EQ(s.MaxV, 260);
  EXPECT_DOUBLE_EQ(s.CurrentV, 230 + (1439 % 3));
  // The cycle averages 231. The outliers replace two values of 231 and change the sum by -41 and
  // +29, so the mean is about 230.99 and rounds to 231.0.
  EXPECT_DOUBLE_EQ(s.AvgV, 231.0);  // (sum of 230..232 cycle with two peaks) / 1440, rounded
  EXPECT_TRUE(s.HasOut);
  EXPECT_DOUBLE_EQ(s.MinOutV, 229);
  EXPECT_DOUBLE_EQ(s.MaxOutV, 230);
  EXPECT_TRUE(s.HasTemp);
  EXPECT_DOUBLE_EQ(s.MinTempC, 20);
  EXPECT_DOUBLE_EQ(s.MaxTempC, 29);
  EXPECT_DOUBLE_EQ(s.CurrentTempC, 29);
  EXPECT_EQ(s.StartTime, "00:13");  // 22:13 UTC, two hours east
  // The last sample is 23 hours 59 minutes after the first, and substr cuts the label to hours and
  // minutes.
  EXPECT_EQ(s.EndTime, localTimeLabel(start + 1439 * 60).substr(0, 5));
  EXPECT_EQ(s.SpanLabel, "Last 24h");
  ASSERT_LE(s.Points.size(), 110u);
  EXPECT_EQ(s.Points.front().T, static_cast<int64_t>(start));
  EXPECT_EQ(s.Points.back().T, static_cast<int64_t>(start) + 1439 * 60);
  EXPECT_EQ(s.Points.front().Label, "00:13");
  auto has = [&](double volts) {
    return std::any_of(s.Points.begin(), s.Points.end(), [&](const VoltagePoint& p) { return p.V == volts; });
  };
  // Thinning 1440 samples to at most 110 points must not lose the two extremes.
  EXPECT_TRUE(has(190));
  EXPECT_TRUE(has(260));
  EXPECT_TRUE(s.Points.back().TempC.has_value());
  // A point without a temperature says so through an empty optional, not through 0.
  EXPECT_FALSE(s.Points.front().TempC.has_value());
}

// An unknown device still gets the full set of keys, with zeros, empty strings and an empty list,
// so a reader of the JSON need not test for missing fields.
TEST_F(VoltageHistoryTest, SummaryJson) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(json::dump(toJson(store->GetHistorySummary("nobody")), false),
            R"({"has_data":false,"has_out":false,"has_temp":false,"min_v":0,"max_v":0,"avg_v":0,)"
            R"("current_v":0,"min_out_v":0,"max_out_v":0,"current_out_v":0,"min_temp_c":0,)"
            R"("max_temp_c":0,"current_temp_c":0,"start_time":"","end_time":"","span_label":"",)"
            R"("count":0,"points":[]})");
  EXPECT_FALSE(store->GetHistorySummary("").HasData);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", Reading{230.5, std::nullopt, 21.5, "OL"}), false));
  const auto s = store->GetHistorySummary("dev");
  // A single sample spans 0 s.
  EXPECT_EQ(s.SpanLabel, "Live");
  ASSERT_EQ(s.Points.size(), 1u);
  // The absent output voltage leaves its key out altogether, while the temperature that was
  // measured appears.
  EXPECT_EQ(json::dump(toJson(s.Points[0]), false), R"({"t":1700000000,"v":230.5,"temp_c":21.5,"label":"00:13"})");
}

// An id mapped to false is treated like one that is not listed: B and C both go, from memory and
// from the database.
TEST_F(VoltageHistoryTest, KeepOnlyActiveDevices) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const char* uid : {"A", "B", "C"}) ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, uid, v(230)), true));
  {
    auto db = sqlite::Database::open(dbPath());
    // The time lies far in the future, so age cannot be what removes this row.
    ASSERT_TRUE(db && db->exec("INSERT INTO voltage_history (device_uid, ts, voltage) VALUES ('ghost', 1e12, 1)"));
  }
  ASSERT_TRUE(store->KeepOnlyActiveUIDs({{"A", true}, {"B", false}}));
  EXPECT_EQ(store->sampleCount("A"), 1u);
  EXPECT_EQ(store->sampleCount("B"), 0u);
  EXPECT_EQ(store->sampleCount("C"), 0u);
  EXPECT_EQ(rows(), 2);  // A and the ghost without a memory series
  // An empty set clears the whole table, including the ghost row that the call before left in
  // place.
  ASSERT_TRUE(store->KeepOnlyActiveUIDs({}));
  EXPECT_EQ(store->sampleCount("A"), 0u);
  EXPECT_EQ(rows(), 0);
}

// Closing twice is allowed. After that a recording still succeeds and shows up in the summary, but
// it reaches memory only, so the database stays empty.
TEST_F(VoltageHistoryTest, ClosedStoreKeepsRecordingInMemory) {
  auto store = open();
  ASSERT_TRUE(store);
  store->Close();
  store->Close();
  EXPECT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), true));
  EXPECT_EQ(store->sampleCount("dev"), 1u);
  EXPECT_TRUE(store->GetHistorySummary("dev").HasData);
  EXPECT_EQ(rows(), 0);
}

TEST_F(VoltageHistoryTest, BusyDatabaseReportsTheFailedWrite) {
  int reported = 0;
  auto s = VoltageHistoryStore::NewVoltageHistoryStore(dir_.path(), clock_, [&](const Error&) { ++reported; });
  ASSERT_TRUE(s);
  auto other = sqlite::Database::open(dbPath());
  ASSERT_TRUE(other);
  {
    // The open transaction blocks the store's write and is never committed; leaving the block ends
    // it and lets the next write through.
    sqlite::Transaction tx(*other);
    ASSERT_TRUE(tx.begun());
    EXPECT_FALSE((*s)->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), true));
  }
  EXPECT_EQ(reported, 1);
  EXPECT_EQ((*s)->failedWrites(), 1u);
  EXPECT_EQ((*s)->sampleCount("dev"), 1u);  // kept in memory
  EXPECT_TRUE((*s)->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), true));
  // The later write stores just its own sample. The failed one is not written again, so memory
  // holds a sample the database lacks.
  EXPECT_EQ(rows(), 1);
}

// A write waiting on a busy disk holds no lock the page's reads need: each returns at once.
TEST_F(VoltageHistoryTest, ReadsDoNotWaitForAWriteStuckOnTheDisk) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), true));
  auto other = sqlite::Database::open(dbPath());
  ASSERT_TRUE(other);
  // This stays open until the test ends, so the store's write cannot succeed however long it
  // waits.
  sqlite::Transaction tx(*other);
  ASSERT_TRUE(tx.begun());
  // The first function is the blocked write and the second holds the reads that are timed while it
  // runs.
  const auto longest =
      test::longestCallDuring([&] { (void)store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(240)), true); }, [&] {
        EXPECT_TRUE(store->GetHistorySummary("dev").HasData);
        (void)store->currentWriteError();
        (void)store->sampleCount("dev");
      });
  // The write waits half a second; a read that queued behind it would wait nearly as long.
  EXPECT_LT(longest, 250ms);
  // The sample counts in memory although its write failed, and that failure remains readable
  // afterwards.
  EXPECT_EQ(store->sampleCount("dev"), 2u);
  EXPECT_TRUE(store->currentWriteError());
}

// Recording decisions follow steady time: a wall-clock step backwards does not stall them.
TEST_F(VoltageHistoryTest, WallClockStepBackDoesNotStallRecording) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), false));
  // Seven steps of 12 s after the first sample bring the count to eight, where the interval grows
  // to 60 s.
  for (int i = 0; i < 7; ++i) {
    clock_.advance(12s);
    ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), false));
  }
  ASSERT_EQ(store->sampleCount("dev"), 8u);
  // Judged by wall time the next reading would lie 3540 s before the last one and would not be
  // due; steady time sees the full 60 s.
  clock_.setWall(clock_.now() - 1h);
  clock_.advance(60s);
  ASSERT_TRUE(store->RecordFromSnapshot(snapshotOf(clock_, "dev", v(230)), false));
  EXPECT_EQ(store->sampleCount("dev"), 9u);
}

// A poll cycle's readings go in one call: each device follows its own rules, the due samples land
// together, and a failed write keeps every one of them in memory and is reported once.
TEST_F(VoltageHistoryTest, CycleRecordsDueSamplesInOneWrite) {
  int reported = 0;
  auto s = VoltageHistoryStore::NewVoltageHistoryStore(dir_.path(), clock_, [&](const Error&) { ++reported; });
  ASSERT_TRUE(s);
  auto& store = *s;
  // The pointers refer to the elements of snaps, which is complete before the first one is taken
  // and lives until the call returns.
  auto cycle = [&](std::vector<TelemetrySnapshot> snaps) {
    std::vector<const TelemetrySnapshot*> ptrs;
    for (const auto& snap : snaps) ptrs.push_back(&snap);
    return store->RecordFromSnapshots(ptrs, false);
  };
  TelemetrySnapshot silent = snapshotOf(clock_, "C", v(230));
  silent.OnlineCommunication = false;
  // The silent device is left out without failing the cycle for the other two.
  ASSERT_TRUE(cycle({snapshotOf(clock_, "A", v(230)), snapshotOf(clock_, "B", v(230)), silent}));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(store->sampleCount("C"), 0u);

  clock_.advance(2s);
  // After 2 s A has not changed, but B has moved by 5 V, so one row is added.
  ASSERT_TRUE(cycle({snapshotOf(clock_, "A", v(230)), snapshotOf(clock_, "B", v(235))}));
  EXPECT_EQ(store->sampleCount("A"), 1u) << "unchanged and recent: not due";
  EXPECT_EQ(store->sampleCount("B"), 2u);
  EXPECT_EQ(rows(), 3);

  // A minute later both devices are due whatever their values.
  clock_.advance(60s);
  auto other = sqlite::Database::open(dbPath());
  ASSERT_TRUE(other);
  {
    sqlite::Transaction tx(*other);
    ASSERT_TRUE(tx.begun());
    EXPECT_FALSE(cycle({snapshotOf(clock_, "A", v(230)), snapshotOf(clock_, "B", v(235))}));
  }
  EXPECT_EQ(reported, 1);
  // The counter goes by writes, not samples: two samples were lost to the disk in one failed
  // write.
  EXPECT_EQ(store->failedWrites(), 1u);
  EXPECT_EQ(store->sampleCount("A"), 2u);
  EXPECT_EQ(store->sampleCount("B"), 3u);
  EXPECT_EQ(rows(), 3);
}

// A child process records cycles without end and sends one byte through a pipe after each. The
// parent waits for 40 bytes, kills the child at an arbitrary point and then checks what the
// database holds. The store is opened once beforehand so that the database exists before the fork.
TEST_F(VoltageHistoryTest, KillBetweenInsertsLeavesReadableDatabase) {
  { ASSERT_TRUE(open()); }
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFd[0]);
    FakeClock clock;
    auto s = VoltageHistoryStore::NewVoltageHistoryStore(dir_.path(), clock);
    // The child leaves through _exit so that no destructors run in it; otherwise its copy of the
    // fixture could remove the directory the parent still needs.
    if (!s) ::_exit(3);
    for (int i = 0;; ++i) {
      clock.advance(1s);
      // A cycle of three devices: written together or not at all.
      const TelemetrySnapshot cycle[] = {snapshotOf(clock, "dev", v(200 + i % 100)),
                                         snapshotOf(clock, "dev2", v(230)), snapshotOf(clock, "dev3", v(231))};
      const TelemetrySnapshot* ptrs[] = {&cycle[0], &cycle[1], &cycle[2]};
      // The byte follows only after this has returned true, so 40 bytes received mean 40 cycles
      // recorded.
      if (!(*s)->RecordFromSnapshots(ptrs, true)) ::_exit(4);
      const char one = 1;
      if (::write(pipeFd[1], &one, 1) != 1) ::_exit(5);
    }
  }
  ::close(pipeFd[1]);
  // With the parent's write end closed, read returns 0 once the child is gone, so an early exit
  // ends the loop instead of blocking it.
  int seen = 0;
  char buf = 0;
  while (seen < 40 && ::read(pipeFd[0], &buf, 1) == 1) ++seen;
  // This works even if the child has already exited, since it stays known to the system until
  // waitpid. The byte count is checked after that, so a failure leaves no process behind.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFd[0]);
  ASSERT_EQ(seen, 40) << "child stopped early";

  // The child's clock began at the same instant and moved one second per cycle, so its first 40
  // samples lie ahead of this clock until it is moved on. An hour keeps them inside the day.
  clock_.advance(1h);
  auto store = open();
  ASSERT_TRUE(store);
  // The child may have finished more cycles between the last byte read and the kill.
  EXPECT_GE(store->sampleCount("dev"), 40u);
  // Equal counts show that no cycle was stored in part, wherever the kill landed.
  EXPECT_EQ(rows("device_uid = 'dev2'"), rows("device_uid = 'dev'"));
  EXPECT_EQ(rows("device_uid = 'dev3'"), rows("device_uid = 'dev'"));
  auto db = sqlite::Database::open(dbPath());
  ASSERT_TRUE(db);
  auto st = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(st && st->step().value_or(false));
  // SQLite answers with the single row "ok" when it finds no damage.
  EXPECT_EQ(st->columnText(0), "ok");
}

}  // namespace
}  // namespace vorda::collector
