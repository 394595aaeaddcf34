// The bus scans that make the registry follow one bus (with a poller keeping the other buses'
// readings fresh meanwhile), and the removal of one device or of the whole list.

#include <algorithm>
#include <future>
#include <set>

#include "app/app.h"
#include "app/app_commands.h"
#include "app/app_monitor.h"
#include "app/bus_scan.h"
#include "app/hardware_identity.h"
#include "app/slot_names.h"
#include "collector/device_uid.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

using nutmanager::DeviceDescriptor;
using nutmanager::optionOr;

namespace {

// Also the delay before the poller's first round, as it sleeps before it reads.
constexpr auto kKeepaliveInterval = std::chrono::seconds(20);
// How far ahead DeleteDevice sets the warm-up deadline when devices remain and the engine is
// restarted.
constexpr auto kDeleteWarmup = std::chrono::seconds(20);

// The snapshot's identifier, else the one built from the descriptor and the snapshot's metrics.
std::string deviceUID(const std::string& gatewayID, const DeviceDescriptor& d, const SnapshotMap& snaps) {
  auto it = snaps.find(d.UpsName);
  if (it != snaps.end() && !it->second.DeviceUID.empty()) return it->second.DeviceUID;
  // Without a snapshot the metrics pointer is null, and the identifier is built from the
  // descriptor's fields alone.
  const collector::MetricMap* metrics = it != snaps.end() ? it->second.Metrics.get() : nullptr;
  return collector::BuildStableDeviceUID(gatewayID, d.UpsName, d.Source, d.Driver, d.Options.get(), d.Port, metrics);
}

// A metric of the snapshot when it holds a non-empty text.
std::string snapshotText(const SnapshotMap& snaps, const std::string& slot, const char* key) {
  auto it = snaps.find(slot);
  if (it == snaps.end() || !it->second.Metrics) return {};
  auto m = it->second.Metrics->find(key);
  if (m == it->second.Metrics->end()) return {};
  // A metric stored as a number gives an empty string here, just like a missing one, so callers
  // keep their fallback value.
  const auto* text = std::get_if<std::string>(&m->second);
  return text ? trimSpace(*text) : std::string();
}

// "a; and b" for the operator's sentence.
std::string joinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; and ";
    out += p;
  }
  return out;
}

// Copies a slot's entry only if there is one. Plain indexing would create default entries, and a
// slot without a state would then look as if it had one.
template <typename M>
void carry(const M& from, M& to, const std::string& slot) {
  if (auto it = from.find(slot); it != from.end()) to[slot] = it->second;
}

// The options of a kept device at commit: what the scan stored (`ours`), plus every key that
// someone else wrote into the live entry (`live`) since the scan copied it (`was`), as the poll
// write-back keeps them. A key the scan wrote itself keeps the scan's value.
nutmanager::DeviceOptions mergeOptionsWrittenMeanwhile(const nutmanager::DeviceOptions& was,
                                                       const nutmanager::DeviceOptions& live,
                                                       const nutmanager::DeviceOptions& ours) {
  // Keys are gathered from both the old and the live options, so that a key removed meanwhile is
  // noticed as well as one added or changed.
  std::set<std::string> keys;
  for (const auto* m : {was.get(), live.get()}) {
    if (m) {
      for (const auto& [k, v] : *m) keys.insert(k);
    }
  }
  nutmanager::OptionMap merged = ours ? *ours : nutmanager::OptionMap{};
  for (const auto& key : keys) {
    const auto before = nutmanager::optionValue(was, key);
    const auto now = nutmanager::optionValue(live, key);
    // With was {a=1, b=1}, live {a=2, b=2} and ours {a=1, b=3}, key a becomes 2 because the scan
    // left it alone, while b stays 3 because the scan changed it.
    if (now == before || nutmanager::optionValue(ours, key) != before) continue;
    if (now) {
      merged[key] = *now;
    } else {
      // The key was deleted from the live entry and the scan had not touched it, so the deletion
      // is carried over.
      merged.erase(key);
    }
  }
  return nutmanager::makeOptions(std::move(merged));
}

}  // namespace

