#pragma once
// The one application object: owns the configuration, every long-lived component and all
// mutable agent state for the life of the process. Components never hold a reference to it;
// where they call back, it gives them a function at construction.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/agent_config.h"
#include "app/app_cloud.h"
#include "app/app_commands.h"
#include "app/app_settings.h"
#include "app/app_smtp.h"
#include "app/app_traps.h"
#include "app/fast_poll_queue.h"
#include "app/hardware_identity.h"
#include "app/history_faults.h"
#include "app/saved_devices.h"
#include "app/sealed_settings_cache.h"
#include "collector/byte_tear_filter.h"
#include "collector/deadband_filter.h"
#include "collector/event_history.h"
#include "collector/telemetry.h"
#include "collector/voltage_history.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/task_runner.h"
#include "diagnostics/manager.h"
#include "portal/portal.h"
#include "mibstore/mib_store.h"
#include "mqtt/mqtt_transport.h"
#include "nutmanager/device_descriptor.h"
#include "nutmanager/nut_manager.h"
#include "shutdown/evaluator.h"
#include "shutdown/system_shutdown.h"
#include "smtpnotify/notifier.h"
#include "trapreceiver/trap_receiver.h"
#include "tray/tray_icon.h"

namespace vorda::shell {
class Shell;
}

namespace vorda::app {

inline constexpr const char* kVersion = "1.0";
inline constexpr const char* kWindowTitle = "VordaAgent v1.0 (Powered by NUT Driver)";
inline constexpr const char* kSingleInstanceKey = "VordaAgent-SingleInstanceLock";
// What an operation that got the operation lock after teardown began answers: it does nothing.
inline constexpr const char* kShuttingDownMessage = "The agent is shutting down.";

// The shell as the App uses it: page events and window actions. Absent until start-up.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  virtual void emit(const std::string& event, const json::Json& payload) = 0;
  virtual void show() = 0;
  virtual void unminimise() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void hide() = 0;
  virtual void quit() = 0;
};

// What the SNMP hardware-identity check says of one reading.
struct SnmpIdentityVerdict {
  bool confirmed = false;  // a hardware replacement is confirmed
  bool pending = false;    // a mismatch is pending or a requalification runs: write no identity facts
  std::string reason;
};

// The readers and checks of other areas that a poll reaches, given to the App at construction
// and fixed for its life. A function left empty takes its default (defaultMonitorHooks): the
// real readers and checks; the scans, re-probes and shutdown cancel that need the engine or the
// shutdown program are the App's own, and without an App they find nothing and do nothing.
struct MonitorHooks {
  // (upsd address, gateway identifier, slot name, description)
  std::function<collector::TelemetrySnapshot(const std::string&, const std::string&, const std::string&,
                                             const std::string&)>
      collectNut;
  // (gateway identifier, slot name, target, community, SNMP version, SNMPv3 settings, description)
  std::function<collector::TelemetrySnapshot(const std::string&, const std::string&, const std::string&,
                                             const std::string&, const std::string&, const dpapi::SnmpV3Credentials&,
                                             const std::string&)>
      collectIetfSnmpUniversal;
  // (target, SNMP version, community, snapshot to change, SNMPv3 settings)
  std::function<void(const std::string&, const std::string&, const std::string&, collector::TelemetrySnapshot&,
                     const dpapi::SnmpV3Credentials&)>
      enrichWithRfc1628Alarms;
  // (gateway identifier, slot name, port, vendor id, product id, maker, model, description)
  std::function<collector::TelemetrySnapshot(const std::string&, const std::string&, const std::string&,
                                             const std::string&, const std::string&, const std::string&,
                                             const std::string&, const std::string&)>
      collectWindowsHidUps;
  std::function<void(const std::string& slot)> releaseStaleComDriver;
  // True when the device answers again and its driver runs; may move its port and source.
  std::function<bool(nutmanager::DeviceDescriptor&, DeviceList&)> recoverStaleComDevice;
  // The hardware-identity check of one reading; may write baseline keys into the device.
  // Empty: the App's own.
  std::function<SnmpIdentityVerdict(nutmanager::DeviceDescriptor&, bool warmingUp,
                                    const collector::TelemetrySnapshot&, const dpapi::SnmpV3Credentials&)>
      inspectSnmpDeviceIdentityOnPoll;
  std::function<void(nutmanager::DeviceDescriptor&, const collector::TelemetrySnapshot&)>
      populateBaselineFromSnapshot;
  // Empty: the App's own.
  std::function<void(const std::string& slot, bool operatorAsked, const std::string& reason)> requalifySingleDevice;
  // (target, SNMP version, community, SNMPv3 settings). Empty: the App's own read of the agent.
  std::function<snmpPassportIdentity(const std::string&, const std::string&, const std::string&,
                                     const dpapi::SnmpV3Credentials&)>
      readSnmpPassport;

