// SNMP hardware identity of registered devices (the baseline, the per-poll check and its
// two-mismatch rule) and the requalification of one device: re-probe its address, put what
// answers in its place under the same slot name, and tell everyone when the unit was replaced.

#include "app/app_device_refresh.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/app.h"
#include "app/app_commands.h"
#include "app/app_monitor.h"
#include "app/bus_scan.h"
#include "app/slot_names.h"
#include "collector/device_uid.h"
#include "collector/reading_codes.h"
#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

using collector::TelemetrySnapshot;
using nutmanager::DeviceDescriptor;
using nutmanager::optionOr;
using namespace std::chrono_literals;

namespace {

// Checks whether the SNMP unit behind a slot is still the one its baseline describes, and puts a
// new record in the slot when a device is requalified. inspectSnmpDeviceIdentityOnPoll compares
// the reading and, when needed, the SNMP passport with the baseline in the device options; two
// mismatches with no match between them confirm a replacement. requalifySingleDevice, which
// RefreshDevice also calls for a user, holds opMu_ throughout, probes the address and merges the
// result into the live registry. The marks kept per slot in slots_ are guarded by mu_, which is
// not held during probes and network reads.
constexpr auto kPassportCheckInterval = 24h;
// A due check the agent did not answer is tried again one minute later.
constexpr auto kPassportRetryBackdate = 23h + 59min;
// Bounds the wait for the identification objects in readSnmpPassport, since that read happens
// inside a poll.
constexpr auto kIdentGetTimeout = 1200ms;

// The pointer leads into the list's own storage. It is good until the list changes, and for the
// live registry that means while mu_ is held.
DeviceDescriptor* findSlot(DeviceList& devices, const std::string& slot) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceDescriptor& d) { return d.UpsName == slot; });
  return it == devices.end() ? nullptr : &*it;
}

// The options are not compared, because page calls may change them during a refresh and the entry
// would still be the same device. The name alone would not do either: the slot may meanwhile hold
// something with another driver or port.
bool sameDevice(const DeviceDescriptor& a, const DeviceDescriptor& b) {
  return a.UpsName == b.UpsName && a.Driver == b.Driver && a.Source == b.Source && a.Port == b.Port;
}

// A reading without a Status gives an empty text, and that is what lastRawStatus then holds for
// the slot.
std::string statusText(const TelemetrySnapshot& s) { return s.Status ? s.Status->Raw : std::string(); }

// These keys describe the hardware, not a user's choice. The merge at the end of a refresh skips
// them, so that the old unit's fingerprint is not written over the new one's.
bool isIdentityKey(std::string_view key) {
  return std::find(std::begin(kCycleIdentityKeys), std::end(kCycleIdentityKeys), key) != std::end(kCycleIdentityKeys) ||
         key.starts_with("fp_");
}

}  // namespace

bool deviceOnBus(const DeviceDescriptor& d, std::string_view bus) { return belongsToBus(d, bus); }

// Two different drivers still count as the same when both are SNMP identity drivers, so a probe
// that settles on the other one of them is not taken for a new unit. An SNMP identity driver
// against a driver of another kind is a difference.
bool sameSnmpUnitDrivers(std::string_view oldDriver, std::string_view newDriver) {
  return equalFoldAscii(oldDriver, newDriver) || (isSnmpIdentityDriver(oldDriver) && isSnmpIdentityDriver(newDriver));
}

// ---------------------------------------------------------------------------------------------
// Hardware identity

snmpPassportIdentity App::readSnmpPassport(const std::string& target, const std::string& version,
                                           const std::string& community, const dpapi::SnmpV3Credentials& v3) {
  // The passport is put together from two separate reads, the system data and the three
  // identification objects. passportFromReads gets both results, including a failed one.
  const snmp::SystemPassport system = snmp::ReadSystemPassport(target, version, community, v3);
  const std::string oids[] = {std::string(kOidUpsIdentManufacturer), std::string(kOidUpsIdentModel),
                              std::string(kOidUpsIdentName)};
  const snmp::GetResult ident = snmp::GetMultiUniversal(target, version, community, oids, v3, kIdentGetTimeout);
  return passportFromReads(system, ident);
}

snmpPassportIdentity App::passportOf(const DeviceDescriptor& device, const dpapi::SnmpV3Credentials& v3) {
  // The version and community come from the device's own options, the v3 credentials from the
  // caller. The read goes through a hook and may wait on the network, so the callers here do it
  // without holding mu_.
  return hooks_.readSnmpPassport(device.Port, optionOr(device.Options, "snmp_version"),
                                 optionOr(device.Options, "community"), v3);
}

// Starts the identity record of a slot afresh: it fills the baseline from the reading, adds the
// passport if asked to and the device is online, then drops the slot's marks so that an old
// mismatch does not count against the present unit. The device is changed in place;
// requalifySingleDevice passes its own copy and stores that copy afterwards.
void App::initSnmpDeviceBaseline(DeviceDescriptor& device, bool readPassport, const TelemetrySnapshot& snapshot) {
  if (!isSnmpIdentityDriver(device.Driver)) return;
  populateBaselineFromSnapshot(device, snapshot);
  if (readPassport && snapshot.OnlineCommunication) {
    // A store that cannot be read gives its defaults.
    const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
    seedPassportBaselineIfEmpty(device, passportOf(device, v3));
  }
  MutexLock lk(mu_);
  slots_.snmpWasOffline.erase(device.UpsName);
  slots_.snmpMismatchCount.erase(device.UpsName);
  slots_.snmpMismatchReason.erase(device.UpsName);
  slots_.snmpRequalifying.erase(device.UpsName);
  // The stamp starts the 24-hour interval anew, and it is set even when the device was offline and
  // no passport was read.
  if (readPassport) {
    slots_.snmpLastPassportCheck[device.UpsName] = clock_.now();
  } else {
    slots_.snmpLastPassportCheck.erase(device.UpsName);  // the first verified poll reads the passport
  }
}

