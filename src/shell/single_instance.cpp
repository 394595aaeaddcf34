#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/json.h"
#include "shell/runtime_dir.h"

namespace vorda::shell {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 1u << 20;
constexpr char kAck[] = "ok\n";
// How long a later launch waits for the running one to take its arguments, and how long the
// running one waits for a connected launch to send them.
constexpr int kAnswerSeconds = 30;
// How long a later launch waits, in 100 ms steps, for a quitting instance to let go of the lock.
constexpr int kTakeOverWaitSteps = 600;
constexpr int kSendSeconds = 5;

bool validKey(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return k != "." && k != "..";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

int openLockFile(const fs::path& p) {
  return ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int flockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void setTimeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until EOF; false on error, time-out or more than `limit` bytes.
bool readAll(int fd, std::string& out, size_t limit) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return false;
  }
}

bool fillAddress(const fs::path& p, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

std::string encodeLaunch(const LaunchRequest& l) {
  json::Json j = json::Json::object();
  j["args"] = json::Json(l.args);
  j["cwd"] = l.workingDir;
  return json::dump(j, false);
}

Result<LaunchRequest> decodeLaunch(std::string_view text) {
  auto j = json::parse(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("hand-over is not an object");
  LaunchRequest out;
  auto args = j->find("args");
  if (args == j->end() || !args->is_array()) return fail("hand-over has no argument list");
  for (const auto& a : *args) {
    if (!a.is_string()) return fail("hand-over argument is not a text");
    out.args.push_back(a.get<std::string>());
  }
  auto cwd = j->find("cwd");
  if (cwd != j->end()) {
    if (!cwd->is_string()) return fail("hand-over working folder is not a text");
    out.workingDir = cwd->get<std::string>();
  }
  return out;
}

SingleInstanceLock::SingleInstanceLock(std::string key, fs::path runtimeDir, LogFn log)
    : key_(std::move(key)), dir_(std::move(runtimeDir)), log_(std::move(log)) {}

SingleInstanceLock::~SingleInstanceLock() {
  stopServing();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // Closing the descriptor releases the lock; the lock file stays (removing it would race).
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstanceLock::log(const std::string& line) const {
  if (log_) log_(line);
}

Result<bool> SingleInstanceLock::acquire(const LaunchRequest& self) {
  std::lock_guard lk(mu_);
  return acquireLocked(self, 0);
}

Result<bool> SingleInstanceLock::acquireLocked(const LaunchRequest& self, int depth) {
  if (primary_) return true;
  if (!validKey(key_)) return fail(fmt::format("single-instance key {:?} is not valid", key_));
  if (dir_.empty()) {
    auto d = userRuntimeDir();
    if (!d) return fail(d.error());
    dir_ = *d;
  } else if (auto st = ensurePrivateDir(dir_); !st) {
    return fail(Error::wrap("single instance", st.error()));
  }
  lockPath_ = dir_ / (key_ + ".lock");
  setupLockPath_ = dir_ / (key_ + ".setup.lock");
  socketPath_ = dir_ / (key_ + ".sock");
  sockaddr_un addr{};
  if (!fillAddress(socketPath_, addr)) return fail(fmt::format("socket path {} is too long", socketPath_.string()));

  // The setup lock orders "take the lock, then listen" against "find the lock taken, then
  // connect": a later launch only connects once the first one is listening.
  Fd setup(openLockFile(setupLockPath_));
  if (setup.get() < 0) return fail(fmt::format("open {}: {}", setupLockPath_.string(), errnoText()));
  if (flockRetry(setup.get(), LOCK_EX) != 0) return fail(fmt::format("lock {}: {}", setupLockPath_.string(), errnoText()));

  Fd lock(openLockFile(lockPath_));
  if (lock.get() < 0) return fail(fmt::format("open {}: {}", lockPath_.string(), errnoText()));
  if (flockRetry(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(fmt::format("lock {}: {}", lockPath_.string(), errnoText()));
    ::close(setup.release());
    quitting_ = false;
    auto handed = handOver(self);
    if (handed || !quitting_ || depth > 0) return handed;
    // The running instance is shutting down: wait (bounded) until it let go of the lock, then
    // take over as the one instance.
    for (int i = 0; i < kTakeOverWaitSteps; ++i) {
      if (flockRetry(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(lock.get(), LOCK_UN);
        ::close(lock.release());
        return acquireLocked(self, depth + 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return handed;
  }

  // We are the one instance: any socket file left is a dead instance's.
  ::unlink(socketPath_.c_str());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(fmt::format("socket: {}", errnoText()));
  const mode_t old = ::umask(0177);
  const int rc = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return fail(fmt::format("bind {}: {}", socketPath_.string(), errnoText()));
  (void)::chmod(socketPath_.c_str(), 0600);
  if (::listen(sock.get(), 16) != 0) return fail(fmt::format("listen {}: {}", socketPath_.string(), errnoText()));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(fmt::format("eventfd: {}", errnoText()));

  lockFd_ = lock.release();
  listenFd_ = sock.release();
  wakeFd_ = wake.release();
  primary_ = true;
  return true;
}

Result<bool> SingleInstanceLock::handOver(const LaunchRequest& self) {
  sockaddr_un addr{};
  fillAddress(socketPath_, addr);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(fmt::format("socket: {}", errnoText()));
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The running instance stopped taking launches: it is quitting.
    quitting_ = errno == ECONNREFUSED || errno == ENOENT;
    return fail(fmt::format("another instance holds the lock but cannot be reached: {}", errnoText()));
  }
  setTimeout(sock.get(), SO_SNDTIMEO, kAnswerSeconds);
  setTimeout(sock.get(), SO_RCVTIMEO, kAnswerSeconds);
  if (!sendAll(sock.get(), encodeLaunch(self))) return fail(fmt::format("hand-over: {}", errnoText()));
  ::shutdown(sock.get(), SHUT_WR);
  std::string reply;
  if (!readAll(sock.get(), reply, 64) || reply != kAck) {
    return fail("the running instance did not take this launch's arguments");
  }
  return false;
}

Status SingleInstanceLock::serve(std::function<void(const LaunchRequest&)> onLaunch) {
  std::lock_guard lk(mu_);
  if (!primary_) return fail("not the primary instance");
  if (thread_.joinable()) return fail("already serving");
  thread_ = std::jthread([this, cb = std::move(onLaunch)] { serveLoop(cb); });
  return {};
}

void SingleInstanceLock::stopServing() {
  std::lock_guard lk(mu_);
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  uint64_t drain = 0;
  (void)!::read(wakeFd_, &drain, sizeof drain);
  // A launch from now on finds no listener at once and waits for the lock instead of for an
  // answer that never comes.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
  }
}

void SingleInstanceLock::serveLoop(std::function<void(const LaunchRequest&)> onLaunch) {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log(fmt::format("[UI] Second-instance listener failed: {}", errnoText()));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Fd guard(client);
    handleClient(client, onLaunch);
  }
}

void SingleInstanceLock::handleClient(int fd, const std::function<void(const LaunchRequest&)>& onLaunch) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    log("[Security] Refused a second-instance hand-over: peer unknown");
    return;
  }
  if (cred.uid != ::geteuid()) {
    log(fmt::format("[Security] Refused a second-instance hand-over from uid {}", cred.uid));
    return;
  }
  setTimeout(fd, SO_RCVTIMEO, kSendSeconds);
  setTimeout(fd, SO_SNDTIMEO, kSendSeconds);
  std::string msg;
  if (!readAll(fd, msg, kMaxMessage)) {
    log("[UI] Dropped a second-instance hand-over that was cut off or too long");
    return;
  }
  auto launch = decodeLaunch(msg);
  if (!launch) {
    log(fmt::format("[UI] Dropped a malformed second-instance hand-over: {}", launch.error().message()));
    return;
  }
  (void)sendAll(fd, kAck);
  if (!onLaunch) return;
  try {
    onLaunch(*launch);
  } catch (const std::exception& e) {
    log(fmt::format("[UI] Second-instance handler failed: {}", e.what()));
  } catch (...) {
    log("[UI] Second-instance handler failed");
  }
}

}  // namespace vorda::shell
