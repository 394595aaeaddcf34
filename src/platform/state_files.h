#pragma once
// Reading the agent's own state files whole, and setting a damaged one aside.
//
// Everything in the state folder and the application root can be replaced by whoever can write
// there: a link to /dev/zero or a file of gigabytes must not grow the agent without end. So a
// state file is read only when it is a regular file (a link is refused unless the caller says
// the file is not ours) and not larger than the limit of its kind; each refusal is a clear error.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace vorda::platform {

// Limits per kind of file.
inline constexpr size_t kSealedFileMaxBytes = size_t{1} << 20;  // sealed credentials
inline constexpr size_t kConfigFileMaxBytes = size_t{1} << 20;  // agent_config.json
inline constexpr size_t kListFileMaxBytes = size_t{4} << 20;    // device list, MIB indexes
inline constexpr size_t kMibFileMaxBytes = size_t{32} << 20;    // an imported MIB (as the page takes it)
inline constexpr size_t kSystemFileMaxBytes = size_t{64} << 10; // small system files (machine id)

enum class Links {
  Refuse,  // our own files: a link in the file's place is refused
  Follow,  // system files, which may be links by design
};

struct BoundedRead {
  std::string bytes;
  bool missing = false;  // the file does not exist (bytes is empty)
};

// Reads a whole regular file of at most maxBytes. A missing file is not an error (`missing`);
// a link (with Links::Refuse), anything but a regular file, a larger file and a read error are.
Result<BoundedRead> readStateFile(const std::filesystem::path& path, size_t maxBytes, Links links = Links::Refuse);

// Renames the file (or link) to "<name>.unreadable-<UTC time>" beside it, never over another
// file, so its owner, mode and bytes stay as they were. Returns the new path.
Result<std::filesystem::path> moveAsideUnreadable(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Narrows a regular file of ours that others may read or write to mode 0600 (links and other
// users' files are left alone). True when the file is now private.
bool narrowToOwner(const std::filesystem::path& path);

}  // namespace vorda::platform
