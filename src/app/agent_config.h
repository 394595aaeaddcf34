#pragma once
// The persisted settings, agent_config.json in the application root.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorda::app {

struct AgentConfig {
  std::string GatewayID;
  int64_t PollIntervalSec = 5;
  bool EnableWmiHidFallback = true;
  bool SnmpAutoLan = true;
  std::optional<std::vector<std::string>> SnmpCommunities = std::vector<std::string>{"public"};
  std::optional<std::vector<std::string>> SnmpTargets = std::vector<std::string>{};
  bool TrapReceiverEnabled = true;
  int64_t TrapListenPort = 162;
  bool DisableAutoCloudMib = false;
  bool AutoShutdownEnabled = false;
  bool ShutdownOnLbFlag = true;
  double ShutdownBatteryPct = 20;
  double ShutdownRuntimeMin = 5;
  int64_t ShutdownDelaySec = 30;
  std::string ShutdownTargetDeviceUID;
  bool CommandsMasterEnabled = false;
  bool AnonymousDiagnosticsEnabled = true;
  bool SuppressCloudTip = false;
  bool SmtpAlertOnBattery = true;
  int64_t SmtpOnBatteryDelaySec = 30;
  bool SmtpAlertAnyAlarm = true;
  bool SmtpAlertLowBattery = true;
  bool SmtpAlertOsShutdown = true;
  bool SmtpAlertRestored = true;
};

using HostNameFn = std::function<std::optional<std::string>()>;

// The computer's host name as the system reports it; nullopt when it cannot be read.
std::optional<std::string> systemHostName();

// "WINDOWS-HOST" when the name cannot be read or is blank after trimming; else the name untrimmed.
std::string defaultGatewayID(const HostNameFn& hostName = systemHostName);

AgentConfig defaultAgentConfig(const HostNameFn& hostName = systemHostName);

// Decodes text leniently over cfg; a syntax error sets nothing. Returns the first decode error.
Status decodeAgentConfig(std::string_view text, AgentConfig& cfg);

// Empty gateway gets the default; poll interval below 3 becomes 5; an empty or null community
// list becomes ["public"]; a trap port outside 1..65535 becomes 162.
void normalizeAgentConfig(AgentConfig& cfg, const HostNameFn& hostName = systemHostName);

// The configuration load of the application object: defaults, then the file (when readable)
// decoded leniently and normalised. Never fails. A file that exists but cannot be read or is no
// JSON object is moved aside ("<name>.unreadable-<time>") before the defaults are used, so the
// next save cannot replace the user's settings; `notes` says so for the trace log, which may
// not exist yet when the configuration is loaded. A readable file is narrowed to its owner.
struct LoadedAgentConfig {
  AgentConfig cfg;
  std::vector<std::string> notes;
};
LoadedAgentConfig loadAgentConfigFile(const std::filesystem::path& root, const HostNameFn& hostName = systemHostName);
inline AgentConfig loadAgentConfig(const std::filesystem::path& root, const HostNameFn& hostName = systemHostName) {
  return loadAgentConfigFile(root, hostName).cfg;
}

// True when agent_config.json in root is there and reads back, the way a start reads it, as cfg.
bool agentConfigFileHolds(const std::filesystem::path& root, const AgentConfig& cfg,
                          const HostNameFn& hostName = systemHostName);

// Two-space indented JSON, keys in the fixed order, no trailing line end.
std::string encodeAgentConfig(const AgentConfig& cfg);

// Writes agent_config.json (mode 0600: it holds SNMP communities) so that a crash never leaves a
// torn file; writers are serialised.
Status writeAgentConfig(const std::filesystem::path& root, const AgentConfig& cfg);

// The poll interval as the monitoring loop uses it: under 3 s counts as 5 s, and a huge value is
// capped at one day so it never overflows a duration.
std::chrono::seconds effectivePollInterval(int64_t pollIntervalSec);

inline constexpr const char* kAgentConfigFile = "agent_config.json";

}  // namespace vorda::app
