/*
 * Builds the state folder's path and creates it with private permissions.
 */
#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"

namespace vorda {

std::filesystem::path agentStateDir(const std::filesystem::path& root) {
  return root / "nut-engine" / "var" / "state" / "ups";
}

Status ensureAgentStateDir(const std::filesystem::path& root) {
  const auto dir = agentStateDir(root);
  if (auto st = makeDirs(dir.parent_path(), 0755); !st) return st;
  if (auto st = makeDirs(dir, 0700); !st) return st;
  struct stat info {};
  // A folder of another user is left alone; 0750 & 077 gives 050, so that mode is narrowed.
  if (::stat(dir.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  return {};
}

}  // namespace vorda
