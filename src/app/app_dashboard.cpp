// The page's one record of the agent and its devices, built fresh on every call from copies
// taken under the state lock and from the components' own status calls.

#include "app/app_dashboard.h"

#include <cmath>

#include "app/app.h"
#include "app/app_commands.h"
#include "app/app_monitor.h"
#include "app/app_settings.h"
#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

using collector::MetricMap;
using collector::TelemetrySnapshot;
using nutmanager::optionOr;

namespace {

// Turns the registered devices and their latest readings into the one JSON object the page draws
// from. GetDashboardState copies the shared state while it holds mu_, lets go of the lock, and
// then builds a record per device with the helpers here, which accept a null metric map and fall
// back to a default. The history, transport, event and settings sources are asked after the lock
// is released, so a slow one does not block other users of the state. The device uid has to be
// settled before the voltage history is fetched, because the history is looked up by it.
const collector::MetricValue* findMetric(const MetricMap* metrics, std::string_view name) {
  if (!metrics) return nullptr;
  auto it = metrics->find(name);
  return it == metrics->end() ? nullptr : &it->second;
}

// The "%v" text of a metric; empty when absent.
std::string metricText(const MetricMap* metrics, std::string_view name) {
  const auto* v = findMetric(metrics, name);
  return v ? collector::metricAsText(*v) : std::string();
}

// A missing metric, a text that does not convert, and a NaN or infinity come out as 0. JSON has no
// notation for the last two, so they must not get through. A reader of the record cannot tell a
// missing reading from a real 0.
double metricNumber(const MetricMap* metrics, std::string_view name) {
  const auto* v = findMetric(metrics, name);
  if (!v) return 0;
  const auto [d, ok] = asFloat(*v);
  return ok && std::isfinite(d) ? d : 0;
}

// The names are tried in the order given and the first one present wins. If input.voltage reads
// "230" the result is "230V" even when pv.voltage is there too; with neither it is "--".
std::string voltageText(const MetricMap* metrics, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (const auto* v = findMetric(metrics, n)) return collector::metricAsText(*v) + "V";
  }
  return "--";
}

// Error is optional, so it is tested before it is read. powerStatus and statusSeverity both ask
// here, which keeps the text and the severity of a starting driver in step.
bool isDriverInitializing(const TelemetrySnapshot& s) {
  return s.Error && equalFoldAscii(*s.Error, "DRIVER-INITIALIZING");
}

// The order of the checks carries the meaning: no snapshot yet, then online, then a driver still
// starting, and what is left counts as lost. An online device without a Status is still shown as
// initializing.
std::string powerStatus(const TelemetrySnapshot* snap, const MetricMap* metrics) {
  if (!snap) return "Initializing";
  if (snap->OnlineCommunication) {
    if (!snap->Status) return "Initializing";
    return collector::FormatHumanStatus(snap->Status->Raw, metricText(metrics, "input.source"));
  }
  if (isDriverInitializing(*snap)) return "Initializing Driver...";
  if (!snap->ErrorDetail.empty()) {
    // Error "timeout" with the detail "no reply" reads "Communication Lost (timeout — no reply)".
    // An absent Error is printed as "<nil>".
    return gofmt("Communication Lost (%v — %s)", snap->Error.value_or("<nil>"), snap->ErrorDetail);
  }
  return gofmt("Communication Lost (%v)", snap->Error.value_or("<nil>"));
}

// A device with no reading yet and one whose driver is starting are settled here as a warning, so
// EvaluateSnapshotSeverity gets an existing snapshot that is past the start.
std::string statusSeverity(const TelemetrySnapshot* snap) {
  if (!snap || isDriverInitializing(*snap)) return "warning";
  return collector::EvaluateSnapshotSeverity(*snap);
}

}  // namespace