// In the verdict the first flag says that a replacement is confirmed, the second that an identity
// question is open, and the text gives the reason. An empty verdict raises no objection. The
// slot's marks are copied under mu_, the SNMP reads run without it, and the lock is taken again
// for short writes.
SnmpIdentityVerdict App::inspectSnmpDeviceIdentityOnPoll(DeviceDescriptor& device, bool warmingUp,
                                                         const TelemetrySnapshot& snap,
                                                         const dpapi::SnmpV3Credentials& v3) {
  if (!isSnmpIdentityDriver(device.Driver)) return {};
  const std::string& slot = device.UpsName;
  const WallTime now = clock_.now();

  // Without verified_online there is no baseline to compare with. An online reading then creates
  // it and stamps the check, and an offline reading leaves the slot as it is.
  if (optionOr(device.Options, "verified_online") != "true") {
    if (snap.OnlineCommunication) {
      populateBaselineFromSnapshot(device, snap);
      seedPassportBaselineIfEmpty(device, passportOf(device, v3));
      MutexLock lk(mu_);
      slots_.snmpLastPassportCheck[slot] = now;
    }
    return {};
  }

  bool requalifying = false, wasOffline = false;
  std::optional<WallTime> lastCheck;
  int count = 0;
  {
    // The marks are copied in one hold of the lock so that they belong together. A slot without an
    // entry keeps the defaults: not requalifying, not offline, no earlier check, count 0.
    MutexLock lk(mu_);
    if (auto it = slots_.snmpRequalifying.find(slot); it != slots_.snmpRequalifying.end()) requalifying = it->second;
    if (auto it = slots_.snmpWasOffline.find(slot); it != slots_.snmpWasOffline.end()) wasOffline = it->second;
    if (auto it = slots_.snmpLastPassportCheck.find(slot); it != slots_.snmpLastPassportCheck.end())
      lastCheck = it->second;
    if (auto it = slots_.snmpMismatchCount.find(slot); it != slots_.snmpMismatchCount.end()) count = it->second;
  }
  // A requalification is already replacing this record, so comparing with the old baseline would
  // count the same change again. The hold lasts until the mark is erased.
  if (requalifying) return {false, true, {}};
  const bool pendingBefore = count >= 1;
  // A check 25 hours ago makes both flags true; no check at all makes just due true. The offline
  // path below uses dueByTime, so a silent slot that was never checked does not cost a passport
  // read on every poll.
  const bool dueByTime = lastCheck && now - *lastCheck >= kPassportCheckInterval;
  const bool due = !lastCheck || dueByTime;

  if (snap.OnlineCommunication) {
    // The mark is erased, but the local copy stays true. This first poll after an outage therefore
    // goes on to read the passport, since the unit may have been swapped while it was silent.
    if (wasOffline) {
      MutexLock lk(mu_);
      slots_.snmpWasOffline.erase(slot);
    }
    const IdentityChange metrics = compareSnapshotMetricsAgainstBaseline(device.Options, snap.Metrics.get());
    // The quick way out, without extra SNMP traffic. It is taken when the device was not offline,
    // no mismatch is pending, no check is due, the metrics match and the passport baseline has
    // been seeded.
    if (!wasOffline && !pendingBefore && !due && !metrics.changed && optionOr(device.Options, "fp_rfc_seeded") == "true")
      return {};
    const snmpPassportIdentity passport = passportOf(device, v3);
    // A change in the metrics counts even if the passport read got no answer. If the passport
    // answers and nothing differs, missing baseline values are filled in and a pending mismatch is
    // cleared. With no answer and unchanged metrics nothing is decided, and the count stays as it
    // was.
    if (passport.Alive || metrics.changed) {
      const IdentityChange byPassport = comparePassportAgainstBaseline(device.Options, passport);
      if (byPassport.changed || metrics.changed)
        return advanceReplacementConfirmation(device, byPassport.changed ? byPassport.reason : metrics.reason, now);
      seedPassportBaselineIfEmpty(device, passport);
      clearReplacementConfirmation(device, now);
      return {};
    }
    // At 12:00 the stamp becomes 12:01 of the day before, so the 24 hours are up again at 12:01
    // today. A slot without a stamp needs none, because it counts as due anyway.
    if (due && lastCheck) {
      MutexLock lk(mu_);
      slots_.snmpLastPassportCheck[slot] = now - kPassportRetryBackdate;
    }
    return {false, pendingBefore, {}};
  }

  // A driver that is still starting, or an agent that is warming up, is not an outage. Marking it
  // as one would force a passport read on the next online poll.
  if (!equalFoldAscii(snap.Error.value_or(""), collector::kDriverInitializingError) && !warmingUp) {
    MutexLock lk(mu_);
    slots_.snmpWasOffline[slot] = true;
  }
  // The agent may answer SNMP even though the driver delivers no reading, so a replacement can be
  // confirmed while the device counts as offline. The timed check is stamped whether or not it was
  // answered, which limits it to one try per interval; a pending mismatch is asked about on each
  // poll.
  if (pendingBefore || dueByTime) {
    const snmpPassportIdentity passport = passportOf(device, v3);
    if (dueByTime) {
      MutexLock lk(mu_);
      slots_.snmpLastPassportCheck[slot] = now;
    }
    if (passport.Alive) {
      const IdentityChange byPassport = comparePassportAgainstBaseline(device.Options, passport);
      if (byPassport.changed) return advanceReplacementConfirmation(device, byPassport.reason, now);
      if (pendingBefore) clearReplacementConfirmation(device, now);
    }
  }
  return {false, pendingBefore, {}};
}

