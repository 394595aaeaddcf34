#pragma once
// Decides whether a batch of readings is worth sending to the cloud now: on a new device, a
// change between answering and silent, a status or severity change, an analog value moved
// beyond its deadband, or else once the last sent state is older than a heartbeat.
// Keeps nothing on disk. Thread-safe (one lock).

#include <map>
#include <mutex>
#include <string>

#include "collector/telemetry.h"
#include "common/clock.h"

namespace vorda::collector {

// The state last sent for one device.
struct DeadbandDeviceState {
  double Timestamp = 0;  // snapshot time, Unix seconds
  std::string Status;    // trimmed raw status text
  std::string Severity;
  double InV = 0;
  double OutV = 0;
  double LoadPct = 0;
  double PvW = 0;
  bool WasOffline = false;
  // When the state was taken (steady time): elapsed-time rules never follow wall-clock steps.
  SteadyTime TakenAt{};
};

struct EmitDecision {
  bool send = false;
  std::string reason;  // "empty", "suppressed", "forced_sync", "initial_or_comm_transition", ...
};

using SnapshotBatch = std::map<std::string, TelemetrySnapshot>;

class SmartDeadbandFilter {
 public:
  static constexpr double kDefaultHeartbeatSec = 20;

  explicit SmartDeadbandFilter(Clock& clock);

  // batch: snapshots keyed by slot name; heartbeatSec <= 0 (or not a number) means 20 s.
  EmitDecision ShouldEmitBatch(const SnapshotBatch& batch, bool force, double heartbeatSec);

  // Number of devices with a stored baseline.
  size_t trackedDevices() const;

 private:
  DeadbandDeviceState buildStateFromSnapshot(const TelemetrySnapshot& snap, SteadyTime takenAt) const;

  Clock& clock_;
  mutable std::mutex mu;
  std::map<std::string, DeadbandDeviceState> states;
};

}  // namespace vorda::collector
