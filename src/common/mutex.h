#pragma once
// A mutex whose use the compiler checks. Fields marked GUARDED_BY(lock) may be read or written
// only with that lock held, functions marked REQUIRES(lock) only be called with it held, and
// locks marked ACQUIRED_BEFORE(other) never be taken while the other is held. clang proves all
// of it at compile time (-Wthread-safety, lock order with -Wthread-safety-beta; the CI step that
// builds src/ with clang turns every finding into an error). Under g++ the marks are nothing.
//
// A lambda is checked as a function of its own: it takes the lock it needs inside, whatever
// the caller holds. Constructors and destructors are not checked (one thread owns the object).

#include <mutex>

#if defined(__clang__)
#define VORDA_THREAD_ATTR(x) __attribute__((x))
#else
#define VORDA_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) VORDA_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY VORDA_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) VORDA_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) VORDA_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VORDA_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORDA_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VORDA_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORDA_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORDA_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORDA_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORDA_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VORDA_THREAD_ATTR(no_thread_safety_analysis)

namespace vorda {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds a mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a mutex until unlock() or the end of the scope; takes over one already held with
// std::adopt_lock (after a successful try_lock).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  UniqueLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~UniqueLock() RELEASE() {
    if (owns_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() RELEASE() {
    owns_ = false;
    mu_.unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  Mutex& mu_;
  bool owns_ = true;
};

}  // namespace vorda
