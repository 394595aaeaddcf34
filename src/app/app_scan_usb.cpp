// The USB bus scan of the registry, the WinUSB offer it makes, and the upgrade that gives a NUT
// driver access to a HID-only device and moves the device over to it.

#include <algorithm>
#include <set>

#include "app/app.h"
#include "app/app_commands.h"
#include "app/bus_scan.h"
#include "app/slot_names.h"
#include "collector/device_uid.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

using nutmanager::DeviceDescriptor;
using nutmanager::optionOr;

namespace {

constexpr const char* kNoHidDevice = "No basic Windows HID UPS device requires a driver upgrade.";

std::string deviceUID(const std::string& gatewayID, const DeviceDescriptor& d, const SnapshotMap& snaps) {
  auto it = snaps.find(d.UpsName);
  if (it != snaps.end() && !it->second.DeviceUID.empty()) return it->second.DeviceUID;
  const collector::MetricMap* metrics = it != snaps.end() ? it->second.Metrics.get() : nullptr;
  return collector::BuildStableDeviceUID(gatewayID, d.UpsName, d.Source, d.Driver, d.Options.get(), d.Port, metrics);
}

// A metric of the snapshot when it holds a non-empty text.
std::string snapshotText(const SnapshotMap& snaps, const std::string& slot, const char* key) {
  auto it = snaps.find(slot);
  if (it == snaps.end() || !it->second.Metrics) return {};
  auto m = it->second.Metrics->find(key);
  if (m == it->second.Metrics->end()) return {};
  const auto* text = std::get_if<std::string>(&m->second);
  return text ? trimSpace(*text) : std::string();
}

bool sameUsbIds(const DeviceDescriptor& d, const std::string& vid, const std::string& pid) {
  return equalFoldAscii(trimSpace(optionOr(d.Options, "vendorid")), trimSpace(vid)) &&
         equalFoldAscii(trimSpace(optionOr(d.Options, "productid")), trimSpace(pid));
}

}  // namespace

bool belongsToBus(const DeviceDescriptor& d, std::string_view bus) {
  if (startsWith(d.Source, "SIM-")) return true;
  if (bus == "ALL") return true;
  if (bus == "COM") return startsWith(d.Source, "COM");
  if (bus == "USB") {
    return startsWith(d.Source, "USB") || d.Driver == "win-hid-ups" || d.Driver == "usbhid-ups" ||
           d.Driver.ends_with("_usb");
  }
  if (bus == "SNMP") {
    return startsWith(d.Source, "SNMP") || startsWith(d.Source, "XML") || d.Driver == "snmp-ups" ||
           d.Driver == "ietf-snmp" || d.Driver == "netxml-ups";
  }
  return false;
}

json::Json App::ScanUSB() {
  auto offer = runBusScan("USB");
  return offer ? json::textMap(*offer) : json::Json(nullptr);
}

