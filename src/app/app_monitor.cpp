// Device collection and the monitoring loop: one reading per device and bus, what a reading
// proves about a device, the wait for the drivers after an engine start, and the loop that reads
// every registered device once per poll interval.

#include "app/app_monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/app.h"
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

constexpr auto kWarmup = 30s;
constexpr auto kDriverWaitDeadline = 20s;
constexpr auto kPassPause = 1s;
constexpr auto kHealRetryGap = 6s;
constexpr int kHealRereads = 10;
constexpr int kUpsdRestartPass = 8;

std::string statusText(const TelemetrySnapshot& s) { return s.Status ? s.Status->Raw : std::string(); }

}  // namespace

bool isUsbDriverDevice(const DeviceDescriptor& dev) {
  const std::string_view src = dev.Source;
  for (std::string_view p : {"SNMP", "COM", "XML", "SIM-"}) {
    if (src.starts_with(p)) return false;
  }
  if (src.starts_with("USB")) return true;
  if (dev.Driver == "usbhid-ups" || dev.Driver == nutmanager::kVirtualDriverHid) return true;
  return std::string_view(dev.Driver).ends_with("_usb");
}

void syncDeviceIdentityFromSnapshot(DeviceDescriptor* dev, TelemetrySnapshot* snap, const std::string& gatewayID) {
  if (!dev || !snap) return;
  static const nutmanager::OptionMap kNoOptions;
  const nutmanager::OptionMap& current = dev->Options ? *dev->Options : kNoOptions;
  const collector::MetricMap* metrics = snap->Metrics.get();
  snap->DeviceUID =
      collector::BuildStableDeviceUID(gatewayID, dev->UpsName, dev->Source, dev->Driver, &current, dev->Port, metrics);

  // The facts to write, in order, each key once (a fixed set: no list to allocate per reading).
  // Views of the reading, so the usual cycle that only confirms them copies nothing; a number
  // is written into its spill.
  std::array<std::pair<const char*, std::string_view>, 6> facts;
  std::array<std::string, 6> spill;
  size_t factCount = 0;
  const auto add = [&](const char* key, std::string_view value) { facts[factCount++] = {key, value}; };
  if (snap->OnlineCommunication) {
    add("verified_online", "true");
    if (!snap->DeviceUID.empty()) add("cached_uid", snap->DeviceUID);
    spill[0] = collector::ExtractCleanSerial(metrics);
    if (!spill[0].empty()) add("cached_serial", spill[0]);
    if (metrics) {
      const auto text = [&](std::string_view name, std::string& out) -> std::string_view {
        auto it = metrics->find(name);
        if (it == metrics->end()) return {};
        if (const auto* t = std::get_if<std::string>(&it->second)) return trimSpaceView(*t);
        out = collector::metricAsText(it->second);
        return trimSpaceView(out);
      };
      const auto firstOf = [&](std::string_view a, std::string_view b, std::string& out) {
        const std::string_view v = text(a, out);
        return v.empty() ? text(b, out) : v;
      };
      if (const auto v = firstOf("device.mfr", "ups.mfr", spill[1]); !v.empty()) add("vendor", v);
      if (const auto v = firstOf("device.model", "ups.model", spill[2]); !v.empty()) add("model", v);
      if (const auto v = text("device.type", spill[3]); !v.empty()) add("cached_type", v);
    }
  }
  const auto written = std::span(facts).first(factCount);
  // Most cycles confirm what the options already hold: keep the shared map then.
  bool changed = !dev->Options;
  for (const auto& [key, value] : written) {
    if (changed) break;
    auto it = current.find(key);
    changed = it == current.end() || it->second != value;
  }
  if (!changed) return;
  nutmanager::OptionMap opts = current;
  for (const auto& [key, value] : written) opts[key] = std::string(value);
  dev->Options = nutmanager::makeOptions(std::move(opts));
}

bool isTransientEngineWarmupError(const std::optional<std::string>& err) {
  if (!err) return false;
  const std::string code = toUpperAscii(trimSpace(*err));
  return code == collector::kDataStaleError || code == collector::kNoVariablesError ||
         code == collector::kUpsdNotRunningError || code == collector::kDriverInitializingError ||
         code == collector::kDriverNotConnectedError;
}

