/*
 * Reduces each snapshot to a small state and compares it with the state stored at the last send
 * for the same device, to decide whether the whole batch goes out. The first device that meets a
 * rule settles the decision and its reason; for later ones the state is only built. Stored states
 * change only when a batch is to be sent, and one lock covers comparison and update together.
 */
#include "collector/deadband_filter.h"

#include <cmath>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "collector/status.h"
#include "common/text.h"

namespace vorda::collector {

namespace {

// Absorbs binary rounding so that "2 V or more" holds for 232.1 against 230.1.
constexpr double kEps = 1e-9;


// NaN on either side makes this false, so a value that is not a number does not count as movement.
bool movedBy(double a, double b, double threshold) { return std::fabs(a - b) + kEps >= threshold; }

}  // namespace

SmartDeadbandFilter::SmartDeadbandFilter(Clock& clock) : clock_(clock) {}

DeadbandDeviceState SmartDeadbandFilter::buildStateFromSnapshot(const TelemetrySnapshot& snap,
                                                                SteadyTime takenAt) const {
  DeadbandDeviceState s;
  s.Timestamp = (snap.Timestamp > 0 && std::isfinite(snap.Timestamp)) ? snap.Timestamp
                                                                       : clock_.unixSeconds();
  s.Status = snap.Status ? trimSpace(snap.Status->Raw) : std::string();
  const MetricMap* m = snap.Metrics.get();
  s.InV = extractNumericMetric(m, {"input.voltage", "input.L1-N.voltage", "pv.voltage"}).second;
  s.OutV = extractNumericMetric(m, {"output.voltage", "output.L1-N.voltage"}).second;
  s.LoadPct = extractNumericMetric(m, {"ups.load", "output.L1.power.percent"}).second;
  s.PvW = extractNumericMetric(m, {"pv.power", "pv.realpower", "solar.power"}).second;
  s.Severity = EvaluateSnapshotSeverity(snap);
  s.WasOffline = !snap.OnlineCommunication;
  s.TakenAt = takenAt;
  return s;
}

EmitDecision SmartDeadbandFilter::ShouldEmitBatch(const SnapshotBatch& batch, bool force,
                                                  double heartbeatSec) {
  if (batch.empty()) return {false, "empty"};
  const double heartbeat =
      (std::isnan(heartbeatSec) || heartbeatSec <= 0) ? kDefaultHeartbeatSec : heartbeatSec;

  std::lock_guard lk(mu);
  const SteadyTime now = clock_.steadyNow();
  EmitDecision d{force, force ? "forced_sync" : "suppressed"};
  std::map<std::string, DeadbandDeviceState> fresh;
  for (const auto& [slot, snap] : batch) {
    const std::string& key = snap.DeviceUID.empty() ? slot : snap.DeviceUID;
    DeadbandDeviceState cur = buildStateFromSnapshot(snap, now);
    if (!d.send) {
      auto it = states.find(key);
      if (it == states.end() || it->second.WasOffline != cur.WasOffline) {
        d = {true, "initial_or_comm_transition"};
      } else {
        const DeadbandDeviceState& prev = it->second;
        // Elapsed time since that state was sent, on the steady clock.
        const double dt = std::chrono::duration<double>(now - prev.TakenAt).count();
        const bool answering = !cur.WasOffline;
        // A silent device skips this rule and the analog one: once its transition was sent, only
        // the heartbeat or force sends it again.
        if (answering && (prev.Status != cur.Status || prev.Severity != cur.Severity)) {
          // Analog movement counts from 2 s after the last send: 230 V rising to 233 V after 1 s
          // does not meet this rule yet.
          d = {true, "status_or_severity_change"};
        } else if (answering && dt + kEps >= 2 &&
                   (movedBy(cur.InV, prev.InV, 2) || movedBy(cur.OutV, prev.OutV, 2) ||
                    movedBy(cur.LoadPct, prev.LoadPct, 3) || movedBy(cur.PvW, prev.PvW, 25))) {
          d = {true, "deadband_threshold"};
        } else if (dt + kEps >= heartbeat) {
          d = {true, "steady_heartbeat"};
        }
      }
    }
    fresh.insert_or_assign(key, std::move(cur));
  }
  // A suppressed batch leaves the stored states alone, so slow drift adds up: 230, 231, 232 V
  // passes at the third reading, measured against 230. A send replaces the state of each device in
  // the batch, moved or not.
  if (!d.send) return {false, "suppressed"};
  for (auto& [key, st] : fresh) states.insert_or_assign(key, std::move(st));
  return d;
}

size_t SmartDeadbandFilter::trackedDevices() const {
  std::lock_guard lk(mu);
  return states.size();
}

}  // namespace vorda::collector
