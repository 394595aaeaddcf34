/*
 * Runs another program for a test by fork and execve and collects its exit code. start() hands
 * back a Child that owns the pid; running() is the one place that reaps the process and stores its
 * status, and wait(), signal() and stop() build on that status. run() puts the whole sequence
 * together, with output files in a temporary folder.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace vorda::test {
namespace fs = std::filesystem;

Child::~Child() { stop(); }

// The source gives up its pid, so its destructor stops nothing.
Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Child Child::start(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                   const std::map<std::string, std::string>& env, const fs::path& workDir) {
  // The argument and environment arrays are finished before fork, because a child forked from a
  // threaded program must not allocate memory.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto key = kv.substr(0, kv.find('='));
    if (!env.count(key)) envStore.push_back(kv);
  }
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envStore) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // A signal mask survives execve, so an inherited one that blocks SIGTERM would make stop()
    // wait for its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    int o = out.empty() ? ::open("/dev/null", O_WRONLY) : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams to one file share one descriptor, so neither overwrites the other.
    int e = (!err.empty() && err == out) ? o
            : err.empty()                ? ::open("/dev/null", O_WRONLY)
                                         : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  Child c;
  c.pid_ = pid;
  return c;
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Shell convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  waitUntil([&] { return !running(); }, timeout);
  return status_;
}

void Child::signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent after status_ is set.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Child::stop() {
  if (pid_ <= 0 || status_) return;
  signal(SIGTERM);
  if (wait(std::chrono::seconds(5))) return;
  signal(SIGKILL);
  wait(std::chrono::seconds(5));
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env) {
  TempDir tmp;
  Child c = Child::start(argv, tmp / "out", tmp / "err", env);
  RunResult r;
  auto code = c.wait(timeout);
  if (!code) {
    c.stop();
    // If stop() reaped the process, this returns at once: a tool ended by SIGTERM (15) reports
    // 143. Without a status the result is -1.
    code = c.wait(std::chrono::seconds(1));
  }
  r.exitCode = code.value_or(-1);
  r.out = readText(tmp / "out");
  r.err = readText(tmp / "err");
  return r;
}

}  // namespace vorda::test
