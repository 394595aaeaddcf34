/*
 * Checks when a batch of device snapshots is worth sending and which reason is reported. The
 * filter compares a batch with the values stored at the last send, so every expectation depends on
 * the steps before it. The sequence suite runs one device through rules for force, first contact,
 * status, thresholds and heartbeat; the later tests cover empty and multi-device batches, the
 * fallback key and wall-clock jumps. Time comes from a fake clock that each step moves first.
 */
#include "collector/deadband_filter.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorda::collector {
namespace {

using namespace std::chrono_literals;

// Splits the raw status at blanks and sets the flags from the tokens. "OL LB" gives OL at 0 to 2
// and LB at 3 to 5, so Online and LowBattery are both set.
std::shared_ptr<StatusInfo> statusOf(const std::string& raw) {
  auto st = std::make_shared<StatusInfo>();
  st->Raw = raw;
  for (size_t b = 0; b < raw.size();) {
    auto e = raw.find(' ', b);
    // The last token has no blank after it and runs to the end of the string.
    if (e == std::string::npos) e = raw.size();
    const std::string tok = raw.substr(b, e - b);
    // Two blanks in a row yield an empty token, which is skipped so that Tokens holds real words.
    if (!tok.empty()) st->Tokens.push_back(tok);
    // Or-ing keeps a flag set by an earlier token; plain assignment would leave just the last
    // token's result.
    st->Online |= tok == "OL";
    st->OnBattery |= tok == "OB";
    st->LowBattery |= tok == "LB";
    // Steps over the blank. For the last token this lands past the end, which stops the loop.
    b = e + 1;
  }
  return st;
}

// The defaults describe a steady device on mains; a step changes one field so that a decision can
// be traced to it.
struct Reading {
  double inV = 230;
  double load = 40;
  double pv = 100;
  std::string status = "OL";
  bool online = true;
};

TelemetrySnapshot snapshotOf(const Clock& clock, const std::string& uid, const Reading& r) {
  TelemetrySnapshot s;
  s.Timestamp = clock.unixSeconds();
  s.DeviceUID = uid;
  s.OnlineCommunication = r.online;
  // A silent device carries no status of its own, so the switch to or from silence shows as a
  // communication change.
  if (r.online) s.Status = statusOf(r.status);
  // Metrics are filled even for a silent device, which lets a test show that their moves are
  // ignored. The output voltage is constant and so cannot trigger a send.
  s.Metrics = std::make_shared<MetricMap>();
  (*s.Metrics)["input.voltage"] = r.inV;
  (*s.Metrics)["output.voltage"] = 230.0;
  (*s.Metrics)["ups.load"] = r.load;
  (*s.Metrics)["pv.power"] = r.pv;
  return s;
}

// One call of ShouldEmitBatch for a single device, after moving the clock.
struct Step {
  // Seconds since the previous step, not since the last send; the two differ after a suppressed
  // step.
  double advanceSec;
  Reading reading;
  bool force;
  double heartbeat;
  bool send;
  // Checked along with the send flag, since a batch sent for the wrong reason would otherwise pass
  // unnoticed.
  const char* reason;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

class DeadbandSequence : public ::testing::TestWithParam<Sequence> {};

// The slot name and device id stay the same throughout, so all steps of a sequence meet the same
// stored baseline.
TEST_P(DeadbandSequence, DecidesEachBatch) {
  FakeClock clock;
  SmartDeadbandFilter filter(clock);
  int i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    clock.advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s.advanceSec)));
    const EmitDecision d =
        filter.ShouldEmitBatch({{"ups1", snapshotOf(clock, "uid-1", s.reading)}}, s.force, s.heartbeat);
    EXPECT_EQ(d.send, s.send);
    EXPECT_EQ(d.reason, s.reason);
  }
}

// Shared starting point. The helpers below vary one value from it, apart from silent, which also
// clears the status and goes offline.
const Reading kBase{};
Reading withV(double v) { return Reading{v, 40, 100, "OL", true}; }
Reading withLoad(double l) { return Reading{230, l, 100, "OL", true}; }
Reading withPv(double p) { return Reading{230, 40, p, "OL", true}; }
Reading silent(double v) { return Reading{v, 0, 0, "", false}; }

