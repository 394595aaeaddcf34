#pragma once
// The agent's state folder under the application root: nut-engine/var/state/ups. It holds the
// device list, sealed credentials, the history databases and the MIB store, so it is private.

#include <filesystem>

#include "common/error.h"

namespace vorda {

std::filesystem::path agentStateDir(const std::filesystem::path& root);

// Creates the folder when missing (parents 0755, the folder itself 0700) and narrows one that
// is open to others back to its owner.
Status ensureAgentStateDir(const std::filesystem::path& root);

}  // namespace vorda