  // The re-probes of one device's address that a requalification makes.
  // (target, the device's community, the configured communities, SNMPv3 settings). Empty: the
  // engine manager's.
  std::function<std::optional<nutmanager::DeviceDescriptor>(const std::string&, const std::string&,
                                                            const std::vector<std::string>&,
                                                            const dpapi::SnmpV3Credentials&)>
      qualifySingleSnmpEndpoint;
  // (vendor id, product id, model hint)
  std::function<std::optional<nutmanager::DeviceDescriptor>(const std::string&, const std::string&,
                                                            const std::string&)>
      probeSpecificUsbDevice;
  // (HID fallback switch)
  std::function<std::vector<nutmanager::DeviceDescriptor>(bool)> scanUsb;
  // The serial scan: (progress) -> the devices found and a warning for the operator (empty when
  // there is none).
  std::function<std::pair<std::vector<nutmanager::DeviceDescriptor>, std::string>(
      const std::function<void(const std::string&)>&)>
      scanCom;
  // The SNMP scan: (communities, explicit targets, LAN switch, SNMPv3 settings).
  std::function<std::vector<nutmanager::DeviceDescriptor>(const std::vector<std::string>&,
                                                          const std::vector<std::string>&, bool,
                                                          const dpapi::SnmpV3Credentials&)>
      scanSnmp;
  // (port, progress) -> the device found, or nothing and a message for the operator.
  std::function<std::pair<std::optional<nutmanager::DeviceDescriptor>, std::string>(
      const std::string&, const std::function<void(const std::string&)>&)>
      probeSpecificComPort;

  // Auto-shutdown: whether a device with this reading still meets the shutdown condition, and
  // the cancel of a scheduled computer shutdown.
  std::function<bool(const nutmanager::DeviceDescriptor&, const collector::TelemetrySnapshot&)>
      autoShutdownConditionHolds;
  std::function<void()> cancelShutdown;
  // The live read a trap asks for: (target, SNMP version, community, SNMPv3 settings).
  std::function<collector::MetricMap(const std::string&, const std::string&, const std::string&,
                                     const dpapi::SnmpV3Credentials&)>
      fastProbeSnmpDirect;
  // Told every cloud event beside the MQTT transport (none by default).
  std::function<void(const std::string& upsName, const std::string& eventType,
                     const std::map<std::string, std::string>& details)>
      onCloudEvent;
};

// Every hook in its default form; the hooks whose default is the App's own stay empty.
MonitorHooks defaultMonitorHooks();
// The given hooks with each empty function (onCloudEvent aside) in its default form.
MonitorHooks completeMonitorHooks(MonitorHooks hooks);

struct AppOptions {
  std::string appRoot;
  bool consoleMode = false;
  bool minimizedMode = false;
  Clock* clock = nullptr;                 // null: the system clock
  tray::TrayBackendFactory trayBackend;  // null: the default backend
  bool traceToStdout = true;
  std::vector<std::string> args;  // the launch's arguments after the program path
  MonitorHooks monitorHooks;      // empty functions: their defaults
  // The cloud transport; unset: the real one (tests stand in a recording one).
  std::function<std::unique_ptr<mqtt::MqttTransport>()> mqttTransport;
  // The cloud portal's client. Unset: the real one with the deployment's portal addresses
  // (tests: one that trusts their own CA).
  std::shared_ptr<portal::PortalClient> portalClient;
  mqtt::MqttTransportOptions mqtt;  // for the real transport (tests: their CA, short retry delays)
  nutmanager::UsbSetup usb;       // where USB discovery and the USB access upgrade reach the system
  // Runs the system's shutdown program (argv); unset: the real runner. Tests give a recording one.
  platform::CommandRunner shutdownRunner;
  smtpnotify::SmtpTransportOptions smtp;  // default: the system's trusted roots (tests: their own CA)
  // The machine's serial ports. Unset: the real ports in /sys/class/tty.
  std::function<std::vector<std::string>()> serialPorts;
  // The trap port's host-firewall rule. Unset: the host's firewall (ufw), found on PATH.
  std::shared_ptr<const trapreceiver::TrapFirewall> trapFirewall;
  // Where the diagnostics inventory reads the system. Unset: sysfs below usb.sysRoot,
  // /etc/os-release, /dev and uname.
  std::optional<diagnostics::InventorySources> diagnosticsInventory;
  std::filesystem::path machineIdPath = "/etc/machine-id";
  // Hex Ed25519 key of signed cloud profiles; empty: the built-in one (tests sign with their own).
  std::string cloudProfileKeyHex;
};

// The devices of a cloud batch and their readings.
struct CloudReadyBatch {
  DeviceList devices;
  SnapshotMap snapshots;
};

// A device as the command path finds it: copies of its entry and latest reading.
struct FoundDevice {
  int index = -1;
  bool found = false;
  nutmanager::DeviceDescriptor dev;
  collector::TelemetrySnapshot snap;  // DeviceUID always filled for a found device
};

// What command discovery yields for one device.
struct DiscoveredCommands {
  std::vector<DeviceCommandOption> options;
  std::vector<mibstore::MibWritableAction> actions;  // SNMP devices only
  std::vector<std::string> rawCmds;                  // NUT devices only
  std::optional<bool> remoteControlEnabled;
};

class App {
 public:
  // Moves development state, loads the configuration and creates every component. Starts
  // nothing: no task, no process, no listener, no connection. Never fails; a component that
  // cannot be created is absent.
  static std::unique_ptr<App> NewApp(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- shell hooks ----
  void startup(ShellContext* ctx) EXCLUDES(mu_);
  bool beforeClose();
  void shutdown();
  void onSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& workDir);