// The first mismatch stores its reason and holds the reading back, the second confirms. The count
// survives polls that decide nothing, so the two need not come from neighbouring polls, but a
// matching passport in between sets it back to 0.
SnmpIdentityVerdict App::advanceReplacementConfirmation(const DeviceDescriptor& device, const std::string& reason,
                                                        WallTime now) {
  const std::string& slot = device.UpsName;
  bool confirmed = false;
  {
    MutexLock lk(mu_);
    // A slot without an entry starts at 0, so the first call gives 1 and the second gives 2.
    const int count = ++slots_.snmpMismatchCount[slot];
    if (count < 2) {
      slots_.snmpMismatchReason[slot] = reason;
    } else {
      confirmed = true;
      slots_.snmpMismatchCount[slot] = 0;
      slots_.snmpMismatchReason[slot].clear();
      slots_.snmpLastPassportCheck[slot] = now;
      // Set in the same hold of the lock as the confirmation, so that the next poll already finds
      // it. The count is 0 again by now, which is why requalifySingleDevice also takes a
      // non-manual call as a sign that the latest reading is not the old unit's. Its guard erases
      // this mark.
      slots_.snmpRequalifying[slot] = true;
    }
  }
  if (!confirmed) {
    LogTrace("[Hardware Identity] Detected hardware change on %s (%s) [Confirmation 1/2]: %s", slot, device.Port,
             reason);
    return {false, true, reason};
  }
  LogTrace(
      "[Hardware Identity] Confirmed hardware replacement on %s (%s) [Confirmed 2/2]: %s — starting targeted "
      "endpoint re-qualification...",
      slot, device.Port, reason);
  return {true, true, reason};
}

// A match also restarts the 24-hour interval. Whether something was pending is read before the
// reset, so that the log line appears just for a slot that had an open mismatch.
void App::clearReplacementConfirmation(const DeviceDescriptor& device, WallTime now) {
  const std::string& slot = device.UpsName;
  bool hadPending = false;
  {
    MutexLock lk(mu_);
    if (auto it = slots_.snmpMismatchCount.find(slot); it != slots_.snmpMismatchCount.end()) hadPending = it->second > 0;
    slots_.snmpMismatchCount[slot] = 0;
    slots_.snmpMismatchReason[slot].clear();
    slots_.snmpLastPassportCheck[slot] = now;
  }
  if (hadPending)
    LogTrace("[Hardware Identity] Pending mismatch cleared on %s (%s) — original UPS identity verified intact.", slot,
             device.Port);
}

// Returns a copy of the slot's marks taken in one hold of mu_. A mark without an entry leaves its
// member at the default.
App::IdentityMemory App::identityMemory(const std::string& slot) const {
  IdentityMemory m;
  MutexLock lk(mu_);
  if (auto it = slots_.snmpWasOffline.find(slot); it != slots_.snmpWasOffline.end()) m.wasOffline = it->second;
  if (auto it = slots_.snmpLastPassportCheck.find(slot); it != slots_.snmpLastPassportCheck.end())
    m.lastPassportCheck = it->second;
  if (auto it = slots_.snmpMismatchCount.find(slot); it != slots_.snmpMismatchCount.end()) m.mismatchCount = it->second;
  if (auto it = slots_.snmpMismatchReason.find(slot); it != slots_.snmpMismatchReason.end())
    m.mismatchReason = it->second;
  if (auto it = slots_.snmpRequalifying.find(slot); it != slots_.snmpRequalifying.end()) m.requalifying = it->second;
  return m;
}

// The flag and the banner are copied together, so a caller does not see one from before a change
// and the other from after it.
App::ShutdownView App::shutdownView() const {
  MutexLock lk(mu_);
  return {shutdown_.shutdownTriggered, shutdown_.shutdownBanner};
}

// Sets the flag alone. The evaluator and the banner stay as they are, and no shutdown is scheduled
// or cancelled here.
void App::setShutdownTriggered(bool on) {
  MutexLock lk(mu_);
  shutdown_.shutdownTriggered = on;
}

// ---------------------------------------------------------------------------------------------
// Requalification

std::map<std::string, std::string> App::RefreshDevice(const std::string& upsName) {
  const std::string name = trimSpace(upsName);
  if (name.empty()) return {{"status", "ERROR"}, {"message", "Select a UPS device in the table first."}};
  // Passing true for manual means that a replacement is not assumed but judged from the uid,
  // model, driver and system OID. The call returns after the probe and a possible engine restart
  // are done.
  RequalifyResult r = requalifySingleDevice(name, true, "manual user refresh");
  return {{"status", r.ok ? "OK" : "ERROR"}, {"message", std::move(r.message)}};
}