// Decides which devices a scan replaces: runBusScan drops those that match and keeps the others. A
// device can match by its source or by its driver, so an entry whose source has another form is
// still recognised by the driver name.
bool belongsToBus(const DeviceDescriptor& d, std::string_view bus) {
  // Such a source matches whatever the bus, so these entries leave the list on a scan of any bus
  // unless the scan finds them again.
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

// A failure sentence takes precedence over the scan warning; with neither, the answer is "OK".
std::string App::ScanCOM() {
  std::string failure;
  auto result = runBusScan("COM", &failure);
  if (!failure.empty()) return failure;
  if (result) {
    if (auto it = result->find("scan_warning"); it != result->end() && !it->second.empty()) return it->second;
  }
  return "OK";
}

std::string App::ScanSNMP() {
  std::string failure;
  (void)runBusScan("SNMP", &failure);  // an SNMP scan has no other result
  return failure.empty() ? "OK" : failure;
}

// Returns a function that stops the poller and waits for it to end. It can be called even when no
// poller was started, so the caller needs no check. The poller runs while the caller holds opMu_,
// so it must not take that lock: the caller waits for it with the lock held.
std::function<void()> App::startNonScannedBusKeepalive(const DeviceList& devices, const std::string& gatewayID,
                                                       const dpapi::SnmpV3Credentials& v3) {
  if (devices.empty() || !manager_) return [] {};
  auto stop = std::make_shared<std::stop_source>();
  // The task and the returned function share the stop source and the promise, because either may
  // outlive this call.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  const bool started = tasks_.spawn(
      "bus-keepalive", [this, stop, done, kept = devices, gatewayID, v3](std::stop_token runnerStop) {
        // The runner's own stop (teardown) ends the poller too.
        std::stop_callback forward(runnerStop, [stop] { stop->request_stop(); });
        const std::stop_token token = stop->get_token();
        // The task works on its own list, so identity facts learned here do not alter the caller's
        // descriptors. The option maps may still be shared between the copies.
        DeviceList list = kept;  // the identity facts of its readings are written here
        try {
          while (clock_.sleepFor(kKeepaliveInterval, token) && !token.stop_requested()) {
            // Readings are collected without mu_ and published together at the end of the round,
            // so slow devices do not hold up users of the registry.
            SnapshotMap fresh;
            for (auto& d : list) {
              if (token.stop_requested() || shuttingDown_) break;
              auto snap = collectSingleDevice(gatewayID, d, v3);
              syncDeviceIdentityFromSnapshot(&d, &snap, gatewayID);
              if (vhStore_) (void)vhStore_->RecordFromSnapshot(snap, false);  // failures reach the fault log
              fresh[d.UpsName] = std::move(snap);
            }
            // A round cut short by a stop is dropped: its readings are neither put into the
            // registry nor dispatched.
            if (token.stop_requested() || shuttingDown_) break;
            {
              MutexLock lk(mu_);
              // Slots are overwritten one by one instead of replacing the map, since the map also
              // holds the devices of the bus being scanned.
              for (const auto& [slot, snap] : fresh) registry_.snapshots[slot] = snap;
            }
            dispatchSmartDeadbandTelemetry(list, fresh, true);
          }
        } catch (...) {
          // The promise is set on this path too, so that the function waiting for the poller is
          // released before the exception travels on.
          done->set_value();
          throw;  // the runner logs it
        }
        done->set_value();
      });
  if (!started) return [] {};
  return [stop, ended] {
    // The request alone is not enough: a reading may be under way, and the wait makes sure nothing
    // more is published once this returns.
    stop->request_stop();
    ended.wait();
  };
}