std::pair<double, bool> asFloat(const json::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) return {v.get<double>(), true};
  return {0, false};
}

std::pair<double, bool> asFloat(const collector::MetricValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return {static_cast<double>(*i), true};
  if (const auto* d = std::get_if<double>(&v)) return {*d, true};
  return {0, false};
}

std::pair<double, bool> asFloat(const JsonNumber& v) {
  if (auto d = collector::parseFloat64(v.text)) return {*d, true};
  return {0, false};
}

// ---------------------------------------------------------------------------------------------

TelemetrySnapshot App::collectSingleDevice(const std::string& gatewayID, const DeviceDescriptor& dev,
                                           const dpapi::SnmpV3Credentials& v3) {
  std::string desc = optionOr(dev.Options, "desc");
  if (desc.empty()) desc = collector::SanitizeNutModelName(optionOr(dev.Options, "vendor"), optionOr(dev.Options, "model"));

  if (shuttingDown_.load()) {
    TelemetrySnapshot s;
    s.Timestamp = clock_.unixSeconds();
    s.GatewayID = gatewayID;
    s.UpsName = dev.UpsName;
    s.Description = desc;
    s.Error = std::string(collector::kShuttingDownError);
    return s;
  }

  // Only the SNMP readers take a community and a version.
  const bool snmpDriver = dev.Driver == "snmp-ups" || dev.Driver == nutmanager::kVirtualDriverRfc1628;
  const std::string community = snmpDriver ? optionOr(dev.Options, "community") : std::string();
  const std::string version = snmpDriver ? optionOr(dev.Options, "snmp_version") : std::string();
  TelemetrySnapshot snap;
  if (dev.Driver == nutmanager::kVirtualDriverRfc1628) {
    snap = hooks_.collectIetfSnmpUniversal(gatewayID, dev.UpsName, dev.Port, community, version, v3, desc);
  } else if (dev.Driver == nutmanager::kVirtualDriverHid) {
    snap = hooks_.collectWindowsHidUps(gatewayID, dev.UpsName, dev.Port, optionOr(dev.Options, "vendorid"),
                                            optionOr(dev.Options, "productid"), optionOr(dev.Options, "vendor"),
                                            optionOr(dev.Options, "model"), desc);
  } else {
    const std::string addr = manager_ ? manager_->UpsdAddr() : std::string();
    snap = hooks_.collectNut(addr, gatewayID, dev.UpsName, desc);
    if (!shuttingDown_.load() && dev.Driver == "snmp-ups" && snap.OnlineCommunication) {
      hooks_.enrichWithRfc1628Alarms(dev.Port, version, community, snap, v3);
    }
  }

  if (!shuttingDown_.load() && snap.Error.value_or("") != collector::kSnmpTimeoutError && snmpDriver && mibStore_ &&
      optionOr(dev.Options, "mib_profile_mode") != "base_only") {
    const std::string sysOID = optionOr(dev.Options, "sys_oid");
    if (!sysOID.empty() && mibStore_->ProfileInfoForSysOID(sysOID).found) {
      collector::MetricMap extra = mibStore_->CollectSupplementalMetrics(dev.Port, version, community, v3, sysOID);
      if (!extra.empty()) {
        // Copies share the metric map: change a copy of it.
        auto metrics = std::make_shared<collector::MetricMap>(snap.Metrics ? *snap.Metrics : collector::MetricMap{});
        for (auto& [name, value] : extra) {
          auto have = metrics->find(name);
          if (have != metrics->end()) {
            const std::string haveText = collector::metricAsText(have->second);
            // Maker and model are the reader's own identity facts: a MIB profile only fills
            // them in, so a changed profile never reads as another unit.
            if ((name == "device.mfr" || name == "ups.mfr" || name == "device.model" || name == "ups.model") &&
                !trimSpace(haveText).empty())
              continue;
            if ((name == "device.serial" || name == "ups.serial") && !collector::CleanHardwareSerial(haveText).empty())
              continue;
          }
          (*metrics)[name] = value;
        }
        // MIB values add to a reading, never overrule it: a reading that failed stays offline,
        // keeps its error and gets no made-up status.
        snap.Metrics = std::move(metrics);
      }
    }
  }

  snap.DeviceUID = collector::BuildStableDeviceUID(gatewayID, dev.UpsName, dev.Source, dev.Driver,
                                                   dev.Options.get(), dev.Port, snap.Metrics.get());
  if (isUsbDriverDevice(dev) && usbByteTearFilter_) usbByteTearFilter_->SanitizeSnapshot(snap.DeviceUID, snap);
  return snap;
}

