#include "app/app_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "common/paths.h"
#include "common/files.h"
#include "platform/state_files.h"

namespace vorda::app {
namespace fs = std::filesystem;


bool isValidNutEngineRoot(const std::string& dir) {
  if (dir.empty()) return false;
  for (const char* rel : {"nut-engine/sbin/upsd", "nut-engine/bin/usbhid-ups", "nut-engine/bin/wdi-simple"}) {
    std::error_code ec;
    const auto st = fs::status(fs::path(dir) / rel, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return true;
  }
  return false;
}

std::string resolveAppRootFrom(const std::optional<fs::path>& exe, const std::optional<fs::path>& wd) {
  std::vector<fs::path> candidates;
  auto addThree = [&](fs::path p) {
    for (int i = 0; i < 3; ++i) {
      candidates.push_back(p);
      p = p.parent_path();
    }
  };
  std::optional<fs::path> exeDir;
  if (exe && !exe->empty()) {
    exeDir = exe->parent_path();
    addThree(*exeDir);
  }
  const bool haveWd = wd && !wd->empty();
  if (haveWd) addThree(*wd);
  for (const auto& c : candidates)
    if (isValidNutEngineRoot(c.string())) return c.string();
  if (exeDir) return exeDir->string();
  if (haveWd) return wd->string();
  return ".";
}

std::string resolveAppRoot() {
  std::optional<fs::path> exe, wd;
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) exe = p;
  auto cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) wd = cwd;
  return resolveAppRootFrom(exe, wd);
}

namespace {

enum class CopyOutcome { Copied, Skipped, Failed };

// Skips a missing, empty or folder source and a target at least as new; a failed read or write
// is reported so the caller keeps the original.
CopyOutcome copyStateFile(const fs::path& src, const fs::path& dst, size_t maxBytes) {
  std::error_code ec;
  const auto st = fs::status(src, ec);
  if (ec || !fs::exists(st)) return CopyOutcome::Skipped;
  if (fs::is_directory(st)) return CopyOutcome::Skipped;
  const auto size = fs::file_size(src, ec);
  if (ec) return CopyOutcome::Failed;
  if (size == 0) return CopyOutcome::Skipped;
  if (fs::exists(dst, ec)) {
    const auto srcTime = fs::last_write_time(src, ec);
    if (ec) return CopyOutcome::Failed;
    const auto dstTime = fs::last_write_time(dst, ec);
    if (!ec && srcTime <= dstTime) return CopyOutcome::Skipped;
  }
  // A link or an oversized file is not copied and the stray state is kept.
  auto read = platform::readStateFile(src, maxBytes);
  if (!read || read->missing) return CopyOutcome::Failed;
  const std::string& bytes = read->bytes;
  if (!makeDirs(dst.parent_path(), 0700)) return CopyOutcome::Failed;
  // These files hold sealed secrets and SNMP communities: never readable by others.
  if (!writeFileAtomic(dst, bytes, 0600)) return CopyOutcome::Failed;
  return CopyOutcome::Copied;
}

}  // namespace

void migrateStrayBuildBinState(const std::string& rootText) {
  try {
    const fs::path root(rootText);
    const fs::path buildBin = root / "build" / "bin";
    const fs::path strayEngine = buildBin / "nut-engine";
    const fs::path strayState = strayEngine / "var" / "state" / "ups";
    std::error_code ec;
    if (!fs::is_directory(strayState, ec)) return;
    if (isValidNutEngineRoot(buildBin.string())) return;

    const fs::path target = agentStateDir(root);
    // A folder that cannot be made fails the copies below, which say so.
    (void)ensureAgentStateDir(root);
    (void)makeDirs(target / "mibs" / "imported", 0700);

    bool failed = false;
    auto copy = [&](const fs::path& rel, size_t maxBytes) {
      if (copyStateFile(strayState / rel, target / rel, maxBytes) == CopyOutcome::Failed) failed = true;
    };
    for (const char* name : {"cloud_auth.dat", "snmp_v3_auth.dat", "smtp_auth.dat"}) copy(name, platform::kSealedFileMaxBytes);
    copy("active_devices.json", platform::kListFileMaxBytes);
    copy(fs::path("mibs") / "compiled_mib_index.json", platform::kListFileMaxBytes);
    copy(fs::path("mibs") / "cloud_verified_profiles.json", platform::kListFileMaxBytes);
    const fs::path importedDir = strayState / "mibs" / "imported";
    if (fs::is_directory(importedDir, ec)) {
      fs::directory_iterator it(importedDir, ec), end;
      if (ec) {
        failed = true;
      } else {
        for (; it != end; it.increment(ec)) {
          if (ec) {
            failed = true;
            break;
          }
          std::error_code ec2;
          if (it->is_directory(ec2)) continue;
          copy(fs::path("mibs") / "imported" / it->path().filename(), platform::kMibFileMaxBytes);
        }
      }
    }

    // Keep the stray state when any copy failed, so nothing is lost.
    if (!failed) fs::remove_all(strayEngine, ec);
    fs::remove(buildBin / "agent_config.json", ec);
    fs::remove(buildBin / "usb_debug_trace.txt", ec);
  } catch (...) {
    // Every error of the move is ignored.
  }
}

}  // namespace vorda::app
