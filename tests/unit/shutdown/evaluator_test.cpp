// The auto-shutdown evaluator on a fake clock: every decision path, as tables of readings.

#include "shutdown/evaluator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shutdown/system_shutdown.h"

namespace vorda::shutdown {
namespace {
using namespace std::chrono_literals;
using collector::MetricMap;

// One reading of a table: its time (seconds after the start), what the device says, and what
// the evaluator must answer.
struct Step {
  // Trailing expectations can be left off a row: {8, kBatt20, "OB", ActionSchedule} checks the
  // action alone. An empty logHas is found in any text, so runTable then still demands a log line
  // but not its wording.
  Step(int at_, MetricMap metrics_, std::string status_, ActionType want_ = ActionNone, std::string logHas_ = "",
       std::string bannerHas_ = "")
      : at(at_), metrics(std::move(metrics_)), status(std::move(status_)), want(want_), logHas(std::move(logHas_)),
        bannerHas(std::move(bannerHas_)) {}
  // The gaps between these times are what the tables test, since confirmation and restoration
  // depend on elapsed seconds, not on the number of readings.
  int at = 0;
  MetricMap metrics;
  std::string status;  // "OB", "OB DISCHRG LB", "OL", "OFF", ""; "lost": no communication
  ActionType want = ActionNone;
  std::string logHas;     // the log line contains this (action 0: there is none)
  std::string bannerHas;  // the banner contains this (empty: not checked)
};

// Turns a table row into the evaluator's input. Flags come from substrings of the status, so "OB
// DISCHRG LB" sets three of them, while "OL" sets none: mains shows as the absence of battery
// flags plus the voltages.
SampleInput sample(const Step& s, SampleTime start, int poll) {
  SampleInput in;
  in.Now = start + std::chrono::seconds(s.at);
  in.PollIntervalSec = poll;
  // The slot name and the device UID differ on purpose, because a configuration may name its
  // target by either one.
  in.UpsName = "ups1";
  in.DeviceUID = "uid-1";
  in.OnlineCommunication = s.status != "lost";
  // A lost row leaves the metrics empty whatever the row holds, so no stale reading can slip into
  // a communication failure.
  if (s.status != "lost") in.Metrics = s.metrics;
  in.FlagOnBattery = s.status.find("OB") != std::string::npos;
  in.FlagDischarging = s.status.find("DISCHRG") != std::string::npos;
  in.FlagLowBattery = s.status.find("LB") != std::string::npos;
  in.FlagOfflineOff = s.status.find("OFF") != std::string::npos;
  return in;
}

// Leaves the other settings at their defaults, which the tables rely on: low-battery flag on, 20 %
// charge, 5 minutes of runtime and a 30 s delay. Changing a default shifts the expected log texts
// below.
ShutdownConfig enabled() {
  ShutdownConfig c;
  c.Enabled = true;
  c.TargetDeviceUID = "uid-1";
  return c;
}

// Spells out the pair type so that the maps can be written inline in a row. The value's C++ type
// picks what is stored, hence int64_t{80} beside 230.0 and strings: the evaluator has to read all
// three kinds.
MetricMap m(std::initializer_list<std::pair<const std::string, collector::MetricValue>> l) { return MetricMap(l); }

const MetricMap kMains = m({{"input.voltage", 230.0}, {"output.voltage", 230.0}, {"battery.charge", int64_t{100}}});
// On battery but above both limits: 80 % against 20 %, and 1800 s, which is 30 minutes, against 5.
// It shows a discharge without a breach, and gives the silence tables a runtime to count down
// from.
const MetricMap kBattHigh = m({{"input.voltage", 0.0}, {"output.voltage", 230.0}, {"battery.charge", int64_t{80}},
                               {"battery.runtime", int64_t{1800}}});
// Sits exactly on the 20 % limit, so it proves that reaching the threshold counts as a breach. It
// carries no runtime, which leaves nothing to estimate from when communication is lost afterwards.
const MetricMap kBatt20 = m({{"input.voltage", 0.0}, {"output.voltage", 230.0}, {"battery.charge", int64_t{20}}});
// Breaches by runtime alone: 300 s is exactly 5.0 minutes, while 90 % charge is well above its
// limit. The value is text with blanks around it, so it also has to pass through the metric
// parser.
const MetricMap kRuntime300 = m({{"battery.charge", int64_t{90}}, {"battery.runtime", std::string(" 300 ")}});

struct Table {
  std::string name;
  ShutdownConfig cfg;
  int poll;
  // Kept in rising time order. A row's answer depends on the rows before it: the same breach gives
  // a log line at 0 s, nothing at 5 s and a schedule at 8 s.
  std::vector<Step> steps;
};

// Feeds one table to one new Evaluator, so state carries over from row to row but not from table
// to table. The checks are EXPECTs, so a wrong row is reported and the later ones still run.
void runTable(const Table& t) {
  SCOPED_TRACE(t.name);
  Evaluator ev;
  // Starts well away from zero, because a zero time makes the evaluator read the real clock and
  // would break the row at second 0.
  const SampleTime start = std::chrono::steady_clock::time_point(1000s);
  for (size_t i = 0; i < t.steps.size(); ++i) {
    const Step& s = t.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at) + "s " + s.status);
    const Decision d = ev.Evaluate(t.cfg, sample(s, start, t.poll));
    EXPECT_EQ(d.Action, s.want) << d.LogMessage;
    // No action also means no log line, which is how the tables prove that a continuing state is
    // logged once and not at every poll.
    if (s.want == ActionNone) {
      EXPECT_EQ(d.LogMessage, "");
    } else {
      EXPECT_FALSE(d.LogMessage.empty());
      EXPECT_NE(d.LogMessage.find(s.logHas), std::string::npos) << d.LogMessage;
    }
    if (!s.bannerHas.empty()) {
      EXPECT_NE(d.Banner.find(s.bannerHas), std::string::npos) << d.Banner;
    }
    // The banner in the decision and the one the evaluator keeps must agree, since a reader may
    // ask for it between two readings.
    EXPECT_EQ(d.Banner, ev.Banner());
    // A delay and a reason belong to a schedule. The delay is at least 10 s there, even with a
    // configured 0, and stays 0 for the other actions.
    if (d.Action == ActionSchedule) {
      EXPECT_GE(d.DelaySec, 10);
      EXPECT_FALSE(d.Reason.empty());
    } else {
      EXPECT_EQ(d.DelaySec, 0);
    }
  }
}