// Looks for words inside the lower-cased type, so "Rack PDU" gives "PDU". The order decides when
// several match: "ats pdu" is "ATS/STS", and a PDU that also reports pv.voltage stays "PDU".
std::string detectDeviceTypeBadge(const MetricMap* metrics) {
  // An absent value prints as Go's "<nil>", which matches none of the words below.
  const std::string t = toLowerAscii(findMetric(metrics, "device.type") ? metricText(metrics, "device.type") : "<nil>");
  if (t.find("ats") != std::string::npos || t.find("sts") != std::string::npos) return "ATS/STS";
  if (t.find("pdu") != std::string::npos) return "PDU";
  if (t.find("scd") != std::string::npos || t.find("solar") != std::string::npos ||
      findMetric(metrics, "pv.voltage") != nullptr) {
    return "SOLAR";
  }
  return "UPS";
}

// Both tests ignore case and both must hold: driver.parameter.community is secret,
// driver.parameter.port is not, and a name outside the prefix passes even if it contains "token".
bool isSecretMetricName(std::string_view name) {
  if (!hasPrefixFold(name, "driver.parameter.")) return false;
  const std::string lower = toLowerAscii(name);
  for (std::string_view word : {"password", "passphrase", "community", "secret", "token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A null map gives an empty object rather than JSON null, so the field keeps its shape for a
// device that has not been read yet.
json::Json dashboardRawMetrics(const MetricMap* metrics) {
  if (!metrics) return json::Json::object();
  // The map's keys are unique and sorted already: appended without a lookup each.
  json::Json out = json::objectWithCapacity(metrics->size());
  for (const auto& [name, value] : *metrics) {
    // The name is dropped together with its value, so the page does not even learn that the
    // parameter is set.
    if (isSecretMetricName(name)) continue;
    json::appendNew(out, name, collector::toJson(value));
  }
  return out;
}

json::Json App::GetDashboardState() {
  // Step 1: copies only, under the state lock. Device options are immutable shared maps, so the
  // copied list keeps the values they hold now.
  DeviceList devices;
  SnapshotMap snapshots;
  AgentConfig cfg;
  std::string engineStatus, banner;
  bool isScanning = false, isRestoring = false, pendingTip = false;
  json::Json winusbOffer(nullptr), mibNotice(nullptr);
  {
    MutexLock lk(mu_);
    devices = registry_.devices;
    snapshots = registry_.snapshots;
    cfg = shared_.cfg;
    engineStatus = engine_.engineStatus;
    isScanning = engine_.isScanning;
    isRestoring = engine_.isRestoring;
    pendingTip = notices_.pendingCloudTip;
    banner = shutdown_.shutdownBanner;
    // Both values start as JSON null and stay so when nothing is pending.
    if (notices_.pendingWinUsbOffer) winusbOffer = json::textMap(*notices_.pendingWinUsbOffer);
    if (notices_.pendingCloudMibNotice) mibNotice = *notices_.pendingCloudMibNotice;
  }

  json::Json list = json::Json::array();
  list.get_ref<json::Json::array_t&>().reserve(devices.size());
  for (const auto& dev : devices) {
    // Snapshots are keyed by slot name. Without an entry both pointers stay null and the helpers
    // yield "Initializing", "warning", "--" and 0.
    auto it = snapshots.find(dev.UpsName);
    const TelemetrySnapshot* snap = it == snapshots.end() ? nullptr : &it->second;
    const MetricMap* metrics = snap && snap->Metrics ? snap->Metrics.get() : nullptr;

    // The reading comes first and the option stored with the device second, so a silent device can
    // still show its maker and model.
    std::string maker = metricText(metrics, "device.mfr");
    if (maker.empty()) maker = optionOr(dev.Options, "vendor");
    std::string model = metricText(metrics, "device.model");
    if (model.empty()) model = optionOr(dev.Options, "model");

    std::string uid = snap ? snap->DeviceUID : std::string();
    // A snapshot may lack a uid. One is then derived from the gateway, the device record and the
    // metrics, so that the history lookup below has a key.
    if (uid.empty()) {
      uid = collector::BuildStableDeviceUID(cfg.GatewayID, dev.UpsName, dev.Source, dev.Driver, dev.Options.get(),
                                            dev.Port, metrics);
    }

    std::string mode = optionOr(dev.Options, "mib_profile_mode");
    if (mode.empty()) mode = "auto";
    std::string coverage = optionOr(dev.Options, "mib_coverage");
    const std::string sysOID = optionOr(dev.Options, "sys_oid");
    mibstore::ProfileInfo profile;
    if (mibStore_ && !sysOID.empty()) profile = mibStore_->ProfileInfoForSysOID(sysOID);
    // A known profile lifts the coverage for this record; the device's options are not changed.
    // With mode "auto" and coverage "unsupported_private" a found profile gives "verified_mib",
    // and the upload hint below is then not set.
    if (profile.found && mode != "base_only" && coverage != "full_nut") coverage = "verified_mib";
    std::string hint;
    if (mode != "base_only") {
      if (coverage == "standard_rfc1628") hint = kMibHintStandard;
      if (coverage == "unsupported_private") hint = kMibHintPrivate;
    }

    // Room for every key up front: growing an object copies its members (the history included).
    json::Json d = json::objectWithCapacity(23);
    d["id"] = dev.UpsName;
    d["device_uid"] = uid;
    d["type"] = detectDeviceTypeBadge(metrics);
    d["bus"] = dev.Source;
    d["driver"] = dev.Driver;
    d["model"] = collector::SanitizeNutModelName(maker, model);
    d["online"] = snap ? snap->OnlineCommunication : false;
    d["power_status"] = powerStatus(snap, metrics);
    d["status_severity"] = statusSeverity(snap);
    d["in_v"] = voltageText(metrics, {"input.voltage", "pv.voltage"});
    d["out_v"] = voltageText(metrics, {"output.voltage"});
    d["battery_pct"] = json::number(metricNumber(metrics, "battery.charge"));
    d["load_pct"] = json::number(metricNumber(metrics, "ups.load"));
    d["sys_oid"] = sysOID;
    d["mib_coverage"] = coverage;
    d["has_mib_profile"] = profile.found;
    d["mib_module_name"] = profile.found ? profile.moduleName : std::string();
    d["mib_profile_source"] = profile.found ? profile.source : std::string();
    d["mib_profile_mode"] = mode;
    d["mib_hint"] = hint;
    d["allow_commands"] = isDeviceCommandsAllowedOption(dev.Options);
    d["voltage_history"] =
        collector::toJson(vhStore_ ? vhStore_->GetHistorySummary(uid) : collector::VoltageHistorySummary{});
    d["raw_metrics"] = dashboardRawMetrics(metrics);
    list.push_back(std::move(d));
  }

  // Step 8: the components' status calls and the sealed files, outside the state lock.
  std::string cloudStatus = "Unpaired", pairedURL, nodeID;
  // The gateway id is asked for when paired; otherwise cloud_node_id stays empty.
  bool paired = false;
  if (mqttTransport_) {
    cloudStatus = mqttTransport_->StatusSummary();
    pairedURL = mqttTransport_->PairedServerURL();
    paired = mqttTransport_->IsCloudPaired();
    if (paired) nodeID = mqttTransport_->ActiveGatewayID();
  }
  // Null means there is no event store, while an empty array means the store has no events.
  json::Json events(nullptr);
  if (eventStore_) {
    events = json::Json::array();
    for (const auto& rec : eventStore_->GetRecentEvents(30)) events.push_back(collector::toJson(rec));
  }
  const dpapi::SnmpV3Credentials v3 = snmpV3Settings();
  // The page learns whether a write credential is stored, not what it is.
  const bool writeConfigured = snmpWriteCredentialStored(v3, "");
  const bool smtpEnabled = smtpSettings().record.Enabled;

  // History that cannot be written shows on the engine line, the one status text the page
  // always draws, until a write succeeds again.
  auto noteHistoryFault = [&engineStatus](const char* kind, const std::optional<Error>& e) {
    if (e) engineStatus += gofmt(" | %s not saved (%s)", kind, e->message());
  };
  // The notes go onto the local copy of the status and must be added before it is put into the
  // record. Two faults give "Monitoring | Voltage history not saved (...) | Event history not
  // saved (...)".
  if (vhStore_) noteHistoryFault("Voltage history", vhStore_->currentWriteError());
  if (eventStore_) noteHistoryFault("Event history", eventStore_->currentWriteError());

  // The 20 counts the keys set below, shutdown_cfg and discovery_cfg included. Raise it with a new
  // key, or the object has to grow and copies the device list.
  json::Json s = json::objectWithCapacity(20);
  s["gateway_id"] = cfg.GatewayID;
  s["cloud_node_id"] = nodeID;
  s["engine_status"] = engineStatus;
  s["is_scanning"] = isScanning;
  s["is_restoring"] = isRestoring;
  s["show_cloud_tip"] = pendingTip && !paired;
  s["smtp_enabled"] = smtpEnabled;
  s["devices"] = std::move(list);
  s["cloud_status"] = cloudStatus;
  s["paired_server_url"] = pairedURL;
  s["trap_status"] = trapReceiver_ ? trapReceiver_->StatusMap() : json::Json(nullptr);
  s["mib_stats"] = mibStore_ ? mibStore_->SummaryStats() : json::Json(nullptr);
  s["recent_events"] = std::move(events);
  s["winusb_offer"] = std::move(winusbOffer);
  s["cloud_mib_notice"] = std::move(mibNotice);
  s["shutdown_banner"] = banner;
  s["commands_master_enabled"] = cfg.CommandsMasterEnabled;
  s["snmp_write_configured"] = writeConfigured;
  json::Json sc = json::objectWithCapacity(6);
  sc["auto_shutdown_enabled"] = cfg.AutoShutdownEnabled;
  sc["shutdown_on_lb_flag"] = cfg.ShutdownOnLbFlag;
  sc["shutdown_battery_pct"] = json::number(cfg.ShutdownBatteryPct);
  sc["shutdown_runtime_min"] = json::number(cfg.ShutdownRuntimeMin);
  sc["shutdown_delay_sec"] = cfg.ShutdownDelaySec;
  sc["shutdown_target_device_uid"] = cfg.ShutdownTargetDeviceUID;
  s["shutdown_cfg"] = std::move(sc);
  // An absent list and an empty one both give an empty text; "public" and "ups" give "public,
  // ups".
  auto joined = [](const std::optional<std::vector<std::string>>& l) {
    std::string out;
    for (const auto& item : l.value_or(std::vector<std::string>{})) {
      if (!out.empty()) out += ", ";
      out += item;
    }
    return out;
  };
  json::Json dc = json::objectWithCapacity(9);
  dc["poll_interval_sec"] = cfg.PollIntervalSec;
  dc["snmp_communities"] = joined(cfg.SnmpCommunities);
  dc["snmp_targets"] = joined(cfg.SnmpTargets);
  dc["enable_wmi_hid_fallback"] = cfg.EnableWmiHidFallback;
  dc["snmp_auto_lan"] = cfg.SnmpAutoLan;
  dc["trap_receiver_enabled"] = cfg.TrapReceiverEnabled;
  dc["trap_listen_port"] = cfg.TrapListenPort;
  // The configuration holds this switch negated, so it is turned round for the page.
  dc["auto_cloud_mib_sync"] = !cfg.DisableAutoCloudMib;
  dc["anonymous_diagnostics_enabled"] = cfg.AnonymousDiagnosticsEnabled;
  s["discovery_cfg"] = std::move(dc);
  return s;
}

}  // namespace vorda::app