  // ---- exported methods (bound to the page) ----
  // The page's one record of the agent and its devices (app_dashboard.cpp).
  json::Json GetDashboardState() EXCLUDES(mu_);
  std::string GetDebugTrace();
  // Settings, events and licence (app_settings.cpp, app_legal.cpp).
  void SaveDiscoverySettings(const DiscoverySettingsInput& in) EXCLUDES(mu_);
  json::Json GetSnmpV3SettingsMasked();
  // "OK" or one sentence for the page; nothing is stored on a refusal.
  std::string SaveSnmpV3Settings(const SnmpV3SettingsInput& in);
  json::Json GetRecentEvents();
  void ClearTrapHistory();
  std::string GetLicenseAgreement();
  // Device commands (app_commands.cpp).
  json::Json GetDeviceControlState(const std::string& target) EXCLUDES(mu_, cmdMu_);
  json::Json ExecuteDeviceCommand(const std::string& target, const std::string& command, const std::string& param)
      EXCLUDES(mu_, cmdMu_);
  std::string SetCommandsMasterEnabled(bool on) EXCLUDES(opMu_, mu_);
  std::string SetDeviceCommandsAllowed(const std::string& target, bool allowed) EXCLUDES(opMu_, mu_);
  std::string SaveSnmpWriteCommunity(const std::string& community);
  // The USB scan; its WinUSB offer map, or null. When given, failure gets the operator's sentence
  // for a registry that could not be put to work (engine start, saved list); else it is emptied.
  json::Json ScanUSB(std::string* failure = nullptr) EXCLUDES(opMu_, mu_);
  // The serial scan; that sentence, else its warning for the operator, else "OK" (app_bus_scan.cpp).
  std::string ScanCOM() EXCLUDES(opMu_, mu_);
  // The SNMP scan; "OK" or that sentence.
  std::string ScanSNMP() EXCLUDES(opMu_, mu_);
  // Removes one device (slot name or device identifier) with its bookkeeping; "OK" or a
  // sentence for the operator.
  std::string DeleteDevice(const std::string& target) EXCLUDES(opMu_, mu_, cmdMu_);
  // Empties the registry and the saved list and leaves the engine stopped. An error (for the
  // operator) when the saved list or the NUT configuration could not be emptied.
  Status ClearList() EXCLUDES(opMu_, mu_);
  // Gives a NUT driver access to the first HID-only device and moves it over (app_scan_usb.cpp).
  std::string UpgradeWinUSB() EXCLUDES(opMu_, mu_);
  void DismissWinUsbOffer() EXCLUDES(mu_);
  // Makes sure the host firewall lets traps reach the configured trap port, asking the operator
  // for consent when needed (app_traps.cpp); "OK" or the reason for the operator.
  std::string AuthorizeTrapFirewall() EXCLUDES(mu_);
  // The support upload of a diagnostics report; its result for the page (app_diagnostics.cpp).
  json::Json SendDiagnosticsReport() EXCLUDES(mu_);
  // The anonymous compatibility events' switch; "OK".
  std::string SetAnonymousDiagnosticsEnabled(bool on) EXCLUDES(mu_);
  // Auto-shutdown (app_shutdown.cpp). Save returns "OK" or one sentence for the operator.
  std::string SaveAutoShutdownConfig(const shutdown::ShutdownConfig& in) EXCLUDES(mu_);
  void CancelScheduledShutdown() EXCLUDES(mu_);
  void RestoreFromTray();
  void MinimizeToTray();
  void StopAndExit();

  // ---- core operations ----
  void gracefulTeardown() EXCLUDES(opMu_, mu_);
  // Joins every background task; after teardown, before the process ends.
  void joinBackgroundTasks() { tasks_.shutdown(); }
  // The shell is about to go away: no window call or page event may reach it any more.
  void detachShell() { ctx_.store(nullptr); }
  // The shell's context without the rest of start-up (tests of page events).
  void attachShell(ShellContext* ctx) { ctx_.store(ctx); }
  void restoreSavedDevices(DeviceList saved) EXCLUDES(opMu_, mu_);
  void upgradeLegacySnmpV1ToV2cIfSupported(DeviceList& devices);
  // The automation arguments of the command line, run as a background task (app_automation.cpp).
  static bool hasAutomationCliArgs(const std::vector<std::string>& args);
  void executeAutomationCliArgs(const std::vector<std::string>& args);
  // Scans one bus ("USB", "COM" or "SNMP") and makes the registry follow it (app_bus_scan.cpp).
  // The result of a USB scan is the WinUSB offer, of a serial scan its warning, else nothing.
  // failure, when given, gets the operator's sentence when the engine could not be started or
  // the saved list not written for the new registry.
  std::optional<std::map<std::string, std::string>> runBusScan(const std::string& bus, std::string* failure = nullptr)
      EXCLUDES(opMu_, mu_);
  // Polls the devices of the buses not being scanned every 20 s until the returned function is
  // called; that function returns once the poller has ended.
  std::function<void()> startNonScannedBusKeepalive(const DeviceList& devices, const std::string& gatewayID,
                                                    const dpapi::SnmpV3Credentials& v3) EXCLUDES(mu_);
  // The background check for signed cloud MIB profiles (app_mib.cpp); one run at a time.
  void runBackgroundSnmpProfileCheck() EXCLUDES(mu_);