// A breach has to be seen twice, at least 8 s apart, before a shutdown is scheduled. With a first
// breach at 15 s, the reading at 20 s is 5 s old and only waits, while the one at 23 s confirms.
// The two readings may breach different limits, but one without a breach in between discards the
// first, and counting starts again.
TEST(Evaluator, DecisionPaths) {
  ShutdownConfig lbOnly = enabled();
  // With both limits at 0 the readings used here cannot reach them, which leaves the low-battery
  // flag as the sole trigger.
  lbOnly.BatteryPct = 0;
  lbOnly.RuntimeMin = 0;
  // Copied after the limits were zeroed, so turning the flag off as well leaves no trigger; a
  // discharge is then still reported but never scheduled.
  ShutdownConfig nothing = lbOnly;
  nothing.OnLowBattery = false;
  ShutdownConfig delay0 = enabled();
  delay0.DelaySec = 0;
  ShutdownConfig bySlot = enabled();
  bySlot.TargetDeviceUID = "  ups1 ";  // trimmed by the evaluator

  // Cancelling needs two normal readings as well. At a poll interval of 2 s the window is 3 s:
  // mains at 12 s opens it, 14 s is too early and 15 s cancels. In silence on battery the last
  // known runtime is counted down: 1800 s at second 0 leaves 800 s at 1000, above the limit, and
  // 300 s at 1500, which is the first breach; 1508 confirms it. Without a known runtime, or after
  // mains returned, silence changes nothing.
  const std::vector<Table> tables = {
      {"low-battery flag during discharge, confirmed 8 s later",
       lbOnly,
       5,
       {{0, kMains, "OL", ActionNone, "", "Standing by (Mains input & output normal)."},
        {5, kBattHigh, "OB DISCHRG", ActionLogOnly, "Power loss / battery discharge detected on ups1", "On battery discharge"},
        {10, kBattHigh, "OB DISCHRG", ActionNone, "", "On battery discharge"},
        {15, kBattHigh, "OB DISCHRG LB", ActionLogOnly,
         "Threshold Confirmation 1/2 on ups1: Hardware Low Battery signal active during discharge (In=0V, Out=230V, "
         "Batt=80%) (holding >=8s for 2nd fresh sample)",
         "Pending confirmation (1/2): Hardware Low Battery"},
        {20, kBattHigh, "OB DISCHRG LB", ActionNone, "", "Pending confirmation"},
        {23, kBattHigh, "OB DISCHRG LB", ActionSchedule,
         "Threshold Confirmed 2/2 on ups1 after 8.0s! Initiating system shutdown in 30s (Hardware Low Battery",
         "Shutdown scheduled in 30s (Confirmed 2/2): Hardware Low Battery"}}},
      {"charge at exactly the threshold; the two readings breach different thresholds",
       enabled(),
       5,
       {{0, kBatt20, "OB", ActionLogOnly, "Battery charge 20% reached threshold 20% (In=0V, Out=230V, Batt=20%)"},
        {9, kRuntime300, "OB", ActionSchedule, "Remaining runtime 5.0 min reached threshold 5 min"}}},
      {"low-battery flag on mains is no breach; LB flag off when OnLowBattery is false",
       nothing,
       5,
       {{0, kMains, "OL LB", ActionNone, "", "Standing by (Mains"},
        {5, kBattHigh, "OB DISCHRG LB", ActionLogOnly, "Power loss / battery discharge detected"},
        {20, kBatt20, "OB DISCHRG LB", ActionNone, "", "On battery discharge"}}},
      {"breach cleared before confirmation, then mains returns",
       enabled(),
       5,
       {{0, kBatt20, "OB", ActionLogOnly, "Threshold Confirmation 1/2"},
        {5, kBattHigh, "OB", ActionLogOnly, "Threshold reading cleared before 2/2 confirmation on ups1"},
        {10, kBatt20, "OB", ActionLogOnly, "Threshold Confirmation 1/2"},
        {15, kMains, "OL", ActionLogOnly, "Mains input and output normal on ups1", "Standing by (Mains"},
        {20, kBatt20, "OB", ActionLogOnly, "Threshold Confirmation 1/2"}}},
      {"delay 0 counts as 10; restore window 3 s; restoration confirmed cancels",
       delay0,
       2,
       {{0, kBatt20, "OB", ActionLogOnly, "holding >=8s"},
        {8, kBatt20, "OB", ActionSchedule, "Initiating system shutdown in 10s", "Shutdown scheduled in 10s"},
        {10, kBatt20, "OB", ActionNone, "", "Shutdown scheduled in 10s"},
        {12, kMains, "OL", ActionLogOnly, "Power & output restoration 1/2 on ups1 (In=230V, Out=230V, Batt=100%)",
         "Mains & output voltage detected (1/2: In=230V"},
        {14, kMains, "OL", ActionNone, "", "Mains & output voltage detected"},
        {15, kMains, "OL", ActionCancel,
         "Mains input and output voltage restored (Confirmed 2/2: In=230V, Out=230V, Batt=100%) — scheduled system "
         "shutdown was cancelled automatically.",
         "Mains input and output voltage restored"},
        {20, kMains, "OL", ActionNone, "", "Standing by (Mains"}}},
      {"restoration not sustained keeps the schedule; 90 V output is never normal",
       enabled(),
       5,
       {{0, kBatt20, "OB", ActionLogOnly},
        {10, kBatt20, "OB", ActionSchedule},
        {15, kMains, "OL", ActionLogOnly, "Power & output restoration 1/2"},
        {20, kBatt20, "OB", ActionLogOnly, "Mains/output restoration was not sustained on ups1", "Mains & output"},
        {25, m({{"output.voltage", 90.0}, {"input.voltage", 230.0}}), "OL", ActionNone, "", ""},
        {40, m({{"output.voltage", 90.0}, {"input.voltage", 230.0}}), "OL", ActionNone, "", ""}}},
      {"dead output is not a discharge; 60 V output on battery is watched",
       enabled(),
       5,
       {{0, m({{"output.voltage", 40.0}, {"battery.charge", int64_t{5}}}), "OB", ActionNone, "", "Standing by (Mains"},
        {5, m({{"output.voltage", 60.0}, {"battery.charge", int64_t{50}}}), "OB", ActionLogOnly, "Power loss"},
        {10, m({{"battery.charge", int64_t{5}}}), "OB OFF", ActionLogOnly, "Mains input and output normal"}}},
      {"discharge signs without status flags: pv.voltage, SecondsOnBattery, current, batterystatus",
       enabled(),
       5,
       {{0, m({{"pv.voltage", 12.0}}), "", ActionLogOnly, "Power loss / battery discharge detected on ups1 (In=12V, Out=n/a, Batt=n/a)"},
        {5, m({{"input.voltage", 230.0}}), "", ActionLogOnly, "Mains input and output normal"},
        {10, m({{"upsSecondsOnBattery", int64_t{12}}, {"input.voltage", 230.0}}), "", ActionLogOnly,
         "(In=230V, Out=n/a, Batt=n/a, SecOnBatt=12s)"},
        {15, m({{"battery.current", -2.0}, {"x.BatteryStatus", std::string("Depleted")}, {"input.voltage", 230.0}}), "",
         ActionLogOnly, "Hardware Low Battery signal active"}}},
      {"unknown runtimes never breach",
       enabled(),
       5,
       {{0, m({{"battery.runtime", int64_t{65535}}, {"battery.charge", int64_t{90}}}), "OB", ActionLogOnly, "Power loss"},
        {5, m({{"battery.runtime", int64_t{0}}}), "OB", ActionNone},
        {10, m({{"battery.runtime", 3'900'000.0}}), "OB", ActionNone},
        {15, m({{"battery.runtime", std::string("0x10")}}), "OB", ActionNone},
        {20, m({{"battery.runtime", std::string("nan")}}), "OB", ActionNone},
        {25, m({{"battery.runtime", 299.0}}), "OB", ActionLogOnly, "Remaining runtime 5.0 min"}}},
      {"second breach 5 s later waits; a third 8 s after the first schedules",
       enabled(),
       5,
       {{0, kBatt20, "OB", ActionLogOnly}, {5, kBatt20, "OB", ActionNone}, {8, kBatt20, "OB", ActionSchedule}}},
      {"poll interval 3 stays 3 (restore window 3 s, confirmation 8 s)",
       enabled(),
       3,
       {{0, kBatt20, "OB", ActionLogOnly, "holding >=8s"},
        {8, kBatt20, "OB", ActionSchedule},
        {11, kMains, "OL", ActionLogOnly},
        {14, kMains, "OL", ActionCancel}}},
      {"slot name as target, trimmed",
       bySlot,
       5,
       {{0, kBatt20, "OB", ActionLogOnly}, {10, kBatt20, "OB", ActionSchedule}}},
      {"communication lost while scheduled: logged once, schedule banner stays",
       enabled(),
       5,
       {{0, kBatt20, "OB", ActionLogOnly},
        {10, kBatt20, "OB", ActionSchedule},
        {15, {}, "lost", ActionLogOnly, "Communication interrupted with target UPS ups1", "Shutdown scheduled in 30s"},
        {20, {}, "lost", ActionNone, "", "Shutdown scheduled in 30s"},
        {25, {}, "OL", ActionNone, "", "Shutdown scheduled in 30s"},  // answered without metrics counts as lost
        {30, kMains, "OL", ActionLogOnly, "Power & output restoration 1/2"}}},
      {"communication lost on battery without a known runtime holds the state",
       enabled(),
       5,
       {{0, kBatt20 /* no runtime */, "OB", ActionLogOnly, "Threshold Confirmation 1/2"},
        {5, {}, "lost", ActionLogOnly, "Communication interrupted", "Communication interrupted"},
        {500, {}, "lost", ActionNone},
        {505, kBatt20, "OB", ActionSchedule}}},
      {"silence after a reading on battery drains the last known runtime",
       enabled(),
       5,
       {{0, kBattHigh /* runtime 1800 s, limit 300 s */, "OB", ActionLogOnly, "Power loss"},
        {5, {}, "lost", ActionLogOnly, "Communication interrupted with target UPS ups1"},
        {1000, {}, "lost", ActionNone},
        {1500, {}, "lost", ActionLogOnly,
         "Threshold Confirmation 1/2 on ups1: Estimated remaining runtime 5.0 min reached threshold 5 min (no "
         "telemetry from ups1 for 1500s while on battery)"},
        {1505, {}, "lost", ActionNone},
        {1508, {}, "lost", ActionSchedule, "Threshold Confirmed 2/2 on ups1 after 8.0s"}}},
      {"silence after mains returned is only held",
       enabled(),
       5,
       {{0, kBattHigh, "OB", ActionLogOnly},
        {5, kMains, "OL", ActionLogOnly, "Mains input and output normal"},
        {10, {}, "lost", ActionLogOnly, "Communication interrupted"},
        {5000, {}, "lost", ActionNone}}},
  };
  for (const auto& t : tables) runTable(t);
}

