/*
 * Builds the agent's parts, starts them, restores the saved devices and stops everything in order.
 * The constructor only wires the parts together; startup() attaches the shell, starts the tray
 * icon and trap receiver, and hands restore, scans and the monitoring loop to background tasks.
 * opMu_ covers a whole operation such as a restore or the teardown, while mu_ covers short
 * accesses to the shared state; where both are needed, opMu_ is taken first. The shutdown flag is
 * raised before the teardown waits for opMu_, so work that gets the lock later can see that it
 * must not begin.
 */
#include "app/app.h"

#include <cctype>

#include <unistd.h>

#include <chrono>

#include "app/app_root.h"
#include "collector/status.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/paths.h"
#include "common/text.h"
#include "app/slot_names.h"
#include "dpapi/sealed_store.h"
#include "snmp/client.h"
#include "trapreceiver/local_engine.h"

namespace vorda::app {
namespace fs = std::filesystem;

std::unique_ptr<App> App::NewApp(AppOptions options) {
  return std::unique_ptr<App>(new App(std::move(options)));
}

// Members are initialised in the order the class declares them, so opts_ has to be declared ahead
// of the members that read it here. The log function given to tasks_ uses manager_, which is only
// created in the body: no task may be spawned before that.
App::App(AppOptions options)
    : opts_(std::move(options)),
      hooks_(completeMonitorHooks(bindOwnHooks(std::move(opts_.monitorHooks)))),
      clock_(opts_.clock ? *opts_.clock : SystemClock::instance()),
      appRoot_(opts_.appRoot),
      snmpV3Settings_(agentStateDir(appRoot_) / dpapi::kSnmpV3CredentialsFile,
                      [root = appRoot_] { return dpapi::LoadSnmpV3Credentials(root); }),
      smtpSettings_(agentStateDir(appRoot_) / dpapi::kSmtpCredentialsFile,
                    [root = appRoot_] { return dpapi::LoadSmtpCredentials(root); }),
      shutdownProgram_(opts_.shutdownRunner ? opts_.shutdownRunner : platform::systemCommandRunner()),
      consoleMode_(opts_.consoleMode),
      minimizedMode_(opts_.minimizedMode),
      tasks_([this](const std::string& line) { manager_->traceLine(line); }) {
  migrateStrayBuildBinState(appRoot_);
  LoadedAgentConfig loadedConfig = loadAgentConfigFile(appRoot_);
  // No lock is needed, as the App has not started any task of its own yet.
  shared_.cfg = std::move(loadedConfig.cfg);

  nutmanager::NutManagerOptions nm;
  nm.clock = &clock_;
  nm.traceToStdout = opts_.traceToStdout;
  nm.usb = opts_.usb;
  nm.serialPorts = opts_.serialPorts;
  // Reads the sealed file at each call and passes a failure on as an error, so the manager can
  // tell unreadable settings from empty ones.
  nm.loadSnmpV3Credentials = [root = appRoot_]() -> Result<dpapi::SnmpV3Credentials> {
    auto v3 = dpapi::LoadSnmpV3Credentials(root);
    if (!v3.loaded) return fail(v3.loaded.error());
    return v3.record;
  };
  manager_ = std::make_unique<nutmanager::NutManager>(appRoot_, std::move(nm));
  manager_->SetCommandsMasterEnabled(shared_.cfg.CommandsMasterEnabled);
  // The configuration was read before the log existed.
  for (const auto& note : loadedConfig.notes) manager_->traceLine(note);

  // A transport supplied by the options replaces the built-in one. If the built-in one cannot be
  // created, the agent runs on without a cloud link; mqttTransport_ stays null, which is why its
  // uses here test it first.
  if (opts_.mqttTransport) {
    mqttTransport_ = opts_.mqttTransport();
  } else {
    mqtt::MqttTransportOptions mo = opts_.mqtt;
    if (!mo.log) mo.log = manager_->traceSink();
    if (!mo.clock) mo.clock = &clock_;
    if (auto t = mqtt::MqttTransport::NewMqttTransport(appRoot_, shared_.cfg.GatewayID, std::move(mo))) {
      mqttTransport_ = std::move(*t);
    } else {
      mqttTransportError_ = t.error().message();
      manager_->LogTrace("[MQTT] No cloud link in this run: %s", mqttTransportError_);
    }
  }
  // A supplied factory may return null without giving a reason, so a general text is filled in.
  if (!mqttTransport_ && mqttTransportError_.empty()) mqttTransportError_ = "no cloud transport";
  portal_ = opts_.portalClient ? opts_.portalClient : std::make_shared<portal::PortalClient>(defaultPortalSettings());
  // Comes before both history stores, because their failure callbacks use this object.
  historyFaults_ = std::make_unique<HistoryWriteFaults>(clock_, manager_->traceSink());
  // If the store cannot be created, vhStore_ stays null and its uses below are skipped; the event
  // store is handled in the same way.
  if (auto v = collector::VoltageHistoryStore::NewVoltageHistoryStore(
          appRoot_, clock_, [this](const Error& e) { historyFaults_->noteFailure("Voltage history", e); })) {
    vhStore_ = std::move(*v);
  }
  if (auto e = collector::EventHistoryStore::NewEventHistoryStore(
          appRoot_, clock_, [this](const Error& err) { historyFaults_->noteFailure("Event history", err); })) {
    eventStore_ = std::move(*e);
  }
  {
    // The MIB store is made before the trap receiver, which gets a plain pointer to it and does
    // not own it.
    mibstore::MibStoreOptions mo;
    mo.cloudPubKeyHex = opts_.cloudProfileKeyHex;
    mo.portal = portal_;
    mo.clock = &clock_;
    mibStore_ = mibstore::MibStore::NewMibStore(appRoot_, std::move(mo));
  }
  shared_.diagManager = makeDiagManager();
  shared_.smtpNotifier = makeSmtpNotifier();
  shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
  shared_.offlineMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
  usbByteTearFilter_ = std::make_unique<collector::UsbByteTearFilter>(clock_);
  shutdown_.shutdownEval = std::make_unique<shutdown::Evaluator>();

  trapFirewall_ = opts_.trapFirewall ? opts_.trapFirewall : std::make_shared<const trapreceiver::TrapFirewall>();
  (void)ensureAgentStateDir(appRoot_);  // a failure shows up in the receiver's log line
  trapReceiver_ = trapreceiver::TrapReceiver::NewTrapReceiver(
      mibStore_.get(),
      [this](const trapreceiver::IncomingTrapEvent& ev) { acceptIncomingTrap(ev); },
      [this](const std::string& line) { manager_->LogTrace("[TrapReceiver] %s", line); }, trapFirewall_,
      agentStateDir(appRoot_) / trapreceiver::kLocalEngineFileName);
  // Attached before startup() gives the transport its credentials, so the handler is already in
  // place by then.
  if (mqttTransport_) {
    mqttTransport_->SetCommandHandler(
        [this](const std::string& topic, const std::string& payload) { handleInboundCloudCommand(topic, payload); });
  }

  SavedDeviceHooks hooks;
  hooks.shuttingDown = [this] { return shuttingDown_.load(); };
  hooks.writeConfigs = [this](DeviceList& l) { return manager_->WriteConfigs(l); };
  // Without a voltage history the hook stays unset, so no callback can reach a null store.
  if (vhStore_) {
    hooks.keepOnlyActiveUIDs = [this](const std::map<std::string, bool>& active) {
      return vhStore_->KeepOnlyActiveUIDs(active);
    };
  }
  hooks.publishRemainingWhenConnected = [this](const DeviceList& kept, const SnapshotMap& snaps) {
    publishRemainingOnExit(kept, snaps);
  };
  hooks.log = manager_->traceSink();
  savedDevices_ = std::make_unique<SavedDeviceList>(appRoot_, std::move(hooks));

  tray::TrayCallbacks cb;
  cb.OnOpen = [this] { RestoreFromTray(); };
  cb.OnScanAll = [this] {
    RestoreFromTray();
    // The scans run in a task, so the tray callback returns at once. The shutdown flag is tested
    // before each bus, so an exit between two scans starts no further one.
    tasks_.spawn("scan-all", [this] {
      for (const char* bus : {"USB", "COM", "SNMP"}) {
        if (shuttingDown_) return;
        (void)runBusScan(bus);  // each scan shows its own result on the page
      }
    });
  };
  cb.OnExit = [this] { StopAndExit(); };
  trayIcon_ = std::make_unique<tray::TrayIcon>(appRoot_, kWindowTitle, std::move(cb), opts_.trayBackend,
                                               [this](const std::string& line) { manager_->traceLine(line); });
}

// The teardown comes first because it raises the stop request whose token the monitoring loop was
// given. After an earlier StopAndExit() or shutdown() that call does nothing.
App::~App() {
  gracefulTeardown();
  tasks_.shutdown();
  // Its command worker may be inside the App's handler: it ends while the App is whole.
  mqttTransport_.reset();
}

// Returns a copy taken under the lock, so callers can read it or write it to disk without holding
// mu_.
AgentConfig App::config() const {
  MutexLock lk(mu_);
  return shared_.cfg;
}

// Hands out the record even when the last read failed; firstReport tells whether that failure
// still has to be logged.
dpapi::SnmpV3Credentials App::snmpV3Settings() {
  auto read = snmpV3Settings_.get();
  if (read.firstReport)
    LogTrace("The stored SNMPv3 settings (%s) cannot be read; going on with the last good ones: %s",
             dpapi::kSnmpV3CredentialsFile, read.lastError);
  return std::move(read.record);
}

// Returns the whole read result and not just the record, so the caller can also see the error
// behind it.
SealedSettingsCache<dpapi::SmtpCredentials>::Read App::smtpSettings() {
  auto read = smtpSettings_.get();
  if (read.firstReport)
    LogTrace("[SMTP] The stored e-mail settings (%s) cannot be read; alerts go on with the last good ones: %s",
             dpapi::kSmtpCredentialsFile, read.lastError);
  return read;
}

void App::saveConfigToDisk() {
  const AgentConfig copy = config();
  (void)writeAgentConfig(appRoot_, copy);  // an unwritable file is ignored
}

void App::emitEvent(const std::string& event, const json::Json& payload) {
  // The pointer is loaded once, so the test and the call use the same value. Before startup()
  // there is no shell and the event is dropped.
  if (ShellContext* ctx = ctx_.load()) ctx->emit(event, payload);
}

void App::startup(ShellContext* ctx) {
  // Set first, so events sent by the tasks started below reach the shell.
  ctx_.store(ctx);
  (void)manager_->InitDirs();  // WriteConfigs makes them again and reports what fails
  // Puts the settings on disk as they were loaded, including filled-in defaults and repaired
  // values. This also creates the file on a first start or after an unreadable one was moved
  // aside.
  saveConfigToDisk();
  const AgentConfig cfg = config();
  manager_->LogTrace("VordaAgent v%s (Powered by NUT Driver) initialized at %s (Host: %s)", kVersion, appRoot_,
                     cfg.GatewayID);
  for (const auto& line : dpapi::describeUnreadableSealedFiles(appRoot_)) {
    manager_->LogTrace("[Security] Sealed file %s; it is left as it is.", line);
  }
  auto cloud = dpapi::LoadCloudCredentials(appRoot_);
  // Credentials that load but name no host are treated like none at all.
  if (cloud.loaded && !cloud.record.MqttHost.empty()) {
    manager_->LogTrace("Loaded encrypted MQTT credentials from cloud_auth.dat (Host: %s:%d, Node: %s)",
                       cloud.record.MqttHost, cloud.record.MqttPort, cloud.record.GatewayID);
    if (mqttTransport_) mqttTransport_->ApplyCredentials(cfg.GatewayID, cloud.record);
  }
  if (trayIcon_) trayIcon_->Start();
  // The restored devices are not in the registry yet; restoreSavedDevices() syncs again once they
  // are.
  syncTrapReceiverRegistry();
  // The receiver logs its own state; the agent runs on without it.
  if (trapReceiver_) (void)trapReceiver_->StartOrRebind(cfg.TrapReceiverEnabled, cfg.TrapListenPort);

  DeviceList saved = savedDevices_->loadSavedDevicesFromDisk();
  const std::vector<std::string> args = opts_.args;
  if (saved.empty()) {
    MutexLock lk(mu_);
    // With nothing to restore the registry already counts as loaded. Otherwise the teardown would
    // take it for an unfinished restore and skip saving devices found later in this run.
    registry_.registryLoaded = true;
  }
  if (!saved.empty()) {
    {
      MutexLock lk(mu_);
      // Set before the task is spawned, so there is no moment in which the agent looks idle while
      // a restore is pending.
      engine_.isRestoring = true;
      engine_.engineStatus = gofmt("Restoring %d UPS device(s)...", saved.size());
    }
    // Command line actions follow in the same task, so they start only after the restore has
    // returned. The lambda is mutable because it moves the list out of its capture.
    tasks_.spawn("restore", [this, saved = std::move(saved), args]() mutable {
      restoreSavedDevices(std::move(saved));
      if (hasAutomationCliArgs(args) && !shuttingDown_) executeAutomationCliArgs(args);
    });
  } else if (hasAutomationCliArgs(args)) {
    // Reached only with an empty saved list. Command line actions then take the place of the
    // automatic scan, which runs only in console or minimised mode; an ordinary start without
    // either leaves scanning to the user.
    tasks_.spawn("automation", [this, args] { executeAutomationCliArgs(args); });
  } else if (consoleMode_ || minimizedMode_) {
    tasks_.spawn("startup-scan", [this] {
      for (const char* bus : {"USB", "COM", "SNMP"}) {
        if (shuttingDown_) return;
        (void)runBusScan(bus);  // a bus that fails to scan leaves the others to try
      }
    });
  }
  tasks_.spawn("monitoring-loop", [this] { monitoringLoop(stopCh_.get_token()); });
}

// Brings saved devices back in steps that build on each other: fix slot names and options, start
// the engine, collect readings, then publish devices and snapshots together. opMu_ is held
// throughout, so a teardown waits until the restore is done.
void App::restoreSavedDevices(DeviceList list) {
  if (list.empty()) {
    MutexLock lk(mu_);
    engine_.isRestoring = false;
    registry_.registryLoaded = true;
    return;
  }
  MutexLock op(opMu_);
  // A teardown that got the lock first has stopped the engine and closed the stores.
  if (shuttingDown_) {
    // registryLoaded stays false on this path, as the saved devices never reached the registry.
    MutexLock lk(mu_);
    engine_.isRestoring = false;
    return;
  }
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    engine_.isScanning = true;
    engine_.isRestoring = true;
    engine_.engineStatus = gofmt("Restoring %d UPS device(s)...", list.size());
    gatewayID = shared_.cfg.GatewayID;
  }
  (void)assignStableUpsSlotNames(list, {});  // renames in place; the count is not needed here
  // Marks devices for which the MIB store knows a profile. Those without a sys_oid, those set to
  // base_only and those already at full_nut are left alone. It runs before the engine start, so
  // the engine gets the final options.
  for (auto& d : list) {
    const std::string sysOID = nutmanager::optionOr(d.Options, "sys_oid");
    if (!mibStore_ || sysOID.empty()) continue;
    if (nutmanager::optionOr(d.Options, "mib_profile_mode") == "base_only") continue;
    if (nutmanager::optionOr(d.Options, "mib_coverage") == "full_nut") continue;
    if (mibStore_->ProfileInfoForSysOID(sysOID).found) d.Options = nutmanager::withOption(d.Options, "mib_coverage", "verified_mib");
  }
  // Probes the network device by device with a timeout of 800 ms, while opMu_ is held but mu_ is
  // not, so readers of the shared state are not blocked.
  upgradeLegacySnmpV1ToV2cIfSupported(list);
  // A failed start is logged and retried; the readings below show each device as it is.
  (void)startEngineFor(list);
  const auto v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  SnapshotMap snaps = collectDevicesAfterEngineStart(list, gatewayID, {}, v3);
  for (auto& d : list) {
    // A device without a reading still gets its baseline, from an empty snapshot.
    auto it = snaps.find(d.UpsName);
    initSnmpDeviceBaseline(d, false, it == snaps.end() ? collector::TelemetrySnapshot{} : it->second);
  }
  {
    // Devices, snapshots and flags change under one lock, so a reader never sees the new list with
    // the old snapshots. registryLoaded is set here because only now can the teardown save the
    // registry without losing devices. The list is copied, not moved, since it is used again
    // below.
    MutexLock lk(mu_);
    registry_.devices = list;
    registry_.snapshots = snaps;
    slots_.comStaleReleased.clear();
    engine_.isScanning = false;
    engine_.isRestoring = false;
    engine_.engineStatus = "Monitoring";
    registry_.registryLoaded = true;
  }
  // Repeated now that the registry holds the devices, so that traps can be matched to them.
  syncTrapReceiverRegistry();
  saveActiveDevicesRuntime(list, snaps);
  dispatchSmartDeadbandTelemetry(list, snaps, true);
  manager_->LogTrace("Restored %d previously active UPS device(s) from active_devices.json.", list.size());
  emitEvent("dashboard-fast-refresh", true);
  // Spawned as a task of its own because opMu_ is still held until this function returns.
  tasks_.spawn("snmp-profile-check", [this] { runBackgroundSnmpProfileCheck(); });
}