  // ---- MIB actions (app_mib.cpp) ----
  // Page: import of a file the operator picked; its text and name.
  mibstore::MibImportResult ImportMibFileContent(const std::string& fileName, const std::string& content)
      EXCLUDES(mu_);
  // Page: "auto" (MIB values added) or "base_only"; "OK" or a sentence for the operator.
  std::string SetDeviceMibProfileMode(const std::string& upsName, const std::string& mode) EXCLUDES(opMu_, mu_);
  void DismissCloudMibNotice() EXCLUDES(mu_);
  std::optional<json::Json> pendingCloudMibNotice() const EXCLUDES(mu_);
  mibstore::MibImportResult importMibCommon(const std::string& fileName, std::string_view content) EXCLUDES(mu_);
  std::vector<mibstore::ActiveSnmpDeviceTarget> buildActiveSnmpTargetsForMibVerify() const EXCLUDES(mu_);
  mibstore::MibStore* mibStore() { return mibStore_.get(); }
  void saveConfigToDisk() EXCLUDES(mu_);
  void updateTraySeverity(const std::vector<nutmanager::DeviceDescriptor>& devices,
                          const std::map<std::string, collector::TelemetrySnapshot>& snapshots);
  void emitEvent(const std::string& event, const json::Json& payload);

  // ---- diagnostics report and anonymous events (app_diagnostics.cpp) ----
  std::shared_ptr<diagnostics::Manager> ensureDiagManager() EXCLUDES(mu_);
  diagnostics::ReportBuildInput buildDiagnosticReportInput(const std::string& trigger, const std::string& commandID)
      EXCLUDES(mu_);
  // The upload asked for by a cloud command; the outcome map for the command intake.
  json::Json handleCloudDiagnosticsUploadCommand(const std::string& commandID) EXCLUDES(mu_);
  // Both return at once; the events go from a background task when the switch is on.
  void emitAnonymousBusScanTelemetry(const std::string& bus, const DeviceList& found) EXCLUDES(mu_);
  void emitAnonymousWinUsbUpgradeTelemetry(const std::string& vid, const std::string& pid, const std::string& driver,
                                           const std::string& model, const std::optional<Error>& err) EXCLUDES(mu_);
  static std::string osHostnameFallback(const std::string& text);

  // ---- device commands (app_commands.cpp) ----
  FoundDevice findDeviceByUpsOrUID(const std::string& target) const EXCLUDES(mu_);
  DiscoveredCommands discoverCommandsForDevice(bool forced, const FoundDevice& device,
                                               const dpapi::SnmpV3Credentials& v3) EXCLUDES(cmdMu_);
  std::vector<std::string> cachedSupportedCommandIDs(const FoundDevice& device, const dpapi::SnmpV3Credentials& v3)
      EXCLUDES(cmdMu_);
  // The one execution path of every command (origin "local_ui" or "cloud_mqtt").
  json::Json executeCommandInternal(const std::string& origin, const std::string& commandID, const std::string& target,
                                    const std::string& command, const std::string& param) EXCLUDES(mu_, cmdMu_);
  void recordAndPublishCommandOutcome(const std::string& origin, const std::string& commandID,
                                      const std::string& upsName, const std::string& deviceUID,
                                      const std::string& source, const std::string& command,
                                      const std::string& status, const std::string& severity,
                                      const std::string& message);
  void schedulePostCommandTelemetrySync();
  // Drops the cached command listings of a device (delete) or of all (bus scan).
  void forgetCachedCommands(const std::string& uid, const std::string& slot) EXCLUDES(cmdMu_);
  void forgetAllCachedCommands() EXCLUDES(cmdMu_);
  collector::EventHistoryStore* eventHistory() { return eventStore_.get(); }
  collector::VoltageHistoryStore* voltageHistory() { return vhStore_.get(); }
  bool triggerFastPoll(std::string reason) { return fastPollCh_.push(std::move(reason)); }

  // One accepted trap: the live read of each device it concerns, its event record, cloud event
  // and page events, then a fast poll (app_traps.cpp).
  void handleIncomingTrap(const trapreceiver::IncomingTrapEvent& ev) EXCLUDES(mu_);
  // The receiver's callback: queues the trap for each device it concerns and returns at once.
  // Each device's worker handles its queued traps with one live read at a time (DeviceTrapQueues).
  void acceptIncomingTrap(const trapreceiver::IncomingTrapEvent& ev);
  trapreceiver::TrapReceiver* trapReceiver() { return trapReceiver_.get(); }

  // ---- saved device list ----
  void saveActiveDevicesRuntime(const DeviceList& devices, const SnapshotMap& snapshots) {
    savedDevices_->saveActiveDevicesRuntime(devices, snapshots);
  }
  // The same save for an operator's change that must say when the file could not be written.
  Status saveKeptDevices(const DeviceList& devices, const SnapshotMap& snapshots) {
    return savedDevices_->saveKeptDevices(devices, snapshots);
  }

