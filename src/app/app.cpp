#include "app/app.h"

#include <unistd.h>

#include "app/app_root.h"
#include "collector/status.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "app/slot_names.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {
namespace fs = std::filesystem;

std::unique_ptr<App> App::NewApp(AppOptions options) {
  return std::unique_ptr<App>(new App(std::move(options)));
}

App::App(AppOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : SystemClock::instance()),
      appRoot_(opts_.appRoot),
      consoleMode_(opts_.consoleMode),
      minimizedMode_(opts_.minimizedMode),
      tasks_([this](const std::string& line) { manager_->traceLine(line); }) {
  migrateStrayBuildBinState(appRoot_);
  LoadedAgentConfig loadedConfig = loadAgentConfigFile(appRoot_);
  cfg_ = std::move(loadedConfig.cfg);

  nutmanager::NutManagerOptions nm;
  nm.clock = &clock_;
  nm.traceToStdout = opts_.traceToStdout;
  nm.loadSnmpV3Credentials = [root = appRoot_]() -> Result<dpapi::SnmpV3Credentials> {
    auto loaded = dpapi::LoadSnmpV3Credentials(root);
    if (!loaded.error) return fail(loaded.error.error());
    return loaded.record;
  };
  manager_ = std::make_unique<nutmanager::NutManager>(appRoot_, std::move(nm));
  manager_->setCommandsMasterEnabled(cfg_.CommandsMasterEnabled);
  // The configuration was read before the log existed.
  for (const auto& note : loadedConfig.notes) manager_->traceLine(note);

  if (auto t = mqtt::MqttTransport::NewMqttTransport(appRoot_, cfg_.GatewayID)) mqttTransport_ = std::move(*t);
  if (auto v = collector::VoltageHistoryStore::NewVoltageHistoryStore(appRoot_, clock_)) vhStore_ = std::move(*v);
  if (auto e = collector::EventHistoryStore::NewEventHistoryStore(appRoot_, clock_)) eventStore_ = std::move(*e);
  mibStore_ = mibstore::MibStore::NewMibStore(appRoot_);
  diagManager_ = std::make_shared<diagnostics::Manager>();
  smtpNotifier_ = std::make_shared<smtpnotify::Notifier>(appRoot_, manager_->traceSink());
  liveMqttDeadband_ = std::make_shared<collector::SmartDeadbandFilter>(clock_);
  offlineMqttDeadband_ = std::make_shared<collector::SmartDeadbandFilter>(clock_);
  usbByteTearFilter_ = std::make_unique<collector::UsbByteTearFilter>(clock_);
  shutdownEval_ = std::make_unique<shutdown::Evaluator>();

  trapReceiver_ = trapreceiver::TrapReceiver::NewTrapReceiver(
      mibStore_.get(),
      [this](const trapreceiver::IncomingTrapEvent& ev) {
        tasks_.spawn("trap", [this, copy = ev] { handleIncomingTrap(copy); });
      },
      [this](const std::string& line) { manager_->LogTrace("[TrapReceiver] %s", line); });
  if (mqttTransport_) {
    mqttTransport_->SetCommandHandler(
        [this](const std::string& topic, const std::string& payload) { handleInboundCloudCommand(topic, payload); });
  }

  SavedDeviceHooks hooks;
  hooks.shuttingDown = [this] { return shuttingDown_.load(); };
  hooks.writeConfigs = [this](DeviceList& l) { return manager_->WriteConfigs(l); };
  if (vhStore_) {
    hooks.keepOnlyActiveUIDs = [this](const std::map<std::string, bool>& active) {
      return vhStore_->KeepOnlyActiveUIDs(active);
    };
  }
  // The pruned list reaches the cloud once the cloud link (and its device batch) exists.
  hooks.log = manager_->traceSink();
  savedDevices_ = std::make_unique<SavedDeviceList>(appRoot_, std::move(hooks));

  tray::TrayCallbacks cb;
  cb.OnOpen = [this] { RestoreFromTray(); };
  cb.OnScanAll = [this] { RestoreFromTray(); };
  cb.OnExit = [this] { StopAndExit(); };
  trayIcon_ = std::make_unique<tray::TrayIcon>(appRoot_, kWindowTitle, std::move(cb), opts_.trayBackend);
}

