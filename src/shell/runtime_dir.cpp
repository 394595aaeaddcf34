/*
 * Chooses the per-user folder for the shell's files and refuses one that other users could tamper
 * with. userRuntimeDir tries the runtime base first, falls back to the cache folder, then makes
 * its own subfolder there and verifies it. The two check functions differ in strictness: one bars
 * all access by others, the other only writing. Nothing is kept between calls, so environment and
 * file system are read anew.
 */
#include "shell/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace vorda::shell {
namespace fs = std::filesystem;

namespace {

// Folder owned by us with no group/other access (lstat: a link is refused).
Status checkPrivate(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  // Any group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", dir.string()));
  return {};
}

// The cache folder (made private when missing) must be ours and writable by us alone, so that
// nobody else can replace the folder we make in it.
Status checkOwnCacheHome(const fs::path& dir) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present; nothing is
  // created and the stat below reports it.
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (auto st = makeDirs(dir, 0700); !st) return st;
  }
  struct stat st {};
  // Unlike checkPrivate this follows links, so a cache folder linked to another folder of ours
  // passes.
  if (::stat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  // Reading is tolerated: 0755 passes, 0775 leaves 020 and is refused.
  if ((st.st_mode & 022) != 0) return fail(fmt::format("{} can be written by other users", dir.string()));
  return {};
}

}  // namespace

Status ensurePrivateDir(const fs::path& dir) {
  // EEXIST says nothing about what is there; a file, link or foreign folder is caught by
  // checkPrivate. Parents are not created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("create {}: {}", dir.string(), std::strerror(errno)));
  }
  return checkPrivate(dir);
}

Result<fs::path> userCacheHome() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute()) return fs::path(home) / ".cache";
  // getpwuid_r puts the strings that pw points to in this buffer, so it must outlive the use of
  // pw_dir.
  std::vector<char> buf(16384);
  passwd pw {};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
    return fs::path(found->pw_dir) / ".cache";
  }
  return fail("no cache folder: neither XDG_CACHE_HOME nor a home folder is known");
}

Result<fs::path> userRuntimeDir(const std::string& xdgRuntimeDir, const fs::path& cacheHome) {
  std::string xdg = xdgRuntimeDir;
  if (xdg.empty()) {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env != nullptr) xdg = env;
  }
  fs::path base;
  // An unsuitable runtime folder is not an error, it only selects the cache branch.
  if (!xdg.empty() && fs::path(xdg).is_absolute() && checkPrivate(xdg)) {
    base = xdg;
  } else {
    if (!cacheHome.empty()) {
      base = cacheHome;
    } else {
      auto c = userCacheHome();
      if (!c) return fail(Error::wrap("runtime folder", c.error()));
      base = *c;
    }
    if (auto st = checkOwnCacheHome(base); !st) return fail(Error::wrap("runtime folder", st.error()));
  }
  fs::path dir = base / "vorda-agent";
  if (auto st = ensurePrivateDir(dir); !st) return fail(Error::wrap("runtime folder", st.error()));
  return dir;
}

}  // namespace vorda::shell