// Asks each SNMP device for its sysObjectID over v2c. An answer moves a v1 device to v2c; without
// one, an explicit v1 stays and an unset version becomes v2c. Devices already on v2c or v3 are not
// probed.
void App::upgradeLegacySnmpV1ToV2cIfSupported(DeviceList& devices) {
  static const std::vector<std::string> kSysObjectID = {"1.3.6.1.2.1.1.2.0"};
  const snmp::SnmpV2cClient client{std::chrono::milliseconds(800)};
  for (auto& d : devices) {
    if (d.Driver != "snmp-ups" && d.Driver != "ietf-snmp") continue;
    if (!d.Options) d.Options = nutmanager::makeOptions({});
    const std::string v = toLowerAscii(trimSpace(nutmanager::optionOr(d.Options, "snmp_version")));
    if (v == "v3" || v == "v2c") continue;
    std::string community = trimSpace(nutmanager::optionOr(d.Options, "community"));
    if (community.empty()) community = "public";
    auto got = client.GetMulti(d.Port, snmp::kDefaultPort, community, snmp::kVersion2c, kSysObjectID);
    // A reply without values does not count as v2c support.
    if (got && !got->empty()) {
      d.Options = nutmanager::withOption(d.Options, "snmp_version", "v2c");
      manager_->LogTrace("[SNMP] Upgraded %s (%s) protocol from %q to default SNMPv2c", d.UpsName, d.Port, v);
    } else if (v.empty()) {
      d.Options = nutmanager::withOption(d.Options, "snmp_version", "v2c");
    }
  }
}