// Replaces one bus's devices and keeps the rest. It copies the registry, scans, names the slots,
// restarts the engine and reads the devices, and only then commits the new list. opMu_ is held
// throughout to keep other scans and deletions out, while mu_ is taken briefly around shared
// state. The result is a WinUSB offer for USB, a warning for COM, and nothing for SNMP or when
// there is nothing to tell.
std::optional<std::map<std::string, std::string>> App::runBusScan(const std::string& bus, std::string* failure) {
  if (bus != "USB" && bus != "COM" && bus != "SNMP") return std::nullopt;
  MutexLock op(opMu_);
  // A teardown that got the lock first has stopped the engine and closed the stores.
  if (shuttingDown_) return std::nullopt;
  DeviceList before;
  SnapshotMap prevSnaps;
  AgentConfig cfg;
  {
    MutexLock lk(mu_);
    engine_.isScanning = true;
    engine_.engineStatus = gofmt("Scanning %s...", bus);
    // These copies are the state before the scan. Later steps use them to match slot names,
    // permissions and options, while the live registry can still be changed by others.
    before = registry_.devices;
    prevSnaps = registry_.snapshots;
    cfg = shared_.cfg;
  }
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;

  DeviceList next;
  // For a USB scan of [COM, USB, SNMP], next starts as [COM, SNMP] and keptFrom is [0, 2]. The
  // merge at commit needs this mapping, because slot names may have changed by then.
  std::vector<size_t> keptFrom;  // next[i] is before[keptFrom[i]] for the kept devices
  for (size_t i = 0; i < before.size(); ++i) {
    if (belongsToBus(before[i], bus)) continue;
    next.push_back(before[i]);
    keptFrom.push_back(i);
  }
  // A USB scan stops the whole engine and a COM scan stops the COM drivers, before the scan itself
  // opens the bus. An SNMP scan leaves the engine running at this point.
  if (bus == "USB") {
    (void)manager_->StopEngine();  // cannot fail; what it could not end is logged there
  } else if (bus == "COM") {
    manager_->StopComDrivers(before);
  }
  std::function<void()> stopKeepalive = [] {};
  // The poller is given the kept devices alone, so it does not read from the bus being scanned.
  // For USB the engine has just been stopped, and the do-nothing function stays in place.
  if (bus != "USB") stopKeepalive = startNonScannedBusKeepalive(next, cfg.GatewayID, v3);

  DeviceList found;
  std::string warning;
  if (bus == "USB") {
    found = hooks_.scanUsb(cfg.EnableWmiHidFallback);
  } else if (bus == "COM") {
    auto progress = [this](const std::string& text) {
      {
        // The lock is released before the event is emitted, so a listener that asks for the state
        // does not wait on this thread.
        MutexLock lk(mu_);
        engine_.engineStatus = text;
      }
      emitEvent("dashboard-fast-refresh", true);
    };
    std::tie(found, warning) = hooks_.scanCom(progress);
  } else {
    found = hooks_.scanSnmp(cfg.SnmpCommunities.value_or(std::vector<std::string>{}),
                            cfg.SnmpTargets.value_or(std::vector<std::string>{}), cfg.SnmpAutoLan, v3);
  }
  // The poller must have ended before slots are renamed and the new registry is committed. A late
  // round would write its readings under the old slot names.
  stopKeepalive();

  // Found devices go behind the kept ones, which preserves the positions that keptFrom describes.
  next.insert(next.end(), found.begin(), found.end());
  (void)assignStableUpsSlotNames(next, before);  // renames in place
  for (auto& d : next) {
    const std::string sysOID = optionOr(d.Options, "sys_oid");
    if (!mibStore_ || sysOID.empty()) continue;
    // A device set to its base profile, or already marked as fully covered, keeps its marking even
    // when a matching MIB profile exists.
    if (optionOr(d.Options, "mib_profile_mode") == "base_only" || optionOr(d.Options, "mib_coverage") == "full_nut") {
      continue;
    }
    // The mark is set only when the store has a profile for this sysOID.
    if (mibStore_->ProfileInfoForSysOID(sysOID).found) {
      MutexLock lk(mu_);  // the option maps of kept devices are shared with the live registry
      d.Options = nutmanager::withOption(d.Options, "mib_coverage", "verified_mib");
    }
  }
  if (bus == "USB" && usbByteTearFilter_) usbByteTearFilter_->Reset();

  // Command permissions follow the physical device, known by its identifier.
  std::set<std::string> allowedUIDs;
  for (const auto& d : before) {
    if (!isDeviceCommandsAllowedOption(d.Options)) continue;
    // Identifiers are computed with the readings from before the scan, as the new ones do not
    // exist yet. An empty identifier is left out, otherwise unidentified devices would share one
    // permission.
    if (auto uid = deviceUID(cfg.GatewayID, d, prevSnaps); !uid.empty()) allowedUIDs.insert(uid);
  }
  forgetAllCachedCommands();  // slot names and drivers may have moved: list commands afresh

  SnapshotMap snaps;
  std::vector<std::string> problems;
  if (next.empty()) {
    // With no devices left, a pending retry must not start the engine for the earlier list.
    cancelEngineRetry();
  } else {
    // A failed start is logged and retried; the readings show the rest.
    if (auto st = startEngineFor(next); !st) {
      problems.push_back(gofmt("the NUT engine could not be restarted (%v); the agent keeps trying", st.error()));
    }
    // The readings come after the engine start and receive the previous snapshots. Both the
    // permission check below and the commit use the result.
    snaps = collectDevicesAfterEngineStart(next, cfg.GatewayID, prevSnaps, v3);
    for (auto& d : next) {
      auto it = snaps.find(d.UpsName);
      initSnmpDeviceBaseline(d, bus == "SNMP", it == snaps.end() ? collector::TelemetrySnapshot{} : it->second);
      // The permission is restored by the identifier in the new reading: a unit found again under
      // another slot name keeps it, and a different unit that took over the old name does not gain
      // it.
      if (it != snaps.end() && allowedUIDs.contains(it->second.DeviceUID)) {
        MutexLock lk(mu_);
        d.Options = nutmanager::withOption(d.Options, "allow_commands", "true");
      }
    }
  }

  std::optional<std::map<std::string, std::string>> offer;
  {
    MutexLock lk(mu_);
    // The cloud profile check may have written options into the kept devices meanwhile.
    for (size_t i = 0; i < keptFrom.size(); ++i) {
      const DeviceDescriptor& was = before[keptFrom[i]];
      const auto live = std::find_if(registry_.devices.begin(), registry_.devices.end(), [&](const DeviceDescriptor& d) {
        // The comparison uses the descriptor from before the scan, because the registry still
        // holds the old list with its old slot names.
        return d.UpsName == was.UpsName && d.Driver == was.Driver && d.Source == was.Source && d.Port == was.Port;
      });
      // An entry that has gone, or whose options are still those copied at the start, has nothing
      // to merge.
      if (live == registry_.devices.end() || live->Options == was.Options) continue;
      next[i].Options = mergeOptionsWrittenMeanwhile(was.Options, live->Options, next[i].Options);
    }
    // Devices, snapshots and status change under one lock, so a reader does not see the new list
    // with the old readings.
    registry_.devices = next;
    registry_.snapshots = snaps;
    slots_.comStaleReleased.clear();
    engine_.isScanning = false;
    engine_.engineStatus = next.empty() ? "Ready to scan" : "Monitoring";
    // Looks for the first device on the virtual HID driver and queues one offer for it; further
    // such devices are not offered in this scan.
    for (const auto& d : next) {
      if (bus != "USB") break;
      if (d.Driver != nutmanager::kVirtualDriverHid) continue;
      std::string vidPid =
          toUpperAscii(trimSpace(optionOr(d.Options, "vendorid") + ":" + optionOr(d.Options, "productid")));
      // With both ids missing the joined text is just ":", and the source stands in for it. Ids
      // "0abc" and "12ef" give "0ABC:12EF".
      if (vidPid == ":" || vidPid.empty()) vidPid = d.Source;
      std::string maker = optionOr(d.Options, "vendor");
      std::string model = optionOr(d.Options, "model");
      // What the device reported in its reading takes precedence over the maker and model found
      // during the scan.
      if (auto m = snapshotText(snaps, d.UpsName, "device.mfr"); !m.empty()) maker = m;
      if (auto m = snapshotText(snaps, d.UpsName, "device.model"); !m.empty()) model = m;
      offer = std::map<std::string, std::string>{
          {"ups_name", d.UpsName}, {"vid_pid", vidPid}, {"model", collector::SanitizeNutModelName(maker, model)}};
      notices_.pendingWinUsbOffer = offer;
      LogTrace("Queued automatic WinUSB upgrade prompt for %s (%s)", (*offer)["model"], vidPid);
      break;
    }
  }
  // From here on mu_ is free but opMu_ is still held: saving and telemetry do not block readers,
  // and no other scan or deletion can come in between.
  syncTrapReceiverRegistry();
  if (auto st = saveKeptDevices(next, snaps); !st) {
    LogTrace("Failed saving the device list: %v", st.error());
    problems.push_back(gofmt("the saved device list could not be written (%v)", st.error()));
  }
  // The text is written only when something went wrong, so callers pass in an empty string and
  // test whether it is still empty. The new list is in effect either way.
  if (failure && !problems.empty()) *failure = gofmt("The %s scan finished, but %s.", bus, joinProblems(problems));
  dispatchSmartDeadbandTelemetry(next, snaps, true);
  emitAnonymousBusScanTelemetry(bus, found);
  if (offer) emitEvent("winusb-upgrade-offer", json::textMap(*offer));
  emitEvent("dashboard-fast-refresh", true);
  // Newness is judged by slot name against the list from before the scan, so a unit that returns
  // under its old name does not schedule the tip.
  const bool newSlot = std::any_of(next.begin(), next.end(), [&](const DeviceDescriptor& d) {
    return std::none_of(before.begin(), before.end(), [&](const DeviceDescriptor& b) { return b.UpsName == d.UpsName; });
  });
  if (newSlot) scheduleCloudOutageGuidanceTip(std::chrono::seconds(120));
  if (bus == "SNMP") {
    // The cooldown is cleared before the task is spawned, so the profile check does not start
    // under the one left from earlier.
    if (mibStore_) mibStore_->ClearCloudCooldown();
    tasks_.spawn("snmp-profile-check", [this] { runBackgroundSnmpProfileCheck(); });
  }
  if (bus == "COM") {
    // An empty warning becomes no result at all, which ScanCOM reports as "OK".
    if (warning.empty()) return std::nullopt;
    return std::map<std::string, std::string>{{"scan_warning", warning}};
  }
  return offer;
}

