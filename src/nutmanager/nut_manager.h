#pragma once
// The NUT engine: its folders, the trace log, the configuration files, the private upsd
// endpoint and its users, and the driver and upsd child processes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "dpapi/credentials.h"
#include "nutmanager/device_descriptor.h"
#include "nutmanager/trace_log.h"
#include "platform/host_firewall.h"

namespace vorda::platform {
class Process;
}

namespace vorda::nutmanager {

inline constexpr std::string_view kFallbackListenIp = "127.84.93.1";
inline constexpr int kFallbackPort = 53493;

// Time-outs of the instant-command exchanges with upsd.
struct NutCommandLimits {
  std::chrono::milliseconds listConnect{2500};
  std::chrono::milliseconds listExchange{2500};
  std::chrono::milliseconds execConnect{3000};
  std::chrono::milliseconds execExchange{4000};  // one deadline for the whole session
  std::chrono::milliseconds close{150};          // LOGOUT and its answer
};

// Instant-command and slot names that may go on a protocol line: letters, digits, '.', '_',
// '-', at most 64 bytes.
bool isValidInstantCommandName(std::string_view command);
// A value in NUT's quoting: in double quotes, each backslash and double quote escaped. Empty
// when the value holds a control character or is longer than 256 bytes (it cannot be sent).
std::optional<std::string> quoteNutCommandValue(std::string_view value);

// Where USB discovery reads the system and how the USB access upgrade changes it. Tests point
// every path at a temporary folder and record the privileged commands instead of running them.
struct UsbSetup {
  std::filesystem::path sysRoot = "/";  // sysfs is read below <sysRoot>/sys
  std::filesystem::path udevRulesDir = "/etc/udev/rules.d";
  // Runs pkexec, install and udevadm. Unset: the real system runner.
  platform::CommandRunner systemRunner;
  std::optional<bool> runAsRoot;  // unset: whether the effective user is root
  std::string accessGroup;        // the group the rule gives access to; empty: the effective group
  // Folders searched for pkexec, install and udevadm, in order.
  std::vector<std::filesystem::path> toolDirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
};

struct NutManagerOptions {
  Clock* clock = nullptr;  // null: the system clock
  // The sealed SNMPv3 settings (the sealed store's loader, bound to the application root).
  // Unset: the record's defaults (not enabled).
  std::function<Result<dpapi::SnmpV3Credentials>()> loadSnmpV3Credentials;
  // Fills the buffer from the cryptographic random source; false when it fails. Unset: getrandom.
  std::function<bool(unsigned char*, size_t)> randomBytes;
  bool traceToStdout = true;
  // The trace file's cap; tests make it small.
  TraceFileLimits traceFileLimits;
  // Loopback addresses tried, in order, for the private upsd endpoint.
  std::vector<std::string> endpointAddresses = {std::string(kFallbackListenIp), "127.0.0.1"};
  // Where a short private state folder is made when the engine's own one is too long for the
  // drivers' socket paths.
  std::filesystem::path shortStateBase = "/tmp";
  // The LAN addresses the SNMP scan probes when its LAN switch is on: the one source of them.
  // Unset: the /24 networks of the system's interfaces (lanAddressesFromInterfaces). Tests give
  // loopback addresses only.
  std::function<std::vector<std::string>()> lanTargets;
  // Bounds of the instant-command exchanges; tests shorten them.
  NutCommandLimits commandLimits;
  UsbSetup usb;
  // The machine's serial ports ("/dev/ttyS0", ...). Unset: the real ports in /sys/class/tty.
  std::function<std::vector<std::string>()> serialPorts;
};

// ---- serial ports ----

using SerialCache = std::map<std::string, std::string>;  // port -> driver that last answered there
using ProgressFn = std::function<void(const std::string&)>;

// The port as the drivers take it: trimmed; a bare name ("ttyUSB0") gets "/dev/" in front.
std::string formatNutComPortArg(std::string_view port);

struct ComPortReadiness {
  bool ready = false;
  bool busy = false;     // every attempt until the deadline found the port held
  std::string message;   // only when the port refused its own settings
};
// The exclusive-open test, retried while the port is held, for up to 2.5 s.
ComPortReadiness checkComPortReady(std::string_view port, Clock& clock);

struct ComProbe {
  std::optional<DeviceDescriptor> device;
  bool busy = false;
  std::string message;
};
struct ComScan {
  std::vector<DeviceDescriptor> devices;
  std::string warning;  // for the operator; empty when a device was found
};
struct ComPortProbe {
  std::optional<DeviceDescriptor> device;
  std::string message;  // for the operator when nothing was found
};

// 32 lower-case hexadecimal characters from 16 random bytes; an error when the source fails.
Result<std::string> generateSessionHexToken(const std::function<bool(unsigned char*, size_t)>& randomBytes = {});

// A free loopback address and port (above 1024, not 3493), or the fixed fallback.
std::pair<std::string, int> allocatePrivateLoopbackEndpoint(const std::vector<std::string>& addresses);

// Narrows the file to its owner (mode 0600); false when it is not ours or cannot be changed.
bool restrictFileToCurrentUserAndAdmins(const std::filesystem::path& file);

class NutManager {
 public:
  explicit NutManager(std::filesystem::path baseDir, NutManagerOptions opts = {});
  // Stops the engine (bounded).
  ~NutManager();
  NutManager(const NutManager&) = delete;
  NutManager& operator=(const NutManager&) = delete;