SnapshotMap App::collectDevicesAfterEngineStart(DeviceList& devices, const std::string& gatewayID,
                                                const SnapshotMap& previous, const dpapi::SnmpV3Credentials& v3) {
  SnapshotMap results;
  if (devices.empty()) return results;

  std::map<std::string, TelemetrySnapshot> keptByUID;
  for (const auto& [slot, snap] : previous) {
    if (snap.OnlineCommunication && !snap.DeviceUID.empty()) keptByUID[snap.DeviceUID] = snap;
  }
  {
    MutexLock lk(mu_);
    engine_.engineWarmupUntil = clock_.steadyNow() + kWarmup;
  }

  const SteadyTime deadline = clock_.steadyNow() + kDriverWaitDeadline;
  const int total = static_cast<int>(devices.size());
  bool restarted = false;
  for (int pass = 1; !shuttingDown_.load(); ++pass) {
    int online = 0;
    bool silentNut = false;
    bool pipeStuck = false;
    for (auto& dev : devices) {
      if (shuttingDown_.load()) break;
      auto had = results.find(dev.UpsName);
      if (had != results.end() && had->second.OnlineCommunication) {
        ++online;
        continue;
      }
      const bool virtualDriver = nutmanager::isVirtualDriver(dev.Driver);
      if (pass >= 3 && virtualDriver && had != results.end()) continue;

      TelemetrySnapshot snap = collectSingleDevice(gatewayID, dev, v3);
      syncDeviceIdentityFromSnapshot(&dev, &snap, gatewayID);
      results[dev.UpsName] = snap;
      if (snap.OnlineCommunication) {
        ++online;
        if (vhStore_) (void)vhStore_->RecordFromSnapshot(snap, true);  // the store counts its write errors
        MutexLock lk(mu_);
        slots_.lastRawStatus[dev.UpsName] = statusText(snap);
      } else if (!virtualDriver) {
        silentNut = true;
        const std::string code = toUpperAscii(snap.Error.value_or(""));
        if (code == collector::kDriverNotConnectedError || code == collector::kUpsdNotRunningError) pipeStuck = true;
      }
    }
    if (shuttingDown_.load()) break;
    if (online == total || (!silentNut && pass >= 2) || clock_.steadyNow() >= deadline) break;

    {
      MutexLock lk(mu_);
      engine_.engineStatus = gofmt("Waiting for UPS drivers (%d/%d online)...", online, total);
    }
    emitEvent("dashboard-fast-refresh", true);
    if (!restarted && pass >= kUpsdRestartPass && pipeStuck) {
      restarted = true;
      LogTrace("Re-synchronizing upsd.exe for slow-initializing NUT driver pipe...");
      // The next pass reads again; a upsd that did not start is retried from the loop.
      if (auto st = manager_->RestartUpsd(); !st) scheduleEngineRetry(st.error());
      continue;
    }
    clock_.sleepFor(kPassPause, stopCh_.get_token());
  }

  int online = 0;
  for (auto& dev : devices) {
    auto it = results.find(dev.UpsName);
    if (it == results.end()) continue;
    TelemetrySnapshot& snap = it->second;
    if (!snap.OnlineCommunication && isTransientEngineWarmupError(snap.Error)) {
      auto kept = keptByUID.find(snap.DeviceUID);
      if (kept != keptByUID.end()) {
        TelemetrySnapshot fallback = kept->second;
        fallback.UpsName = dev.UpsName;
        fallback.Timestamp = snap.Timestamp;
        syncDeviceIdentityFromSnapshot(&dev, &fallback, gatewayID);
        snap = std::move(fallback);
      }
    }
    if (snap.OnlineCommunication) ++online;
  }
  LogTrace("Driver readiness check complete: %d/%d UPS device(s) online.", online, total);
  return results;
}

// ---------------------------------------------------------------------------------------------

