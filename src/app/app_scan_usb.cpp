// The page's USB scan, and the upgrade that gives a NUT driver access to a HID-only device and
// moves the device over to it.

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

constexpr const char* kNoHidDevice = "No USB UPS on the kernel's basic HID battery driver requires a driver upgrade.";

bool sameUsbIds(const DeviceDescriptor& d, const std::string& vid, const std::string& pid) {
  return equalFoldAscii(trimSpace(optionOr(d.Options, "vendorid")), trimSpace(vid)) &&
         equalFoldAscii(trimSpace(optionOr(d.Options, "productid")), trimSpace(pid));
}

}  // namespace

json::Json App::ScanUSB(std::string* failure) {
  if (failure) failure->clear();
  auto offer = runBusScan("USB", failure);
  return offer ? json::textMap(*offer) : json::Json(nullptr);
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
    engine_.engineStatus = "Installing USB Access Rule...";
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
  std::string failure;
  (void)runBusScan("USB", &failure);  // its offer, if any, waits on the dashboard
  return failure.empty() ? "OK" : failure;
}

std::optional<std::string> App::upgradeWinUsbLocked(const DeviceDescriptor& entry, size_t index) {
  const std::string vid = optionOr(entry.Options, "vendorid");
  const std::string pid = optionOr(entry.Options, "productid");
  (void)manager_->StopEngine();  // cannot fail; what it could not end is logged there
  // The name the failure event gives; a success names what the re-probe found.
  const std::string model = collector::SanitizeNutModelName(optionOr(entry.Options, "vendor"), optionOr(entry.Options, "model"));
  const Status installed = manager_->InstallWinUSBDriver(vid, pid, optionOr(entry.Options, "model"), entry.Port);
  if (const auto& st = installed; !st) {
    emitAnonymousWinUsbUpgradeTelemetry(vid, pid, "", model, st.error());
    DeviceList unchanged = deviceList();
    (void)startEngineFor(unchanged);  // a failed start is logged and retried; the answer below is the upgrade's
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
    engine_.engineStatus = "Activating NUT USB Driver...";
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
  // The wait for the drivers below shows the device's state; a failed start is retried.
  const Status started = startEngineFor(list);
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
  // Told only now: the event names the driver that took the device and the name it gave.
  emitAnonymousWinUsbUpgradeTelemetry(
      vid, pid, probed->Driver,
      collector::SanitizeNutModelName(optionOr(probed->Options, "vendor"), optionOr(probed->Options, "model")),
      std::nullopt);
  emitEvent("dashboard-fast-refresh", true);
  if (!started) {
    return gofmt("The driver was upgraded, but the NUT engine could not be restarted (%v); the agent keeps trying.",
                 started.error());
  }
  return "OK";
}

}  // namespace vorda::app