// Builds the closing message for the old uid: status REPLACED, with the new uid and model as the
// link to its successor. The details come mainly from the options of the old record, because
// oldSnapshot is empty when the latest reading already belonged to the new unit.
mqtt::AgentV1Device App::buildRetiredAgentV1Device(const std::string& oldUID, const std::string& previousModel,
                                                   const std::string& newUID, const std::string& newModel,
                                                   const DeviceDescriptor& oldDevice,
                                                   const TelemetrySnapshot& oldSnapshot) {
  mqtt::AgentV1Device d;
  d.UpsName = oldDevice.UpsName;
  d.DeviceUID = oldUID;
  d.SourceBus = classifySourceBus(oldDevice);
  d.DeviceType = classifyAgentV1DeviceTypeWithFallback(oldSnapshot.Metrics.get(),
                                                       optionOr(oldDevice.Options, "cached_type"));
  d.Manufacturer = trimSpace(optionOr(oldDevice.Options, "fp_vendor"));
  if (d.Manufacturer.empty()) d.Manufacturer = trimSpace(optionOr(oldDevice.Options, "vendor"));
  d.Model = previousModel;
  d.SerialNumber = trimSpace(optionOr(oldDevice.Options, "fp_serial"));
  if (d.SerialNumber.empty()) d.SerialNumber = collector::CleanHardwareSerial(optionOr(oldDevice.Options, "cached_serial"));
  d.Driver = oldDevice.Driver;
  d.Variables = json::Json::object();
  d.Variables["ups.status"] = "REPLACED";
  d.Variables["device.type"] = d.DeviceType;
  d.Variables["replaced_by_uid"] = newUID;
  d.Variables["replaced_by_model"] = newModel;
  if (!d.Manufacturer.empty()) {
    d.Variables["device.mfr"] = d.Manufacturer;
    d.Variables["ups.mfr"] = d.Manufacturer;
  }
  // An empty or placeholder name is kept out of the variables, while d.Model carries it unchanged.
  if (!previousModel.empty() && !isGenericModelPlaceholder(previousModel)) {
    d.Variables["device.model"] = previousModel;
    d.Variables["ups.model"] = previousModel;
  }
  if (!d.SerialNumber.empty()) {
    d.Variables["device.serial"] = d.SerialNumber;
    d.Variables["ups.serial"] = d.SerialNumber;
  }
  return d;
}

// The metric comes first, and the fallback is used when the metric is missing or blank. The order
// of the tests decides between several matching words. A fallback of "Solar" gives "scd", as does
// a blank type with pv.voltage present; with nothing to go by the result is "ups".
std::string classifyAgentV1DeviceTypeWithFallback(const collector::MetricMap* metrics, const std::string& fallback) {
  std::string type;
  if (metrics) {
    if (auto it = metrics->find("device.type"); it != metrics->end())
      type = toLowerAscii(trimSpace(collector::metricAsText(it->second)));
  }
  if (type.empty()) type = toLowerAscii(trimSpace(fallback));
  if (type.find("ats") != std::string::npos || type.find("sts") != std::string::npos) return "ats";
  if (type.find("pdu") != std::string::npos) return "pdu";
  if (type.find("scd") != std::string::npos || type.find("solar") != std::string::npos ||
      (metrics && metrics->contains("pv.voltage")))
    return "scd";
  return "ups";
}

void App::publishCloudEvent(const std::string& upsName, const std::string& type,
                            const std::map<std::string, std::string>& details) {
  if (mqttTransport_ && mqttTransport_->IsConfigured()) mqttTransport_->PublishEvent(upsName, type, details);
  // Called whether or not the transport is configured, so the hook also sees the events of an
  // agent that sends nothing.
  if (hooks_.onCloudEvent) hooks_.onCloudEvent(upsName, type, details);
}

