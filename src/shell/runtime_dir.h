#pragma once
// The user's private runtime folder for the shell's lock, socket and launch-URL files.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace vorda::shell {

// <base>/vorda-agent, created with mode 0700. <base> is $XDG_RUNTIME_DIR when it is set, is a
// folder owned by this user and closed to others; else a private folder
// <tmp>/vorda-agent-<uid> made (or found) with mode 0700 and this user as owner. A folder that
// another user owns, or that others can enter, is refused rather than used.
// `xdgRuntimeDir` and `tmpDir` stand in for the environment (tests); empty means "read it".
Result<std::filesystem::path> userRuntimeDir(const std::string& xdgRuntimeDir = {},
                                             const std::filesystem::path& tmpDir = {});

// Makes sure `dir` exists as a folder owned by this user with no access for others
// (creating it with 0700 when missing).
Status ensurePrivateDir(const std::filesystem::path& dir);

}  // namespace vorda::shell
