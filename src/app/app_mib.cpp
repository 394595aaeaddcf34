// The agent's MIB actions: operator imports, the per-device profile mode and the background
// check for signed cloud profiles.
#include "app/app.h"
#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"
#include "snmp/library.h"

namespace vorda::app {

using nutmanager::optionOr;

namespace {

// The match is exact and case-sensitive. Both the import's target list and the cloud check use it
// to leave out devices on other drivers.
bool isMibSnmpDriver(const std::string& driver) { return driver == "snmp-ups" || driver == "ietf-snmp"; }

mibstore::MibImportResult importFailure(std::string message) {
  mibstore::MibImportResult r;
  r.Message = std::move(message);
  return r;
}

// A copy of the metrics without the MIB's raw values.
collector::MetricMap withoutMibKeys(const collector::MetricMap& metrics) {
  // A new map is built because copies of a snapshot share one metric map. Only the "mib." prefix
  // counts: "mib.x" goes, while "device.mfr" stays even if a profile filled it in.
  collector::MetricMap out;
  for (const auto& [k, v] : metrics)
    if (!k.starts_with("mib.")) out.emplace(k, v);
  return out;
}

}  // namespace

// Takes mu_ itself, so importMibCommon calls it before opening its own locked block.
std::vector<mibstore::ActiveSnmpDeviceTarget> App::buildActiveSnmpTargetsForMibVerify() const {
  std::vector<mibstore::ActiveSnmpDeviceTarget> out;
  MutexLock lk(mu_);
  for (const auto& d : registry_.devices) {
    if (!isMibSnmpDriver(d.Driver)) continue;
    // The trailing 0 is the variable count; it stays 0 for a device without a snapshot or metrics,
    // which is still listed as a target.
    mibstore::ActiveSnmpDeviceTarget t{d.UpsName, d.Port, optionOr(d.Options, "snmp_version"),
                                       optionOr(d.Options, "community"), optionOr(d.Options, "sys_oid"), 0};
    if (auto it = registry_.snapshots.find(d.UpsName); it != registry_.snapshots.end() && it->second.Metrics)
      t.CurrentVars = static_cast<int64_t>(it->second.Metrics->size());
    out.push_back(std::move(t));
  }
  return out;
}

mibstore::MibImportResult App::ImportMibFileContent(const std::string& fileName, const std::string& content) {
  if (trimSpace(content).empty()) return importFailure("Selected MIB file is empty.");
  return importMibCommon(fileName, content);
}

// Runs the store's import first and touches the registry only on success: it switches the
// concerned devices to the module, then saves copies and asks for a fast poll.
mibstore::MibImportResult App::importMibCommon(const std::string& fileName, std::string_view content) {
  if (!mibStore_) return importFailure("MIB store is not initialized.");
  // Credentials, targets and the import itself are handled without holding mu_, so readers of the
  // registry are not held up meanwhile.
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  const auto targets = buildActiveSnmpTargetsForMibVerify();
  mibstore::MibImportResult r = mibStore_->ImportAndVerifyMibFile(fileName, content, targets, v3);
  LogTrace("[MIB Import] file=%s success=%v msg=%s", fileName, r.Success, r.Message);
  if (!r.Success) return r;

  DeviceList devices;
  SnapshotMap snaps;
  {
    MutexLock lk(mu_);
    for (auto& d : registry_.devices) {
      // Only the devices this module was matched to or covers: an operator's "base_only" on any
      // other device stays as it is.
      const std::string sysOID = optionOr(d.Options, "sys_oid");
      // Either test is enough: the import named this device, or the module covers its OID. An
      // empty sys_oid never reaches the store.
      const bool concerned = (!r.MatchedUpsName.empty() && d.UpsName == r.MatchedUpsName) ||
                             (!sysOID.empty() && mibStore_->ModuleCoversSysOID(r.ModuleName, sysOID));
      if (!concerned) continue;
      // An import overrides "base_only" here. The option map is replaced, not edited, because
      // device copies taken earlier may share it.
      auto opts = nutmanager::withOption(d.Options, "mib_profile_mode", "auto");
      // "full_nut" is kept; any other value, or none, becomes "verified_mib".
      if (optionOr(opts, "mib_coverage") != "full_nut") opts = nutmanager::withOption(opts, "mib_coverage", "verified_mib");
      d.Options = std::move(opts);
    }
    // A new filter carries over no earlier values, so the changed set of metrics is not judged
    // against the old one.
    shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    devices = registry_.devices;
    snaps = registry_.snapshots;
  }
  saveActiveDevicesRuntime(devices, snaps);
  (void)triggerFastPoll("mib_imported");  // a full queue drops it; the next timed poll reads the module
  return r;
}

std::string App::SetDeviceMibProfileMode(const std::string& upsName, const std::string& modeIn) {
  // " BASE_ONLY " gives "base_only"; anything else, including an empty or misspelt mode, gives
  // "auto".
  const std::string mode = toLowerAscii(trimSpace(modeIn)) == "base_only" ? "base_only" : "auto";
  // Taken before mu_, in the same order as the monitoring loop. It waits for a running poll cycle,
  // and cycles are skipped while it is held, hence the shutdown test after the wait.
  MutexLock op(opMu_);
  if (shuttingDown_) return kShuttingDownMessage;
  bool found = false;
  DeviceList devices;
  SnapshotMap snaps;
  {
    MutexLock lk(mu_);
    for (auto& d : registry_.devices) {
      if (d.UpsName != upsName) continue;
      found = true;
      d.Options = nutmanager::withOption(d.Options, "mib_profile_mode", mode);
      // The stored reading loses its raw MIB values at once instead of showing them until the next
      // poll, which skips the MIB step in this mode.
      if (mode == "base_only") {
        auto it = registry_.snapshots.find(d.UpsName);
        if (it != registry_.snapshots.end() && it->second.Metrics)
          it->second.Metrics = std::make_shared<collector::MetricMap>(withoutMibKeys(*it->second.Metrics));
      }
      break;
    }
    // Choosing either mode answers the notice for this device. The type test comes before get,
    // which would throw on a value that is not a string.
    if (notices_.pendingCloudMibNotice) {
      const auto& n = *notices_.pendingCloudMibNotice;
      if (n.contains("ups_name") && n["ups_name"].is_string() && n["ups_name"].get<std::string>() == upsName)
        notices_.pendingCloudMibNotice.reset();
    }
    shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    devices = registry_.devices;
    snaps = registry_.snapshots;
  }
  // An unknown name ends here with nothing saved and no poll requested.
  if (!found) return "Selected UPS device was not found.";
  saveActiveDevicesRuntime(devices, snaps);
  LogTrace("[MIB Control] Set MIB profile mode for %s -> %s", upsName, mode);
  (void)triggerFastPoll("mib_mode_changed");  // a full queue drops it; the next timed poll follows the mode
  emitEvent("dashboard-fast-refresh", true);
  return "OK";
}

void App::DismissCloudMibNotice() {
  MutexLock lk(mu_);
  notices_.pendingCloudMibNotice.reset();
}

std::optional<json::Json> App::pendingCloudMibNotice() const {
  MutexLock lk(mu_);
  return notices_.pendingCloudMibNotice;
}

// Looks for a cloud profile for each SNMP device that has none, working on copies of the registry
// and taking mu_ only for short updates. Without a store, a transport or a paired server it does
// nothing.
void App::runBackgroundSnmpProfileCheck() {
  if (!mibStore_ || !mqttTransport_) return;
  const std::string baseURL = trimSpace(mqttTransport_->PairedServerURL());
  if (baseURL.empty()) return;
  DeviceList devices;
  SnapshotMap snaps;
  {
    MutexLock lk(mu_);
    // Test and set share one lock, so two callers cannot both start a check.
    if (shared_.cfg.DisableAutoCloudMib || notices_.mibCheckRunning) return;
    notices_.mibCheckRunning = true;
    devices = registry_.devices;
    snaps = registry_.snapshots;
  }
  // Clears the flag on every way out, including the shutdown return inside the loop. It is
  // declared only after the flag is set; otherwise a refused second caller would clear the flag of
  // the running check.
  struct Done {
    App* app;
    ~Done() {
      MutexLock lk(app->mu_);
      app->notices_.mibCheckRunning = false;
    }
  } done{this};

  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  for (const auto& d : devices) {
    if (shuttingDown_.load()) return;
    if (!isMibSnmpDriver(d.Driver) || optionOr(d.Options, "mib_profile_mode") == "base_only") continue;
    const std::string version = optionOr(d.Options, "snmp_version");
    const std::string community = optionOr(d.Options, "community");
    std::string sysOID = trimSpace(optionOr(d.Options, "sys_oid"));
    // A missing OID is asked from the device and stored in the live entry, where later checks and
    // the MIB step of collectSingleDevice find it. Name and port must both match, since the device
    // may have changed during the read.
    if (sysOID.empty()) {
      sysOID = trimSpace(snmp::ReadSystemPassport(d.Port, version, community, v3).sysObjectID);
      if (!sysOID.empty()) {
        MutexLock lk(mu_);
        for (auto& live : registry_.devices)
          if (live.UpsName == d.UpsName && live.Port == d.Port)
            live.Options = nutmanager::withOption(live.Options, "sys_oid", sysOID);
      }
    }
    // A device whose OID already has a profile is passed over, so repeated checks do not fetch for
    // it again.
    if (sysOID.empty() || mibStore_->HasProfileForSysOID(sysOID)) continue;

    // Starts from the reading held when the check began, without raw MIB values; it stays empty if
    // there was none.
    collector::MetricMap base;
    const collector::TelemetrySnapshot* snap = nullptr;
    if (auto it = snaps.find(d.UpsName); it != snaps.end()) {
      snap = &it->second;
      if (snap->Metrics) base = withoutMibKeys(*snap->Metrics);
    }
    const mibstore::CloudUpgradeResult res =
        mibStore_->FetchAndEvaluateCloudProfile(baseURL, d.Port, version, community, v3, sysOID, base);
    if (!res.Upgraded) continue;

    // Maker and model from the reading win over the options, but a blank one does not: option "A"
    // with reading " " stays "A".
    std::string vendor = optionOr(d.Options, "vendor");
    if (auto it = base.find("device.mfr"); it != base.end() && !trimSpace(collector::metricAsText(it->second)).empty())
      vendor = collector::metricAsText(it->second);
    std::string model = optionOr(d.Options, "model");
    if (auto it = base.find("device.model");
        it != base.end() && !trimSpace(collector::metricAsText(it->second)).empty())
      model = collector::metricAsText(it->second);
    json::Json notice = json::Json::object();
    // SetDeviceMibProfileMode compares this key with its device name to withdraw the notice.
    notice["ups_name"] = d.UpsName;
    notice["model"] = collector::SanitizeNutModelName(vendor, model);
    notice["ip"] = d.Port;
    notice["sys_oid"] = sysOID;
    notice["module_name"] = res.ModuleName;
    notice["unlocked_nut_keys"] = json::textList(res.UnlockedNutKeys);
    notice["live_mib_vars"] = res.LiveMibVars;
    notice["traps_count"] = res.TrapsCount;

    DeviceList nowDevices;
    SnapshotMap nowSnaps;
    {
      MutexLock lk(mu_);
      // The fetch ran unlocked, so the options are applied to the current live entry, not to the
      // copy, and only if name and port still match.
      for (auto& live : registry_.devices) {
        if (live.UpsName != d.UpsName || live.Port != d.Port) continue;
        auto opts = nutmanager::withOption(live.Options, "sys_oid", sysOID);
        if (optionOr(opts, "mib_coverage") != "full_nut") opts = nutmanager::withOption(opts, "mib_coverage", "verified_mib");
        live.Options = std::move(opts);
      }
      nowDevices = registry_.devices;
      nowSnaps = registry_.snapshots;
      // There is one slot: if two devices upgrade in the same check, the second notice replaces
      // the first.
      notices_.pendingCloudMibNotice = notice;
      shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    }
    saveActiveDevicesRuntime(nowDevices, nowSnaps);
    std::string keys = "[";
    // The separator is skipped for the first key, so keys a and b are logged as "[a b]".
    for (size_t i = 0; i < res.UnlockedNutKeys.size(); ++i) keys += (i ? " " : "") + res.UnlockedNutKeys[i];
    keys += "]";
    LogTrace("[MIB Auto-Upgrade] Activated signed cloud profile %s for %s (%s): unlocked NUT keys %s (+%d vendor "
             "parameters)",
             res.ModuleName, d.UpsName, d.Port, keys, res.LiveMibVars);
    (void)triggerFastPoll("cloud_mib_upgraded");  // a full queue drops it; the next timed poll reads the module
    // Without a context no event goes out, but the notice stays available through
    // pendingCloudMibNotice.
    if (ctx_.load()) {
      emitEvent("cloud-mib-upgraded", notice);
      emitEvent("dashboard-fast-refresh", true);
    }
  }
}

}  // namespace vorda::app