bool App::beforeClose() {
  notifyTrayMinimizedOnce();
  return false;
}

// The balloon appears once per run, but the device list is saved on each call. The flag is tested
// and set under mu_, so two threads cannot both show the balloon.
void App::notifyTrayMinimizedOnce() {
  bool show = false;
  DeviceList devices;
  SnapshotMap snapshots;
  {
    MutexLock lk(mu_);
    if (!notices_.trayNoticeShown) {
      notices_.trayNoticeShown = true;
      show = true;
    }
    // Copied out so that the disk write and the balloon below happen without mu_.
    devices = registry_.devices;
    snapshots = registry_.snapshots;
  }
  // Hiding the window may be the last the user does before logging out: keep the list on disk.
  saveActiveDevicesRuntime(devices, snapshots);
  if (show && trayIcon_) {
    trayIcon_->ShowBalloon("VordaAgent Running in System Tray",
                           "Background UPS monitoring is active. Click the tray icon to reopen, or right-click to Stop & Exit.",
                           false);
  }
}

void App::shutdown() { gracefulTeardown(); }

std::string App::GetDebugTrace() { return manager_->GetTraceLog(); }

void App::RestoreFromTray() {
  ShellContext* ctx = ctx_.load();
  if (!ctx) return;
  ctx->show();
  ctx->unminimise();
  // Switching always-on-top on and off again raises the window above the others without pinning it
  // there.
  ctx->setAlwaysOnTop(true);
  ctx->setAlwaysOnTop(false);
}