// Runs one requalification from probe to commit. The lists before, reg and others are working
// copies, and the live registry keeps the old record until the commit block near the end. With
// manual false the identity check has already confirmed the change, so a replacement is taken as
// given.
App::RequalifyResult App::requalifySingleDevice(const std::string& slotIn, bool manual, const std::string& reason) {
  // A copy of its own, declared before the mark below, which keeps a reference to it and uses it
  // in its destructor.
  const std::string slot = slotIn;
  // Declared before the operation lock so that it runs after the lock is released, on every way
  // out: from then on the identity check may look at the device again.
  struct RequalifyingMark {
    App& app;
    const std::string& slot;
    ~RequalifyingMark() {
      MutexLock lk(app.mu_);
      app.slots_.snmpRequalifying.erase(slot);
    }
  } mark{*this, slot};
  MutexLock op(opMu_);
  // A teardown that got the lock first has stopped the engine and closed the stores.
  if (shuttingDown_.load()) return {std::string(kShuttingDownMessage), false};

  DeviceDescriptor oldDev;
  TelemetrySnapshot oldSnap;
  bool heldBack = !manual;
  AgentConfig cfg;
  DeviceList before;
  SnapshotMap others;
  size_t index = 0;
  {
    MutexLock lk(mu_);
    const DeviceDescriptor* found = findSlot(registry_.devices, slot);
    if (!found) return {"Selected UPS device was not found.", false};
    // The position is valid for before and reg, which are copies of this very list. The live list
    // may change once the lock is released, so the commit looks the slot up by name instead.
    index = static_cast<size_t>(found - registry_.devices.data());
    oldDev = *found;
    if (auto it = registry_.snapshots.find(slot); it != registry_.snapshots.end()) oldSnap = it->second;
    if (auto it = slots_.snmpMismatchCount.find(slot); it != slots_.snmpMismatchCount.end() && it->second > 0)
      heldBack = true;
    cfg = shared_.cfg;
    before = registry_.devices;
    others = registry_.snapshots;
    // Without this, the old unit's reading could pass for one of the new unit.
    others.erase(slot);
    // From here on every way out has to set isScanning back to false, or the page would go on
    // showing a scan.
    engine_.isScanning = true;
    engine_.engineStatus = gofmt("Refreshing %s (%s)...", slot, oldDev.Source);
  }
  emitEvent("dashboard-fast-refresh", true);

  // While the identity check holds a mismatch (and after it confirmed one), the latest reading
  // is the newcomer's: the old unit is what the record itself remembers.
  if (heldBack) oldSnap = TelemetrySnapshot{};
  const std::string previousModel = resolveDeviceDisplayModel(oldDev, oldSnap);
  // The uid is taken from the reading, then from the cached option, and is derived last. When the
  // reading was emptied above, the cached one is tried next.
  std::string oldUID = trimSpace(oldSnap.DeviceUID);
  if (oldUID.empty()) oldUID = trimSpace(optionOr(oldDev.Options, "cached_uid"));
  if (oldUID.empty()) {
    oldUID = collector::BuildStableDeviceUID(cfg.GatewayID, oldDev.UpsName, oldDev.Source, oldDev.Driver,
                                             oldDev.Options.get(), oldDev.Port, oldSnap.Metrics.get());
  }

  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;  // defaults when nothing is stored
  DeviceList reg = before;

  // ---- re-probe on the device's own bus ----
  std::optional<DeviceDescriptor> found;
  std::string message;
  bool engineStopped = false;  // the engine or the device's serial driver
  if (deviceOnBus(oldDev, "SNMP")) {
    // An SNMP probe can run beside the engine, so nothing is stopped and engineStopped stays
    // false.
    found = hooks_.qualifySingleSnmpEndpoint(oldDev.Port, optionOr(oldDev.Options, "community"),
                                             cfg.SnmpCommunities.value_or(std::vector<std::string>{}), v3);
    if (!found) {
      message = gofmt("Could not reach SNMP UPS at %s — verify network connectivity and SNMP credentials.",
                      oldDev.Port);
    }
  } else if (deviceOnBus(oldDev, "USB")) {
    (void)manager_->StopEngine();  // what it could not end is in the trace log
    // Remembered so that a failed probe starts the engine again with the unchanged list.
    engineStopped = true;
    const std::string vid = optionOr(oldDev.Options, "vendorid");
    const std::string pid = optionOr(oldDev.Options, "productid");
    // The direct probe needs both ids and is skipped for the virtual HID driver. In those cases,
    // or when it finds nothing, the whole bus is scanned and pickUsbDevice chooses.
    const bool known = !trimSpace(vid).empty() && !trimSpace(pid).empty();
    if (known && oldDev.Driver != nutmanager::kVirtualDriverHid)
      found = hooks_.probeSpecificUsbDevice(vid, pid, optionOr(oldDev.Options, "model"));
    if (!found) found = pickUsbDevice(hooks_.scanUsb(cfg.EnableWmiHidFallback), oldDev, before);
    if (!found) message = gofmt("Could not detect USB UPS on %s — verify USB cable connection.", oldDev.Source);
  } else if (deviceOnBus(oldDev, "COM")) {
    manager_->StopComDrivers({oldDev});
    engineStopped = true;
    // A serial probe can take a minute and holds the poll loop off: the other devices are read
    // meanwhile, as during a bus scan.
    DeviceList neighbours;
    for (const auto& d : before) {
      if (d.UpsName != slot) neighbours.push_back(d);
    }
    // The returned function ends the side readings. It is called as soon as the probe is back,
    // before the engine is started again.
    const std::function<void()> stopKeepalive = startNonScannedBusKeepalive(neighbours, cfg.GatewayID, v3);
    // The probe's progress texts become the engine status. The lock is released before the event
    // goes out, because GetDashboardState needs mu_ to answer a page that refreshes on it.
    auto probed = hooks_.probeSpecificComPort(oldDev.Port, [this](const std::string& text) {
      {
        MutexLock lk(mu_);
        engine_.engineStatus = text;
      }
      emitEvent("dashboard-fast-refresh", true);
    });
    stopKeepalive();
    found = std::move(probed.first);
    message = std::move(probed.second);
  } else {
    message = gofmt("Refresh is not supported for source %s.", oldDev.Source);
  }

  // Teardown began during the probe: it stops the engine and saves what is registered now.
  if (shuttingDown_.load()) {
    MutexLock lk(mu_);
    engine_.isScanning = false;
    return {std::string(kShuttingDownMessage), false};
  }

  if (!found) {
    // reg still equals before at this point, so the start brings the old device back as it was.
    if (engineStopped && !reg.empty()) {
      // A failed start is logged and retried; the next poll cycle shows each device as it is.
      (void)startEngineFor(reg);
    }
    {
      MutexLock lk(mu_);
      engine_.isScanning = false;
      engine_.engineStatus = reg.empty() ? "Ready to scan" : "Monitoring";
    }
    emitEvent("dashboard-fast-refresh", true);
    if (message.empty()) message = gofmt("No response from %s.", oldDev.Source);
    return {message, false};
  }

  // ---- the new record in the old one's place ----
  DeviceDescriptor newDev = std::move(*found);
  // Snapshots, marks and the registry are keyed by the slot name, so the new record takes over the
  // old name whatever the probe called it.
  newDev.UpsName = slot;
  if (!newDev.Options) newDev.Options = nutmanager::makeOptions({});
  {
    // The same rule as in GetDashboardState, but here the raised coverage is stored in the
    // device's options.
    const std::string sysOID = optionOr(newDev.Options, "sys_oid");
    if (mibStore_ && !sysOID.empty() && optionOr(newDev.Options, "mib_profile_mode") != "base_only" &&
        optionOr(newDev.Options, "mib_coverage") != "full_nut" && mibStore_->ProfileInfoForSysOID(sysOID).found)
      newDev.Options = nutmanager::withOption(newDev.Options, "mib_coverage", "verified_mib");
  }
  reg[index] = newDev;

  const bool snmpBus = deviceOnBus(oldDev, "SNMP");
  // The engine keeps running just for an SNMP device whose old and new drivers are both virtual;
  // then the configuration is rewritten and this one device is read. Otherwise the engine restarts
  // with the new list and the readings are collected again.
  const bool restart =
      !snmpBus || !(nutmanager::isVirtualDriver(oldDev.Driver) && nutmanager::isVirtualDriver(newDev.Driver));
  SnapshotMap snaps = others;
  SnapshotMap fresh;
  TelemetrySnapshot newSnap;
  if (restart) {
    // The USB and COM branches have already stopped what was in their way; the SNMP branch has
    // not.
    if (snmpBus) (void)manager_->StopEngine();
    (void)startEngineFor(reg);  // a failed start is logged and retried
    fresh = collectDevicesAfterEngineStart(reg, cfg.GatewayID, others, v3);
    for (const auto& [k, v] : fresh) snaps[k] = v;
    if (auto it = snaps.find(slot); it != snaps.end()) newSnap = it->second;
  } else {
    if (manager_) (void)manager_->WriteConfigs(reg);
    newSnap = collectSingleDevice(cfg.GatewayID, reg[index], v3);
    syncDeviceIdentityFromSnapshot(&reg[index], &newSnap, cfg.GatewayID);
    snaps[slot] = newSnap;
    fresh[slot] = newSnap;
  }
  if (shuttingDown_.load()) {
    MutexLock lk(mu_);
    engine_.isScanning = false;
    return {std::string(kShuttingDownMessage), false};
  }
  // Reading the device may have written identity data into the list entry, so the local copy is
  // renewed before the baseline is laid on top of it.
  newDev = reg[index];

  initSnmpDeviceBaseline(newDev, true, newSnap);
  const std::string newModel = resolveDeviceDisplayModel(newDev, newSnap);
  std::string newUID = trimSpace(newSnap.DeviceUID);
  if (newUID.empty()) {
    newUID = collector::BuildStableDeviceUID(cfg.GatewayID, newDev.UpsName, newDev.Source, newDev.Driver,
                                             newDev.Options.get(), newDev.Port, newSnap.Metrics.get());
  }

  // ---- was the unit replaced? ----
  bool replacement = !manual;
  // After a manual refresh one difference is enough: the uid, the model, the driver kind or the
  // system OID. An unknown value does not count as a difference, so going from a placeholder name
  // to a real model, with the rest equal, is still the same unit.
  if (!replacement) {
    const std::string oldOid = normalizeSysOIDToken(optionOr(oldDev.Options, "sys_oid"));
    const std::string newOid = normalizeSysOIDToken(optionOr(newDev.Options, "sys_oid"));
    replacement = (!oldUID.empty() && !newUID.empty() && oldUID != newUID) ||
                  (!isGenericModelPlaceholder(previousModel) && !isGenericModelPlaceholder(newModel) &&
                   !equalFoldAscii(previousModel, newModel)) ||
                  !sameSnmpUnitDrivers(oldDev.Driver, newDev.Driver) ||
                  (!oldOid.empty() && !newOid.empty() && oldOid != newOid);
  }
  // The permission to send commands belongs to the unit, not to the slot. The record comes fresh
  // from the probe, so without this line a plain refresh would lose the permission.
  if (!replacement && isDeviceCommandsAllowedOption(oldDev.Options))
    newDev.Options = nutmanager::withOption(newDev.Options, "allow_commands", "true");
  reg[index] = newDev;

  // The old uid is retired when its device had once been verified online and both uids are known
  // and differ. This comes before the commit and does not depend on the replacement flag.
  if (optionOr(oldDev.Options, "verified_online") == "true" && !oldUID.empty() && !newUID.empty() &&
      oldUID != newUID && mqttTransport_ && mqttTransport_->IsConfigured()) {
    mqttTransport_->PublishAgentV1Telemetry(
        {buildRetiredAgentV1Device(oldUID, previousModel, newUID, newModel, oldDev, oldSnap)},
        !mqttTransport_->IsConnected());
  }

  if (replacement) {
    const std::string summary =
        gofmt("Hardware refreshed on %s: %s (%s) -> %s (%s)", newDev.Source, previousModel, oldDev.Driver, newModel,
              newDev.Driver);
    const std::map<std::string, std::string> details{
        {"previous_device_uid", oldUID}, {"new_device_uid", newUID},     {"previous_model", previousModel},
        {"new_model", newModel},         {"previous_driver", oldDev.Driver}, {"new_driver", newDev.Driver},
        {"endpoint", newDev.Port},       {"reason", reason}};
    // Without an event store the local record is skipped, but the cloud event below still goes out
    // with the same details.
    if (eventStore_) {
      collector::UpsEventRecord rec;
      rec.UpsName = slot;
      rec.DeviceUID = newUID;
      rec.SourceIP = newDev.Source;
      rec.SnmpVersion = "refresh";
      rec.EventType = "HARDWARE_REPLACED";
      rec.Severity = "warning";
      rec.Summary = summary;
      rec.Details = nlohmann::json(details);
      (void)eventStore_->AppendEvent(std::move(rec));  // the store counts its write errors
    }
    publishCloudEvent(slot, "HARDWARE_REPLACED", details);
    LogTrace("[Hardware Refresh] %s [oldUID=%s -> newUID=%s, reason=%s]", summary, oldUID, newUID, reason);
  }

  // ---- commit ----
  // Whether the new unit still meets the shutdown condition is asked before the state lock.
  const bool newUnitMeetsShutdown = hooks_.autoShutdownConditionHolds(newDev, newSnap);
  bool migrated = false;
  bool cancelShutdown = false;
  std::string migratedSummary;
  DeviceList live;
  SnapshotMap liveSnaps;
  {
    MutexLock lk(mu_);
    const std::string target = trimSpace(shared_.cfg.ShutdownTargetDeviceUID);
    // The target may be stored as a uid or as a slot name, and both forms are recognised. If the
    // new uid already equals the target there is nothing to move.
    if (!target.empty() && (target == oldUID || target == slot) && !newUID.empty() && newUID != target) {
      migrated = true;
      const bool wasTriggered = shutdown_.shutdownTriggered;
      shared_.cfg.ShutdownTargetDeviceUID = newUID;
      // A new evaluator drops what the old one had gathered from the previous unit, and
      // AdoptSchedule then tells it about a shutdown that remains scheduled. If one was triggered
      // and the new unit does not call for it, shutdownTriggered becomes false and cancelShutdown
      // true; the cancelling itself waits until the lock is released.
      shutdown_.shutdownEval = std::make_unique<shutdown::Evaluator>();
      // A scheduled shutdown stays while the new unit still calls for it.
      shutdown_.shutdownTriggered = wasTriggered && newUnitMeetsShutdown;
      if (shutdown_.shutdownTriggered) shutdown_.shutdownEval->AdoptSchedule();
      cancelShutdown = wasTriggered && !newUnitMeetsShutdown;
      shutdown_.shutdownBanner = gofmt("Auto-Shutdown protection automatically migrated to replacement UPS: %s (%s).",
                                       newModel, newDev.Source);
      migratedSummary = gofmt("Auto-Shutdown target automatically migrated on %s: %s (%s) -> %s (%s)", newDev.Source,
                              previousModel, oldUID, newModel, newUID);
    }

    // Page calls may have changed the live list meanwhile (command permission, MIB mode): write
    // into it what this refresh learned instead of storing the copy over it.
    for (size_t i = 0; i < before.size(); ++i) {
      // Collecting after a restart may also have added identity data to the other slots. Comparing
      // before with reg shows what is new for them, while the refreshed slot is handled separately
      // below.
      if (i != index) (void)mergeCycleIdentity(before[i], reg[i], false);  // a device gone meanwhile takes nothing
    }
    // The slot is looked up again, because the live list may have changed during the probe. A slot
    // that is gone stays gone, and one that now holds a device with another driver, source or port
    // is left alone.
    if (DeviceDescriptor* entry = findSlot(registry_.devices, slot); entry && sameDevice(*entry, oldDev)) {
      DeviceDescriptor next = newDev;
      // The option maps are immutable and shared, so a different pointer shows that someone has
      // put new options in place since the copy was taken. With the same pointer there is nothing
      // to merge.
      if (entry->Options && entry->Options != oldDev.Options) {
        nutmanager::OptionMap merged = *next.Options;
        for (const auto& [key, value] : *entry->Options) {
          // Carries over just what was changed meanwhile. If the mode was "auto" in the old copy
          // and is "base_only" in the live entry, the change is kept; a vendor equal in both is no
          // change, so the new unit's vendor stands.
          if (isIdentityKey(key) || nutmanager::optionValue(oldDev.Options, key) == value) continue;
          if (replacement && key == "allow_commands") continue;  // a replaced unit loses the permission
          merged[key] = value;
        }
        next.Options = nutmanager::makeOptions(std::move(merged));
      }
      *entry = std::move(next);
    }
    for (const auto& [k, v] : fresh) {
      // A reading for a slot removed during the refresh is dropped, or the map would hold a
      // snapshot without a device.
      if (findSlot(registry_.devices, k)) registry_.snapshots[k] = v;
    }
    slots_.lastRawStatus[slot] = statusText(newSnap);
    // A new filter has no earlier values, so the first readings of the new unit are not held back
    // for being close to those of the old one.
    shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
    engine_.isScanning = false;
    engine_.engineStatus = "Monitoring";
    // Copied in the same hold as the commit, so saving and sending below work on the merged list
    // without the lock.
    live = registry_.devices;
    liveSnaps = registry_.snapshots;
  }

  if (migrated) {
    // Cancelling, saving and publishing run after the lock is released. The new target was set in
    // memory alone, so without the save it would be lost at a restart.
    if (cancelShutdown) hooks_.cancelShutdown();
    saveConfigToDisk();
    LogTrace("[Auto-Shutdown] %s", migratedSummary);
    if (eventStore_) {
      collector::UpsEventRecord rec;
      rec.UpsName = slot;
      rec.DeviceUID = newUID;
      rec.SourceIP = newDev.Source;
      rec.SnmpVersion = "shutdown";
      rec.EventType = "AUTO_SHUTDOWN_TARGET_MIGRATED";
      rec.Severity = "warning";
      rec.Summary = migratedSummary;
      rec.Details = nlohmann::json{
          {"previous_device_uid", oldUID}, {"new_device_uid", newUID}, {"endpoint", newDev.Port}};
      (void)eventStore_->AppendEvent(std::move(rec));  // the store counts its write errors
    }
    publishCloudEvent(slot, "AUTO_SHUTDOWN_TARGET_MIGRATED",
                      {{"previous_device_uid", oldUID},
                       {"new_device_uid", newUID},
                       {"previous_model", previousModel},
                       {"new_model", newModel},
                       {"endpoint", newDev.Port}});
  }

  // An offline reading is not recorded, as it would add no usable voltage.
  if (vhStore_ && newSnap.OnlineCommunication) (void)vhStore_->RecordFromSnapshot(newSnap, true);
  syncTrapReceiverRegistry();
  saveActiveDevicesRuntime(live, liveSnaps);
  dispatchSmartDeadbandTelemetry(live, liveSnaps, true);
  if (deviceOnBus(newDev, "SNMP")) tasks_.spawn("snmp-profile-check", [this] { runBackgroundSnmpProfileCheck(); });

  // Sent for an automatic replacement. A user who pressed refresh gets the outcome in the returned
  // message instead.
  if (!manual && replacement) {
    emitEvent("hardware-replaced", json::Json{{"ups_name", slot},
                                              {"previous_model", previousModel},
                                              {"new_model", newModel},
                                              {"endpoint", newDev.Source},
                                              {"migrated_shutdown", migrated}});
  }
  emitEvent("dashboard-fast-refresh", true);

  if (migrated)
    return {gofmt("Refreshed %s: %s (%s) — Auto-Shutdown target migrated automatically.", slot, newModel, newDev.Driver),
            true};
  // The model names choose the wording: a unit replaced by another of the same model gets the
  // plain "Refreshed" text.
  if (replacement && !equalFoldAscii(previousModel, newModel))
    return {gofmt("Updated %s: %s -> %s (%s).", slot, previousModel, newModel, newDev.Driver), true};
  return {gofmt("Refreshed %s: %s (%s).", slot, newModel, newDev.Driver), true};
}

