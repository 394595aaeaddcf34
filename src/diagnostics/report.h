#pragma once
// The diagnostics report: what the App hands over, how it is read from the logs, and its JSON.
//
// Only the agent's trace log (usb_debug_trace.txt), the NUT server log and the NUT driver logs
// (<root>/nut-engine/var/log) are read, each from its last 256 KiB and masked line by line.
// Never read: the sealed secret files (*.dat), the NUT configuration files that hold passwords
// (ups.conf, upsd.users, upsd.conf, upsmon.conf), links and anything but a regular file.
// The serialised report stays under 512 KiB: the log tails shrink in four steps, and the driver
// logs go last.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "diagnostics/inventory.h"

namespace vorda::diagnostics {

inline constexpr std::string_view kReportSchema = "vordaagent_diag_report_v1";
inline constexpr size_t kMaxReportBytes = 524288;
inline constexpr size_t kMaxLogReadBytes = 262144;
inline constexpr int kTraceTailLines = 600;
inline constexpr int kNutLogTailLines = 150;

struct ConfiguredDeviceSummary {
  std::string name;
  std::string bus;
  std::string driver;
  std::string vendor;
  std::string model;
  bool online = false;
};

struct LoadedMibSummary {
  std::string file_name;
  std::string enterprise_oid;
  bool verified = false;
};

struct ReportBuildInput {
  std::string AppRoot;
  std::string Trigger;  // "manual_ui" (the page) or "cloud_mqtt" (the cloud command)
  std::string CommandID;
  std::string AgentVersion = "1.0";
  bool Paired = false;
  std::string GatewayID;
  std::string Hostname;
  std::string MachineGUID;
  std::string ServerURL;
  std::string EngineStatus;
  bool CloudConnected = false;
  std::string TrapReceiverStatus = "Disabled";
  std::vector<ConfiguredDeviceSummary> ConfiguredDevices;
  std::vector<ConfiguredUsbHint> ConfiguredUsbHints;
  std::set<std::string> ActiveComPorts;
  std::vector<LoadedMibSummary> LoadedMibs;
  std::string InMemoryTraceLog;
};

struct ReportUploadResult {
  bool success = false;
  std::string report_id;
  std::string received_at;  // left out of the JSON when empty
  std::string message;
};
json::Json toJson(const ReportUploadResult& r);

// What the report builder reads besides its input.
struct ReportEnvironment {
  InventorySources inventory;
  std::filesystem::path machineIdPath = "/etc/machine-id";
  WallTime now;
};

// The masked last n lines of a log file; empty when the file is refused, missing, empty or
// unreadable.
std::string readLogFileTailSanitized(const std::filesystem::path& path, int n);

// The first 16 hex digits of SHA-256 over a fixed prefix and the machine identifier (read from
// machineIdPath when guid is blank). The same for every report and event of one installation.
std::string ComputeInstallHash(std::string_view guid, const std::filesystem::path& machineIdPath = "/etc/machine-id");

// The serialised report; an error only when the JSON writer fails.
Result<std::string> BuildReport(const ReportBuildInput& in, const ReportEnvironment& env);

// The operator's sentence for a non-2xx answer of the portal.
std::string extractDiagErrorMessage(long status, std::string_view body);

}  // namespace vorda::diagnostics