// Follows one evaluator through changes made from outside the readings: switched off, given
// another target, cancelled by hand. The steps build on each other, so their order and times
// matter.
TEST(Evaluator, DisabledTargetChangeAndManualCancel) {
  Evaluator ev;
  EXPECT_EQ(ev.Banner(), "Standing by.");
  const SampleTime t0 = std::chrono::steady_clock::time_point(1000s);
  // Builds on sample() with a poll interval of 5 s, then overwrites the UID, so a reading can come
  // from the device that the changed configuration names.
  auto at = [&](int s, const MetricMap& mm, const std::string& status, const std::string& uid = "uid-1") {
    SampleInput in = sample({s, mm, status}, t0, 5);
    in.DeviceUID = uid;
    return in;
  };
  ShutdownConfig cfg = enabled();
  EXPECT_EQ(ev.Evaluate(cfg, at(0, kBatt20, "OB")).Action, ActionLogOnly);
  // Ten seconds after the first breach is past the 8 s hold, so this sets up the schedule that the
  // next steps must not lose.
  EXPECT_EQ(ev.Evaluate(cfg, at(10, kBatt20, "OB")).Action, ActionSchedule);
  EXPECT_TRUE(ev.IsScheduled());

  // Disabled: the schedule and its banner stay.
  ShutdownConfig off = cfg;
  // The reading passed with this still breaches, so the missing action comes from the switch and
  // not from the power state.
  off.Enabled = false;
  Decision d = ev.Evaluate(off, at(15, kBatt20, "OB"));
  EXPECT_EQ(d.Action, ActionNone);
  EXPECT_TRUE(ev.IsScheduled());
  EXPECT_NE(d.Banner.find("Shutdown scheduled in 30s"), std::string::npos);

  // A replaced target resets the confirmation but keeps the schedule.
  ShutdownConfig moved = cfg;
  // The reading has to carry the new UID too. It shows normal mains, yet gets only a first
  // restoration line: a change of target neither cancels the schedule nor shortens the way to
  // cancelling it.
  moved.TargetDeviceUID = "uid-2";
  d = ev.Evaluate(moved, at(20, kMains, "OL", "uid-2"));
  EXPECT_EQ(d.Action, ActionLogOnly);  // restoration 1/2 of the schedule
  EXPECT_TRUE(ev.IsScheduled());

  // Manual cancel during a continuing breach: a fresh two-reading confirmation schedules again.
  ev.ResetManualCancel();
  EXPECT_FALSE(ev.IsScheduled());
  EXPECT_EQ(ev.Banner(), "Scheduled system shutdown cancelled manually.");
  // Counting starts over at 25 s: 30 s is 5 s later and waits, 33 s is 8 s later and schedules.
  // The breach seen before the cancel adds nothing to it.
  EXPECT_EQ(ev.Evaluate(moved, at(25, kBatt20, "OB", "uid-2")).Action, ActionLogOnly);
  EXPECT_EQ(ev.Evaluate(moved, at(30, kBatt20, "OB", "uid-2")).Action, ActionNone);
  EXPECT_EQ(ev.Evaluate(moved, at(33, kBatt20, "OB", "uid-2")).Action, ActionSchedule);

  // No target: standing by, nothing scheduled any more once cancelled.
  ev.ResetManualCancel();
  ShutdownConfig none = cfg;
  // Blanks are trimmed away, so this counts as no target, and even a reading at the charge limit
  // leaves the banner at its idle text.
  none.TargetDeviceUID = "   ";
  EXPECT_EQ(ev.Evaluate(none, at(40, kBatt20, "OB")).Banner, "Standing by.");

  // A zero time reads the clock itself.
  SampleInput zero = at(0, kBatt20, "OB");
  // Nothing is pending after the cancel, so the answer is a first breach whatever the real clock
  // says, and the check does not depend on when it runs.
  zero.Now = {};
  EXPECT_EQ(ev.Evaluate(cfg, zero).Action, ActionLogOnly);
}

