#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/line_connection.h"
#include "shell/runtime_dir.h"

namespace vorda::shell {
namespace fs = std::filesystem;

namespace {

using platform::sendAll;
using platform::UniqueFd;
using platform::waitReady;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxMessage = 1u << 20;
constexpr char kAck[] = "ok\n";
// How long a later launch waits for the running one to take its arguments.
constexpr auto kAnswerTime = std::chrono::seconds(30);
// How long a later launch waits, in 100 ms steps, for a quitting instance to let go of the lock.
constexpr int kTakeOverWaitSteps = 600;
// Hand-overs read side by side; more wait in the listen queue until one is done.
constexpr size_t kMaxPendingHandOvers = 16;
// More arguments than any launch of ours needs.
constexpr size_t kMaxHandOverArgs = 256;

bool validKey(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return k != "." && k != "..";
}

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

enum class ReadState { More, Done, Failed };

// Takes what is there now (fd is non-blocking): Done at EOF, Failed on an error or more than
// `limit` bytes.
ReadState readSome(int fd, std::string& out, size_t limit) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return ReadState::Done;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::More;
      return ReadState::Failed;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return ReadState::Failed;
  }
}

// Reads until EOF by the deadline (fd is non-blocking).
bool readAll(int fd, std::string& out, size_t limit, Clock::time_point deadline) {
  while (true) {
    switch (readSome(fd, out, limit)) {
      case ReadState::Done:
        return true;
      case ReadState::Failed:
        return false;
      case ReadState::More:
        if (!waitReady(fd, POLLIN, deadline)) return false;
    }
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
  for (const auto& [key, value] : j->items()) {
    if (key != "args" && key != "cwd") return fail("hand-over has an unknown field");
  }
  LaunchRequest out;
  auto args = j->find("args");
  if (args == j->end() || !args->is_array()) return fail("hand-over has no argument list");
  if (args->size() > kMaxHandOverArgs) return fail("hand-over has too many arguments");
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

SingleInstanceLock::SingleInstanceLock(std::string key, fs::path runtimeDir, LogFn log,
                                       std::chrono::milliseconds handOverDeadline)
    : key_(std::move(key)), dir_(std::move(runtimeDir)), log_(std::move(log)), handOverDeadline_(handOverDeadline) {}

SingleInstanceLock::~SingleInstanceLock() {
  stopServing();
  if (listenFd_) {
    listenFd_.reset();
    ::unlink(socketPath_.c_str());
  }
  // Closing the lock's descriptor (last, by the member order) releases it; the lock file
  // stays (removing it would race).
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
  UniqueFd setup(openLockFile(setupLockPath_));
  if (setup.get() < 0) return fail(fmt::format("open {}: {}", setupLockPath_.string(), errnoText()));
  if (flockRetry(setup.get(), LOCK_EX) != 0) return fail(fmt::format("lock {}: {}", setupLockPath_.string(), errnoText()));

  UniqueFd lock(openLockFile(lockPath_));
  if (lock.get() < 0) return fail(fmt::format("open {}: {}", lockPath_.string(), errnoText()));
  if (flockRetry(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(fmt::format("lock {}: {}", lockPath_.string(), errnoText()));
    setup.reset();
    quitting_ = false;
    auto handed = handOver(self);
    if (handed || !quitting_ || depth > 0) return handed;
    // The running instance is shutting down: wait (bounded) until it let go of the lock, then
    // take over as the one instance.
    for (int i = 0; i < kTakeOverWaitSteps; ++i) {
      if (flockRetry(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(lock.get(), LOCK_UN);
        lock.reset();
        return acquireLocked(self, depth + 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return handed;
  }

  // We are the one instance: any socket file left is a dead instance's.
  ::unlink(socketPath_.c_str());
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return fail(fmt::format("socket: {}", errnoText()));
  const mode_t old = ::umask(0177);
  const int rc = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return fail(fmt::format("bind {}: {}", socketPath_.string(), errnoText()));
  (void)::chmod(socketPath_.c_str(), 0600);
  if (::listen(sock.get(), 16) != 0) return fail(fmt::format("listen {}: {}", socketPath_.string(), errnoText()));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(fmt::format("eventfd: {}", errnoText()));

  lockFd_ = std::move(lock);
  listenFd_ = std::move(sock);
  wakeFd_ = std::move(wake);
  primary_ = true;
  return true;
}

Result<bool> SingleInstanceLock::handOver(const LaunchRequest& self) {
  sockaddr_un addr{};
  fillAddress(socketPath_, addr);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(fmt::format("socket: {}", errnoText()));
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The running instance stopped taking launches: it is quitting.
    quitting_ = errno == ECONNREFUSED || errno == ENOENT;
    return fail(fmt::format("another instance holds the lock but cannot be reached: {}", errnoText()));
  }
  // One deadline for the whole exchange, however the answer trickles in.
  const auto deadline = Clock::now() + kAnswerTime;
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(fmt::format("hand-over: {}", errnoText()));
  }
  if (!sendAll(sock.get(), encodeLaunch(self), deadline)) return fail(fmt::format("hand-over: {}", errnoText()));
  ::shutdown(sock.get(), SHUT_WR);
  std::string reply;
  if (!readAll(sock.get(), reply, 64, deadline) || reply != kAck) {
    return fail("the running instance did not take this launch's arguments");
  }
  return false;
}

Status SingleInstanceLock::serve(std::function<void(const LaunchRequest&)> onLaunch, LogFn log) {
  std::lock_guard lk(mu_);
  if (!primary_) return fail("not the primary instance");
  if (thread_.joinable()) return fail("already serving");
  if (log) log_ = std::move(log);
  thread_ = std::jthread([this, cb = std::move(onLaunch)] { serveLoop(cb); });
  return {};
}

void SingleInstanceLock::stopServing() {
  std::lock_guard lk(mu_);
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
  thread_.join();
  uint64_t drain = 0;
  (void)!::read(wakeFd_.get(), &drain, sizeof drain);
  // A launch from now on finds no listener at once and waits for the lock instead of for an
  // answer that never comes.
  if (listenFd_) {
    listenFd_.reset();
    ::unlink(socketPath_.c_str());
  }
}

namespace {

// A connected later launch whose arguments are still coming in.
struct PendingHandOver {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string message;
};

}  // namespace

void SingleInstanceLock::serveLoop(const std::function<void(const LaunchRequest&)>& onLaunch) {
  std::vector<PendingHandOver> pending;
  auto deliver = [&](PendingHandOver& h) {
    auto launch = decodeLaunch(h.message);
    if (!launch) {
      log(fmt::format("[UI] Dropped a malformed second-instance hand-over: {}", launch.error().message()));
      return;
    }
    if (!sendAll(h.fd.get(), kAck, Clock::now() + handOverDeadline_)) {
      log("[UI] A second instance left before its hand-over was answered");
    }
    if (!onLaunch) return;
    try {
      onLaunch(*launch);
    } catch (const std::exception& e) {
      log(fmt::format("[UI] Second-instance handler failed: {}", e.what()));
    } catch (...) {
      log("[UI] Second-instance handler failed");
    }
  };
  while (true) {
    // The listener, the wake-up and every hand-over still coming in, side by side.
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_.get(), POLLIN, 0});
    fds.push_back({listenFd_.get(), static_cast<short>(pending.size() < kMaxPendingHandOvers ? POLLIN : 0), 0});
    auto next = Clock::now() + std::chrono::hours(1);
    for (const auto& h : pending) {
      fds.push_back({h.fd.get(), POLLIN, 0});
      next = std::min(next, h.deadline);
    }
    const int n = ::poll(fds.data(), fds.size(), pending.empty() ? -1 : platform::pollMsUntil(next));
    if (n < 0) {
      if (errno == EINTR) continue;
      log(fmt::format("[UI] Second-instance listener failed: {}", errnoText()));
      return;
    }
    if (fds[0].revents != 0) return;

    // Hand-overs that finished, failed or ran out of time, oldest first.
    const auto now = Clock::now();
    for (size_t i = 0; i < pending.size();) {
      auto& h = pending[i];
      const short rev = fds[i + 2].revents;
      bool finished = false;
      if (rev != 0) {
        const ReadState st = readSome(h.fd.get(), h.message, kMaxMessage);
        if (st == ReadState::Failed) {
          log("[UI] Dropped a second-instance hand-over that was cut off or too long");
          finished = true;
        } else if (st == ReadState::Done) {
          deliver(h);
          finished = true;
        }
      }
      if (!finished && now >= h.deadline) {
        log("[UI] Dropped a second-instance hand-over that did not arrive in time");
        finished = true;
      }
      if (finished) {
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      } else {
        ++i;
      }
    }

    if ((fds[1].revents & POLLIN) == 0) continue;
    UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
      log("[Security] Refused a second-instance hand-over: peer unknown");
      continue;
    }
    if (cred.uid != ::geteuid()) {
      log(fmt::format("[Security] Refused a second-instance hand-over from uid {}", cred.uid));
      continue;
    }
    pending.push_back({std::move(client), Clock::now() + handOverDeadline_, {}});
  }
}

}  // namespace vorda::shell