App::~App() {
  gracefulTeardown();
  tasks_.shutdown();
}

AgentConfig App::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

void App::saveConfigToDisk() {
  const AgentConfig copy = config();
  (void)writeAgentConfig(appRoot_, copy);  // an unwritable file is ignored
}

void App::emitEvent(const std::string& event, const json::Json& payload) {
  if (ShellContext* ctx = ctx_.load()) ctx->emit(event, payload);
}

void App::startup(ShellContext* ctx) {
  ctx_.store(ctx);
  (void)manager_->InitDirs();
  saveConfigToDisk();
  const AgentConfig cfg = config();
  manager_->LogTrace("VordaAgent v%s (Powered by NUT Driver) initialized at %s (Host: %s)", kVersion, appRoot_,
                     cfg.GatewayID);
  for (const auto& line : dpapi::describeUnreadableSealedFiles(appRoot_)) {
    manager_->LogTrace("[Security] Sealed file %s; it is left as it is.", line);
  }
  auto cloud = dpapi::LoadCloudCredentials(appRoot_);
  if (cloud.error && !cloud.record.MqttHost.empty()) {
    manager_->LogTrace("Loaded encrypted MQTT credentials from cloud_auth.dat (Host: %s:%d, Node: %s)",
                       cloud.record.MqttHost, cloud.record.MqttPort, cloud.record.GatewayID);
    if (mqttTransport_) mqttTransport_->ApplyCredentials(cfg.GatewayID, cloud.record);
  }
  if (trayIcon_) trayIcon_->Start();
  syncTrapReceiverRegistry();
  if (trapReceiver_) (void)trapReceiver_->StartOrRebind(cfg.TrapReceiverEnabled, cfg.TrapListenPort);

  DeviceList saved = savedDevices_->loadSavedDevicesFromDisk();
  const std::vector<std::string> args = opts_.args;
  if (saved.empty()) {
    std::lock_guard lk(mu_);
    registryLoaded_ = true;
  }
  if (!saved.empty()) {
    {
      std::lock_guard lk(mu_);
      isRestoring_ = true;
      engineStatus_ = gofmt("Restoring %d UPS device(s)...", saved.size());
    }
    tasks_.spawn("restore", [this, saved = std::move(saved), args]() mutable {
      restoreSavedDevices(std::move(saved));
      if (hasAutomationCliArgs(args) && !shuttingDown_) executeAutomationCliArgs(args);
    });
  } else if (hasAutomationCliArgs(args)) {
    tasks_.spawn("automation", [this, args] { executeAutomationCliArgs(args); });
  } else if (consoleMode_ || minimizedMode_) {
    tasks_.spawn("startup-scan", [this] {
      for (const char* bus : {"USB", "COM", "SNMP"}) {
        if (shuttingDown_) return;
        (void)runBusScan(bus);
      }
    });
  }
  tasks_.spawn("monitoring-loop", [this] { monitoringLoop(stopCh_.get_token()); });
}

