// Auto-shutdown glue: feeds the evaluator one reading of the target device per poll cycle and
// carries out its decisions. The shutdown is scheduled first; the mail, the cloud event and the
// event record follow once it is scheduled, so no notice can delay or stand in for it.

#include <cmath>

#include "app/app.h"
#include "app/app_device_refresh.h"
#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::app {

using collector::TelemetrySnapshot;

namespace {

// Failed runs of the shutdown program tried per discharge; beyond this the banner keeps the
// failure and nothing is run again until mains returns.
constexpr int kMaxFailedSchedules = 3;

shutdown::ShutdownConfig shutdownConfigOf(const AgentConfig& c) {
  shutdown::ShutdownConfig s;
  s.Enabled = c.AutoShutdownEnabled;
  s.OnLowBattery = c.ShutdownOnLbFlag;
  // A file edited by hand may hold anything: a charge threshold above 100 would breach on a
  // full battery.
  s.BatteryPct = std::isfinite(c.ShutdownBatteryPct) ? std::clamp(c.ShutdownBatteryPct, 0.0, 100.0) : 0;
  s.RuntimeMin = std::isfinite(c.ShutdownRuntimeMin) ? c.ShutdownRuntimeMin : 0;
  s.DelaySec = c.ShutdownDelaySec;
  s.TargetDeviceUID = trimSpace(c.ShutdownTargetDeviceUID);
  return s;
}

}  // namespace

void fillShutdownSample(shutdown::SampleInput& in, const TelemetrySnapshot& snap) {
  in.UpsName = snap.UpsName;
  in.DeviceUID = snap.DeviceUID;
  in.OnlineCommunication = snap.OnlineCommunication;
  if (snap.Metrics) in.Metrics = *snap.Metrics;
  if (snap.Status) {
    in.FlagOnBattery = snap.Status->OnBattery;
    in.FlagDischarging = snap.Status->Discharging;
    in.FlagLowBattery = snap.Status->LowBattery;
    in.FlagOfflineOff = snap.Status->OfflineOff;
  }
}

bool autoShutdownConditionHolds(const nutmanager::DeviceDescriptor&, const TelemetrySnapshot& snap) {
  shutdown::SampleInput in;
  fillShutdownSample(in, snap);
  return shutdown::scheduledShutdownStillCalledFor(in);
}

bool App::shutdownTriggered() const {
  MutexLock lk(mu_);
  return shutdown_.shutdownTriggered;
}

std::string App::shutdownBanner() const {
  MutexLock lk(mu_);
  return shutdown_.shutdownBanner;
}

void App::evaluateAutoShutdown(const DeviceList& devices, const SnapshotMap& snapshots) {
  shutdown::ShutdownConfig cfg;
  int64_t pollInterval = 0;
  {
    MutexLock lk(mu_);
    cfg = shutdownConfigOf(shared_.cfg);
    pollInterval = shared_.cfg.PollIntervalSec;
    if (!shutdown_.shutdownEval) shutdown_.shutdownEval = std::make_unique<shutdown::Evaluator>();
  }

  shutdown::SampleInput in;
  in.Now = clock_.steadyNow();
  in.PollIntervalSec = pollInterval;
  if (!cfg.Enabled || cfg.TargetDeviceUID.empty()) {
    MutexLock lk(mu_);
    const shutdown::Decision d = shutdown_.shutdownEval->Evaluate(cfg, in);
    shutdown_.shutdownBanner = d.Banner;
    shutdown_.shutdownTriggered = shutdown_.shutdownEval->IsScheduled();
    shutdown_.failedSchedules = 0;
    return;
  }

  // The first device with a reading whose identifier or slot name is the target.
  const TelemetrySnapshot* snap = nullptr;
  for (const auto& dev : devices) {
    auto it = snapshots.find(dev.UpsName);
    if (it == snapshots.end()) continue;
    if (trimSpace(it->second.DeviceUID) == cfg.TargetDeviceUID || dev.UpsName == cfg.TargetDeviceUID) {
      snap = &it->second;
      break;
    }
  }
  if (!snap) return;

  fillShutdownSample(in, *snap);

  shutdown::Decision d;
  bool giveUp = false;
  bool carryOut = true;
  std::string failedBanner;
  {
    MutexLock lk(mu_);
    d = shutdown_.shutdownEval->Evaluate(cfg, in);
    if (!shutdown_.shutdownEval->Watching()) shutdown_.failedSchedules = 0;
    if (shutdown_.failedSchedules >= kMaxFailedSchedules) {
      // Tried enough in this discharge: the banner keeps saying why, and nothing more is run
      // until mains returns.
      carryOut = false;
      if (d.Action == shutdown::ActionSchedule) {
        shutdown_.shutdownEval->ResetManualCancel();
        giveUp = shutdown_.failedSchedules++ == kMaxFailedSchedules;  // said once
      }
      shutdown_.shutdownTriggered = shutdown_.shutdownEval->IsScheduled();
    } else {
      shutdown_.shutdownBanner = d.Banner;
      shutdown_.shutdownTriggered = shutdown_.shutdownEval->IsScheduled();
    }
    failedBanner = shutdown_.shutdownBanner;
  }
  if (!d.LogMessage.empty()) LogTrace("[Auto-Shutdown] %s", d.LogMessage);
  if (giveUp) {
    LogTrace("[Auto-Shutdown] Not trying the shutdown again after %d failed attempts until mains returns (%s).",
             kMaxFailedSchedules, failedBanner);
  }
  if (!carryOut) return;
  if (d.Action == shutdown::ActionSchedule) carryOutShutdownSchedule(devices, *snap, d);
  if (d.Action == shutdown::ActionCancel) carryOutShutdownCancel(*snap, d);
}

