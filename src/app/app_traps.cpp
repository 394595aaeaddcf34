// The App's side of SNMP traps: the receiver's registry, each accepted trap (live read, event
// record, cloud event, page events, fast poll) and the trap port's firewall rule.

#include "app/app_traps.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "app/app.h"
#include "collector/rfc1628.h"
#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {
namespace {

// Every token the fast probe can report: the output source, LB, ALARM and the alarm table's.
const std::set<std::string>& probeVocabulary() {
  static const std::set<std::string> vocab = [] {
    std::set<std::string> v = {"OFF", "OL", "BYPASS", "OB", "BOOST", "TRIM", "LB", "ALARM"};
    for (const auto& [oid, row] : collector::rfc1628AlarmMap()) {
      for (const auto& t : row.tokens) v.insert(toUpperAscii(t));
    }
    return v;
  }();
  return vocab;
}

bool hasTokenUpper(const std::vector<std::string>& tokens, std::string_view want) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return toUpperAscii(t) == want; });
}

// The metric as a finite number, else -1.
double voltageOf(const collector::MetricMap& m) {
  auto it = m.find("input.voltage");
  if (it == m.end()) return -1;
  std::optional<double> v;
  if (const auto* i = std::get_if<int64_t>(&it->second)) v = static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&it->second)) v = *d;
  if (const auto* s = std::get_if<std::string>(&it->second)) v = collector::parseFloat64(trimSpace(*s));
  if (!v || !std::isfinite(*v)) return -1;
  return *v;
}

nlohmann::json varBindsJson(const trapreceiver::DecodedTrap& d) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : d.VarBinds) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out[k] = *i;
    } else {
      out[k] = std::get<std::string>(v);
    }
  }
  return out;
}