void App::restoreSavedDevices(DeviceList list) {
  if (list.empty()) {
    std::lock_guard lk(mu_);
    isRestoring_ = false;
    registryLoaded_ = true;
    return;
  }
  std::lock_guard op(opMu_);
  // A teardown that got the lock first has stopped the engine and closed the stores.
  if (shuttingDown_) {
    std::lock_guard lk(mu_);
    isRestoring_ = false;
    return;
  }
  std::string gatewayID;
  {
    std::lock_guard lk(mu_);
    isScanning_ = true;
    isRestoring_ = true;
    engineStatus_ = gofmt("Restoring %d UPS device(s)...", list.size());
    gatewayID = cfg_.GatewayID;
  }
  (void)assignStableUpsSlotNames(list, {});
  for (auto& d : list) {
    const std::string sysOID = nutmanager::optionOr(d.Options, "sys_oid");
    if (!mibStore_ || sysOID.empty()) continue;
    if (nutmanager::optionOr(d.Options, "mib_profile_mode") == "base_only") continue;
    if (nutmanager::optionOr(d.Options, "mib_coverage") == "full_nut") continue;
    if (mibStore_->ProfileInfoForSysOID(sysOID).found) d.Options = nutmanager::withOption(d.Options, "mib_coverage", "verified_mib");
  }
  upgradeLegacySnmpV1ToV2cIfSupported(list);
  (void)manager_->WriteConfigs(list);
  (void)manager_->StartEngine(list);
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  SnapshotMap snaps = collectDevicesAfterEngineStart(list, gatewayID, {}, v3);
  // Identity baselines of SNMP devices are seeded here once hardware identity checks land.
  {
    std::lock_guard lk(mu_);
    devices_ = list;
    snapshots_ = snaps;
    comStaleReleased_.clear();
    isScanning_ = false;
    isRestoring_ = false;
    engineStatus_ = "Monitoring";
    registryLoaded_ = true;
  }
  syncTrapReceiverRegistry();
  saveActiveDevicesRuntime(list, snaps);
  dispatchSmartDeadbandTelemetry(list, snaps, true);
  manager_->LogTrace("Restored %d previously active UPS device(s) from active_devices.json.", list.size());
  emitEvent("dashboard-fast-refresh", true);
  tasks_.spawn("snmp-profile-check", [this] { runBackgroundSnmpProfileCheck(); });
}

void App::upgradeLegacySnmpV1ToV2cIfSupported(DeviceList& devices) {
  for (auto& d : devices) {
    if (d.Driver != "snmp-ups" && d.Driver != "ietf-snmp") continue;
    if (!d.Options) d.Options = nutmanager::makeOptions({});
    const std::string v = toLowerAscii(trimSpace(nutmanager::optionOr(d.Options, "snmp_version")));
    if (v == "v3" || v == "v2c") continue;
    // The SNMPv2c probe needs the agent's own SNMP client, which is not built yet: every probe
    // counts as unanswered, so only an empty version becomes v2c.
    if (v.empty()) d.Options = nutmanager::withOption(d.Options, "snmp_version", "v2c");
  }
}

bool App::hasAutomationCliArgs(const std::vector<std::string>&) {
  // Automation arguments are not carried out yet.
  return false;
}

void App::executeAutomationCliArgs(const std::vector<std::string>&) {}

std::string App::runBusScan(const std::string&) {
  // Bus scans are not built yet: nothing is found.
  return {};
}

void App::runBackgroundSnmpProfileCheck() {
  // Needs a paired cloud link and the MIB store's cloud profiles; neither exists yet.
  if (!mibStore_ || !mqttTransport_ || !mqttTransport_->IsConfigured()) return;
}

void App::syncTrapReceiverRegistry() {
  if (!trapReceiver_) return;
  std::vector<nutmanager::DeviceDescriptor> devices;
  std::map<std::string, std::string> uids;
  std::vector<std::string> communities;
  {
    std::lock_guard lk(mu_);
    devices = devices_;
    for (const auto& [slot, snap] : snapshots_) uids[slot] = snap.DeviceUID;
    communities = cfg_.SnmpCommunities.value_or(std::vector<std::string>{});
  }
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  trapReceiver_->SyncDevices(devices, uids, communities, v3);
}

void App::handleIncomingTrap(const trapreceiver::IncomingTrapEvent&) {
  // Traps are not received yet; nothing reaches here.
}

void App::handleInboundCloudCommand(const std::string&, const std::string&) {
  // The cloud link does not deliver commands yet.
}

void App::onSecondInstanceLaunch(const std::vector<std::string>&, const std::string&) {
  // Automation arguments of a later launch are not carried out yet; bring the window forward.
  RestoreFromTray();
}

bool App::beforeClose() {
  notifyTrayMinimizedOnce();
  return false;
}