  // ---- engine start and its retry ----
  // Writes the NUT configuration for the devices and starts the engine. A failure of either is
  // logged, returned, and retried from the monitoring loop with a growing pause until the
  // engine starts (or an operation starts it, or the list empties).
  Status startEngineFor(DeviceList& devices) REQUIRES(opMu_) EXCLUDES(mu_);
  // The engine is stopped on purpose (no devices left): no retry.
  void cancelEngineRetry() REQUIRES(opMu_);
  // A start of the engine (or of upsd alone) failed: try again later.
  void scheduleEngineRetry(const Error& e) REQUIRES(opMu_);
  // The monitoring loop's part: one retry of a failed start when it is due.
  void retryEngineStartIfDue() REQUIRES(opMu_) EXCLUDES(mu_);
  bool engineRetryPending() EXCLUDES(opMu_) {
    MutexLock op(opMu_);
    return engineRetry_.pending;
  }

  // ---- device collection and the monitoring loop (app_monitor.cpp) ----
  collector::TelemetrySnapshot collectSingleDevice(const std::string& gatewayID, const nutmanager::DeviceDescriptor& dev,
                                                   const dpapi::SnmpV3Credentials& v3);
  // Runs inside an operation that holds the operation lock.
  SnapshotMap collectDevicesAfterEngineStart(DeviceList& devices, const std::string& gatewayID,
                                             const SnapshotMap& previous, const dpapi::SnmpV3Credentials& v3)
      REQUIRES(opMu_) EXCLUDES(mu_);
  // Runs until the stop signal or teardown; started once at start-up as a background task.
  void monitoringLoop(std::stop_token stop) EXCLUDES(opMu_, mu_);
  // The auto-shutdown and e-mail judgement of a cycle.
  void evaluateAutoShutdown(const DeviceList& devices, const SnapshotMap& snapshots) EXCLUDES(mu_);
  bool shutdownTriggered() const EXCLUDES(mu_);
  std::string shutdownBanner() const EXCLUDES(mu_);
  void evaluateSmtpDeviceAlert(const nutmanager::DeviceDescriptor& dev, const collector::TelemetrySnapshot& snap,
                               const dpapi::SmtpCredentials& smtp) EXCLUDES(mu_);

  // ---- the cloud telemetry batch (app_cloud_batch.cpp) ----
  // Sends, files or holds back the batch of these devices (force: send even when unchanged).
  void dispatchSmartDeadbandTelemetry(const DeviceList& devices, const SnapshotMap& snapshots, bool force)
      EXCLUDES(mu_);
  // The devices that belong in a batch, in list order, with their readings.
  CloudReadyBatch prepareCloudReadyBatch(const DeviceList& devices, const SnapshotMap& snapshots) EXCLUDES(mu_);
  std::vector<mqtt::AgentV1Device> buildAgentV1Devices(const DeviceList& devices, const SnapshotMap& snapshots)
      EXCLUDES(mu_, cmdMu_);
  // The exit prune's last roster, sent only over a live link.
  void publishRemainingOnExit(const DeviceList& kept, const SnapshotMap& snapshots) EXCLUDES(mu_, cmdMu_);

  // ---- e-mail settings, alerts and the cloud guidance tip (app_smtp.cpp) ----
  json::Json GetSmtpSettingsMasked() EXCLUDES(mu_);
  std::string SaveSmtpSettings(const SmtpSettingsInput& in) EXCLUDES(mu_);
  std::string SendTestSmtpEmail(const SmtpSettingsInput& in) EXCLUDES(mu_);
  void DismissCloudGuidanceTip(bool dontShowAgain) EXCLUDES(mu_);
  std::shared_ptr<smtpnotify::Notifier> ensureSmtpNotifier() EXCLUDES(mu_);
  smtpnotify::AlertRules currentSmtpAlertRules() const EXCLUDES(mu_);
  // The OS-shutdown notice; returns once the mail was sent or failed.
  void notifySmtpOsShutdown(const DeviceList& devices, const std::string& reason, int64_t delaySec,
                            const collector::TelemetrySnapshot& snap) EXCLUDES(mu_);
  void scheduleCloudOutageGuidanceTip(Duration delay) EXCLUDES(mu_);
  bool cloudTipPending() const EXCLUDES(mu_);

  // ---- cloud pairing and the manual broker (app_cloud.cpp) ----
  // Each returns "OK" or one sentence for the operator.
  std::string PairCloud(const std::string& code, const std::string& portalURL) EXCLUDES(mu_);
  std::string SaveManualBroker(const ManualBrokerInput& in) EXCLUDES(mu_);
  portal::PortalClient& portalClient() { return *portal_; }

