#pragma once
// The user's private runtime folder for the shell's lock, socket and launch-URL files.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace vorda::shell {

// <base>/vorda-agent, created with mode 0700. <base> is $XDG_RUNTIME_DIR when it is set, is a
// folder owned by this user and closed to others; else the user's cache folder
// ($XDG_CACHE_HOME when absolute, else ~/.cache), created when missing, which must belong to
// this user and be writable by nobody else. Never a shared folder such as /tmp: another user
// could take a guessable name there first. A folder that another user owns, or that others can
// enter, is refused rather than used.
// `xdgRuntimeDir` and `cacheHome` stand in for the environment (tests); empty means "read it".
Result<std::filesystem::path> userRuntimeDir(const std::string& xdgRuntimeDir = {},
                                             const std::filesystem::path& cacheHome = {});

// The user's cache folder as the environment names it: $XDG_CACHE_HOME when absolute, else
// $HOME/.cache, else the home folder of the user database; an error when there is none.
Result<std::filesystem::path> userCacheHome();

// Makes sure `dir` exists as a folder owned by this user with no access for others
// (creating it with 0700 when missing).
Status ensurePrivateDir(const std::filesystem::path& dir);

}  // namespace vorda::shell