void App::monitoringLoop(std::stop_token stop) {
  const std::stop_token stopCh = stopCh_.get_token();
  PollCycle cycle;
  for (;;) {
    int64_t sec = 0;
    {
      MutexLock lk(mu_);
      sec = shared_.cfg.PollIntervalSec;
    }
    const auto woke = fastPollCh_.waitForWake(clock_, effectivePollInterval(sec), stop, stopCh);
    if (woke.kind == FastPollQueue::Wake::Stopped) return;

    // A cycle never waits for an operation: it is skipped, and the request that woke it dropped.
    if (!opMu_.try_lock()) continue;
    UniqueLock op(opMu_, std::adopt_lock);
    if (shuttingDown_.load()) return;
    retryEngineStartIfDue();
    if (shuttingDown_.load()) return;
    cycle.restart(woke.kind == FastPollQueue::Wake::FastPoll);
    if (!runPollCycle(cycle)) return;
    op.unlock();

    for (const auto& r : cycle.replacements) {
      tasks_.spawn("requalify " + r.upsName,
                   [this, r] { hooks_.requalifySingleDevice(r.upsName, false, r.reason); });
    }
    if (cycle.fastPoll && !cycle.devices.empty()) emitEvent("dashboard-fast-refresh", true);
  }
}

namespace {

// A live entry that differs from the cycle's copy in any of these is another device, whatever
// its slot name: a delete and an add may hand a freed slot name to a new device.
bool sameDevice(const DeviceDescriptor& a, const DeviceDescriptor& b) {
  return a.UpsName == b.UpsName && a.Driver == b.Driver && a.Source == b.Source && a.Port == b.Port;
}

template <typename List>
auto* findSlot(List& devices, const std::string& slot) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceDescriptor& d) { return d.UpsName == slot; });
  return it == devices.end() ? nullptr : &*it;
}

}  // namespace

bool App::runPollCycle(PollCycle& cycle) {
  {
    MutexLock lk(mu_);
    cycle.devices = registry_.devices;
    cycle.gatewayID = shared_.cfg.GatewayID;
    cycle.warmupUntil = engine_.engineWarmupUntil;
  }
  if (cycle.devices.empty()) return true;
  cycle.liveCopy = cycle.devices;

  // From memory: the files are read again only once they changed, and one that cannot be read
  // leaves the last good settings in force.
  cycle.v3 = snmpV3Settings();
  cycle.smtp = smtpSettings().record;

  for (size_t i = 0; i < cycle.devices.size(); ++i) {
    if (shuttingDown_.load()) break;
    if (!pollOneDevice(i, cycle)) break;
  }
  recordCycleSamples(cycle);
  if (shuttingDown_.load()) return false;

  // The live list holds the identity facts of this cycle merged into whatever changed meanwhile;
  // that is the list to save and show, with the readings of the devices it still holds. A slot
  // whose device went away or was replaced during the cycle gets no reading until the next one.
  DeviceList& live = cycle.live;
  SnapshotMap readings;
  {
    MutexLock lk(mu_);
    live = registry_.devices;
    for (const DeviceDescriptor& d : live) {
      const DeviceDescriptor* read = findSlot(cycle.liveCopy, d.UpsName);
      if (!read || !sameDevice(*read, d)) continue;
      // The cycle's own map is not used again: its entries move over.
      if (auto node = cycle.snapshots.extract(d.UpsName)) readings.insert(std::move(node));
    }
    registry_.snapshots = readings;
  }
  saveActiveDevicesRuntime(live, readings);
  updateTraySeverity(live, readings);
  dispatchSmartDeadbandTelemetry(live, readings, cycle.fastPoll);
  evaluateAutoShutdown(live, readings);
  return true;
}

void App::recordCycleSamples(const PollCycle& cycle) {
  if (!vhStore_) return;
  std::vector<const TelemetrySnapshot*> samples;
  samples.reserve(cycle.devices.size());
  for (const auto& dev : cycle.devices) {
    if (auto it = cycle.snapshots.find(dev.UpsName); it != cycle.snapshots.end()) samples.push_back(&it->second);
  }
  // One disk write for the whole cycle; the store counts its write errors.
  (void)vhStore_->RecordFromSnapshots(samples, false);
}

