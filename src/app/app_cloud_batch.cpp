// The cloud telemetry batch: which devices go, what each carries, and whether the batch is sent
// now, filed for later or held back by the deadband filters.

#include "app/app.h"
#include "app/app_commands.h"
#include "app/app_device_refresh.h"
#include "app/app_monitor.h"
#include "app/slot_names.h"
#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

namespace {

// Heartbeat in seconds for the live filter, used while the broker session is up; the offline
// filter gets three times as long.
constexpr double kLiveHeartbeatSec = 20;
constexpr double kOfflineHeartbeatSec = 60;
constexpr const char* kGenericModel = "Generic Power Device";

// An absent key and a blank value both come back as an empty string, so callers can chain
// fallbacks on empty().
std::string metricText(const collector::MetricMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : trimSpace(collector::metricAsText(it->second));
}

// Absent, or present with an empty text form.
bool missing(const json::Json& vars, const std::string& key) {
  // This test has to come first: indexing a const JSON object with an absent key is undefined.
  if (!vars.contains(key)) return true;
  const auto& v = vars[key];
  return v.is_null() || (v.is_string() && v.get<std::string>().empty());
}

}  // namespace

// Keeps the devices worth reporting, with a list and a map that hold the same slots. A device
// without a snapshot is dropped, and one that is online goes in without further tests.
CloudReadyBatch App::prepareCloudReadyBatch(const DeviceList& devices, const SnapshotMap& snapshots) {
  bool warmingUp = false;
  {
    MutexLock lk(mu_);
    warmingUp = clock_.steadyNow() < engine_.engineWarmupUntil;
  }
  CloudReadyBatch out;
  for (const auto& d : devices) {
    auto it = snapshots.find(d.UpsName);
    if (it == snapshots.end()) continue;
    const auto& snap = it->second;
    if (!snap.OnlineCommunication) {
      // An offline device without this mark is left out altogether instead of being sent as
      // OFFLINE.
      if (nutmanager::optionOr(d.Options, "verified_online") != "true") continue;
      // A transient error holds a device back only during warm-up; the same error afterwards is
      // reported.
      if (warmingUp && isTransientEngineWarmupError(snap.Error)) continue;
    }
    out.devices.push_back(d);
    out.snapshots[d.UpsName] = snap;
  }
  return out;
}

