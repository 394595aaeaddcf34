#pragma once
// The application root: the folder whose nut-engine holds the NUT programs, and the move of
// state left behind by a development build.

#include <filesystem>
#include <optional>
#include <string>

namespace vorda::app {

// True when one of nut-engine/sbin/upsd, nut-engine/bin/usbhid-ups, nut-engine/bin/wdi-simple
// exists under dir and is not a folder (links are followed).
bool isValidNutEngineRoot(const std::string& dir);

// Candidates: the executable's folder, its parent and grandparent, then the working folder, its
// parent and grandparent; the first valid root wins; else the executable's folder, else the
// working folder, else ".".
std::string resolveAppRootFrom(const std::optional<std::filesystem::path>& executable,
                               const std::optional<std::filesystem::path>& workingDir);
std::string resolveAppRoot();

// Moves sealed files, the device list and the MIB indexes from root/build/bin/nut-engine into the
// root's state folder (a newer stray file replaces an older one), then removes the stray engine
// folder and the stray configuration and trace log. Errors are ignored; originals are removed only
// when every copy that was due succeeded, and copies keep the state folder's private mode.
void migrateStrayBuildBinState(const std::string& root);


}  // namespace vorda::app