  // ---- SNMP hardware identity and requalification (app_device_refresh.cpp) ----
  // Page call: re-detects the selected device on its bus; {"status": "OK"|"ERROR", "message"}.
  std::map<std::string, std::string> RefreshDevice(const std::string& upsName) EXCLUDES(opMu_, mu_);
  struct RequalifyResult {
    std::string message;
    bool ok = false;
  };
  // Re-probes one registered device and puts what answers in its place under the same slot.
  RequalifyResult requalifySingleDevice(const std::string& upsName, bool manual, const std::string& reason)
      EXCLUDES(opMu_, mu_);
  snmpPassportIdentity readSnmpPassport(const std::string& target, const std::string& version,
                                        const std::string& community, const dpapi::SnmpV3Credentials& v3);
  // A fresh baseline after a restore, a scan or a requalification (SNMP drivers only).
  void initSnmpDeviceBaseline(nutmanager::DeviceDescriptor& device, bool readPassport,
                              const collector::TelemetrySnapshot& snapshot) EXCLUDES(mu_);
  SnmpIdentityVerdict inspectSnmpDeviceIdentityOnPoll(nutmanager::DeviceDescriptor& device, bool warmingUp,
                                                      const collector::TelemetrySnapshot& snapshot,
                                                      const dpapi::SnmpV3Credentials& v3) EXCLUDES(mu_);
  SnmpIdentityVerdict advanceReplacementConfirmation(const nutmanager::DeviceDescriptor& device,
                                                     const std::string& reason, WallTime now) EXCLUDES(mu_);
  void clearReplacementConfirmation(const nutmanager::DeviceDescriptor& device, WallTime now) EXCLUDES(mu_);
  mqtt::AgentV1Device buildRetiredAgentV1Device(const std::string& oldUID, const std::string& previousModel,
                                                const std::string& newUID, const std::string& newModel,
                                                const nutmanager::DeviceDescriptor& oldDevice,
                                                const collector::TelemetrySnapshot& oldSnapshot);
  // Test view of the per-slot identity bookkeeping.
  struct IdentityMemory {
    bool wasOffline = false;
    std::optional<WallTime> lastPassportCheck;
    int mismatchCount = 0;
    std::string mismatchReason;
    bool requalifying = false;
  };
  IdentityMemory identityMemory(const std::string& upsName) const EXCLUDES(mu_);
  struct ShutdownView {
    bool triggered = false;
    std::string banner;
  };
  ShutdownView shutdownView() const EXCLUDES(mu_);
  // Auto-shutdown sets it when it schedules a computer shutdown (tests set it directly).
  void setShutdownTriggered(bool on) EXCLUDES(mu_);


  // The live registry: replaced whole (restore, tests); copies for readers.
  void replaceDevices(DeviceList devices) EXCLUDES(mu_);
  void replaceSnapshots(SnapshotMap snapshots) EXCLUDES(mu_);
  DeviceList deviceList() const EXCLUDES(mu_);
  SnapshotMap latestSnapshots() const EXCLUDES(mu_);
  // The operation lock, for operations run from outside the App. The analysis cannot follow a
  // lock handed to the caller; the caller holds it for the lifetime of the returned lock.
  [[nodiscard]] std::unique_lock<Mutex> holdOperationLock() NO_THREAD_SAFETY_ANALYSIS {
    return std::unique_lock(opMu_);
  }
  size_t pendingFastPolls() const { return fastPollCh_.size(); }

 private:
  // One SNMP hardware replacement a cycle confirmed, acted on after the cycle.
  struct confirmedReplacementTrigger {
    std::string upsName;
    std::string reason;
  };
  // What a poll cycle reads once at its start and what it gathers from its devices.
  struct PollCycle {
    bool fastPoll = false;  // woken by the fast-poll queue
    std::string gatewayID;
    SteadyTime warmupUntil{};
    dpapi::SnmpV3Credentials v3;
    dpapi::SmtpCredentials smtp;
    // The cycle's copy of the live list: the identity facts of its readings are written here.
    DeviceList devices;
    // The live entries as this cycle left them, same order: the copy at its start with the port
    // and source moves it wrote back. A live entry that differs from it in slot name, driver,
    // source or port is another device and takes nothing from this cycle.
    DeviceList liveCopy;
    SnapshotMap snapshots;
    std::vector<confirmedReplacementTrigger> replacements;
    // The live list once the cycle merged its facts: what is saved and shown.
    DeviceList live;

    // Ready for the next cycle. The lists keep their room: a cycle copies into them without
    // allocating again (large allocations make the allocator sweep its free lists).
    void restart(bool fast) {
      fastPoll = fast;
      snapshots.clear();
      replacements.clear();
    }
  };
  // Reads every device of the cycle and stores the results; false when teardown was seen (the
  // cycle then stored nothing). The operation lock stays held throughout.
  bool runPollCycle(PollCycle& cycle) REQUIRES(opMu_) EXCLUDES(mu_);
  // One device of a cycle, at index of its copy; false when teardown was seen and the cycle
  // must stop.
  bool pollOneDevice(size_t index, PollCycle& cycle) REQUIRES(opMu_) EXCLUDES(mu_);
  // The voltage samples of a cycle's readings, in device order, in one write.
  void recordCycleSamples(const PollCycle& cycle) REQUIRES(opMu_) EXCLUDES(mu_);
  // True when a recovery found the device (dev's port and source may have moved), whether or
  // not its driver answered the re-reads yet; snap is then the last re-read.
  bool healSilentSerialDevice(nutmanager::DeviceDescriptor& dev, PollCycle& cycle, collector::TelemetrySnapshot& snap)
      REQUIRES(opMu_) EXCLUDES(mu_);
  // Writes into the live entry of the same device (same slot name, driver, source and port as
  // before) the identity keys the cycle changed from before to after, and after's port and
  // source when moveBus is set. False, and nothing written, when the live list no longer holds
  // that device.
  bool mergeCycleIdentity(const nutmanager::DeviceDescriptor& before, const nutmanager::DeviceDescriptor& after,
                          bool moveBus) REQUIRES(mu_);
  void noteStatusChange(const nutmanager::DeviceDescriptor& dev, const collector::TelemetrySnapshot& snap)
      EXCLUDES(mu_);
  // The hooks whose default is the App's own, bound to this App where left empty.
  MonitorHooks bindOwnHooks(MonitorHooks hooks);
  snmpPassportIdentity passportOf(const nutmanager::DeviceDescriptor& device, const dpapi::SnmpV3Credentials& v3);
  // To the cloud link when configured, and to the onCloudEvent hook.
  void publishCloudEvent(const std::string& upsName, const std::string& type,
                         const std::map<std::string, std::string>& details);
  // Carries out a schedule decision of the evaluator: the shutdown first, then the notices.
  void carryOutShutdownSchedule(const DeviceList& devices, const collector::TelemetrySnapshot& snap,
                                const shutdown::Decision& d) EXCLUDES(mu_);
  void carryOutShutdownCancel(const collector::TelemetrySnapshot& snap, const shutdown::Decision& d);

