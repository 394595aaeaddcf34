#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace vorda::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // pidfd_open descriptors are close-on-exec already; keep it explicit.
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#endif
  (void)pid;
  return -1;
}

// Waits until fd is readable or the deadline passes; without a descriptor, sleeps briefly.
void waitReadable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  if (fd < 0) {
    std::this_thread::sleep_for(std::min(left, milliseconds(10)));
    return;
  }
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::min<long long>(left.count() + 1, 1'000'000));
  (void)::poll(&p, 1, ms);
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&fa_);
  }
  ~SpawnAttrs() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t fa_;
};

Result<std::pair<pid_t, int>> spawnChild(const LaunchOptions& opts, int outFd) {
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("no program given");
  SpawnAttrs sa;
  // Own process group; a clean signal mask; default handling of the signals the agent may
  // ignore or catch (an ignored SIGPIPE would otherwise be inherited).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, s);
  }
  int rc = ::posix_spawnattr_setflags(
      &sa.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&sa.attr_, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&sa.attr_, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&sa.attr_, &defaults);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&sa.fa_, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    if (outFd >= 0) {
      rc = ::posix_spawn_file_actions_adddup2(&sa.fa_, outFd, 1);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&sa.fa_, outFd, 2);
    } else {
      rc = ::posix_spawn_file_actions_addopen(&sa.fa_, 1, "/dev/null", O_WRONLY, 0);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&sa.fa_, 1, 2);
    }
  }
  // Nothing but 0, 1 and 2 reaches the child, whatever other parts of the agent opened.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&sa.fa_, 3);
  if (rc == 0 && !opts.workDir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&sa.fa_, opts.workDir.c_str());
  }
  if (rc != 0) return fail(fmt::format("prepare start of {}: {}", opts.argv[0], errnoText(rc)));

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, opts.argv[0].c_str(), &sa.fa_, &sa.attr_, argv.data(), envArg);
  if (rc != 0) return fail(fmt::format("start {}: {}", opts.argv[0], errnoText(rc)));
  return std::make_pair(pid, openPidfd(pid));
}

}  // namespace

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string currentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return {};
  return res->pw_name ? std::string(res->pw_name) : std::string();
}

Result<std::shared_ptr<Process>> Process::startWithOutput(const LaunchOptions& opts, int outFd) {
  auto r = spawnChild(opts, outFd);
  if (!r) return fail(r.error());
  return std::shared_ptr<Process>(new Process(r->first, r->second));
}

Result<std::shared_ptr<Process>> Process::start(const LaunchOptions& opts) {
  UniqueFd log;
  if (!opts.logFile.empty()) {
    log.reset(::open(opts.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opts.logMode));
    // An unopenable log leaves the output unrecorded; the process still starts.
  }
  auto r = spawnChild(opts, log.get());
  // The child holds its own copy; the log closes when the child has gone.
  log.reset();
  if (!r) return fail(r.error());
  return std::shared_ptr<Process>(new Process(r->first, r->second));
}

Process::~Process() {
  if (!exited()) stop();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::reapLocked() {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
  } else if (r < 0 && errno == ECHILD) {
    // Someone else reaped it (should not happen); treat as gone.
    reaped_ = true;
    status_ = 0;
  }
  return reaped_;
}

bool Process::exited() {
  std::lock_guard lk(mu_);
  return reapLocked();
}

bool Process::waitFor(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (exited()) return true;
    if (Clock::now() >= deadline) return false;
    waitReadable(pidfd_, deadline);
  }
}

bool Process::wait(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (waitFor(Millis(250))) return true;
  }
  return exited();
}

bool Process::signal(int sig) {
  std::lock_guard lk(mu_);
  if (reapLocked()) return false;
  // Not yet reaped, so the pid (and its group id) still names our child.
  if (::kill(-pid_, sig) == 0) return true;
  return ::kill(pid_, sig) == 0;
}

void Process::killGroupRemnants() {
  std::lock_guard lk(mu_);
  // Only once our child is reaped: its group id then names just what it left behind (a pid is
  // not handed out again while a group of that id still has members).
  if (reapLocked()) (void)::kill(-pid_, SIGKILL);
}

bool Process::stop(Millis grace, Millis killWait) {
  if (exited()) return true;
  signal(SIGTERM);
  if (waitFor(grace)) return true;
  signal(SIGKILL);
  return waitFor(killWait);
}

int Process::exitCode() {
  std::lock_guard lk(mu_);
  if (!reapLocked()) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Process::termSignal() {
  std::lock_guard lk(mu_);
  if (!reapLocked()) return 0;
  return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

RunResult runCaptured(LaunchOptions opts, std::chrono::milliseconds timeout, size_t maxOutput) {
  RunResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.succeeded = fail(fmt::format("pipe: {}", errnoText(errno)));
    return res;
  }
  const UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  auto started = Process::startWithOutput(opts, writeEnd.get());
  writeEnd.reset();  // the child holds its own copy
  if (!started) {
    res.succeeded = fail(started.error());
    return res;
  }
  std::shared_ptr<Process> proc = *started;
  const int outFd = readEnd.get();
  (void)::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + timeout;
  bool eof = false;
  char buf[16384];
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n > 0) {
        size_t room = maxOutput > res.output.size() ? maxOutput - res.output.size() : 0;
        res.output.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) eof = true;
      else if (errno == EINTR) continue;
      return;
    }
  };
  // Read until the child has exited and the pipe is closed. A grandchild left running in the
  // child's group may hold the pipe open: once the child itself is gone it gets a short grace,
  // then the rest of the group is ended and the child's own result stands.
  std::optional<Clock::time_point> leaderGone;
  while (!(eof && proc->exited())) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (!eof && proc->exited()) {
      if (!leaderGone) leaderGone = Clock::now();
      if (Clock::now() - *leaderGone > milliseconds(500)) {
        proc->killGroupRemnants();
        drain();
        break;
      }
    }
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (!eof) p[n++] = pollfd{outFd, POLLIN, 0};
    const bool running = !proc->exited();
    if (running && proc->waitFd() >= 0) p[n++] = pollfd{proc->waitFd(), POLLIN, 0};
    int ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
    if (running && proc->waitFd() < 0) ms = std::min(ms, 10);
    (void)::poll(p, n, ms);
    if (!eof) drain();
  }
  if (res.timedOut) {
    proc->stop(milliseconds(500), milliseconds(3000));
    proc->killGroupRemnants();
    drain();
    res.exitCode = 1;
    res.succeeded = fail(fmt::format("{} timed out after {} ms", opts.argv[0], timeout.count()));
    return res;
  }
  const int sig = proc->termSignal();
  if (sig != 0) {
    res.exitCode = -1;
    res.succeeded = fail(fmt::format("{} ended by signal {}", opts.argv[0], sig));
    return res;
  }
  res.exitCode = proc->exitCode();
  if (res.exitCode != 0) {
    res.succeeded = fail(fmt::format("{} exited with code {}", opts.argv[0], res.exitCode));
  }
  return res;
}

}  // namespace vorda::platform