// Finds the device by slot name or identifier, ignoring ASCII case, and takes the first match. The
// registry is changed first, under mu_; the engine, files, history and telemetry follow with only
// opMu_ held. A problem in those later steps does not bring the device back, it is added to the
// answer.
std::string App::DeleteDevice(const std::string& target) {
  const std::string wanted = trimSpace(target);
  if (wanted.empty()) return "No UPS device selected.";
  MutexLock op(opMu_);
  // After teardown began the engine and the stores are closed: nothing may change any more.
  if (shuttingDown_) return "The agent is shutting down.";

  DeviceDescriptor gone;
  std::string goneUID;
  std::string goneModel;
  DeviceList remaining;
  SnapshotMap keptSnaps;
  std::map<std::string, bool> activeUIDs;
  bool saveConfig = false;
  std::shared_ptr<smtpnotify::Notifier> smtp;
  {
    MutexLock lk(mu_);
    const std::string gatewayID = shared_.cfg.GatewayID;
    int index = -1;
    for (size_t i = 0; i < registry_.devices.size(); ++i) {
      const auto& d = registry_.devices[i];
      // The identifier is computed while the snapshots are still in the registry, since mail
      // state, cached commands and the shutdown target are matched with it later.
      const std::string uid = deviceUID(gatewayID, d, registry_.snapshots);
      if (equalFoldAscii(d.UpsName, wanted) || equalFoldAscii(uid, wanted)) {
        index = static_cast<int>(i);
        gone = d;
        goneUID = uid;
        auto it = registry_.snapshots.find(d.UpsName);
        goneModel = resolveDeviceDisplayModel(d, it == registry_.snapshots.end() ? collector::TelemetrySnapshot{}
                                                                                   : it->second);
        break;
      }
    }
    if (index < 0) return "Selected UPS device was not found.";

    // The per-slot states are rebuilt from the remaining devices instead of erasing one key, so
    // leftovers of slots that are no longer listed go as well.
    std::map<std::string, std::string> lastRaw;
    std::map<std::string, bool> wasOffline;
    std::map<std::string, WallTime> lastPassport;
    std::map<std::string, int> mismatchCount;
    std::map<std::string, std::string> mismatchReason;
    for (size_t i = 0; i < registry_.devices.size(); ++i) {
      if (static_cast<int>(i) == index) continue;
      DeviceDescriptor d = registry_.devices[i];
      // Gives the descriptor an option map of its own, and turns a null map into an empty one. The
      // lookup of "cached_uid" below dereferences it without a check.
      d.Options = nutmanager::makeOptions(d.Options ? *d.Options : nutmanager::OptionMap{});
      const std::string& slot = d.UpsName;
      carry(registry_.snapshots, keptSnaps, slot);
      carry(slots_.lastRawStatus, lastRaw, slot);
      carry(slots_.snmpWasOffline, wasOffline, slot);
      carry(slots_.snmpLastPassportCheck, lastPassport, slot);
      carry(slots_.snmpMismatchCount, mismatchCount, slot);
      carry(slots_.snmpMismatchReason, mismatchReason, slot);
      // Both the identifier of the last reading and the cached one count as active. A device that
      // has not answered yet therefore keeps its history when KeepOnlyActiveUIDs runs.
      if (auto it = keptSnaps.find(slot); it != keptSnaps.end() && !it->second.DeviceUID.empty()) {
        activeUIDs[it->second.DeviceUID] = true;
      }
      if (d.Options->contains("cached_uid")) activeUIDs[d.Options->at("cached_uid")] = true;
      remaining.push_back(std::move(d));
    }

    auto& cfg = shared_.cfg;
    // The target may be stored as an identifier or as a slot name. Automatic shutdown is switched
    // off along with it, so it does not stay enabled without the device it was set up for.
    if (!cfg.ShutdownTargetDeviceUID.empty() &&
        (equalFoldAscii(cfg.ShutdownTargetDeviceUID, goneUID) || equalFoldAscii(cfg.ShutdownTargetDeviceUID, gone.UpsName))) {
      cfg.ShutdownTargetDeviceUID.clear();
      cfg.AutoShutdownEnabled = false;
      saveConfig = true;
    }
    if (gone.Driver == nutmanager::kVirtualDriverHid) notices_.pendingWinUsbOffer.reset();
    if (notices_.pendingCloudMibNotice && notices_.pendingCloudMibNotice->is_object()) {
      const auto& n = *notices_.pendingCloudMibNotice;
      const auto it = n.find("ups_name");
      const std::string name = it == n.end() ? "" : (it->is_string() ? it->get<std::string>() : it->dump());
      // The notice is dropped only if it names the deleted device; one about another device stays.
      if (equalFoldAscii(name, gone.UpsName)) notices_.pendingCloudMibNotice.reset();
    }

    registry_.devices = remaining;
    registry_.snapshots = keptSnaps;
    slots_.lastRawStatus = std::move(lastRaw);
    slots_.snmpWasOffline = std::move(wasOffline);
    slots_.snmpLastPassportCheck = std::move(lastPassport);
    slots_.snmpMismatchCount = std::move(mismatchCount);
    slots_.snmpMismatchReason = std::move(mismatchReason);
    slots_.comStaleReleased.clear();
    slots_.comLastHealTry.clear();
    slots_.snmpRequalifying.clear();
    // Fresh filters forget what was last sent, for the remaining devices too, so the next values
    // are not compared with those from before the deletion.
    shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    shared_.offlineMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    if (!remaining.empty()) {
      engine_.engineStatus = "Monitoring";
      // The engine is restarted below for the remaining devices, and the deadline is set before
      // mu_ is released, so it is in place when the drivers go down.
      engine_.engineWarmupUntil = clock_.steadyNow() + kDeleteWarmup;
    } else {
      engine_.engineStatus = "Ready to scan";
    }
    // Creating the notifier when there is none means the pointer can be used after the lock is
    // released. The shared copy keeps it alive even if the configuration replaces it.
    if (!shared_.smtpNotifier) {
      shared_.smtpNotifier = makeSmtpNotifier();
    }
    smtp = shared_.smtpNotifier;
  }
  forgetCachedCommands(goneUID, gone.UpsName);
  smtp->RemoveDeviceState(goneUID);
  // The change is made under mu_ but written afterwards, so the disk access does not hold the
  // lock.
  if (saveConfig) saveConfigToDisk();

  // What went wrong after the device left the registry; the operator is told, not "OK".
  std::vector<std::string> problems;
  (void)manager_->StopEngine();  // cannot fail; what it could not end is logged there
  if (!remaining.empty()) {
    if (auto st = startEngineFor(remaining); !st) {
      problems.push_back(gofmt("the NUT engine could not be restarted (%v); the agent keeps trying", st.error()));
    }
    Status st = saveKeptDevices(remaining, keptSnaps);
    // The saved entry is forgotten only after the remaining list was saved. Either failure ends up
    // in the same status and is reported once.
    if (st) st = savedDevices_->forgetSavedDevice(gone.UpsName);
    if (!st) {
      LogTrace("Failed saving the device list: %v", st.error());
      problems.push_back(gofmt("the saved device list could not be written (%v)", st.error()));
    }
  } else {
    // A retry left from an earlier failed start would otherwise bring the engine back for a list
    // that no longer has devices.
    cancelEngineRetry();
    if (auto st = savedDevices_->writeSavedDevicesFile({}); !st) {
      LogTrace("Failed clearing the saved devices: %v", st.error());
      problems.push_back(gofmt("the saved device list could not be written (%v)", st.error()));
    }
    DeviceList none;
    // Writes a configuration without devices, and does so even if clearing the saved list has just
    // failed.
    if (auto st = manager_->WriteConfigs(none); !st) {
      LogTrace("Failed writing NUT configuration: %v", st.error());
      problems.push_back(gofmt("the NUT configuration could not be written (%v)", st.error()));
    }
  }
  // When the last device was deleted the set is empty, which is the same call ClearList makes.
  if (vhStore_) (void)vhStore_->KeepOnlyActiveUIDs(activeUIDs);  // a failure reaches the history fault log
  syncTrapReceiverRegistry();
  updateTraySeverity(remaining, keptSnaps);
  if (!remaining.empty()) {
    dispatchSmartDeadbandTelemetry(remaining, keptSnaps, true);
  } else if (mqttTransport_ && mqttTransport_->IsConfigured() && mqttTransport_->IsConnected()) {
    mqttTransport_->PublishAgentV1Telemetry({}, false);
  }
  LogTrace("Deleted device %s (%s \u2014 %s). Remaining active devices: %d.", gone.UpsName, goneModel, gone.Source,
           remaining.size());
  emitEvent("dashboard-fast-refresh", true);
  if (problems.empty()) return "OK";
  // The sentence states that the deletion took place and then lists what failed afterwards, so the
  // operator need not repeat it.
  return gofmt("Deleted device %s, but %s.", gone.UpsName, joinProblems(problems));
}