 public:
  // ---- end of device collection and the monitoring loop ----

  // The agent's trace log.
  template <typename... A>
  void LogTrace(std::string_view format, const A&... args) {
    manager_->LogTrace(format, args...);
  }

  AgentConfig config() const EXCLUDES(mu_);
  const std::string& appRoot() const { return appRoot_; }
  // The stored SNMPv3 settings; the last good ones while the file cannot be read, the defaults
  // when none are stored. A failure to read is logged once.
  dpapi::SnmpV3Credentials snmpV3Settings();
  // The stored e-mail settings, on the same terms, with why the file cannot be read now.
  SealedSettingsCache<dpapi::SmtpCredentials>::Read smtpSettings();
  bool shuttingDown() const { return shuttingDown_.load(); }
  nutmanager::NutManager& manager() { return *manager_; }
  tray::TrayIcon* trayIcon() { return trayIcon_.get(); }
  std::stop_token stopToken() const { return stopCh_.get_token(); }

 private:
  explicit App(AppOptions options);
  void notifyTrayMinimizedOnce() EXCLUDES(mu_);
  std::shared_ptr<smtpnotify::Notifier> makeSmtpNotifier();
  std::shared_ptr<diagnostics::Manager> makeDiagManager();
  // Whether an anonymous event has somewhere to go: the paired server or the default portal.
  bool portalHasAddress(const std::string& serverURL) const;
  std::string pairedServerURL() const;
  diagnostics::InventorySources diagnosticsInventory() const;
  // The part of the upgrade that holds the operation lock: the page's text, or nothing when the
  // device was not found again and a full USB scan must take over.
  std::optional<std::string> upgradeWinUsbLocked(const nutmanager::DeviceDescriptor& entry, size_t index)
      REQUIRES(opMu_) EXCLUDES(mu_);
  void syncTrapReceiverRegistry() EXCLUDES(mu_);
  // One device's traps, handled in order with one live read of the device.
  struct DeviceTrap {
    const trapreceiver::IncomingTrapEvent* ev;
    const trapreceiver::AuthorizedSnmpDevice* device;
  };
  void handleDeviceTraps(const std::vector<DeviceTrap>& traps, const dpapi::SnmpV3Credentials& v3) EXCLUDES(mu_);
  void runDeviceTrapWorker(const std::string& slot, std::stop_token stop);
  void finishQueuedTrap(const DeviceTrapQueues::Item& item);
  void handleInboundCloudCommand(const std::string& topic, const std::string& payload);
  // New credentials: a fresh live filter, no cloud tip, the transport reconfigured. The
  // operator's sentence when there is no transport to apply them to.
  std::optional<std::string> applyCloudCredentials(const std::string& gatewayID, const dpapi::CloudCredentials& creds)
      EXCLUDES(mu_);
  // Waits briefly for the session, then sends a forced batch (and the cloud profile check).
  void startFirstCloudBatch(bool thenProfileCheck) EXCLUDES(mu_);

  AppOptions opts_;
  const MonitorHooks hooks_;  // fixed at construction: the loop reads them without a lock
  Clock& clock_;
  std::atomic<ShellContext*> ctx_{nullptr};
  const std::string appRoot_;
  // The sealed SNMPv3 and e-mail settings, kept in memory between reads; each cache has its own
  // lock, taken after every lock of the App and holding none.
  SealedSettingsCache<dpapi::SnmpV3Credentials> snmpV3Settings_;
  SealedSettingsCache<dpapi::SmtpCredentials> smtpSettings_;

  // Lock order: operation, then state, then command, then the components' own locks.
  // The operation lock: held for a whole scan, the restore, a refresh, a delete, a list clear and
  // teardown; a poll cycle only tries it, so it never overlaps one of them.
  Mutex opMu_ ACQUIRED_BEFORE(mu_);
  // The state lock: held only for copies, assignments and one device's status comparison;
  // never across an engine start, a scan or a device read.
  mutable Mutex mu_ ACQUIRED_BEFORE(cmdMu_);
  // The command lock: the instant-command caches.
  Mutex cmdMu_;

  // ---- state guarded by cmdMu_ ----
  struct CommandCaches {
    std::map<std::string, cachedNutCmdList> nutCmdCache;  // by device identifier, else slot name
    // Cloud command identifiers (or message texts without one) and when they were first taken.
    std::optional<std::map<std::string, SteadyTime>> seenCommandIDs;
  };
  CommandCaches cmds_ GUARDED_BY(cmdMu_);

