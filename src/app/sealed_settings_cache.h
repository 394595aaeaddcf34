#pragma once
// One sealed settings record (SNMPv3, e-mail) kept in memory between reads. Unsealing costs a
// key read, a decryption and a parse; the file changes only when settings are saved. So a read
// looks at the file's identity (inode, size, change times) and loads it again only when that
// changed or when the App saved it (invalidate()).
//
// A file that exists but cannot be read, unsealed or decoded never replaces the last good
// record: the readers go on with it, the failure stays in lastError until a load succeeds, and
// it is reported once (firstReport) so that the log gets one line for it, not one per cycle. A
// missing file is no failure: nothing is stored, and the defaults are the settings.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

// What identifies one version of a file; two stamps compare equal when nothing was written,
// renamed over it or removed in between.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static FileStamp of(const std::filesystem::path& path) {
    FileStamp s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
  }
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

template <typename T>
class SealedSettingsCache {
 public:
  using Loader = std::function<dpapi::Loaded<T>()>;

  struct Read {
    T record;               // the settings to use: the file's, the last good ones, or the defaults
    std::string lastError;  // why the file could not be read; empty when it was (or is missing)
    bool firstReport = false;  // this read is the first to see this failure: log it
  };

  SealedSettingsCache(std::filesystem::path file, Loader load) : file_(std::move(file)), load_(std::move(load)) {}

  Read get() EXCLUDES(mu_) {
    const FileStamp now = FileStamp::of(file_);
    MutexLock lk(mu_);
    Read out;
    if (!loaded_ || stale_ || !(now == stamp_)) {
      // The stamp is taken before the load: a write during it makes the next read load again.
      stamp_ = now;
      loaded_ = true;
      stale_ = false;
      dpapi::Loaded<T> r = load_();
      if (r.ok() || r.missing) {
        record_ = std::move(r.record);
        lastError_.clear();
        reported_.clear();
      } else {
        // record_ stays the last good record (the defaults before any): a record decoded in
        // part is no settings.
        lastError_ = r.loaded.error().message();
        if (lastError_ != reported_) {
          reported_ = lastError_;
          out.firstReport = true;
        }
      }
    }
    out.record = record_;
    out.lastError = lastError_;
    return out;
  }

  // The App saved the file: the next read loads it.
  void invalidate() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    stale_ = true;
  }

 private:
  const std::filesystem::path file_;
  const Loader load_;
  Mutex mu_;  // a leaf: nothing else is locked while it is held
  bool loaded_ GUARDED_BY(mu_) = false;
  bool stale_ GUARDED_BY(mu_) = false;
  FileStamp stamp_ GUARDED_BY(mu_);
  T record_ GUARDED_BY(mu_){};
  std::string lastError_ GUARDED_BY(mu_);
  std::string reported_ GUARDED_BY(mu_);
};

}  // namespace vorda::app