// Moves are measured from the last sent values: in CreepingVoltageKeepsBaseline 231 is suppressed,
// yet 232 is 2 V from the stored 230 and goes out. Threshold sends also need 2 seconds since the
// last send, so 250 waits one step in InputVoltageDeadband. Load needs 3 and photovoltaic power
// 25: in LoadAndPhotovoltaic the 124 W step is sent because load falls from 43 to 40, not for its
// 24 W. Heartbeats add up suppressed steps, 1 + 18 + 1 = 20.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeadbandSequence,
    ::testing::Values(
        Sequence{"Heartbeat20",
                 {{0, kBase, false, 20, true, "initial_or_comm_transition"},
                  {1, kBase, false, 20, false, "suppressed"},
                  {18, kBase, false, 20, false, "suppressed"},
                  {1, kBase, false, 20, true, "steady_heartbeat"},
                  {1, kBase, false, 20, false, "suppressed"}}},
        Sequence{"Heartbeat60",
                 {{0, kBase, false, 60, true, "initial_or_comm_transition"},
                  {20, kBase, false, 60, false, "suppressed"},
                  {39, kBase, false, 60, false, "suppressed"},
                  {1, kBase, false, 60, true, "steady_heartbeat"}}},
        Sequence{"ZeroAndNegativeHeartbeatMean20",
                 {{0, kBase, false, 0, true, "initial_or_comm_transition"},
                  {19, kBase, false, 0, false, "suppressed"},
                  {1, kBase, false, 0, true, "steady_heartbeat"},
                  {19, kBase, false, -5, false, "suppressed"},
                  {1, kBase, false, -5, true, "steady_heartbeat"}}},
        Sequence{"InputVoltageDeadband",
                 {{0, withV(230), false, 20, true, "initial_or_comm_transition"},
                  {2, withV(231.9), false, 20, false, "suppressed"},
                  {1, withV(232.0), false, 20, true, "deadband_threshold"},
                  {1, withV(250), false, 20, false, "suppressed"},
                  {1, withV(250), false, 20, true, "deadband_threshold"}}},
        Sequence{"FractionalVoltsStillReachTwo",
                 {{0, withV(230.1), false, 20, true, "initial_or_comm_transition"},
                  {2, withV(232.1), false, 20, true, "deadband_threshold"}}},
        Sequence{"LoadAndPhotovoltaic",
                 {{0, kBase, false, 20, true, "initial_or_comm_transition"},
                  {2, withLoad(43), false, 20, true, "deadband_threshold"},
                  {2, withPv(124), false, 20, true, "deadband_threshold"},  // load back to 40
                  {2, Reading{230, 40, 148, "OL", true}, false, 20, false, "suppressed"},
                  {1, Reading{230, 40, 149, "OL", true}, false, 20, true, "deadband_threshold"}}},
        Sequence{"PhotovoltaicBelow25WattsSuppressed",
                 {{0, withPv(100), false, 20, true, "initial_or_comm_transition"},
                  {2, withPv(124), false, 20, false, "suppressed"},
                  {2, withPv(125), false, 20, true, "deadband_threshold"}}},
        Sequence{"CreepingVoltageKeepsBaseline",
                 {{0, withV(230), false, 20, true, "initial_or_comm_transition"},
                  {2, withV(231), false, 20, false, "suppressed"},
                  {2, withV(232), false, 20, true, "deadband_threshold"},
                  {2, withV(233), false, 20, false, "suppressed"}}},
        Sequence{"StatusChangeIgnoresTime",
                 {{0, kBase, false, 20, true, "initial_or_comm_transition"},
                  {0, Reading{230, 40, 100, "OB", true}, false, 20, true, "status_or_severity_change"},
                  {0, Reading{230, 40, 100, "OB", true}, false, 20, false, "suppressed"}}},
        Sequence{"SilentDeviceOnlyHeartbeat",
                 {{0, kBase, false, 20, true, "initial_or_comm_transition"},
                  {1, silent(0), false, 20, true, "initial_or_comm_transition"},
                  {5, silent(99), false, 20, false, "suppressed"},
                  {14, silent(500), false, 20, false, "suppressed"},
                  {1, silent(3), false, 20, true, "steady_heartbeat"},
                  {1, kBase, false, 20, true, "initial_or_comm_transition"}}},
        Sequence{"ForceAlwaysSends",
                 {{0, kBase, true, 20, true, "forced_sync"},
                  {0, kBase, true, 20, true, "forced_sync"},
                  {1, kBase, false, 20, false, "suppressed"},
                  {2, withV(240), true, 20, true, "forced_sync"},
                  {2, withV(241), false, 20, false, "suppressed"}}}),
    [](const ::testing::TestParamInfo<Sequence>& p) { return p.param.name; });