bool App::pollOneDevice(size_t index, PollCycle& cycle) {
  DeviceDescriptor& dev = cycle.devices[index];
  TelemetrySnapshot snap = collectSingleDevice(cycle.gatewayID, dev, cycle.v3);
  if (shuttingDown_.load()) return false;

  const bool warmingUp = clock_.steadyNow() < cycle.warmupUntil;
  const SnmpIdentityVerdict verdict = hooks_.inspectSnmpDeviceIdentityOnPoll(dev, warmingUp, snap, cycle.v3);
  if (!verdict.pending) {
    syncDeviceIdentityFromSnapshot(&dev, &snap, cycle.gatewayID);
    const bool snmp = dev.Driver == "snmp-ups" || dev.Driver == nutmanager::kVirtualDriverRfc1628;
    if (snap.OnlineCommunication && snmp) hooks_.populateBaselineFromSnapshot(dev, snap);
  }
  if (verdict.confirmed) cycle.replacements.push_back({dev.UpsName, verdict.reason});

  const bool initialising = equalFoldAscii(snap.Error.value_or(""), collector::kDriverInitializingError);

  bool recovered = false;
  if (dev.Source.starts_with("COM")) {
    if (!snap.OnlineCommunication && !initialising && clock_.steadyNow() > cycle.warmupUntil) {
      recovered = healSilentSerialDevice(dev, cycle, snap);
    } else if (snap.OnlineCommunication) {
      MutexLock lk(mu_);
      slots_.comStaleReleased[dev.UpsName] = false;
    }
  }
  const bool healed = recovered && snap.OnlineCommunication;

  // The identity facts of an answered device reach its live entry, and so do the facts of a
  // healed serial device even while an identity mismatch is pending. The port and source a
  // recovery found follow whether or not the driver answered yet: ups.conf already names them,
  // and the saved list and the next configuration write must not put the old port back.
  const bool facts = snap.OnlineCommunication && (healed || !verdict.pending);
  if (facts || recovered) {
    DeviceDescriptor moved = cycle.liveCopy[index];
    moved.Port = dev.Port;
    moved.Source = dev.Source;
    MutexLock lk(mu_);
    if (mergeCycleIdentity(cycle.liveCopy[index], facts ? dev : moved, recovered) && recovered) {
      cycle.liveCopy[index].Port = dev.Port;
      cycle.liveCopy[index].Source = dev.Source;
    }
  }

  evaluateSmtpDeviceAlert(dev, snap, cycle.smtp);
  if (!initialising) noteStatusChange(dev, snap);
  cycle.snapshots[dev.UpsName] = std::move(snap);
  return true;
}

bool App::healSilentSerialDevice(DeviceDescriptor& dev, PollCycle& cycle, TelemetrySnapshot& snap) {
  bool released = false;
  WallTime lastTry{};
  {
    MutexLock lk(mu_);
    if (auto it = slots_.comStaleReleased.find(dev.UpsName); it != slots_.comStaleReleased.end()) released = it->second;
    if (auto it = slots_.comLastHealTry.find(dev.UpsName); it != slots_.comLastHealTry.end()) lastTry = it->second;
  }
  if (!released) {
    hooks_.releaseStaleComDriver(dev.UpsName);
    MutexLock lk(mu_);
    slots_.comStaleReleased[dev.UpsName] = true;
    slots_.comLastHealTry[dev.UpsName] = clock_.now();
    return false;
  }
  if (clock_.now() - lastTry < kHealRetryGap) return false;
  {
    MutexLock lk(mu_);
    slots_.comLastHealTry[dev.UpsName] = clock_.now();
  }
  if (shuttingDown_.load()) return false;
  if (!hooks_.recoverStaleComDevice(dev, cycle.devices)) return false;

  for (int i = 0; i < kHealRereads && !shuttingDown_.load(); ++i) {
    snap = collectSingleDevice(cycle.gatewayID, dev, cycle.v3);
    if (snap.OnlineCommunication) {
      syncDeviceIdentityFromSnapshot(&dev, &snap, cycle.gatewayID);
      break;
    }
    if (i + 1 < kHealRereads) clock_.sleepFor(1s, stopCh_.get_token());
  }
  if (snap.OnlineCommunication) {
    MutexLock lk(mu_);
    slots_.comStaleReleased[dev.UpsName] = false;
  }
  return true;
}