// A metric is usable when the whole text, apart from blanks around it, is one finite number. "12V"
// fails for its trailing unit, and "1e400" because it is beyond the range of a double.
TEST(Evaluator, MetricParsing) {
  struct Case {
    collector::MetricValue v;
    bool ok;
    double want;
  } cases[] = {
      {int64_t{42}, true, 42},          {2.5, true, 2.5},
      {std::string(" 7.25 "), true, 7.25}, {std::string(""), false, 0},
      {std::string("abc"), false, 0},   {std::string("1e400"), false, 0},
      {std::string("inf"), false, 0},   {std::numeric_limits<double>::infinity(), false, 0},
      {std::string("12V"), false, 0},   {std::string("-3"), true, -3},
  };
  for (const auto& c : cases) {
    double out = 0;
    // Takes a pointer so that a metric absent from the map can be passed as null, which the last
    // check of this test covers.
    EXPECT_EQ(parseMetricFloat(&c.v, out), c.ok) << collector::toJson(c.v).dump();
    if (c.ok) {
      EXPECT_DOUBLE_EQ(out, c.want);
    }
  }
  double out = 0;
  EXPECT_FALSE(parseMetricFloat(nullptr, out));
}

// The page sends its call arguments as a JSON array with the settings object as first element. The
// values differ from the defaults where that matters, so a key that was ignored would show.
TEST(Evaluator, PageForm) {
  auto ok = shutdownConfigFromPage(json::Json::parse(
      R"([{"auto_shutdown_enabled": true, "shutdown_on_lb_flag": false, "shutdown_battery_pct": 35.5,)"
      R"( "shutdown_runtime_min": 3, "shutdown_delay_sec": 120, "shutdown_target_device_uid": " ups1 "}])"));
  // Stops here on failure, because the lines below read the value inside the result.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->Enabled);
  EXPECT_FALSE(ok->OnLowBattery);
  EXPECT_DOUBLE_EQ(ok->BatteryPct, 35.5);
  EXPECT_DOUBLE_EQ(ok->RuntimeMin, 3);
  EXPECT_EQ(ok->DelaySec, 120);
  EXPECT_EQ(ok->TargetDeviceUID, " ups1 ");  // trimmed where it is saved

  // Missing keys are no error: they keep the defaults, such as 20 for the battery percentage.
  auto defaults = shutdownConfigFromPage(json::Json::parse(R"([{}])"));
  ASSERT_TRUE(defaults);
  EXPECT_DOUBLE_EQ(defaults->BatteryPct, 20);

  struct Bad {
    const char* args;
    const char* message;
  } bad[] = {
      {R"([])", "Invalid Auto-Shutdown settings."},
      {R"({"auto_shutdown_enabled": true})", "Invalid Auto-Shutdown settings."},
      {R"([{"auto_shutdown_enabled": "yes"}])", "Invalid value for auto_shutdown_enabled."},
      {R"([{"shutdown_battery_pct": "20"}])", "Invalid value for shutdown_battery_pct."},
      {R"([{"shutdown_delay_sec": 30.5}])", "Invalid value for shutdown_delay_sec."},
      {R"([{"shutdown_target_device_uid": 7}])", "Invalid value for shutdown_target_device_uid."},
  };
  // Wrong types are refused, not converted: the text "20" is no number, and 30.5 is no valid delay
  // although 35.5 is a valid percentage. The whole message is compared because it names the
  // offending key.
  for (const auto& b : bad) {
    auto r = shutdownConfigFromPage(json::Json::parse(b.args));
    ASSERT_FALSE(r) << b.args;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// Seconds are rounded up to whole minutes with a minimum of 1, so 61 s becomes 2 and 0 s becomes
// 1; a shutdown thus never comes earlier than configured.
TEST(ShutdownProgram, CommentAndMinutes) {
  EXPECT_EQ(delayMinutes(0), 1);
  EXPECT_EQ(delayMinutes(30), 1);
  EXPECT_EQ(delayMinutes(60), 1);
  EXPECT_EQ(delayMinutes(61), 2);
  EXPECT_EQ(delayMinutes(600), 10);
  // The 480 characters include the prefix, so a long reason is shortened to fit.
  EXPECT_EQ(shutdownComment(std::string(1000, 'x')).size(), 480u);
  EXPECT_EQ(shutdownComment("r"), "VordaAgent Auto-Shutdown: r");
}

TEST(ShutdownProgram, ArgvOutcomesAndErrors) {
  std::vector<std::vector<std::string>> calls;
  platform::RunResult next;
  // Both steps are replaced: the runner records the arguments and returns whatever next holds at
  // that moment, and the lookup gives a fixed path. No program is started, and PATH has no
  // influence on the result.
  ShutdownProgram prog(
      [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
        calls.push_back(argv);
        return next;
      },
      [] { return std::string("/stand-in/shutdown"); });

  next.exitCode = 0;
  next.output = "  Shutdown scheduled for Thu, use 'shutdown -c' to cancel.\n";
  ShutdownOutcome o = prog.TriggerShutdown(30, "Battery low");
  ASSERT_EQ(calls.size(), 1u);
  // The comment travels as one argument of its own, blanks included, with no quoting needed.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/stand-in/shutdown", "-h", "+1", "VordaAgent Auto-Shutdown: Battery low"}));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.output, "Shutdown scheduled for Thu, use 'shutdown -c' to cancel.");
  // The note appears when rounding changed the delay: 30 s turns into one minute, while 120 s is
  // exactly +2 and leaves the note empty.
  EXPECT_EQ(o.note, "shutdown counts whole minutes: the delay of 30s is scheduled as +1 min.");

  o = prog.TriggerShutdown(120, "r");
  EXPECT_EQ(calls.back()[2], "+2");
  EXPECT_EQ(o.note, "");

  next.exitCode = 1;
  next.output = "Failed to call ScheduleShutdown\n";
  // The exit code and the runner's error are set separately because the message shows both,
  // followed by the trimmed program output.
  next.succeeded = fail("/stand-in/shutdown exited with code 1");
  o = prog.TriggerShutdown(30, "r");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(),
            "shutdown failed (exit=1): /stand-in/shutdown exited with code 1 Failed to call ScheduleShutdown");

  // Here the program never ran, so there is no real exit code and no output. The separator before
  // the output remains, which is why the expected message ends in a blank.
  next.exitCode = -1;
  next.output = "";
  next.succeeded = fail("no such file");
  o = prog.CancelShutdown();
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/stand-in/shutdown", "-c"}));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "shutdown /a failed (exit=-1): no such file ");
}

// Places an executable file called shutdown in a folder of its own and checks that the search
// takes it before the system folders. The file is looked up here, not run.
TEST(ShutdownProgram, ResolvesOnPathBeforeTheSystemFolders) {
  const std::string dir = ::testing::TempDir() + "/shutdown-path-test";
  std::filesystem::create_directories(dir);
  const std::string standIn = dir + "/shutdown";
  {
    std::FILE* f = std::fopen(standIn.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
  }
  // A file created with fopen has no execute permission, so it is added to make this a program
  // that can be run.
  std::filesystem::permissions(standIn, std::filesystem::perms::owner_all);
  // The first entry does not exist and must be passed over; the next holds the file and wins over
  // /usr/sbin and /sbin behind it.
  EXPECT_EQ(resolveShutdownExe("/nonexistent:" + dir + ":/usr/sbin:/sbin"), standIn);
  // A relative entry (the working folder) is never searched.
  EXPECT_NE(resolveShutdownExe("relative:" + std::string("")), standIn);
  std::filesystem::remove_all(dir);
}

// Under ctest the agent's own lookup finds the refusing stand-in before any system folder.
TEST(ShutdownProgram, TestsFindTheRefusingStandIn) {
  const char* path = std::getenv("PATH");
  if (!path || std::string(path).find("tests/support/guard-bin") == std::string::npos) {
    GTEST_SKIP() << "not run by ctest";
  }
  // Called without an argument, the lookup uses the PATH of this process, the same way the agent
  // does.
  EXPECT_EQ(resolveShutdownExe(), std::string(VORDA_SOURCE_DIR) + "/tests/support/guard-bin/shutdown");
  const ShutdownOutcome o = ShutdownProgram().CancelShutdown();  // the real runner, the stand-in program
  ASSERT_TRUE(o.error);
  // The refusal text repeats the argument it was given, so "(-c)" shows that the cancel request
  // went through the real runner and that its output came back.
  EXPECT_NE(o.output.find("refused: tests never run the real shutdown (-c)"), std::string::npos) << o.output;
}

}  // namespace
}  // namespace vorda::shutdown