void App::carryOutShutdownSchedule(const DeviceList& devices, const TelemetrySnapshot& snap,
                                   const shutdown::Decision& d) {
  // The shutdown first: nothing below may delay it, and a failed one announces nothing.
  const shutdown::ShutdownOutcome out = shutdownProgram_.TriggerShutdown(d.DelaySec, d.Reason);
  if (!out.note.empty()) LogTrace("[Auto-Shutdown] %s", out.note);
  if (out.error) {
    LogTrace("[Auto-Shutdown] ERROR invoking shutdown.exe: %v", *out.error);
    {
      MutexLock lk(mu_);
      if (shutdown_.shutdownEval) shutdown_.shutdownEval->ResetManualCancel();
      shutdown_.shutdownTriggered = false;
      shutdown_.shutdownBanner = "Failed to schedule system shutdown: " + out.error->message();
      ++shutdown_.failedSchedules;
    }
    emitEvent("dashboard-fast-refresh", true);
    return;
  }
  if (!out.output.empty()) {
    LogTrace("[Auto-Shutdown] Windows shutdown.exe response: %s", out.output);
  } else {
    LogTrace("[Auto-Shutdown] Windows shutdown.exe timer armed (%ds).", d.DelaySec);
  }
  {
    MutexLock lk(mu_);
    shutdown_.failedSchedules = 0;
  }

  // Each notice once per scheduled shutdown. The mail may take long; it runs on its own task.
  tasks_.spawn("shutdown-mail", [this, devices, snap, reason = d.Reason, delay = d.DelaySec] {
    notifySmtpOsShutdown(devices, reason, delay, snap);
  });
  const std::map<std::string, std::string> details{
      {"device_uid", snap.DeviceUID}, {"reason", d.Reason}, {"delay_sec", std::to_string(d.DelaySec)}};
  if (mqttTransport_) mqttTransport_->PublishEvent(snap.UpsName, "PC_AUTO_SHUTDOWN_INITIATED", details);
  if (hooks_.onCloudEvent) hooks_.onCloudEvent(snap.UpsName, "PC_AUTO_SHUTDOWN_INITIATED", details);
  if (eventStore_) {
    collector::UpsEventRecord rec;
    rec.UpsName = snap.UpsName;
    rec.DeviceUID = snap.DeviceUID;
    rec.SnmpVersion = "shutdown";
    rec.EventType = "PC_AUTO_SHUTDOWN_INITIATED";
    rec.Severity = "critical";
    rec.Summary = gofmt("System Auto-Shutdown scheduled in %ds: %s", d.DelaySec, d.Reason);
    // A record that cannot be written is counted by the store; the shutdown stands.
    (void)eventStore_->AppendEvent(std::move(rec));
  }
  emitEvent("dashboard-fast-refresh", true);
}

void App::carryOutShutdownCancel(const TelemetrySnapshot& snap, const shutdown::Decision& d) {
  const shutdown::ShutdownOutcome out = shutdownProgram_.CancelShutdown();
  if (out.error) {
    LogTrace("[Auto-Shutdown] Warning during shutdown /a: %v", *out.error);
  } else if (!out.output.empty()) {
    LogTrace("[Auto-Shutdown] Windows shutdown /a: %s", out.output);
  }
  const std::map<std::string, std::string> details{{"device_uid", snap.DeviceUID}, {"reason", d.LogMessage}};
  if (mqttTransport_) mqttTransport_->PublishEvent(snap.UpsName, "PC_AUTO_SHUTDOWN_CANCELLED", details);
  if (hooks_.onCloudEvent) hooks_.onCloudEvent(snap.UpsName, "PC_AUTO_SHUTDOWN_CANCELLED", details);
  emitEvent("dashboard-fast-refresh", true);
}

std::string App::SaveAutoShutdownConfig(const shutdown::ShutdownConfig& in) {
  if (!std::isfinite(in.BatteryPct) || in.BatteryPct < 0 || in.BatteryPct > 100) {
    return "The battery threshold must be between 0 and 100 %.";
  }
  if (!std::isfinite(in.RuntimeMin) || in.RuntimeMin < 0) {
    return "The runtime threshold must be 0 or more minutes.";
  }
  const std::string target = trimSpace(in.TargetDeviceUID);
  {
    MutexLock lk(mu_);
    shared_.cfg.AutoShutdownEnabled = in.Enabled;
    shared_.cfg.ShutdownOnLbFlag = in.OnLowBattery;
    shared_.cfg.ShutdownBatteryPct = in.BatteryPct;
    shared_.cfg.ShutdownRuntimeMin = in.RuntimeMin;
    shared_.cfg.ShutdownDelaySec = in.DelaySec;
    shared_.cfg.ShutdownTargetDeviceUID = target;
  }
  saveConfigToDisk();
  LogTrace("Saved Auto-Shutdown config (enabled=%v, target=%s)", in.Enabled, target);
  return "OK";
}

void App::CancelScheduledShutdown() {
  const shutdown::ShutdownOutcome out = shutdownProgram_.CancelShutdown();
  {
    MutexLock lk(mu_);
    if (shutdown_.shutdownEval) shutdown_.shutdownEval->ResetManualCancel();
    shutdown_.shutdownTriggered = false;
    shutdown_.shutdownBanner = shutdown::kCancelledManually;
  }
  LogTrace("[Auto-Shutdown] Manual shutdown /a requested (err=%s, out=%s)",
           out.error ? out.error->message() : std::string("none"), out.output);
}

}  // namespace vorda::app