// Looks first for a scanned device with the same vendor and product id, and the first match wins.
// If there is none, a single scanned device is accepted, since the slot's unit may have been
// exchanged for another model. With none, or with two or more, nothing says which one belongs
// here, so the result is empty.
std::optional<DeviceDescriptor> pickUsbDevice(const DeviceList& scanned, const DeviceDescriptor& old,
                                              const DeviceList& registry) {
  const std::string vid = trimSpace(optionOr(old.Options, "vendorid"));
  const std::string pid = trimSpace(optionOr(old.Options, "productid"));
  if (!vid.empty() && !pid.empty()) {
    for (const auto& d : scanned) {
      if (equalFoldAscii(trimSpace(optionOr(d.Options, "vendorid")), vid) &&
          equalFoldAscii(trimSpace(optionOr(d.Options, "productid")), pid))
        return d;
    }
  }
  if (scanned.size() != 1) return std::nullopt;
  // The only device found may be one that another slot already holds: registering it here too
  // would show one unit twice.
  const DeviceDescriptor& only = scanned.front();
  const std::string onlyVid = trimSpace(optionOr(only.Options, "vendorid"));
  const std::string onlyPid = trimSpace(optionOr(only.Options, "productid"));
  for (const auto& r : registry) {
    if (r.UpsName == old.UpsName) continue;
    // The port "auto" names no particular device and is therefore not compared. If the only unit
    // found has the ids of the device in slot ups2, a refresh of ups1 gets no device.
    const bool samePort = !only.Port.empty() && only.Port != "auto" && r.Port == only.Port && r.Driver == only.Driver;
    const bool sameIds = !onlyVid.empty() && !onlyPid.empty() &&
                         equalFoldAscii(trimSpace(optionOr(r.Options, "vendorid")), onlyVid) &&
                         equalFoldAscii(trimSpace(optionOr(r.Options, "productid")), onlyPid);
    if (samePort || sameIds) return std::nullopt;
  }
  return only;
}

}  // namespace vorda::app