  // Set at construction; each has its own lock where it needs one.
  std::unique_ptr<nutmanager::NutManager> manager_;
  std::unique_ptr<mqtt::MqttTransport> mqttTransport_;
  std::string mqttTransportError_;  // why there is no transport
  std::shared_ptr<portal::PortalClient> portal_;
  std::unique_ptr<HistoryWriteFaults> historyFaults_;  // before the stores that report to it
  std::unique_ptr<collector::VoltageHistoryStore> vhStore_;
  std::unique_ptr<collector::EventHistoryStore> eventStore_;
  std::unique_ptr<mibstore::MibStore> mibStore_;
  std::shared_ptr<const trapreceiver::TrapFirewall> trapFirewall_;
  std::unique_ptr<trapreceiver::TrapReceiver> trapReceiver_;
  std::unique_ptr<collector::UsbByteTearFilter> usbByteTearFilter_;
  std::unique_ptr<tray::TrayIcon> trayIcon_;
  std::unique_ptr<SavedDeviceList> savedDevices_;
  const shutdown::ShutdownProgram shutdownProgram_;  // stateless: used without a lock

  // ---- state guarded by opMu_ ----

  // A failed engine start waiting for its retry.
  struct EngineRetry {
    bool pending = false;
    Duration pause{};     // before the next attempt; doubles after each failure, up to a cap
    SteadyTime nextTry{};
    int attempts = 0;     // retries made so far
  };
  EngineRetry engineRetry_ GUARDED_BY(opMu_);

  // ---- state guarded by mu_ ----

  // The live configuration and the components a page call may replace with fresh ones.
  struct Shared {
    AgentConfig cfg;
    std::shared_ptr<diagnostics::Manager> diagManager;  // rebuilt when missing
    std::shared_ptr<smtpnotify::Notifier> smtpNotifier;  // rebuilt when missing
    // Filters of the live cloud link and of the offline buffer; fresh ones after a device
    // delete, a list clear, a requalification and (live only) a pairing.
    std::shared_ptr<collector::SmartDeadbandFilter> liveMqttDeadband;
    std::shared_ptr<collector::SmartDeadbandFilter> offlineMqttDeadband;
  };
  Shared shared_ GUARDED_BY(mu_);

  // The device registry and the latest reading of each device.
  struct Registry {
    DeviceList devices;     // empty at start
    SnapshotMap snapshots;  // by slot name; replaced after each full poll cycle
    bool registryLoaded = false;  // the saved list was restored (or there was none)
  };
  Registry registry_ GUARDED_BY(mu_);

  // The engine as the dashboard shows it.
  struct EngineView {
    SteadyTime engineWarmupUntil{};  // end of the warm-up after an engine start; zero: none
    bool isScanning = false;         // a scan, the restore or another long engine operation runs
    bool isRestoring = false;        // the restore of the saved devices runs
    std::string engineStatus = "Ready to scan";
  };
  EngineView engine_ GUARDED_BY(mu_);

  // What the monitoring loop and the hardware-identity check remember per slot name.
  struct SlotMemory {
    std::map<std::string, std::string> lastRawStatus;  // compared for status-change events
    std::map<std::string, bool> comStaleReleased;      // the silent serial device's driver was released
    std::map<std::string, WallTime> comLastHealTry;    // last release or re-probe of a silent serial device
    std::map<std::string, bool> snmpWasOffline;
    std::map<std::string, WallTime> snmpLastPassportCheck;
    std::map<std::string, int> snmpMismatchCount;
    std::map<std::string, std::string> snmpMismatchReason;
    std::map<std::string, bool> snmpRequalifying;
  };
  SlotMemory slots_ GUARDED_BY(mu_);

  // Auto-shutdown: the evaluator has no lock of its own and is used only under mu_.
  struct ShutdownState {
    std::unique_ptr<shutdown::Evaluator> shutdownEval;
    bool shutdownTriggered = false;  // a computer shutdown is scheduled
    std::string shutdownBanner = "Standing by.";
    int failedSchedules = 0;  // failed runs of the shutdown program in this discharge; bounded
  };
  ShutdownState shutdown_ GUARDED_BY(mu_);

  // Offers, tips and notices for the page, each shown once or waiting to be shown, and the
  // background check that raises the cloud MIB notice.
  struct Notices {
    std::map<std::string, bool> winusbOffered;  // "VID:PID" (upper case) offered the WinUSB upgrade in this run
    std::optional<std::map<std::string, std::string>> pendingWinUsbOffer;
    std::optional<json::Json> pendingCloudMibNotice;
    bool pendingCloudTip = false;
    bool cloudTipShownThisSession = false;
    int64_t cloudTipTimerGen = 0;  // a tip timer of an older generation does nothing
    bool mibCheckRunning = false;  // one cloud MIB-profile check at a time
    bool trayNoticeShown = false;  // the "still running in the tray" balloon was shown in this run
  };
  Notices notices_ GUARDED_BY(mu_);

  // ---- unguarded: fixed, atomic or with their own lock ----
  const bool consoleMode_;
  const bool minimizedMode_;
  std::atomic<bool> shuttingDown_{false};
  std::once_flag teardownOnce_;
  std::once_flag stopOnce_;
  FastPollQueue fastPollCh_;
  std::stop_source stopCh_;
  DeviceTrapQueues trapQueues_;  // its workers run in tasks_, which ends first
  TaskRunner tasks_;
};

}  // namespace vorda::app