std::optional<std::map<std::string, std::string>> App::runBusScan(const std::string& bus) {
  // Serial and SNMP scans come with their discovery; until then they find nothing and change nothing.
  if (bus != "USB") return std::nullopt;
  MutexLock op(opMu_);
  if (shuttingDown_) return std::nullopt;
  DeviceList before;
  SnapshotMap prevSnaps;
  AgentConfig cfg;
  {
    MutexLock lk(mu_);
    engine_.isScanning = true;
    engine_.engineStatus = gofmt("Scanning %s...", bus);
    before = registry_.devices;
    prevSnaps = registry_.snapshots;
    cfg = shared_.cfg;
  }
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;

  DeviceList next;
  for (const auto& d : before) {
    if (!belongsToBus(d, bus)) next.push_back(d);
  }
  (void)manager_->StopEngine();  // cannot fail; what it could not end is logged there
  const DeviceList found = manager_->ScanUSB(cfg.EnableWmiHidFallback);
  next.insert(next.end(), found.begin(), found.end());
  (void)assignStableUpsSlotNames(next, before);  // renames in place
  for (auto& d : next) {
    const std::string sysOID = optionOr(d.Options, "sys_oid");
    if (!mibStore_ || sysOID.empty()) continue;
    if (optionOr(d.Options, "mib_profile_mode") == "base_only" || optionOr(d.Options, "mib_coverage") == "full_nut") {
      continue;
    }
    if (mibStore_->ProfileInfoForSysOID(sysOID).found) {
      MutexLock lk(mu_);  // the option maps of kept devices are shared with the live registry
      d.Options = nutmanager::withOption(d.Options, "mib_coverage", "verified_mib");
    }
  }
  if (usbByteTearFilter_) usbByteTearFilter_->Reset();
  forgetAllCachedCommands();  // slot names and drivers may have moved: list commands afresh

  // Command permissions follow the physical device, known by its identifier.
  std::set<std::string> allowedUIDs;
  for (const auto& d : before) {
    if (!isDeviceCommandsAllowedOption(d.Options)) continue;
    if (auto uid = deviceUID(cfg.GatewayID, d, prevSnaps); !uid.empty()) allowedUIDs.insert(uid);
  }

  {
    MutexLock lk(cmdMu_);
    cmds_.nutCmdCache.clear();
  }

  SnapshotMap snaps;
  if (!next.empty()) {
    if (auto st = manager_->WriteConfigs(next); !st) LogTrace("Failed writing NUT configuration: %v", st.error());
    (void)manager_->StartEngine(next);  // a failed start is in the trace log; the readings show the rest
    snaps = collectDevicesAfterEngineStart(next, cfg.GatewayID, prevSnaps, v3);
    for (auto& d : next) {
      auto it = snaps.find(d.UpsName);
      initSnmpDeviceBaseline(d, false, it == snaps.end() ? collector::TelemetrySnapshot{} : it->second);
      if (it != snaps.end() && allowedUIDs.contains(it->second.DeviceUID)) {
        MutexLock lk(mu_);
        d.Options = nutmanager::withOption(d.Options, "allow_commands", "true");
      }
    }
  }

  std::optional<std::map<std::string, std::string>> offer;
  {
    MutexLock lk(mu_);
    registry_.devices = next;
    registry_.snapshots = snaps;
    slots_.comStaleReleased.clear();
    engine_.isScanning = false;
    engine_.engineStatus = next.empty() ? "Ready to scan" : "Monitoring";
    for (const auto& d : next) {
      if (d.Driver != nutmanager::kVirtualDriverHid) continue;
      std::string vidPid =
          toUpperAscii(trimSpace(optionOr(d.Options, "vendorid") + ":" + optionOr(d.Options, "productid")));
      if (vidPid == ":" || vidPid.empty()) vidPid = d.Source;
      std::string maker = optionOr(d.Options, "vendor");
      std::string model = optionOr(d.Options, "model");
      if (auto m = snapshotText(snaps, d.UpsName, "device.mfr"); !m.empty()) maker = m;
      if (auto m = snapshotText(snaps, d.UpsName, "device.model"); !m.empty()) model = m;
      offer = std::map<std::string, std::string>{
          {"ups_name", d.UpsName}, {"vid_pid", vidPid}, {"model", collector::SanitizeNutModelName(maker, model)}};
      notices_.pendingWinUsbOffer = offer;
      LogTrace("Queued automatic WinUSB upgrade prompt for %s (%s)", (*offer)["model"], vidPid);
      break;
    }
  }
  syncTrapReceiverRegistry();
  saveActiveDevicesRuntime(next, snaps);
  dispatchSmartDeadbandTelemetry(next, snaps, true);
  if (offer) emitEvent("winusb-upgrade-offer", json::textMap(*offer));
  emitEvent("dashboard-fast-refresh", true);
  return offer;
}

void App::DismissWinUsbOffer() {
  MutexLock lk(mu_);
  notices_.pendingWinUsbOffer.reset();
}

