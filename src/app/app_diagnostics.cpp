// The support upload (the page's button and the cloud command) and the anonymous compatibility
// events after scans and USB access upgrades.
//
// An upload runs only from those two places: SendDiagnosticsReport (bound to the page, behind
// the page's session) and handleCloudDiagnosticsUploadCommand (reached only from the cloud
// command intake, after its freshness and replay checks). Nothing uploads on a timer.

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "app/app.h"
#include "app/slot_names.h"
#include "collector/device_uid.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "platform/machine_id.h"

namespace vorda::app {

using nutmanager::DeviceDescriptor;
using nutmanager::optionOr;

namespace {

// Joins the two ids in lower case, so ids from different sources compare equal. With both options
// absent the join is just ":", which is turned into an empty string; callers take empty as "no USB
// id" and leave the device out of hints and of the seen set.
std::string usbIdentifier(const DeviceDescriptor& d) {
  std::string id = toLowerAscii(trimSpace(optionOr(d.Options, "vendorid") + ":" + optionOr(d.Options, "productid")));
  return id == ":" ? std::string() : id;
}

// Drops the Windows device prefix, so "\\.\COM12" and "COM12" give the same key. Port sets and the
// lookup by port both depend on each side having gone through here.
std::string normalisePort(std::string_view port) {
  std::string p = trimSpace(port);
  if (p.starts_with("\\\\.\\")) p.erase(0, 4);
  return p;
}

// Removes the identifying texts the agent knows (host name, gateway, the device's address and
// serial) from a model text, in any letter case: as whole words, and anywhere when they are long
// enough not to be part of an ordinary word.
std::string stripKnown(std::string text, const std::vector<std::string>& known) {
  // The cast matters: isalnum is undefined for negative values, which bytes of non-ASCII text can
  // be where char is signed.
  auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (const auto& k : known) {
    const std::string needle = toLowerAscii(trimSpace(k));
    // Absent options arrive here as empty strings. An empty needle could match without removing
    // anything, and the loop below would then never move on; a single character says too little to
    // be worth removing.
    if (needle.size() < 2) continue;
    size_t pos = 0;
    // The text is lowered again on each pass because an erase changes it. Positions found in the
    // lowered copy are applied to the text itself, so lowering must keep the length.
    while ((pos = toLowerAscii(text).find(needle, pos)) != std::string::npos) {
      const bool wordStart = pos == 0 || !wordChar(text[pos - 1]);
      const bool wordEnd = pos + needle.size() >= text.size() || !wordChar(text[pos + needle.size()]);
      // With the needle "ups", "Smart-UPS 1500" becomes "Smart- 1500", since a hyphen and a space
      // bound the match, while "Upsilon" stays whole. A needle of six or more characters, such as
      // "office", is also cut out of "backoffice2".
      if (needle.size() >= 6 || (wordStart && wordEnd)) {
        text.erase(pos, needle.size());
      } else {
        ++pos;
      }
    }
  }
  return text;
}

}  // namespace

// Empty without a transport; portalHasAddress then judges the portal's default address instead.
std::string App::pairedServerURL() const {
  return mqttTransport_ ? mqttTransport_->PairedServerURL() : std::string();
}

namespace {

// A base that names a host: not empty and not in the reserved ".invalid" domain, which never
// resolves (the placeholder of a build without a deployed portal).
bool namesReachableHost(const std::string& base) {
  std::string url = toLowerAscii(portal::NormalizeServerBaseURL(base));
  if (url.empty()) return false;
  if (const size_t scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
  std::string host = url.substr(0, url.find_first_of("/:?#"));
  if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The suffix is tested with its dot, so "notinvalid" still counts as a host; the bare name
  // "invalid" therefore needs its own test.
  return !host.empty() && host != "invalid" && !host.ends_with(".invalid");
}

}  // namespace

// A server URL that is not blank decides alone: if it names no reachable host the answer is false,
// even where the portal's default would pass. The default is looked at only when the given URL is
// blank.
bool App::portalHasAddress(const std::string& serverURL) const {
  if (!trimSpace(serverURL).empty()) return namesReachableHost(serverURL);
  return portal_ && namesReachableHost(portal_->settings().defaultBaseURL);
}

// Trims ordinary names, but gives back blank text and anything starting with "agt_" (any letter
// case) exactly as it came, surrounding spaces included.
std::string App::osHostnameFallback(const std::string& text) {
  const std::string t = trimSpace(text);
  if (t.empty() || toLowerAscii(t).starts_with("agt_")) return text;
  return t;
}

// Creates the manager on first use and hands out the same one afterwards. The check and the
// creation share one hold of mu_, so two callers cannot each build one; makeDiagManager therefore
// runs under the lock and takes none itself. Background tasks keep their own shared_ptr.
std::shared_ptr<diagnostics::Manager> App::ensureDiagManager() {
  MutexLock lk(mu_);
  if (!shared_.diagManager) shared_.diagManager = makeDiagManager();
  return shared_.diagManager;
}

std::shared_ptr<diagnostics::Manager> App::makeDiagManager() {
  diagnostics::ManagerOptions o;
  o.portal = portal_;
  // Passed by address, so the clock must stay alive for as long as the manager uses it.
  o.clock = &clock_;
  o.inventory = diagnosticsInventory();
  o.machineIdPath = opts_.machineIdPath;
  return std::make_shared<diagnostics::Manager>(std::move(o));
}

diagnostics::InventorySources App::diagnosticsInventory() const {
  // A configured inventory replaces the default one whole; the USB sysRoot is then not applied to
  // it.
  if (opts_.diagnosticsInventory) return *opts_.diagnosticsInventory;
  diagnostics::InventorySources src;
  src.sysRoot = opts_.usb.sysRoot;
  return src;
}

// Works in two steps: copies the registry state under mu_, then queries the transport, trap
// receiver, files and MIB store without the lock, so slow reads do not hold up other threads. Both
// the manual and the cloud upload build their input here.
diagnostics::ReportBuildInput App::buildDiagnosticReportInput(const std::string& trigger, const std::string& commandID) {
  DeviceList devices;
  SnapshotMap snaps;
  std::map<std::string, bool> released;
  std::string engineStatus;
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    devices = registry_.devices;
    // Copying a descriptor copies only its handle to the options. Each copy gets an option map of
    // its own, so that reading it after the lock is released does not touch the registry's; a
    // missing map becomes an empty one.
    for (auto& d : devices) d.Options = nutmanager::makeOptions(d.Options ? *d.Options : nutmanager::OptionMap{});
    snaps = registry_.snapshots;
    released = slots_.comStaleReleased;
    engineStatus = engine_.engineStatus;
    gatewayID = shared_.cfg.GatewayID;
  }
  diagnostics::ReportBuildInput in;
  in.AppRoot = appRoot_;
  in.Trigger = trigger;
  in.CommandID = commandID;
  in.AgentVersion = kVersion;
  in.Paired = mqttTransport_ && mqttTransport_->IsCloudPaired();
  in.Hostname = osHostnameFallback(gatewayID);
  const std::string active = mqttTransport_ ? trimSpace(mqttTransport_->ActiveGatewayID()) : std::string();
  // The id the transport currently uses wins over the configured one, which serves only while the
  // transport is absent or has no active id.
  in.GatewayID = active.empty() ? in.Hostname : active;
  if (auto id = platform::readMachineId(opts_.machineIdPath)) in.MachineGUID = *id;
  in.ServerURL = pairedServerURL();
  in.EngineStatus = engineStatus;
  in.CloudConnected = mqttTransport_ && mqttTransport_->IsConnected();
  // Stands unless a receiver exists and gives a status label that is not blank.
  in.TrapReceiverStatus = "Disabled";
  if (trapReceiver_) {
    const json::Json status = trapReceiver_->StatusMap();
    if (auto it = status.find("status_label"); it != status.end()) {
      const std::string text = trimSpace(it->is_string() ? it->get<std::string>() : it->dump());
      if (!text.empty()) in.TrapReceiverStatus = text;
    }
  }
  for (const auto& d : devices) {
    diagnostics::ConfiguredDeviceSummary s;
    s.name = d.UpsName;
    s.bus = classifySourceBus(d);
    s.driver = d.Driver;
    s.vendor = trimSpace(optionOr(d.Options, "vendor"));
    // The configured vendor and model are the starting point; device.mfr and device.model from the
    // last reading replace them, each on its own, when they hold text.
    std::string model = trimSpace(optionOr(d.Options, "model"));
    if (auto it = snaps.find(d.UpsName); it != snaps.end()) {
      s.online = it->second.OnlineCommunication;
      if (it->second.Metrics) {
        // A metric value is a variant: one that is absent or not a string reads as empty, which
        // keeps the configured text.
        auto text = [&](const char* key) {
          auto m = it->second.Metrics->find(key);
          if (m == it->second.Metrics->end()) return std::string();
          const auto* t = std::get_if<std::string>(&m->second);
          return t ? trimSpace(*t) : std::string();
        };
        if (auto v = text("device.mfr"); !v.empty()) s.vendor = v;
        if (auto v = text("device.model"); !v.empty()) model = v;
      }
    }
    s.model = collector::SanitizeNutModelName("", model);
    if (s.bus == "usb") {
      // A USB device without ids gives no hint, yet is still listed among the configured devices
      // below.
      if (const std::string id = usbIdentifier(d); !id.empty()) {
        in.ConfiguredUsbHints.push_back({id, d.Driver, collector::SanitizeNutModelName(s.vendor, model)});
      }
    }
    // A port marked as released is not reported as in use, even though its device is still
    // configured. Only "/dev/" paths are entered, so a port written "COM3" is left out.
    if (s.bus == "serial" && !released.contains(d.UpsName)) {
      const std::string port = normalisePort(d.Port);
      if (port.starts_with("/dev/")) in.ActiveComPorts.insert(port);
    }
    in.ConfiguredDevices.push_back(std::move(s));
  }
  if (mibStore_) {
    for (const auto& m : mibStore_->ListLoadedMibs()) in.LoadedMibs.push_back({m.FileName, m.EnterpriseOID, m.Verified});
  }
  in.InMemoryTraceLog = manager_->GetTraceLog();
  return in;
}

// Builds and uploads on the calling thread. Only a success is written to the event store; a
// failure shows in the trace log and in the returned JSON.
json::Json App::SendDiagnosticsReport() {
  auto diag = ensureDiagManager();
  const diagnostics::ReportBuildInput in = buildDiagnosticReportInput(std::string(diagnostics::kTriggerManual), "");
  const diagnostics::ReportUploadResult r = diag->BuildAndUploadReport(in);
  LogTrace("[Diagnostics] Manual support upload -> success=%v report_id=%s msg=%s", r.success, r.report_id, r.message);
  if (r.success && eventStore_) {
    collector::UpsEventRecord rec;
    rec.UpsName = "agent";
    rec.DeviceUID = in.GatewayID;
    rec.SnmpVersion = "diagnostics";
    rec.EventType = "DIAGNOSTICS_UPLOADED";
    rec.Severity = "info";
    rec.Summary = gofmt("Diagnostic report uploaded to support (Ref: %s)", r.report_id);
    (void)eventStore_->AppendEvent(std::move(rec));  // a failed write is counted by the store
  }
  return diagnostics::toJson(r);
}

// Unlike the manual upload, records both outcomes, as COMMAND_EXECUTED or COMMAND_FAILED, because
// the sender of the command needs an answer either way. The result goes to the event store, the
// cloud and the returned JSON.
json::Json App::handleCloudDiagnosticsUploadCommand(const std::string& commandID) {
  auto diag = ensureDiagManager();
  const diagnostics::ReportBuildInput in = buildDiagnosticReportInput(std::string(diagnostics::kTriggerCloud), commandID);
  const diagnostics::ReportUploadResult r = diag->BuildAndUploadReport(in);
  const std::string status = r.success ? "executed" : "failed";
  const std::string severity = r.success ? "info" : "warning";
  const std::string message =
      r.success ? gofmt("Diagnostic bundle uploaded successfully (Ref: %s)", r.report_id) : r.message;
  // Blank on failure, so a failed command never carries a reference.
  const std::string reportID = r.success ? r.report_id : "";
  LogTrace("[Command:cloud_mqtt] agent.diagnostics.upload (%s) -> %s: %s", commandID, toUpperAscii(status), message);
  // One map feeds the stored event, the published result and the hook, so the three cannot
  // disagree.
  const std::map<std::string, std::string> details{{"command_id", commandID}, {"command", "agent.diagnostics.upload"},
                                                   {"origin", "cloud_mqtt"},  {"status", status},
                                                   {"report_id", reportID},  {"message", message}};
  if (eventStore_) {
    collector::UpsEventRecord rec;
    rec.UpsName = "agent";
    rec.DeviceUID = in.GatewayID;
    rec.SourceIP = "cloud";
    rec.SnmpVersion = "cloud_mqtt";
    rec.EventType = r.success ? "COMMAND_EXECUTED" : "COMMAND_FAILED";
    rec.Severity = severity;
    rec.Summary = gofmt("[agent.diagnostics.upload] %s -> %s", toUpperAscii(status), message);
    rec.Details = nlohmann::json(details);
    (void)eventStore_->AppendEvent(std::move(rec));  // a failed write is counted by the store
  }
  // The test is for a configured transport, not a connected one. The hook sits inside it too, and
  // so is not called on an agent without cloud settings.
  if (mqttTransport_ && mqttTransport_->IsConfigured()) {
    mqttTransport_->PublishEvent("agent", "COMMAND_RESULT", details);
    if (hooks_.onCloudEvent) hooks_.onCloudEvent("agent", "COMMAND_RESULT", details);
  }
  json::Json out = json::Json::object();
  out["ok"] = r.success;
  out["status"] = status;
  out["command_id"] = commandID;
  out["report_id"] = reportID;
  out["message"] = message;
  return out;
}

// The lock covers only the flag and is released before the file is written. The emit functions
// below read the flag once, when they are called.
std::string App::SetAnonymousDiagnosticsEnabled(bool on) {
  {
    MutexLock lk(mu_);
    shared_.cfg.AnonymousDiagnosticsEnabled = on;
  }
  saveConfigToDisk();
  LogTrace("[Diagnostics] Anonymous hardware compatibility reports -> %v", on);
  return "OK";
}

// Checks the setting and the portal address on the calling thread, then leaves the inventory reads
// and the submission to a background task. The bus is "USB", "COM", "SNMP" or "ALL"; any other
// text yields no events.
void App::emitAnonymousBusScanTelemetry(const std::string& bus, const DeviceList& found) {
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    if (!shared_.cfg.AnonymousDiagnosticsEnabled) return;
    gatewayID = shared_.cfg.GatewayID;
  }
  const std::string serverURL = pairedServerURL();
  // With no portal address configured there is nowhere to send: read no inventory at all.
  if (!portalHasAddress(serverURL)) return;
  DeviceList devices = found;
  // Gives the task its own option maps, since it may still be reading them after the caller has
  // gone on with the list it passed.
  for (auto& d : devices) d.Options = nutmanager::makeOptions(d.Options ? *d.Options : nutmanager::OptionMap{});
  auto diag = ensureDiagManager();
  const bool hasMibStore = mibStore_ != nullptr;
  // A runner that no longer takes tasks is tearing down: the events are dropped, as on any failure.
  (void)tasks_.spawn("anon-scan-telemetry", [this, bus, devices, serverURL, diag, gatewayID, hasMibStore] {
    const std::vector<std::string> hostTexts = {gatewayID, systemHostName().value_or("")};
    auto modelOf = [&](const DeviceDescriptor& d) {
      // The host texts apply to each device; the device's own serial, addresses and system texts
      // are added per device. Options that are not set come back empty and are skipped by
      // stripKnown.
      std::vector<std::string> known = hostTexts;
      for (const char* k : {"serial", "port", "target", "sys_name", "sys_location", "sys_contact"}) {
        known.push_back(optionOr(d.Options, k));
      }
      known.push_back(d.Port);
      // Stripping runs last, on the finished text, so it also covers what the vendor option
      // contributed.
      return stripKnown(collector::SanitizeNutModelName(optionOr(d.Options, "vendor"), optionOr(d.Options, "model")),
                        known);
    };
    std::vector<diagnostics::AnonymousCompatibilityEvent> events;
    if (bus == "USB" || bus == "ALL") {
      // Ids of the devices the scan matched, kept so that the inventory pass below does not report
      // the same hardware again as unmatched.
      std::set<std::string> seen;
      for (const auto& d : devices) {
        if (classifySourceBus(d) != "usb") continue;
        diagnostics::AnonymousCompatibilityEvent e;
        e.event_type = "usb_scan_result";
        e.bus = "usb";
        e.usb_vid_pid = usbIdentifier(d);
        if (!e.usb_vid_pid.empty()) seen.insert(e.usb_vid_pid);
        const bool hid = d.Driver == nutmanager::kVirtualDriverHid;
        // Inferred from the matched driver, not read from the system; the inventory events below
        // carry the kernel driver that was found.
        e.usb_kernel_driver = hid ? "HidUsb" : "WinUSB";
        e.matched_driver = d.Driver;
        e.ups_generic_model = modelOf(d);
        e.outcome = hid ? "basic_hid_fallback" : "matched";
        events.push_back(std::move(e));
      }
      for (const auto& inv : diagnostics::CollectUsbPowerInventory({}, diag->inventory())) {
        // The seen ids are in lower case, so the inventory's id is lowered for the comparison
        // only; the event keeps its original spelling.
        if (inv.vid_pid.empty() || seen.contains(toLowerAscii(inv.vid_pid))) continue;
        diagnostics::AnonymousCompatibilityEvent e;
        e.event_type = "usb_scan_result";
        e.bus = "usb";
        e.usb_vid_pid = inv.vid_pid;
        e.usb_kernel_driver = inv.kernel_driver;
        e.matched_driver = "none";
        // No descriptor exists for an unmatched device, so only the gateway id and host name can
        // be removed here.
        e.ups_generic_model = stripKnown(inv.description, hostTexts);
        e.outcome = "unmatched";
        events.push_back(std::move(e));
      }
    }
    if (bus == "COM" || bus == "ALL") {
      std::set<std::string> active;
      for (const auto& d : devices) {
        if (classifySourceBus(d) == "serial") active.insert(normalisePort(d.Port));
      }
      const auto ports = diagnostics::CollectSerialPortInventory(active, diag->inventory());
      std::map<std::string, std::string> pnpByPort;
      for (const auto& p : ports) {
        // Filled before the skip below, because the events of matched devices need the id of
        // healthy ports as well.
        pnpByPort[p.port] = p.pnp_id;
        // A port another program holds is not a hardware error.
        if (p.ready || p.win32_error_code == 0 || p.heldByOther) continue;
        diagnostics::AnonymousCompatibilityEvent e;
        e.event_type = "com_port_error";
        e.bus = "serial";
        e.serial_pnp_id = p.pnp_id;
        e.win32_error_code = p.win32_error_code;
        e.matched_driver = "none";
        e.outcome = "port_hardware_error";
        events.push_back(std::move(e));
      }
      for (const auto& d : devices) {
        if (classifySourceBus(d) != "serial") continue;
        diagnostics::AnonymousCompatibilityEvent e;
        e.event_type = "serial_scan_result";
        e.bus = "serial";
        // A port the inventory does not list leaves the id empty; the event is sent all the same.
        if (auto it = pnpByPort.find(normalisePort(d.Port)); it != pnpByPort.end()) e.serial_pnp_id = it->second;
        e.matched_driver = d.Driver;
        e.ups_generic_model = modelOf(d);
        e.outcome = "matched";
        events.push_back(std::move(e));
      }
    }
    if (bus == "SNMP" || bus == "ALL") {
      for (const auto& d : devices) {
        if (classifySourceBus(d) != "snmp") continue;
        diagnostics::AnonymousCompatibilityEvent e;
        e.event_type = "snmp_scan_result";
        e.bus = "snmp";
        e.snmp_sys_object_id = trimSpace(optionOr(d.Options, "sys_oid"));
        e.snmp_version = trimSpace(optionOr(d.Options, "snmp_version"));
        if (e.snmp_version.empty()) e.snmp_version = "v2c";
        // The order of the tests matters: the store is dereferenced only when it exists and there
        // is an object id to look up.
        e.has_verified_mib =
            hasMibStore && !e.snmp_sys_object_id.empty() && mibStore_->ProfileInfoForSysOID(e.snmp_sys_object_id).found;
        e.matched_driver = d.Driver;
        e.ups_generic_model = modelOf(d);
        e.outcome = optionOr(d.Options, "mib_coverage") == "unsupported_private" ? "unsupported_private" : "matched";
        events.push_back(std::move(e));
      }
    }
    if (events.empty()) return;
    // The literal true stands for the setting, which was checked before the task was started.
    diag->SubmitAnonymousEvents(true, serverURL, "", kVersion, std::move(events));
  });
}