// Empties the list in the same order as DeleteDevice: memory first, then files and history. The
// retry is cancelled before the engine is stopped, so it cannot start the engine again in between.
Status App::ClearList() {
  MutexLock op(opMu_);
  // After teardown began the engine and the stores are closed: nothing may change any more.
  if (shuttingDown_) return fail(kShuttingDownMessage);
  cancelEngineRetry();
  (void)manager_->StopEngine();  // cannot fail; what it could not end is logged there
  {
    MutexLock lk(mu_);
    // Devices, readings and per-slot states go together under one lock. Slot names are reused, so
    // a state left behind could be taken for that of a device found later.
    registry_.devices.clear();
    registry_.snapshots.clear();
    slots_.lastRawStatus.clear();
    slots_.comStaleReleased.clear();
    slots_.snmpWasOffline.clear();
    slots_.snmpLastPassportCheck.clear();
    slots_.snmpMismatchCount.clear();
    slots_.snmpMismatchReason.clear();
    slots_.snmpRequalifying.clear();
    notices_.pendingWinUsbOffer.reset();
    notices_.pendingCloudMibNotice.reset();
    shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    shared_.offlineMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    engine_.engineStatus = "Ready to scan";
  }
  if (usbByteTearFilter_) usbByteTearFilter_->Reset();
  std::vector<std::string> problems;
  // A failed write does not end the cleanup: the configuration, the history and the trap receiver
  // are still brought in line with the empty list, and the failures are joined at the end.
  if (auto st = savedDevices_->writeSavedDevicesFile({}); !st) {
    LogTrace("Failed clearing the saved devices: %v", st.error());
    problems.push_back(gofmt("the saved device list could not be written (%v)", st.error()));
  }
  DeviceList none;
  if (auto st = manager_->WriteConfigs(none); !st) {
    LogTrace("Failed writing NUT configuration: %v", st.error());
    problems.push_back(gofmt("the NUT configuration could not be written (%v)", st.error()));
  }
  if (vhStore_) (void)vhStore_->KeepOnlyActiveUIDs({});  // a failure reaches the history fault log
  syncTrapReceiverRegistry();
  LogTrace("Device list cleared, saved roster purged, and NUT processes stopped.");
  if (problems.empty()) return {};
  // A failure here means that something on disk could not be updated; the list in memory is
  // already empty and stays so.
  return fail(gofmt("The device list was cleared, but %s.", joinProblems(problems)));
}

}  // namespace vorda::app