// An empty batch is refused even when forced, and it must not create a track.
TEST(Deadband, EmptyBatchChangesNothing) {
  FakeClock clock;
  SmartDeadbandFilter filter(clock);
  const EmitDecision d = filter.ShouldEmitBatch({}, true, 20);
  EXPECT_FALSE(d.send);
  EXPECT_EQ(d.reason, "empty");
  EXPECT_EQ(filter.trackedDevices(), 0u);
}

// A send stores the values of all devices in the batch, not just of the one that caused it,
// because the receiver has now seen them all.
TEST(Deadband, SentBatchStoresEveryDeviceSuppressedStoresNone) {
  FakeClock clock;
  SmartDeadbandFilter filter(clock);
  // A's voltage and B's status vary separately, so each step shows which device set off the send.
  auto batch = [&](double aV, const std::string& bStatus) {
    return SnapshotBatch{{"ups1", snapshotOf(clock, "A", withV(aV))},
                         {"ups2", snapshotOf(clock, "B", Reading{230, 40, 100, bStatus, true})}};
  };
  EXPECT_TRUE(filter.ShouldEmitBatch(batch(230, "OL"), false, 20).send);
  clock.advance(2s);
  // B changes status; A's small move is stored with it.
  auto d = filter.ShouldEmitBatch(batch(231.5, "OB"), false, 20);
  EXPECT_TRUE(d.send);
  EXPECT_EQ(d.reason, "status_or_severity_change");
  // Waits out the 2 second spacing, so the suppression below is due to the size of the move alone.
  // B stays on OB and gives no new status change.
  clock.advance(2s);
  // Against 231.5 this is a 1.5 V move: suppressed (against the old 230 it would send).
  EXPECT_FALSE(filter.ShouldEmitBatch(batch(233, "OB"), false, 20).send);
  EXPECT_EQ(filter.trackedDevices(), 2u);
}

// Two slots carry the same snapshot without a device id. The second call for ups1 finds its
// baseline, while ups2 counts as a first contact, so devices without ids do not overwrite each
// other.
TEST(Deadband, KeyFallsBackToSlotNameWithoutDeviceId) {
  FakeClock clock;
  SmartDeadbandFilter filter(clock);
  TelemetrySnapshot s = snapshotOf(clock, "", kBase);
  EXPECT_TRUE(filter.ShouldEmitBatch({{"ups1", s}}, false, 20).send);
  EXPECT_FALSE(filter.ShouldEmitBatch({{"ups1", s}}, false, 20).send);
  EXPECT_EQ(filter.ShouldEmitBatch({{"ups2", s}}, false, 20).reason, "initial_or_comm_transition");
}

// Elapsed time is steady time: a wall-clock step backwards neither delays the heartbeat nor does
// a step forwards fire it early.
TEST(Deadband, WallClockStepsDoNotMoveTheHeartbeat) {
  FakeClock clock;
  SmartDeadbandFilter filter(clock);
  EXPECT_TRUE(filter.ShouldEmitBatch({{"ups1", snapshotOf(clock, "u", kBase)}}, false, 20).send);
  // By the wall clock more than an hour has passed, but by steady time 1 second, so the 20 second
  // heartbeat must not fire.
  clock.setWall(clock.now() + 1h);
  clock.advance(1s);
  EXPECT_FALSE(filter.ShouldEmitBatch({{"ups1", snapshotOf(clock, "u", kBase)}}, false, 20).send);
  clock.setWall(clock.now() - 2h);
  // Steady time reaches 1 + 19 = 20 seconds since the send while the wall clock stands well before
  // it. A wall-clock difference would be negative and hold the heartbeat back.
  clock.advance(19s);
  const EmitDecision d = filter.ShouldEmitBatch({{"ups1", snapshotOf(clock, "u", kBase)}}, false, 20);
  EXPECT_TRUE(d.send);
  EXPECT_EQ(d.reason, "steady_heartbeat");
}

}  // namespace
}  // namespace vorda::collector
