#pragma once
// Auto-shutdown: decides from one reading of the chosen device per poll cycle when the computer
// must be shut down (the device discharges and its battery is about to run out) and when a
// scheduled shutdown must be called off (mains came back). Every decision is confirmed on two
// readings taken some time apart. The evaluator knows nothing of devices, files, mail or the
// cloud; it has no lock of its own and is used only under the application's state lock.
//
// Contract of Evaluate:
//  - disabled or no target: back to standing by; a scheduled shutdown stays scheduled;
//  - a new target resets all confirmation state but keeps a scheduled shutdown;
//  - a reading without communication or without metrics holds the state, logged once; after a
//    confirmed on-battery reading such a loss counts as a breach of the runtime limit (the battery
//    keeps draining while nobody can see it), so it cannot hold off a shutdown for ever;
//  - action 2 only after two breaching readings at least the confirmation window apart;
//  - action 3 only after two restored readings at least the restore window apart.

#include <chrono>
#include <cstdint>
#include <string>

#include "collector/telemetry.h"
#include "common/error.h"
#include "common/json.h"

namespace vorda::shutdown {

using SampleTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kStandingBy = "Standing by.";
inline constexpr const char* kCancelledManually = "Scheduled system shutdown cancelled manually.";

// The auto-shutdown settings (keys of agent_config.json in the comments).
struct ShutdownConfig {
  bool Enabled = false;             // auto_shutdown_enabled
  bool OnLowBattery = true;         // shutdown_on_lb_flag
  double BatteryPct = 20;           // shutdown_battery_pct; 0 or less: off
  double RuntimeMin = 5;            // shutdown_runtime_min; 0 or less: off
  int64_t DelaySec = 30;            // shutdown_delay_sec; below 10 counts as 10
  std::string TargetDeviceUID;      // shutdown_target_device_uid; device identifier or slot name
};

// The page's auto-shutdown form: the arguments of the page call, whose first is one object with
// the settings' keys. A key left out keeps its default; a key of the wrong type refuses the form.
// Ranges are checked where the settings are saved.
Result<ShutdownConfig> shutdownConfigFromPage(const json::Json& args);

// One reading of the target device.
struct SampleInput {
  SampleTime Now{};  // zero: Evaluate reads the clock
  int64_t PollIntervalSec = 0;
  std::string UpsName;
  std::string DeviceUID;
  bool OnlineCommunication = false;
  collector::MetricMap Metrics;
  bool FlagOnBattery = false;
  bool FlagDischarging = false;
  bool FlagLowBattery = false;
  bool FlagOfflineOff = false;
};

enum ActionType : int {
  ActionNone = 0,
  ActionLogOnly = 1,
  ActionSchedule = 2,
  ActionCancel = 3,
};

struct Decision {
  ActionType Action = ActionNone;
  std::string Reason;      // the threshold text (first confirmation and schedule)
  int64_t DelaySec = 0;    // with ActionSchedule only
  std::string LogMessage;  // one log line, or empty
  std::string Banner;      // the banner after this evaluation
};

// The electrical facts of one reading; each value with a flag saying whether it is known.
struct physicalTelemetry {
  bool hasInput = false;
  double inputV = 0;
  bool hasOutput = false;
  double outputV = 0;
  bool outputAlive = false;
  bool outputNormal = false;
  bool hasSecOnBatt = false;
  double secOnBatt = 0;
  bool hasCurrent = false;
  double batteryCurrent = 0;
  bool hasCharge = false;
  double charge = 0;
  bool hasRuntime = false;
  double runtimeSec = 0;
  bool lowBattery = false;
};

// Helpers, public for their tests.
bool parseMetricFloat(const collector::MetricValue* v, double& out);
physicalTelemetry extractPhysicalTelemetry(const SampleInput& in);
std::string summary(const physicalTelemetry& t);
std::string evaluateThresholdBreach(const ShutdownConfig& cfg, const physicalTelemetry& t);
// Mains and output are back on this reading: what ends a scheduled shutdown.
bool powerRestored(const physicalTelemetry& t, const SampleInput& in);
// Whether a scheduled shutdown still stands on this reading, judged as Evaluate judges it: a
// reading without communication or metrics holds it, one that shows power restored ends it.
bool scheduledShutdownStillCalledFor(const SampleInput& in);

class Evaluator {
 public:
  explicit Evaluator(std::string banner = kStandingBy) : banner_(std::move(banner)) {}

  Decision Evaluate(const ShutdownConfig& cfg, SampleInput in);
  bool IsScheduled() const { return shutdownScheduled_; }
  // A discharge, a breach or a schedule is being followed (not standing by).
  bool Watching() const { return wasDischarging_ || breachCount_ > 0 || shutdownScheduled_; }
  std::string Banner() const { return banner_.empty() ? kStandingBy : banner_; }
  // The operator (or a failed scheduling) ended the schedule; a continuing breach is confirmed
  // afresh on the next two readings.
  void ResetManualCancel();
  // A fresh evaluator takes over a shutdown its predecessor scheduled (the target moved to a
  // replacement device), so that mains coming back still cancels it.
  void AdoptSchedule() { shutdownScheduled_ = true; }

 private:
  void clearBreach();
  void clearRestore();
  Decision withBanner(Decision d) const;

  std::string trackedUID_;
  bool wasDischarging_ = false;
  bool commLostLogged_ = false;
  int breachCount_ = 0;
  SampleTime firstBreachAt_{};
  bool shutdownScheduled_ = false;
  int restoreCount_ = 0;
  SampleTime firstRestoreAt_{};
  std::string banner_;
  // The last runtime an answered reading on battery gave, and when: a later loss of communication
  // counts toward the runtime limit from there. Cleared by a reading on mains.
  bool drainKnown_ = false;
  SampleTime drainAt_{};
  double drainRuntimeSec_ = 0;
};

}  // namespace vorda::shutdown
