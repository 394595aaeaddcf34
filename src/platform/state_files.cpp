/*
 * Each read goes through one descriptor that is opened first and tested afterwards, so the checks
 * of type and size apply to the very file whose bytes are returned. Failures come back as a Result
 * whose message names the path, except in narrowToOwner, which answers just true or false. Setting
 * a file aside works on its path and never opens it, so a file that cannot be read can still be
 * moved.
 */
#include "platform/state_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace vorda::platform {
namespace fs = std::filesystem;

namespace {

// Uses a larger unit when it divides evenly, so the message is exact: 65536 gives "64 KiB", 1500
// gives "1500 bytes".
std::string limitText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32] = {};
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<BoundedRead> readStateFile(const fs::path& path, size_t maxBytes, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block the open
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == ENOENT) return BoundedRead{{}, true};
    if (err == ELOOP && links == Links::Refuse) {
      return fail(fmt::format("read {}: refused: it is a symbolic link, not a file", path.string()));
    }
    return fail(fmt::format("open {}: {}", path.string(), errnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("stat {}: {}", path.string(), errnoText()));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: refused: not a regular file", path.string()));
  const auto tooLarge = [&] {
    return fail(fmt::format("read {}: refused: larger than the limit of {}", path.string(), limitText(maxBytes)));
  };
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();

  // The size may change under us (and some files report none): read at most one byte past the cap.
  BoundedRead out;
  // A full buffer does not prove the end of the file. With 5000 bytes reported and a 1 MiB limit,
  // 5000 bytes fill the buffer, it grows to 10000, the next read returns 0 and the text is cut
  // back to 5000.
  out.bytes.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : std::min<size_t>(4096, maxBytes + 1));
  size_t got = 0;
  while (true) {
    if (got == out.bytes.size()) {
      if (got > maxBytes) return tooLarge();
      out.bytes.resize(std::min(maxBytes + 1, got * 2));
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read {}: {}", path.string(), errnoText()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return tooLarge();
  out.bytes.resize(got);
  return out;
}

Result<fs::path> moveAsideUnreadable(const fs::path& path, std::chrono::system_clock::time_point now) {
  const std::string base = path.string() + ".unreadable-" + utcStamp(now);
  // The plain name is tried first, then the suffixes -1 to -99.
  for (int i = 0; i < 100; ++i) {
    const fs::path target = i == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, i));
    // Never over another file: an earlier damaged copy of the same second stays as well.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: check first, then rename.
      struct stat st {};
      // lstat also sees a dangling link, which counts as a taken name.
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
    }
    return fail(fmt::format("move {} aside: {}", path.string(), errnoText()));
  }
  return fail(fmt::format("move {} aside: too many earlier copies", path.string()));
}

bool narrowToOwner(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  // Clears the group and other bits and keeps the owner's: 0644 becomes 0600, 0750 becomes 0700.
  // Working on the descriptor changes the same file that was checked.
  return ::fchmod(fd.get(), st.st_mode & 0700) == 0;
}

}  // namespace vorda::platform
