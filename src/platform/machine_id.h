#pragma once
// The computer's stable identifier (systemd's machine id).

#include <filesystem>
#include <string>

#include "common/error.h"

namespace vorda::platform {

inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The file's content, trimmed; an error when it cannot be read or is blank.
Result<std::string> readMachineId(const std::filesystem::path& path = kMachineIdPath);

}  // namespace vorda::platform