void App::notifyTrayMinimizedOnce() {
  bool show = false;
  {
    std::lock_guard lk(mu_);
    if (!trayNoticeShown_) {
      trayNoticeShown_ = true;
      show = true;
    }
  }
  if (show && trayIcon_) {
    trayIcon_->ShowBalloon("VordaAgent Running in System Tray",
                           "Background UPS monitoring is active. Click the tray icon to reopen, or right-click to Stop & Exit.",
                           false);
  }
}

void App::shutdown() { gracefulTeardown(); }

json::Json App::GetDashboardState() {
  json::Json s = json::Json::object();
  std::lock_guard lk(mu_);
  s["engine_status"] = engineStatus_;
  s["is_scanning"] = isScanning_;
  s["is_restoring"] = isRestoring_;
  s["device_count"] = devices_.size();
  s["shutdown_banner"] = shutdownBanner_;
  s["winusb_offer"] = pendingWinUsbOffer_ ? json::textMap(*pendingWinUsbOffer_) : json::Json(nullptr);
  s["gateway_id"] = cfg_.GatewayID;
  s["version"] = kVersion;
  return s;
}

std::string App::GetDebugTrace() { return manager_->GetTraceLog(); }

void App::RestoreFromTray() {
  ShellContext* ctx = ctx_.load();
  if (!ctx) return;
  ctx->show();
  ctx->unminimise();
  ctx->setAlwaysOnTop(true);
  ctx->setAlwaysOnTop(false);
}

void App::MinimizeToTray() {
  notifyTrayMinimizedOnce();
  if (ShellContext* ctx = ctx_.load()) ctx->hide();
}

void App::StopAndExit() {
  gracefulTeardown();
  // The shell ends its loop and main returns with exit code 0.
  if (ShellContext* ctx = ctx_.load()) ctx->quit();
}

void App::updateTraySeverity(const std::vector<nutmanager::DeviceDescriptor>& devices,
                             const std::map<std::string, collector::TelemetrySnapshot>& snapshots) {
  if (!trayIcon_) return;
  if (devices.empty()) {
    trayIcon_->SetSeverity("normal", "Ready to scan");
    return;
  }
  std::string worst = "normal";
  for (const auto& d : devices) {
    auto it = snapshots.find(d.UpsName);
    if (it == snapshots.end()) continue;
    const std::string sev = collector::EvaluateSnapshotSeverity(it->second);
    if (sev == "critical") {
      worst = sev;
      break;
    }
    if (sev == "warning") worst = sev;
  }
  if (worst == "normal") {
    trayIcon_->SetSeverity(worst, gofmt("Monitoring %d UPS (Normal Power)", devices.size()));
  } else {
    trayIcon_->SetSeverity(worst, gofmt("Monitoring %d UPS (%s)", devices.size(), toUpperAscii(worst)));
  }
}

void App::gracefulTeardown() {
  std::call_once(teardownOnce_, [this] {
    shuttingDown_ = true;
    emitEvent("app-shutting-down", true);
    std::call_once(stopOnce_, [this] { stopCh_.request_stop(); });
    {
      // Waits for a running poll cycle, scan or restore; operations that get the lock after
      // this see the shutting-down flag and do nothing.
      std::lock_guard op(opMu_);
      bool loaded = false;
      {
        std::lock_guard lk(mu_);
        loaded = registryLoaded_;
      }
      // Before the saved list was restored the registry is empty: pruning it would wipe the
      // saved devices and ups.conf.
      if (loaded) {
        (void)savedDevices_->pruneAndPersistOnExit([this] {
          std::lock_guard lk(mu_);
          return RegistryCopy{devices_, snapshots_};
        });
      }
      if (trayIcon_) trayIcon_->Stop();
      if (trapReceiver_) trapReceiver_->Stop();
      (void)manager_->StopEngine();
      if (mqttTransport_) mqttTransport_->Close();
      if (vhStore_) vhStore_->Close();
      if (eventStore_) eventStore_->Close();
    }
  });
}

}  // namespace vorda::app
