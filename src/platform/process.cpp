#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace vorda::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// waitid() on a pidfd (Linux 5.4); glibc 2.36 does not name it yet.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);
// Without pidfds (older kernels) exits cannot be awaited: they are looked for this often.
constexpr milliseconds kBlindCheck{250};

UniqueFd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // pidfd_open descriptors are close-on-exec already; keep it explicit.
  if (fd) (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return UniqueFd();
#endif
}

void signalEventFd(int fd) {
  const uint64_t one = 1;
  // A full counter still wakes the reader; nothing else can go wrong here.
  (void)!::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// The one place that reaps children. A thread sleeps in poll() on a duplicate of every running
// child's pidfd and on an eventfd that announces new children; it wakes only when a child exits
// or is added. A child whose Process still exists is reaped through it (its exit status stays
// there); one whose Process is gone (its destructor stopped it but could not reap it) is reaped
// through the pidfd, which names that very process and never a later one with the same pid.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  void watch(const std::shared_ptr<Process>& proc) {
    Entry e{proc, UniqueFd(proc->waitFd() >= 0 ? ::fcntl(proc->waitFd(), F_DUPFD_CLOEXEC, 3) : -1)};
    {
      std::lock_guard lk(mu_);
      added_.push_back(std::move(e));
    }
    if (wake_) signalEventFd(wake_.get());
  }

  ~Reaper() {
    thread_.request_stop();
    if (wake_) signalEventFd(wake_.get());
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

 private:
  struct Entry {
    std::weak_ptr<Process> proc;
    UniqueFd pidfd;  // our own duplicate; absent without pidfd support
    // False once the pidfd said "exited" but the child could not be reaped yet (threads of it
    // still ending): it is then looked at every kBlindCheck instead of waking poll() at once.
    bool awaitable = true;
  };

  Reaper()
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this](std::stop_token st) { run(st); }) {}

  // True when the entry's child is reaped (now or before). Called once the pidfd said the child
  // exited, so the last owner letting go here has no child to stop on this thread (only a child
  // without a pidfd can still run here; its Process then ends it as it would anywhere).
  static bool collect(Entry& e) {
    if (auto p = e.proc.lock()) return p->exited();
    if (!e.pidfd) return true;  // the pid alone may name another child by now: leave it
    siginfo_t info{};
    if (::waitid(kIdPidfd, static_cast<id_t>(e.pidfd.get()), &info, WEXITED | WNOHANG) == 0) {
      return info.si_pid != 0;
    }
    return errno != EINTR;  // ECHILD: reaped before
  }

  void run(std::stop_token stop) {
    std::vector<Entry> watched;
    std::vector<pollfd> fds;
    std::vector<size_t> owners;  // entry of each pollfd after the eventfd
    while (!stop.stop_requested()) {
      {
        std::lock_guard lk(mu_);
        for (auto& e : added_) watched.push_back(std::move(e));
        added_.clear();
      }
      fds.clear();
      owners.clear();
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});  // -1 without an eventfd: ignored by poll
      bool blind = !wake_;
      for (size_t i = 0; i < watched.size(); ++i) {
        if (!watched[i].pidfd || !watched[i].awaitable) {
          blind = true;
          continue;
        }
        fds.push_back(pollfd{watched[i].pidfd.get(), POLLIN, 0});
        owners.push_back(i);
      }
      const int timeout = blind ? static_cast<int>(kBlindCheck.count()) : -1;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(kBlindCheck);  // should not happen; never spin
        continue;
      }
      if (wake_ && (fds[0].revents & POLLIN)) drainEventFd(wake_.get());
      std::vector<bool> gone(watched.size(), false);
      for (size_t k = 0; k < owners.size(); ++k) {
        if (fds[k + 1].revents == 0) continue;
        Entry& e = watched[owners[k]];
        gone[owners[k]] = collect(e);
        if (!gone[owners[k]]) e.awaitable = false;
      }
      for (size_t i = 0; i < watched.size(); ++i) {
        if (!watched[i].pidfd || (!watched[i].awaitable && !gone[i])) gone[i] = collect(watched[i]);
      }
      size_t i = 0;
      std::erase_if(watched, [&](const Entry&) { return gone[i++]; });
    }
  }

  std::mutex mu_;
  std::vector<Entry> added_;  // mu_: handed over to the thread
  const UniqueFd wake_;
  std::jthread thread_;  // last: starts once everything it uses exists
};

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

Result<std::pair<pid_t, UniqueFd>> spawnChild(const LaunchOptions& opts, int outFd) {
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

std::shared_ptr<Process> Process::adopt(pid_t pid, UniqueFd pidfd) {
  std::shared_ptr<Process> proc(new Process(pid, std::move(pidfd)));
  Reaper::instance().watch(proc);
  return proc;
}

Result<std::shared_ptr<Process>> Process::startWithOutput(const LaunchOptions& opts, int outFd) {
  auto r = spawnChild(opts, outFd);
  if (!r) return fail(r.error());
  return adopt(r->first, std::move(r->second));
}

Result<std::shared_ptr<Process>> Process::start(const LaunchOptions& opts) {
  UniqueFd log;
  if (!opts.logFile.empty()) {
    log.reset(::open(opts.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     opts.logMode));
    // An unopenable log leaves the output unrecorded; the process still starts.
    struct stat st {};
    // A log kept from an earlier run gets the mode asked for, when that is stricter.
    if (log && ::fstat(log.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777 & ~opts.logMode) != 0) {
      (void)::fchmod(log.get(), opts.logMode);
    }
  }
  // The child holds its own copy of the log; ours closes here, the child's when it has gone.
  return startWithOutput(opts, log.get());
}

Process::~Process() {
  if (!exited()) (void)stop();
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
    waitReadable(pidfd_.get(), deadline);
  }
}

bool Process::wait(std::stop_token stop) {
  UniqueFd stopped(pidfd_ ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  if (!stopped) {
    while (!stop.stop_requested()) {
      if (waitFor(kBlindCheck)) return true;
    }
    return exited();
  }
  // Sleeps on the child's exit and the stop request together.
  std::stop_callback onStop(stop, [&stopped] { signalEventFd(stopped.get()); });
  while (!stop.stop_requested()) {
    if (exited()) return true;
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    (void)::poll(p, 2, -1);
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