std::string joinTokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// Trap texts come from the sender: in the log they stay on their one line and bounded.
std::string forLogLine(std::string_view s) {
  std::string out = cutUtf8(s, 512);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::string liveStatusKeepingTokens(const std::string& lastStatus, const std::string& probeStatus) {
  const auto probe = collector::splitBlanks(probeStatus);
  if (probe.empty()) return {};
  const auto last = collector::splitBlanks(lastStatus);
  const bool lineMoved = hasTokenUpper(last, "OL") != hasTokenUpper(probe, "OL") ||
                         hasTokenUpper(last, "OB") != hasTokenUpper(probe, "OB");
  std::vector<std::string> kept;
  for (const auto& t : last) {
    const std::string up = toUpperAscii(t);
    if (probeVocabulary().contains(up)) continue;  // the probe speaks for these
    if (lineMoved && (up == "CHRG" || up == "DISCHRG")) continue;
    kept.push_back(t);
  }
  return joinTokens(collector::mergeStatusTokens(probe, kept));
}

bool statusTokensDiffer(const std::string& a, const std::string& b) {
  auto set = [](const std::string& s) {
    std::set<std::string> out;
    for (const auto& t : collector::splitBlanks(s)) out.insert(toUpperAscii(t));
    return out;
  };
  return set(a) != set(b);
}

TrapLiveView judgeTrapAgainstLiveState(const trapreceiver::DecodedTrap& decoded,
                                       const collector::TelemetrySnapshot* last, const collector::MetricMap& probe) {
  TrapLiveView v;
  v.summary = decoded.Summary;
  v.severity = decoded.Severity;
  if (last && last->Status) v.beforeStatus = last->Status->Raw;
  const double beforeVolts = last && last->Metrics ? voltageOf(*last->Metrics) : -1;
  std::string probeStatus;
  if (auto it = probe.find("ups.status"); it != probe.end()) probeStatus = collector::metricAsText(it->second);
  v.afterStatus = liveStatusKeepingTokens(v.beforeStatus, probeStatus);
  const double afterVolts = voltageOf(probe);

  if (!v.beforeStatus.empty() && !v.afterStatus.empty() && statusTokensDiffer(v.beforeStatus, v.afterStatus)) {
    v.statusChanged = true;
    v.summary = gofmt("%s [Live State: %s -> %s]", v.summary, collector::FormatHumanStatus(v.beforeStatus, ""),
                      collector::FormatHumanStatus(v.afterStatus, ""));
    const collector::StatusInfo info = collector::BuildStatusInfo(v.afterStatus);
    // A severity is raised here, never lowered.
    if (info.LowBattery || info.Overload || info.OfflineOff) {
      v.severity = collector::kSeverityCritical;
    } else if ((info.OnBattery || info.Bypass || info.HasAlarm) &&
               (v.severity == "info" || v.severity == collector::kSeverityNormal)) {
      v.severity = collector::kSeverityWarning;
    }
  } else if (beforeVolts >= 0 && afterVolts >= 0 && std::fabs(beforeVolts - afterVolts) >= 2) {
    v.summary = gofmt("%s [Input Voltage: %.0fV -> %.0fV]", v.summary, beforeVolts, afterVolts);
  } else if (decoded.EventType == trapreceiver::kEventTestTrap) {
    v.summary = gofmt("%s (Verified \u2014 Live UPS power normal)", v.summary);
  }
  return v;
}

void App::syncTrapReceiverRegistry() {
  if (!trapReceiver_) return;
  std::vector<nutmanager::DeviceDescriptor> devices;
  std::map<std::string, std::string> uids;
  std::vector<std::string> communities;
  {
    MutexLock lk(mu_);
    devices = registry_.devices;
    for (const auto& [slot, snap] : registry_.snapshots) uids[slot] = snap.DeviceUID;
    communities = shared_.cfg.SnmpCommunities.value_or(std::vector<std::string>{});
  }
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  trapReceiver_->SyncDevices(devices, uids, communities, v3);
}

DeviceTrapQueues::Offer DeviceTrapQueues::offer(const std::string& slot, Item item) {
  std::lock_guard lk(mu_);
  Queue& q = queues_[slot];
  if (q.waiting.size() >= kMaxWaiting) {
    ++q.refused;
    return Offer::Refused;
  }
  q.waiting.push_back(std::move(item));
  if (q.worker) return Offer::Queued;
  q.worker = true;
  return Offer::StartWorker;
}

DeviceTrapQueues::Batch DeviceTrapQueues::take(const std::string& slot) {
  std::lock_guard lk(mu_);
  Batch b;
  auto it = queues_.find(slot);
  if (it == queues_.end()) return b;
  b.items.swap(it->second.waiting);
  b.refused = std::exchange(it->second.refused, 0);
  if (b.items.empty()) queues_.erase(it);  // the worker ends with its queue
  return b;
}

std::vector<DeviceTrapQueues::Item> DeviceTrapQueues::abandon(const std::string& slot) {
  std::lock_guard lk(mu_);
  std::vector<Item> out;
  if (auto it = queues_.find(slot); it != queues_.end()) {
    out.swap(it->second.waiting);
    queues_.erase(it);
  }
  return out;
}

void App::acceptIncomingTrap(const trapreceiver::IncomingTrapEvent& ev) {
  if (ev.MatchedDevs.empty()) return;
  const auto shared = std::make_shared<const trapreceiver::IncomingTrapEvent>(ev);
  const auto left = std::make_shared<std::atomic<std::size_t>>(ev.MatchedDevs.size());
  for (std::size_t i = 0; i < shared->MatchedDevs.size(); ++i) {
    const std::string slot = shared->MatchedDevs[i].UpsName;
    DeviceTrapQueues::Item item{shared, i, left};
    switch (trapQueues_.offer(slot, item)) {
      case DeviceTrapQueues::Offer::Queued:
        break;
      case DeviceTrapQueues::Offer::Refused:
        finishQueuedTrap(item);  // counted; the worker reports it when it next takes the queue
        break;
      case DeviceTrapQueues::Offer::StartWorker:
        if (!tasks_.spawn("trap " + slot, [this, slot](std::stop_token stop) { runDeviceTrapWorker(slot, stop); })) {
          // Shutting down, or no room for a task: these traps are not handled.
          for (const auto& gone : trapQueues_.abandon(slot)) finishQueuedTrap(gone);
        }
        break;
    }
  }
}

void App::finishQueuedTrap(const DeviceTrapQueues::Item& item) {
  // One fast poll per trap, once its last device is done; a full queue drops it.
  if (item.devicesLeft->fetch_sub(1) == 1) (void)triggerFastPoll("snmp_trap");
}

void App::runDeviceTrapWorker(const std::string& slot, std::stop_token stop) {
  while (true) {
    DeviceTrapQueues::Batch batch = trapQueues_.take(slot);
    if (batch.refused > 0) {
      LogTrace("[SNMP TRAP] %d trap(s) for %s were not recorded: %d were already waiting for its live read",
               batch.refused, slot, DeviceTrapQueues::kMaxWaiting);
    }
    if (batch.items.empty()) return;
    if (!stop.stop_requested() && !shuttingDown_.load()) {
      std::vector<DeviceTrap> traps;
      traps.reserve(batch.items.size());
      for (const auto& item : batch.items) traps.push_back({item.ev.get(), &item.ev->MatchedDevs[item.device]});
      handleDeviceTraps(traps, dpapi::LoadSnmpV3Credentials(appRoot_).record);  // defaults when unreadable
    }
    for (const auto& item : batch.items) finishQueuedTrap(item);
  }
}

void App::handleIncomingTrap(const trapreceiver::IncomingTrapEvent& ev) {
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;  // defaults when unreadable
  for (const auto& d : ev.MatchedDevs) handleDeviceTraps({DeviceTrap{&ev, &d}}, v3);
  (void)triggerFastPoll("snmp_trap");  // a full queue drops it: a poll is due anyway
}

void App::handleDeviceTraps(const std::vector<DeviceTrap>& traps, const dpapi::SnmpV3Credentials& v3) {
  if (traps.empty()) return;
  // The newest trap carries the newest registry entry: the device is read where it is now.
  const trapreceiver::AuthorizedSnmpDevice& target = *traps.back().device;
  std::optional<collector::TelemetrySnapshot> first;
  {
    MutexLock lk(mu_);
    if (auto it = registry_.snapshots.find(target.UpsName); it != registry_.snapshots.end()) first = it->second;
  }
  // Without any App lock: the probe waits on the network.
  const collector::MetricMap probe = hooks_.fastProbeSnmpDirect(target.Target, target.SnmpVersion, target.Community, v3);

  for (std::size_t i = 0; i < traps.size(); ++i) {
    const trapreceiver::IncomingTrapEvent& ev = *traps[i].ev;
    const trapreceiver::AuthorizedSnmpDevice& d = *traps[i].device;
    const std::string versionUpper = toUpperAscii(ev.SnmpVersion);
    // Later traps of the batch see the snapshot as the earlier ones left it: one change is
    // reported once, by the first trap that saw it.
    std::optional<collector::TelemetrySnapshot> last = first;
    if (i > 0) {
      last.reset();
      MutexLock lk(mu_);
      if (auto it = registry_.snapshots.find(d.UpsName); it != registry_.snapshots.end()) last = it->second;
    }
    const TrapLiveView view = judgeTrapAgainstLiveState(ev.Decoded, last ? &*last : nullptr, probe);
    if (view.statusChanged) {
      std::optional<collector::TelemetrySnapshot> updated;
      {
        MutexLock lk(mu_);
        auto it = registry_.snapshots.find(d.UpsName);
        // A device deleted meanwhile is not brought back.
        if (it != registry_.snapshots.end() && it->second.Metrics) {
          // Readers use the stored map outside the lock: it is replaced, never changed.
          auto metrics = std::make_shared<collector::MetricMap>(*it->second.Metrics);
          for (const auto& [k, val] : probe) (*metrics)[k] = val;
          (*metrics)["ups.status"] = view.afterStatus;
          it->second.Metrics = std::move(metrics);
          it->second.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(view.afterStatus));
          updated = it->second;
        }
      }
      // The database write waits for the disk: never under the state lock.
      if (updated && vhStore_) (void)vhStore_->RecordFromSnapshot(*updated, true);  // failures reach the store's handler
    }

    nlohmann::json details = nlohmann::json::object();
    details["source_ip"] = ev.SourceIP;
    details["source_port"] = ev.SourcePort;
    details["snmp_version"] = ev.SnmpVersion;
    details["trap_oid"] = ev.Decoded.TrapOID;
    details["trap_name"] = ev.Decoded.TrapName;
    details["mib_module"] = ev.Decoded.MibModule;
    details["severity"] = view.severity;
    details["summary"] = view.summary;
    details["varbinds"] = varBindsJson(ev.Decoded);
    details["before_status"] = view.beforeStatus;
    details["after_status"] = view.afterStatus;

    collector::UpsEventRecord rec;
    rec.UnixTs = unixSeconds(ev.ReceivedAt);
    rec.UpsName = d.UpsName;
    rec.DeviceUID = !d.DeviceUID.empty() ? d.DeviceUID : (last ? last->DeviceUID : std::string());
    rec.SourceIP = ev.SourceIP;
    rec.SnmpVersion = ev.SnmpVersion;
    rec.TrapOID = ev.Decoded.TrapOID;
    rec.EventType = ev.Decoded.EventType;
    rec.Severity = view.severity;
    rec.Summary = view.summary;
    rec.Details = details;
    if (eventStore_) rec = eventStore_->AppendEvent(std::move(rec));

    LogTrace("[SNMP TRAP %s] %s (%s) -> %s [OID: %s, Severity: %s]", versionUpper, d.UpsName, ev.SourceIP,
             forLogLine(view.summary), forLogLine(ev.Decoded.TrapOID), view.severity);

    // The cloud event carries texts only: numbers in decimal, the bindings as JSON.
    std::map<std::string, std::string> cloud;
    for (const auto& [k, val] : details.items()) cloud[k] = val.is_string() ? val.get<std::string>() : val.dump();
    publishCloudEvent(d.UpsName, ev.Decoded.EventType, cloud);

    emitEvent("snmp-trap-received", collector::toJson(rec));
    emitEvent("dashboard-fast-refresh", true);
  }
}

std::string App::AuthorizeTrapFirewall() {
  int64_t port = 0;
  {
    MutexLock lk(mu_);
    port = shared_.cfg.TrapListenPort;
  }
  // The configuration is normalised on load: the port is 1..65535 from here on.
  if (port <= 0 || port > 65535) port = trapreceiver::kDefaultTrapPort;
  if (auto st = trapFirewall_->EnsureFirewallRule(static_cast<int>(port)); !st) {
    LogTrace("Host firewall rule registration failed for UDP %d: %v", port, st.error());
    return st.error().message();
  }
  if (trapReceiver_) (void)trapReceiver_->RefreshFirewallState();
  LogTrace("Host firewall inbound rule verified for UDP port %d.", port);
  return "OK";
}

}  // namespace vorda::app