// Builds one record per device that has a snapshot. It takes mu_ itself, so callers release that
// lock first.
std::vector<mqtt::AgentV1Device> App::buildAgentV1Devices(const DeviceList& devices, const SnapshotMap& snapshots) {
  std::string gatewayID;
  bool master = false;
  {
    MutexLock lk(mu_);
    gatewayID = shared_.cfg.GatewayID;
    master = shared_.cfg.CommandsMasterEnabled;
  }
  const dpapi::SnmpV3Credentials v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;  // defaults when unreadable
  std::vector<mqtt::AgentV1Device> out;
  int index = 0;
  for (const auto& d : devices) {
    // Counted before the skip below, so the index stays the position in the given list: if the
    // second of three devices has no snapshot, the third still gets 2.
    const int at = index++;
    auto it = snapshots.find(d.UpsName);
    if (it == snapshots.end()) continue;
    const auto& snap = it->second;
    // Lets the reference below bind to something that outlives the loop when a snapshot carries no
    // metrics.
    static const collector::MetricMap kNone;
    const collector::MetricMap& metrics = snap.Metrics ? *snap.Metrics : kNone;

    // What the device reports wins over what was configured: device.mfr, then ups.mfr, then the
    // vendor option. Model and serial follow the same idea.
    std::string mfr = metricText(metrics, "device.mfr");
    if (mfr.empty()) mfr = metricText(metrics, "ups.mfr");
    if (mfr.empty()) mfr = trimSpace(nutmanager::optionOr(d.Options, "vendor"));
    std::string rawModel = metricText(metrics, "device.model");
    if (rawModel.empty()) rawModel = metricText(metrics, "ups.model");
    if (rawModel.empty()) rawModel = trimSpace(nutmanager::optionOr(d.Options, "model"));
    const std::string model = collector::SanitizeNutModelName(mfr, rawModel);
    std::string serial = collector::ExtractCleanSerial(&metrics);
    if (serial.empty()) serial = collector::CleanHardwareSerial(nutmanager::optionOr(d.Options, "cached_serial"));
    if (serial.empty()) serial = collector::CleanHardwareSerial(nutmanager::optionOr(d.Options, "serial"));

    mqtt::AgentV1Device a;
    a.UpsName = d.UpsName;
    a.DeviceUID = collector::BuildStableDeviceUID(gatewayID, d.UpsName, d.Source, d.Driver, d.Options.get(), d.Port,
                                                  &metrics);
    a.SourceBus = classifySourceBus(d);
    a.DeviceType = classifyAgentV1DeviceTypeWithFallback(&metrics, nutmanager::optionOr(d.Options, "cached_type"));
    a.Manufacturer = mfr;
    a.Model = model;
    a.SerialNumber = serial;
    a.Driver = d.Driver;
    a.OnlineCommunication = snap.OnlineCommunication;
    a.MasterCommandsEnabled = master;
    // Both switches must be on; the device's own permission counts for nothing while the master is
    // off.
    a.CommandsAllowed = master && isDeviceCommandsAllowedOption(d.Options);
    FoundDevice found;
    found.index = at;
    found.found = true;
    found.dev = d;
    found.snap = snap;
    // The command cache is keyed by this UID, so filling it in makes the batch share entries with
    // lookups that come through findDeviceByUpsOrUID.
    if (found.snap.DeviceUID.empty()) found.snap.DeviceUID = a.DeviceUID;
    a.SupportedCommands = cachedSupportedCommandIDs(found, v3);

    json::Json vars = json::Json::object();
    for (const auto& [k, v] : metrics) vars[k] = collector::toJson(v);
    // Adds a value only where the metrics left a gap, which is why the metrics are copied into
    // vars first.
    auto fill = [&](const char* key, const std::string& value) {
      if (missing(vars, key)) vars[key] = value;
    };
    if (!mfr.empty()) {
      fill("device.mfr", mfr);
      fill("ups.mfr", mfr);
    }
    // The placeholder model stays out of the variables, though a.Model above still carries it.
    if (!model.empty() && model != kGenericModel) {
      fill("device.model", model);
      fill("ups.model", model);
    }
    if (!serial.empty()) {
      fill("device.serial", serial);
      fill("ups.serial", serial);
    }
    fill("device.type", a.DeviceType);
    // The snapshot's raw status replaces the metric. OFFLINE is written only when there is no raw
    // status and the device is offline.
    if (snap.Status && !snap.Status->Raw.empty()) {
      vars["ups.status"] = snap.Status->Raw;
    } else if (!snap.OnlineCommunication) {
      vars["ups.status"] = "OFFLINE";
    }
    a.Variables = std::move(vars);
    out.push_back(std::move(a));
  }
  return out;
}

// Filters first and builds records last, so a suppressed batch costs no command lookups. With
// force, the filters are still asked, so they see what goes out.
void App::dispatchSmartDeadbandTelemetry(const DeviceList& devices, const SnapshotMap& snapshots, bool force) {
  if (!mqttTransport_ || !mqttTransport_->IsConfigured() || devices.empty()) return;
  CloudReadyBatch batch = prepareCloudReadyBatch(devices, snapshots);
  if (batch.devices.empty()) return;
  std::shared_ptr<collector::SmartDeadbandFilter> live, offline;
  {
    MutexLock lk(mu_);
    // The copied pointers keep both filters alive after the lock is released, even if
    // applyCloudCredentials swaps in a new live filter meanwhile.
    live = shared_.liveMqttDeadband;
    offline = shared_.offlineMqttDeadband;
  }
  if (mqttTransport_->IsConnected()) {
    if (!live || !live->ShouldEmitBatch(batch.snapshots, force, kLiveHeartbeatSec).send) {
      mqttTransport_->RecordSuppressed();
      return;
    }
    // The offline filter learns what was sent, so a later outage files only changes.
    if (offline) (void)offline->ShouldEmitBatch(batch.snapshots, true, kOfflineHeartbeatSec);
    mqttTransport_->PublishAgentV1Telemetry(buildAgentV1Devices(batch.devices, batch.snapshots), false);
    return;
  }
  if (!offline || !offline->ShouldEmitBatch(batch.snapshots, force, kOfflineHeartbeatSec).send) {
    mqttTransport_->RecordSuppressed();
    return;
  }
  mqttTransport_->PublishAgentV1Telemetry(buildAgentV1Devices(batch.devices, batch.snapshots), true);
}

// The last batch skips the readiness check and both filters; without a session nothing is sent or
// filed.
void App::publishRemainingOnExit(const DeviceList& kept, const SnapshotMap& snapshots) {
  if (!mqttTransport_ || !mqttTransport_->IsConnected()) return;
  mqttTransport_->PublishAgentV1Telemetry(buildAgentV1Devices(kept, snapshots), false);
}

}  // namespace vorda::app