void App::MinimizeToTray() {
  // Saves the list and shows the notice before the window goes away.
  notifyTrayMinimizedOnce();
  if (ShellContext* ctx = ctx_.load()) ctx->hide();
}

void App::StopAndExit() {
  // Has to finish before quit(), since main may return as soon as the shell's loop ends.
  gracefulTeardown();
  // The shell ends its loop and main returns with exit code 0.
  if (ShellContext* ctx = ctx_.load()) ctx->quit();
}

// The icon shows the worst state of all devices. A device without a snapshot adds nothing to the
// severity but is counted in the text: one normal, one warning and one without a reading give
// "Monitoring 3 UPS (WARNING)".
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
    // Nothing ranks above critical, so the search stops here; after a warning it goes on, as a
    // later device may be worse.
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

// Called from several exits, but the body runs once; a second caller waits in call_once until the
// first has finished, so it also returns to a stopped agent. It takes opMu_ and mu_ itself, so it
// must not be called while either is held.
void App::gracefulTeardown() {
  std::call_once(teardownOnce_, [this] {
    // Raised before waiting for opMu_, so a scan sequence can leave between two buses and a
    // waiting operation sees it as soon as it gets the lock.
    shuttingDown_ = true;
    emitEvent("app-shutting-down", true);
    std::call_once(stopOnce_, [this] { stopCh_.request_stop(); });
    {
      // Waits for a running poll cycle, scan or restore; operations that get the lock after
      // this see the shutting-down flag and do nothing.
      MutexLock op(opMu_);
      bool loaded = false;
      {
        // Only the flag is read here. mu_ is released again because the callback below takes it
        // when the registry is asked for.
        MutexLock lk(mu_);
        loaded = registry_.registryLoaded;
      }
      // Before the saved list was restored the registry is empty: pruning it would wipe the
      // saved devices and ups.conf.
      if (loaded) {
        // The counts are logged inside; exit goes on either way.
        (void)savedDevices_->pruneAndPersistOnExit([this] {
          MutexLock lk(mu_);
          return RegistryCopy{registry_.devices, registry_.snapshots};
        });
      }
      // Settings are written at each change only: a file damaged or replaced since then would
      // give the next start other settings (or the defaults) than the ones this run holds.
      if (const AgentConfig cfg = config(); !agentConfigFileHolds(appRoot_, cfg)) {
        if (auto st = writeAgentConfig(appRoot_, cfg); st) {
          manager_->LogTrace("[Config] %s no longer held the running settings; it was written again at exit.",
                             kAgentConfigFile);
        } else {
          manager_->LogTrace("[Config] %s no longer holds the running settings and cannot be written: %v",
                             kAgentConfigFile, st.error());
        }
      }
      if (trayIcon_) trayIcon_->Stop();
      // The receiver, engine and transport stop before the history stores close, so a late trap or
      // reading does not meet a closed store. The transport closes after the pruning above, whose
      // publish hook may still need the link.
      if (trapReceiver_) trapReceiver_->Stop();
      (void)manager_->StopEngine();  // cannot fail; what it could not end is logged there
      if (mqttTransport_) mqttTransport_->Close();
      if (vhStore_) vhStore_->Close();
      if (eventStore_) eventStore_->Close();
    }
  });
}

}  // namespace vorda::app
