#pragma once
// The one application object: owns the configuration, every long-lived component and all
// mutable agent state for the life of the process. Components never hold a reference to it;
// where they call back, it gives them a function at construction.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/agent_config.h"
#include "app/fast_poll_queue.h"
#include "app/saved_devices.h"
#include "collector/byte_tear_filter.h"
#include "collector/deadband_filter.h"
#include "collector/event_history.h"
#include "collector/telemetry.h"
#include "collector/voltage_history.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/task_runner.h"
#include "diagnostics/manager.h"
#include "mibstore/mib_store.h"
#include "mqtt/mqtt_transport.h"
#include "nutmanager/device_descriptor.h"
#include "nutmanager/nut_manager.h"
#include "shutdown/evaluator.h"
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

struct AppOptions {
  std::string appRoot;
  bool consoleMode = false;
  bool minimizedMode = false;
  Clock* clock = nullptr;                 // null: the system clock
  tray::TrayBackendFactory trayBackend;  // null: the default backend
  bool traceToStdout = true;
  std::vector<std::string> args;  // the launch's arguments after the program path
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
  void startup(ShellContext* ctx);
  bool beforeClose();
  void shutdown();
  void onSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& workDir);

  // ---- exported methods (bound to the page) ----
  json::Json GetDashboardState();
  std::string GetDebugTrace();
  void RestoreFromTray();
  void MinimizeToTray();
  void StopAndExit();

  // ---- core operations ----
  void gracefulTeardown();
  // Joins every background task; after teardown, before the process ends.
  void joinBackgroundTasks() { tasks_.shutdown(); }
  // The shell is about to go away: no window call or page event may reach it any more.
  void detachShell() { ctx_.store(nullptr); }
  void restoreSavedDevices(DeviceList saved);
  void upgradeLegacySnmpV1ToV2cIfSupported(DeviceList& devices);
  // Operations of later parts reached from start-up (least forms until they land).
  static bool hasAutomationCliArgs(const std::vector<std::string>& args);
  void executeAutomationCliArgs(const std::vector<std::string>& args);
  std::string runBusScan(const std::string& bus);
  void runBackgroundSnmpProfileCheck();
  void saveConfigToDisk();
  void updateTraySeverity(const std::vector<nutmanager::DeviceDescriptor>& devices,
                          const std::map<std::string, collector::TelemetrySnapshot>& snapshots);
  void emitEvent(const std::string& event, const json::Json& payload);
  bool triggerFastPoll(std::string reason) { return fastPollCh_.push(std::move(reason)); }

  // ---- saved device list ----
  void saveActiveDevicesRuntime(const DeviceList& devices, const SnapshotMap& snapshots) {
    savedDevices_->saveActiveDevicesRuntime(devices, snapshots);
  }

  // ---- device collection and the monitoring loop (app_monitor.cpp) ----
  collector::TelemetrySnapshot collectSingleDevice(const std::string& gatewayID, nutmanager::DeviceDescriptor dev,
                                                   const dpapi::SnmpV3Credentials& v3);
  SnapshotMap collectDevicesAfterEngineStart(DeviceList& devices, const std::string& gatewayID,
                                             const SnapshotMap& previous, const dpapi::SnmpV3Credentials& v3);
  // Runs until the stop signal or teardown; started once at start-up as a background task.
  void monitoringLoop(std::stop_token stop);
  // The cloud batch, auto-shutdown and e-mail judgement of a cycle (least forms until those land).
  void dispatchSmartDeadbandTelemetry(const DeviceList& devices, const SnapshotMap& snapshots, bool force);
  void evaluateAutoShutdown(const DeviceList& devices, const SnapshotMap& snapshots);
  void evaluateSmtpDeviceAlert(const nutmanager::DeviceDescriptor& dev, const collector::TelemetrySnapshot& snap,
                               const dpapi::SmtpCredentials& smtp);

  // Readers and checks of other areas that a poll reaches, as replaceable functions. The least
  // forms (leastMonitorNeighbours) let a device behind upsd be polled end to end; the others
  // answer honestly that they cannot read yet. Replace them only before the loop starts.
  struct SnmpIdentityVerdict {
    bool confirmed = false;  // a hardware replacement is confirmed
    bool pending = false;    // a mismatch is pending or a requalification runs: write no identity facts
    std::string reason;
  };
  struct MonitorNeighbours {
    // (upsd address, gateway identifier, slot name, description)
    std::function<collector::TelemetrySnapshot(const std::string&, const std::string&, const std::string&,
                                               const std::string&)>
        collectNut;
    // (gateway identifier, slot name, target, community, SNMP version, SNMPv3 settings, description)
    std::function<collector::TelemetrySnapshot(const std::string&, const std::string&, const std::string&,
                                               const std::string&, const std::string&,
                                               const dpapi::SnmpV3Credentials&, const std::string&)>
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
    std::function<SnmpIdentityVerdict(const nutmanager::DeviceDescriptor&, bool warmingUp,
                                      const collector::TelemetrySnapshot&, const dpapi::SnmpV3Credentials&)>
        inspectSnmpDeviceIdentityOnPoll;
    std::function<void(const nutmanager::DeviceDescriptor&, const collector::TelemetrySnapshot&)>
        populateBaselineFromSnapshot;
    std::function<void(const std::string& slot, bool operatorAsked, const std::string& reason)> requalifySingleDevice;
    // Told every cloud event beside the MQTT transport (absent by default).
    std::function<void(const std::string& upsName, const std::string& eventType,
                       const std::map<std::string, std::string>& details)>
        onCloudEvent;
  };
  static MonitorNeighbours leastMonitorNeighbours();
  void replaceMonitorNeighbours(MonitorNeighbours n);

  // The live registry: replaced whole (restore, tests); copies for readers.
  void replaceDevices(DeviceList devices);
  DeviceList deviceList() const;
  SnapshotMap latestSnapshots() const;
  // The operation lock, for operations run from outside the App.
  [[nodiscard]] std::unique_lock<std::mutex> holdOperationLock() { return std::unique_lock(opMu_); }
  size_t pendingFastPolls() const { return fastPollCh_.size(); }

 private:
  bool runPollCycle(std::unique_lock<std::mutex>& op, bool fastPoll);
  // One device of a cycle; false when teardown was seen and the cycle must stop.
  bool pollDeviceRoad(size_t index, DeviceList& devices, const std::string& gatewayID, SteadyTime warmupUntil,
                      const dpapi::SnmpV3Credentials& v3, const dpapi::SmtpCredentials& smtp, SnapshotMap& snapshots,
                      std::vector<std::pair<std::string, std::string>>& replacements);
  void healSilentSerialDevice(size_t index, nutmanager::DeviceDescriptor& dev, DeviceList& devices,
                              const std::string& gatewayID, const dpapi::SnmpV3Credentials& v3,
                              collector::TelemetrySnapshot& snap);
  // Writes into the live entry at index (same slot only) the identity keys the cycle changed,
  // and its port and source when moveBus is set. mu_ held.
  void mergeCycleIdentityLocked(size_t index, const nutmanager::DeviceDescriptor& before,
                                const nutmanager::DeviceDescriptor& after, bool moveBus);
  void noteStatusChange(const nutmanager::DeviceDescriptor& dev, const collector::TelemetrySnapshot& snap);

  MonitorNeighbours neighbours_ = leastMonitorNeighbours();

 public:
  // ---- end of device collection and the monitoring loop ----

  // The agent's trace log.
  template <typename... A>
  void LogTrace(std::string_view format, const A&... args) {
    manager_->LogTrace(format, args...);
  }

  AgentConfig config() const;
  const std::string& appRoot() const { return appRoot_; }
  bool shuttingDown() const { return shuttingDown_.load(); }
  nutmanager::NutManager& manager() { return *manager_; }
  tray::TrayIcon* trayIcon() { return trayIcon_.get(); }
  std::stop_token stopToken() const { return stopCh_.get_token(); }

 private:
  explicit App(AppOptions options);
  void notifyTrayMinimizedOnce();
  void syncTrapReceiverRegistry();
  void handleIncomingTrap(const trapreceiver::IncomingTrapEvent& ev);
  void handleInboundCloudCommand(const std::string& topic, const std::string& payload);

  AppOptions opts_;
  Clock& clock_;
  std::atomic<ShellContext*> ctx_{nullptr};
  const std::string appRoot_;
  mutable std::mutex mu_;  // state lock
  std::mutex opMu_;        // operation lock, always taken before mu_

  std::unique_ptr<nutmanager::NutManager> manager_;
  std::unique_ptr<mqtt::MqttTransport> mqttTransport_;
  std::unique_ptr<collector::VoltageHistoryStore> vhStore_;
  std::unique_ptr<collector::EventHistoryStore> eventStore_;
  std::unique_ptr<mibstore::MibStore> mibStore_;
  std::unique_ptr<trapreceiver::TrapReceiver> trapReceiver_;
  std::shared_ptr<diagnostics::Manager> diagManager_;     // mu_
  std::shared_ptr<smtpnotify::Notifier> smtpNotifier_;    // mu_
  std::unique_ptr<tray::TrayIcon> trayIcon_;
  std::unique_ptr<SavedDeviceList> savedDevices_;

  AgentConfig cfg_;                                                       // mu_
  std::shared_ptr<collector::SmartDeadbandFilter> liveMqttDeadband_;     // mu_
  std::shared_ptr<collector::SmartDeadbandFilter> offlineMqttDeadband_;  // mu_
  std::unique_ptr<collector::UsbByteTearFilter> usbByteTearFilter_;
  std::vector<nutmanager::DeviceDescriptor> devices_;                    // mu_
  std::map<std::string, collector::TelemetrySnapshot> snapshots_;        // mu_
  std::map<std::string, std::string> lastRawStatus_;                     // mu_
  std::map<std::string, bool> comStaleReleased_;                         // mu_
  std::map<std::string, WallTime> comLastHealTry_;                       // mu_
  SteadyTime engineWarmupUntil_{};                                       // mu_
  bool isScanning_ = false;                                              // mu_
  bool isRestoring_ = false;                                             // mu_
  std::string engineStatus_ = "Ready to scan";                           // mu_
  std::unique_ptr<shutdown::Evaluator> shutdownEval_;                    // mu_
  bool shutdownTriggered_ = false;                                       // mu_
  std::string shutdownBanner_ = "Standing by.";                          // mu_
  std::map<std::string, bool> winusbOffered_;                            // mu_
  std::optional<std::map<std::string, std::string>> pendingWinUsbOffer_;  // mu_
  std::optional<json::Json> pendingCloudMibNotice_;                       // mu_
  bool pendingCloudTip_ = false;                                          // mu_
  bool cloudTipShownThisSession_ = false;                                 // mu_
  int64_t cloudTipTimerGen_ = 0;                                          // mu_
  bool mibCheckRunning_ = false;                                          // mu_
  std::map<std::string, bool> snmpWasOffline_;                            // mu_
  std::map<std::string, WallTime> snmpLastPassportCheck_;                 // mu_
  std::map<std::string, int> snmpMismatchCount_;                          // mu_
  std::map<std::string, std::string> snmpMismatchReason_;                 // mu_
  std::map<std::string, bool> snmpRequalifying_;                          // mu_
  std::mutex cmdMu_;  // command lock
  const bool consoleMode_;
  const bool minimizedMode_;
  bool trayNoticeShown_ = false;  // mu_
  bool registryLoaded_ = false;   // mu_: the saved list was restored (or there was none)
  std::atomic<bool> shuttingDown_{false};
  std::once_flag teardownOnce_;
  std::once_flag stopOnce_;
  FastPollQueue fastPollCh_;
  std::stop_source stopCh_;
  TaskRunner tasks_;
};

}  // namespace vorda::app
