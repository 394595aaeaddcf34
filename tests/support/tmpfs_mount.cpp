/*
 * Mounts a size-limited tmpfs inside a temporary folder, so a test can run out of space or lose
 * write access on a real file system. A failed mount does not throw but leaves a reason, and the
 * destructor then has nothing to unmount. Otherwise it unmounts before dir_ deletes the folder.
 */
#include "support/tmpfs_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vorda::test {

TmpfsMount::TmpfsMount(size_t bytes) : mountPoint_(dir_ / "fs") {
  std::filesystem::create_directories(mountPoint_);
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    reason_ = std::string("cannot mount a tmpfs here (needs root): ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  if (!mounted_) return;
  // A plain unmount fails while a file on it is open; MNT_DETACH takes it out of the tree anyway.
  if (::umount2(mountPoint_.c_str(), 0) != 0) (void)::umount2(mountPoint_.c_str(), MNT_DETACH);
}

bool TmpfsMount::fill() {
  const auto filler = mountPoint_ / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // With no room even for a new file, the disk already counts as full.
  if (fd < 0) return errno == ENOSPC;
  const std::vector<char> block(4096, 'x');
  bool full = false;
  while (!full) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) full = errno == ENOSPC;
    if (n <= 0) break;
  }
  // Small writes may still fit the last partial page: take them too.
  while (!full) {
    const ssize_t n = ::write(fd, block.data(), 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) full = n < 0 && errno == ENOSPC;
    if (n <= 0) break;
  }
  ::close(fd);
  return full;
}

void TmpfsMount::release() {
  std::error_code ec;
  std::filesystem::remove(mountPoint_ / "filler", ec);
}

bool TmpfsMount::setReadOnly(bool on) {
  // A remount sets the flags anew, so nosuid and nodev are repeated to keep them.
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
  return ::mount("tmpfs", mountPoint_.c_str(), "tmpfs", flags, nullptr) == 0;
}

}  // namespace vorda::test