  const std::filesystem::path BaseDir;
  const std::filesystem::path NutBaseDir;
  const std::filesystem::path BinDir;
  const std::filesystem::path SbinDir;
  const std::filesystem::path EtcDir;
  const std::filesystem::path StateDir;
  const std::filesystem::path LogDir;

  // ---- folders, trace log, configuration, endpoint ----
  Status InitDirs();

  // One line of the trace log: the format (a literal of ours) applied to the values.
  template <typename... A>
  void LogTrace(std::string_view format, const A&... args) {
    traceLine(gofmt(format, args...));
  }
  void traceLine(std::string_view message);
  // For components that take a plain log callback.
  std::function<void(const std::string&)> traceSink();
  std::string GetTraceLog() const;

  // Names unnamed devices in the caller's list and writes the four configuration files.
  Status WriteConfigs(std::vector<DeviceDescriptor>& devices);
  Status WriteUpsdUsersFile();
  // "address:port" of the private upsd endpoint (chosen first when none is set).
  std::string UpsdAddr();

  // The engine's own copy of the device-command master switch; instant commands need it on.
  bool CommandsMasterEnabled() const;
  void SetCommandsMasterEnabled(bool on);
  // Password of the upsd user upsadmin (empty until the users file was first written).
  std::string upsdAdminPassword() const;

  // ---- instant commands over upsd (nut_commands.cpp) ----
  // The sorted, distinct instant commands upsd offers for the slot. No login.
  Result<std::vector<std::string>> ListInstantCommands(std::string_view upsName);
  // Runs one instant command as upsadmin; with allowKillPower the driver's kill-power flag is
  // armed around it and always disarmed afterwards (on a fresh connection when the first one
  // broke). Success only when upsd accepted the command and any disarm succeeded.
  Status ExecuteInstantCommand(std::string_view upsName, std::string_view command, std::string_view value,
                               bool allowKillPower);

  // ---- processes ----
  std::vector<std::string> nutEnv();

  struct CmdResult {
    std::string output;
    int exitCode = -1;
    Status succeeded;  // success, or why the run did not succeed
  };
  // One-shot run of a program with the NUT environment in BinDir, bounded by the time-out.
  CmdResult runCmd(std::chrono::milliseconds timeout, const std::string& program,
                   const std::vector<std::string>& args);

  Status StartEngine(const std::vector<DeviceDescriptor>& devices);
  Status RestartUpsd();
  Status StopEngine();
  void StopComDrivers(const std::vector<DeviceDescriptor>& devices);
  void cleanPidFiles();

  // ---- discovery (driver_probes.cpp, usb_scan.cpp) ----
  // The driver programs of BinDir, in trying order.
  std::vector<std::string> DiscoverUsbDriverBinaries();
  std::vector<std::string> DiscoverSerialDriverBinaries();
  // The USB power devices attached now, slot names empty. Never fails: empty means none found.
  std::vector<DeviceDescriptor> ScanUSB(bool enableHidFallback);
  // One known device probed with every USB driver (two passes); nothing when none accepts it.
  std::optional<DeviceDescriptor> ProbeSpecificUsbDevice(const std::string& vid, const std::string& pid,
                                                         const std::string& modelHint);
  // HID power devices the kernel's HID driver holds, as "win-hid-ups" entries.
  std::vector<DeviceDescriptor> scanWindowsHidUps();

  // ---- USB access upgrade (usb_access.cpp) ----
  // The program that applies the installed rule to the device (udevadm), or an empty text.
  std::string findWdiSimple();
  // Installs a udev rule giving the access group the device vid:pid (through pkexec when not
  // root) and applies it to the attached device. Success only when every step reported success.
  Status InstallWinUSBDriver(const std::string& vid, const std::string& pid, const std::string& deviceName,
                             const std::string& instancePath);
  const UsbSetup& usbSetup() const { return opts_.usb; }
  // ---- serial discovery and recovery ----
  std::vector<std::string> GetComPorts();
  SerialCache loadSerialCache();
  void saveSerialCache(const SerialCache& cache);
  ComProbe probeSingleComPort(const std::string& port, const std::vector<std::string>& drivers, SerialCache& cache,
                              const ProgressFn& progress = {});
  ComScan ScanCOMWithProgress(const ProgressFn& progress = {});
  Result<std::vector<DeviceDescriptor>> ScanCOM();
  ComPortProbe ProbeSpecificComPort(const std::string& port, const ProgressFn& progress = {});
  // Ends the slot's driver, when one runs, and gives the port a moment to be free.
  void ReleaseStaleComDriver(const std::string& upsName);
  // Looks for the silent device on its own port, then on the free ones; true when it answered
  // and its driver runs again (dev's port and source follow a move). A unit whose serial, or
  // else maker and model, differ from the device's stored ones is logged and passed over.
  bool RecoverStaleComDevice(DeviceDescriptor& dev, std::vector<DeviceDescriptor>& registry);

