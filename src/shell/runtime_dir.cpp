#include "shell/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vorda::shell {
namespace fs = std::filesystem;

namespace {

// Folder owned by us with no group/other access (lstat: a link is refused).
Status checkPrivate(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", dir.string()));
  return {};
}

}  // namespace

Status ensurePrivateDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("create {}: {}", dir.string(), std::strerror(errno)));
  }
  return checkPrivate(dir);
}

Result<fs::path> userRuntimeDir(const std::string& xdgRuntimeDir, const fs::path& tmpDir) {
  std::string xdg = xdgRuntimeDir;
  if (xdg.empty()) {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env != nullptr) xdg = env;
  }
  fs::path base;
  if (!xdg.empty() && fs::path(xdg).is_absolute() && checkPrivate(xdg)) {
    base = xdg;
  } else {
    fs::path tmp = tmpDir;
    if (tmp.empty()) {
      std::error_code ec;
      tmp = fs::temp_directory_path(ec);
      if (ec) tmp = "/tmp";
    }
    base = tmp / fmt::format("vorda-agent-{}", ::geteuid());
    if (auto st = ensurePrivateDir(base); !st) return fail(Error::wrap("runtime folder", st.error()));
  }
  fs::path dir = base / "vorda-agent";
  if (auto st = ensurePrivateDir(dir); !st) return fail(Error::wrap("runtime folder", st.error()));
  return dir;
}

}  // namespace vorda::shell