// Reports one USB access upgrade: a set err makes it a failure, an empty one a success. The event
// is built on the calling thread and only its submission runs in the background.
void App::emitAnonymousWinUsbUpgradeTelemetry(const std::string& vid, const std::string& pid, const std::string& driver,
                                              const std::string& model, const std::optional<Error>& err) {
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    if (!shared_.cfg.AnonymousDiagnosticsEnabled) return;
    gatewayID = shared_.cfg.GatewayID;
  }
  const std::string serverURL = pairedServerURL();
  if (!portalHasAddress(serverURL)) return;
  diagnostics::AnonymousCompatibilityEvent e;
  e.event_type = "winusb_upgrade";
  e.bus = "usb";
  // Same form as usbIdentifier, but each id is trimmed by itself: " 0463 " and "FFFF" give
  // "0463:ffff".
  e.usb_vid_pid = toLowerAscii(trimSpace(vid) + ":" + trimSpace(pid));
  if (e.usb_vid_pid == ":") e.usb_vid_pid.clear();
  e.usb_kernel_driver = "WinUSB";
  if (err) {
    // Compiled once and kept. It needs lower-case "code" followed by white space, so "code -12"
    // yields -12, while "code: 5" does not match and leaves the event's error code at its default.
    static const RE2 kCode(R"(code\s+(-?\d+))");
    std::string digits;
    if (RE2::PartialMatch(err->message(), kCode, &digits)) {
      try {
        // The pattern admits only digits with an optional minus, so what can throw here is a
        // number too large for int, such as 99999999999.
        e.win32_error_code = std::stoi(digits);
      } catch (const std::exception&) {
        e.win32_error_code = 0;  // does not read as an integer
      }
    }
    e.matched_driver = "none";
    e.outcome = "upgrade_failed";
  } else {
    e.matched_driver = trimSpace(driver).empty() ? "usbhid-ups" : trimSpace(driver);
    e.outcome = "upgraded";
  }
  // The model arrives as plain text without a descriptor, so only the host's own names are known
  // and removed.
  e.ups_generic_model = stripKnown(model, {gatewayID, systemHostName().value_or("")});
  auto diag = ensureDiagManager();
  // A runner that no longer takes tasks is tearing down: the event is dropped, as on any failure.
  (void)tasks_.spawn("anon-upgrade-telemetry", [diag, serverURL, e] {
    diag->SubmitAnonymousEvents(true, serverURL, "", kVersion, {e});
  });
}

}  // namespace vorda::app
