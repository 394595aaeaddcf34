#pragma once
// A small tmpfs mounted on a fresh folder for tests of full or read-only disks; unmounted and
// removed at the end. Mounting needs root: check ok() and skip with reason() otherwise.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace vorda::test {

class TmpfsMount {
 public:
  explicit TmpfsMount(size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return mountPoint_; }
  std::filesystem::path operator/(const std::string& name) const { return mountPoint_ / name; }

  // Takes every free block with one filler file; true when the file system is full.
  bool fill();
  // Gives the space back.
  void release();
  // Remounts read-only (true) or writable again (false).
  bool setReadOnly(bool on);

 private:
  TempDir dir_;
  std::filesystem::path mountPoint_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace vorda::test