bool App::mergeCycleIdentity(const DeviceDescriptor& before, const DeviceDescriptor& after, bool moveBus) {
  DeviceDescriptor* found = findSlot(registry_.devices, before.UpsName);
  if (!found || !sameDevice(*found, before)) return false;
  DeviceDescriptor& live = *found;
  // Keys this cycle wrote whose value the live entry does not hold yet. The same options as at
  // the start of the cycle wrote nothing; most cycles only confirm what the live entry holds.
  const auto written = [&](std::string_view key) -> std::optional<std::string> {
    auto now = nutmanager::optionValue(after.Options, key);
    if (!now || now == nutmanager::optionValue(before.Options, key)) return std::nullopt;
    return now;
  };
  // The identity facts and the hardware-identity baseline are the keys a cycle owns.
  static constexpr auto keys = [] {
    std::array<std::string_view, std::size(kCycleIdentityKeys) + std::size(kBaselineKeys)> all{};
    auto end = std::copy(std::begin(kCycleIdentityKeys), std::end(kCycleIdentityKeys), all.begin());
    std::copy(std::begin(kBaselineKeys), std::end(kBaselineKeys), end);
    return all;
  }();
  bool changes = false;
  if (after.Options != before.Options) {
    for (std::string_view key : keys) {
      const auto now = written(key);
      if (now && nutmanager::optionOr(live.Options, key) != *now) {
        changes = true;
        break;
      }
    }
  }
  if (changes) {
    nutmanager::OptionMap merged = live.Options ? *live.Options : nutmanager::OptionMap{};
    for (std::string_view key : keys) {
      if (const auto now = written(key)) merged[std::string(key)] = *now;
    }
    live.Options = nutmanager::makeOptions(std::move(merged));
  }
  if (moveBus) {
    live.Port = after.Port;
    live.Source = after.Source;
  }
  return true;
}

void App::noteStatusChange(const DeviceDescriptor& dev, const TelemetrySnapshot& snap) {
  std::string current;
  if (snap.Status) {
    current = snap.Status->Raw;
  } else if (snap.Error) {
    current = gofmt("ERR:%v", *snap.Error);
  }
  const bool verified = optionOr(dev.Options, "verified_online") == "true";

  MutexLock lk(mu_);
  std::string& last = slots_.lastRawStatus[dev.UpsName];
  if (!last.empty() && last != current && verified) {
    const std::string prevHuman = collector::FormatHumanStatus(last, "");
    const std::string curHuman = collector::FormatHumanStatus(current, "");
    if (eventStore_) {
      collector::UpsEventRecord rec;
      rec.UpsName = dev.UpsName;
      rec.DeviceUID = snap.DeviceUID;
      rec.SourceIP = dev.Source;
      rec.SnmpVersion = "poll";
      rec.EventType = "STATUS_CHANGED";
      rec.Severity = collector::EvaluateSnapshotSeverity(snap);
      rec.Summary = gofmt("Power State Transition: %s -> %s", prevHuman, curHuman);
      rec.Details = nlohmann::json{{"previous", last}, {"current", current}};
      (void)eventStore_->AppendEvent(std::move(rec));
    }
    const std::map<std::string, std::string> details{{"previous", last},
                                                     {"current", current},
                                                     {"human_summary", gofmt("%s -> %s", prevHuman, curHuman)},
                                                     {"device_uid", snap.DeviceUID}};
    if (mqttTransport_) mqttTransport_->PublishEvent(dev.UpsName, "STATUS_CHANGED", details);
    if (hooks_.onCloudEvent) hooks_.onCloudEvent(dev.UpsName, "STATUS_CHANGED", details);
  }
  if (snap.OnlineCommunication || verified) last = current;
}

// ---------------------------------------------------------------------------------------------

void App::replaceDevices(DeviceList devices) {
  MutexLock lk(mu_);
  registry_.devices = std::move(devices);
  registry_.registryLoaded = true;
}

void App::replaceSnapshots(SnapshotMap snapshots) {
  MutexLock lk(mu_);
  registry_.snapshots = std::move(snapshots);
}

DeviceList App::deviceList() const {
  MutexLock lk(mu_);
  return registry_.devices;
}

SnapshotMap App::latestSnapshots() const {
  MutexLock lk(mu_);
  return registry_.snapshots;
}

}  // namespace vorda::app