  // Arguments every NUT program gets so that it keeps running as the agent's user.
  std::vector<std::string> userArgs() const;
  // The running children, for diagnostics and tests.
  std::map<std::string, pid_t> driverPids() const;
  std::optional<pid_t> upsdPid() const;
  // The NUT state path in use (StateDir, or a short private folder).
  std::filesystem::path statePath();

  // ---- SNMP discovery (snmp_discovery.cpp) ----
  // Devices answering SNMP on the targets (and, with lanScan, the LAN): slot names empty, in
  // the order qualifications finish. Never fails; a silent or unsuitable agent is left out.
  std::vector<DeviceDescriptor> ScanSNMP(const std::vector<std::string>& communities,
                                         const std::vector<std::string>& targets, bool lanScan,
                                         const dpapi::SnmpV3Credentials& v3);
  // The one device at a known address, or nothing.
  std::optional<DeviceDescriptor> QualifySingleSnmpEndpoint(const std::string& target,
                                                            const std::string& deviceCommunity,
                                                            const std::vector<std::string>& communities,
                                                            const dpapi::SnmpV3Credentials& v3);

 private:
  using ProcPtr = std::shared_ptr<platform::Process>;

  struct UpsdEndpoint {
    std::string ip;
    int port = 0;  // 0: none chosen yet
  };
  enum class EndpointChoice {
    KeepAny,           // the one chosen before, if any (readers ask where upsd is)
    KeepWhileRunning,  // the running upsd's, else a new one (configuration files)
    Fresh,             // a new one (every upsd start)
  };
  // The one place the private upsd endpoint is chosen and recorded.
  UpsdEndpoint chooseUpsdEndpoint(EndpointChoice how);

  // The driver's one-shot probe of a port; its combined output.
  CmdResult runSerialProbe(const std::string& driver, const std::string& portArg, std::chrono::milliseconds timeout);

  Status startSingleDriver(const std::string& upsName, const std::string& source, const std::string& driver,
                           const std::string& port, const DeviceOptions& options);
  // Starts upsd on a fresh endpoint and waits until it answers; a failure is also traced.
  Status startUpsdProcess();

  Result<std::pair<std::string, std::string>> ensurePasswords();
  bool stopAll();  // StopEngine without its closing pause; false when something did not end
  Status writeUpsdConf(const std::string& ip, int port);
  Result<std::filesystem::path> ensureStatePath();
  bool endProcess(const ProcPtr& proc, std::string_view name);  // false: it did not end
  bool stopLeftovers();
  // Until every running driver has made its socket or ended, for at most atMost.
  void awaitDriverSockets(std::chrono::milliseconds atMost);
  // Until upsd answers and serves the data of those slots' drivers, each within its window.
  void awaitUpsdServing(const std::string& addr, platform::Process& upsd, std::vector<std::string> slots);
  bool upsdRunningLocked() const;
  std::optional<DeviceDescriptor> qualifySnmpHost(const std::string& target, const std::string& community,
                                                  const std::string& version, const std::string& sysOid,
                                                  bool isExplicit, const dpapi::SnmpV3Credentials& v3);
  std::vector<std::string> getLocalLanIPs();
  // The output of one snmp-ups dump run (empty when it could not run).
  std::string runSnmpUpsProbe(const std::string& target, const std::string& version, const std::string& community,
                              const dpapi::SnmpV3Credentials& v3, const std::string& mibs);

  NutManagerOptions opts_;
  Clock& clock_;
  TraceLog trace_;
  std::string user_;

  mutable std::mutex mu_;
  std::map<std::string, ProcPtr> driverProcs_;
  std::map<std::string, std::filesystem::path> driverSockets_;  // slot -> its driver's socket
  size_t configuredDevices_ = 0;  // devices of the last WriteConfigs, for upsd's MAXCONN
  ProcPtr upsdProc_;
  UpsdEndpoint upsdEndpoint_;
  bool commandsMasterEnabled_ = false;
  std::string upsdAdminPass_;
  std::string upsdMonPass_;
  std::optional<std::filesystem::path> statePath_;
  std::filesystem::path shortStateDir_;  // made by us; removed at destruction
};

// The one manager of the process, for the application root.
inline std::unique_ptr<NutManager> NewNutManager(std::filesystem::path root, NutManagerOptions opts = {}) {
  return std::make_unique<NutManager>(std::move(root), std::move(opts));
}

}  // namespace vorda::nutmanager
