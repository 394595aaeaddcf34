#pragma once
// Device commands: the catalogue that turns a NUT driver's instant commands into operator
// options, the permission tests, the cached listings, and the parsing of cloud command messages.
// The App's operations that use them live in app_commands.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "nutmanager/device_descriptor.h"

namespace vorda::app {

// One command a device offers (JSON keys are those of the page and the cloud).
struct DeviceCommandOption {
  std::string CommandID;
  std::string Label;
  std::string Description;
  std::string Category;  // "diagnostics" or "power"
  bool Dangerous = false;
  std::string ConfirmLevel;    // left out of the JSON when empty
  std::string ConfirmWarning;  // left out of the JSON when empty
  std::string NativeCmd;       // left out of the JSON when empty
};
json::Json toJson(const DeviceCommandOption& o);
json::Json toJson(const std::vector<DeviceCommandOption>& l);

// One entry of the NUT command cache.
struct cachedNutCmdList {
  std::vector<std::string> rawCmds;
  std::vector<DeviceCommandOption> options;
  SteadyTime updatedAt{};
};

inline constexpr auto kNutCmdCacheTtl = std::chrono::seconds(300);
inline constexpr auto kCloudCommandMaxAge = std::chrono::seconds(90);
inline constexpr auto kSeenCommandTtl = std::chrono::seconds(900);

// "true" in any letter case, trimmed; anything else (or no options) is not allowed.
bool isDeviceCommandsAllowedOption(const nutmanager::DeviceOptions& options);

// The catalogue options for a driver's instant-command names: diagnostics first, then power.
std::vector<DeviceCommandOption> mapNutCommandsToOptions(const std::vector<std::string>& names);

// RFC 3339 (with or without a fraction) or "YYYY-MM-DD HH:MM:SS" read as UTC.
std::optional<WallTime> parseCommandIssuedTime(std::string_view text);

// An inbound cloud command message; every field a text.
struct inboundCloudCommandEnvelope {
  std::string command_id, id, type, action, device_uid, ups_name, command, instcmd, param, issued_at, timestamp;
};
// Fields matched regardless of letter case; a field that is neither a text nor null is an error.
Result<inboundCloudCommandEnvelope> decodeInboundCloudCommand(std::string_view payload);

}  // namespace vorda::app
