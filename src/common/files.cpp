/*
 * Reads whole files, replaces files through a temporary one and creates folder trees, returning
 * errors that name the path concerned. A replacement depends on its order: write, fsync, close,
 * rename, then fsync of the folder. Renaming before the data is on disk could leave path with
 * incomplete contents after a crash.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vorda {
namespace fs = std::filesystem;

namespace {

// write may take fewer bytes than offered: if 4 of 10 are accepted, the next round offers the
// other 6. EINTR means nothing was written, so the same bytes are retried.
Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: {}", path.string(), errnoText(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read {}: I/O error", path.string()));
  return std::move(ss).str();
}

Status writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  // The pid separates processes and the counter separates calls within one process.
  const fs::path tmp = path.string() + fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(fmt::format("create {}: {}", tmp.string(), errnoText(errno)));
  // The umask may have narrowed the mode; a wider umask never widens it.
  (void)::fchmod(fd, mode);
  Status st = writeAll(fd, bytes);
  if (st && ::fsync(fd) != 0) st = fail(errnoText(errno));
  // close runs even after a failure, to release the descriptor, but an earlier error is kept.
  if (::close(fd) != 0 && st) st = fail(errnoText(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(errnoText(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", path.string(), st.error().message()));
  }
  // Make the rename itself durable.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status makeDirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = makeDirs(dir.parent_path(), mode); !st) return st;
  }
  // EEXIST is accepted because another process may create the folder after the check above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(fmt::format("mkdir {}: {}", dir.string(), errnoText(errno)));
  }
  return {};
}

}  // namespace vorda