std::string App::UpgradeWinUSB() {
  DeviceDescriptor entry;
  size_t index = 0;
  {
    MutexLock lk(mu_);
    notices_.pendingWinUsbOffer.reset();
    auto it = std::find_if(registry_.devices.begin(), registry_.devices.end(),
                           [](const DeviceDescriptor& d) { return d.Driver == nutmanager::kVirtualDriverHid; });
    if (it == registry_.devices.end()) return kNoHidDevice;
    entry = *it;
    index = static_cast<size_t>(it - registry_.devices.begin());
    engine_.isScanning = true;
    engine_.engineStatus = "Installing WinUSB Driver...";
  }
  emitEvent("dashboard-fast-refresh", true);
  std::optional<std::string> text;
  {
    MutexLock op(opMu_);
    // A teardown that got the lock first has stopped the engine: nothing may start it again.
    if (shuttingDown_) {
      MutexLock lk(mu_);
      engine_.isScanning = false;
      return kShuttingDownMessage;
    }
    text = upgradeWinUsbLocked(entry, index);
  }
  if (text) return *text;
  // The device did not answer a NUT driver yet: a full USB scan takes over (and restarts the engine).
  (void)runBusScan("USB");
  return "OK";
}

std::optional<std::string> App::upgradeWinUsbLocked(const DeviceDescriptor& entry, size_t index) {
  const std::string vid = optionOr(entry.Options, "vendorid");
  const std::string pid = optionOr(entry.Options, "productid");
  (void)manager_->StopEngine();  // cannot fail; what it could not end is logged there
  if (auto st = manager_->InstallWinUSBDriver(vid, pid, optionOr(entry.Options, "model"), entry.Port); !st) {
    DeviceList unchanged = deviceList();
    if (auto w = manager_->WriteConfigs(unchanged); !w) LogTrace("Failed writing NUT configuration: %v", w.error());
    (void)manager_->StartEngine(unchanged);  // a failed start is in the trace log
    {
      MutexLock lk(mu_);
      engine_.isScanning = false;
      engine_.engineStatus = "Monitoring";
    }
    LogTrace("WinUSB upgrade failed: %v", st.error());
    emitEvent("dashboard-fast-refresh", true);
    return "Driver upgrade failed: " + st.error().message();
  }

  DeviceList list;
  SnapshotMap snaps;
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    engine_.engineStatus = "Activating NUT WinUSB Driver...";
    list = registry_.devices;
    snaps = registry_.snapshots;
    gatewayID = shared_.cfg.GatewayID;
  }
  emitEvent("dashboard-fast-refresh", true);

  auto probed = manager_->ProbeSpecificUsbDevice(vid, pid, optionOr(entry.Options, "model"));
  if (!probed) return std::nullopt;

  const DeviceList before = list;
  // Replace in place only when that position still holds this very device: a HID-only entry of
  // the same vendor and product.
  if (index < list.size() && list[index].Driver == nutmanager::kVirtualDriverHid && sameUsbIds(list[index], vid, pid)) {
    probed->UpsName = list[index].UpsName;
    list[index] = *probed;
  } else {
    std::erase_if(list, [&](const DeviceDescriptor& d) {
      return d.Driver == nutmanager::kVirtualDriverHid && sameUsbIds(d, vid, pid);
    });
    list.push_back(*probed);
  }
  (void)assignStableUpsSlotNames(list, before);  // renames in place
  if (auto w = manager_->WriteConfigs(list); !w) LogTrace("Failed writing NUT configuration: %v", w.error());
  (void)manager_->StartEngine(list);  // the wait for the drivers below shows the device's state
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  SnapshotMap fresh = collectDevicesAfterEngineStart(list, gatewayID, snaps, v3);
  {
    MutexLock lk(mu_);
    registry_.devices = list;
    registry_.snapshots = fresh;
    engine_.isScanning = false;
    engine_.engineStatus = "Monitoring";
  }
  syncTrapReceiverRegistry();
  saveActiveDevicesRuntime(list, fresh);
  dispatchSmartDeadbandTelemetry(list, fresh, true);
  emitEvent("dashboard-fast-refresh", true);
  return "OK";
}

}  // namespace vorda::app
