#include "nut_engine_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace vorda::collector::e2e {
namespace fs = std::filesystem;

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const std::string logPath = log.string();
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) throw std::runtime_error("cannot open child log");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) throw std::runtime_error("fork failed");
  pid_ = pid;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto reaped = [this] {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    return r == pid_ || (r < 0 && errno == ECHILD);
  };
  if (!test::waitUntil(reaped, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

namespace {

std::string currentUser() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "root";
}

void writeSecret(const fs::path& p, const std::string& text) {
  test::writeText(p, text);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace

NutEngine::NutEngine(const std::string& seq) {
  // Directly under /tmp whatever TMPDIR says: the driver's socket path must stay short.
  std::string tmpl = "/tmp/vnut-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const fs::path etc = dir_ / "etc", state = dir_ / "st";
  fs::create_directories(etc);
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);

  port_ = test::freeTcpPort();
  writeSecret(etc / "ups.conf",
              "[ups1]\n    driver = dummy-ups\n    port = ups1.seq\n    pollinterval = 1\n    desc = \"e2e\"\n");
  writeSecret(etc / "upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\n");
  writeSecret(etc / "upsd.users", "[monuser]\n    password = e2e-only\n    upsmon primary\n");
  writeSecret(etc / "ups1.seq", seq);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("NUT_CONFPATH=") || kv.starts_with("NUT_STATEPATH=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("NUT_CONFPATH=" + etc.string());
  env.push_back("NUT_STATEPATH=" + state.string());

  const std::string user = currentUser();
  driver_ = Child({"/lib/nut/dummy-ups", "-a", "ups1", "-u", user, "-F"}, env, dir_ / "driver.log");
  upsd_ = Child({"/lib/nut/upsd", "-u", user, "-F"}, env, dir_ / "upsd.log");
}

NutEngine::~NutEngine() {
  upsd_.stop();
  driver_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string NutEngine::logs() const {
  return "driver.log:\n" + test::readText(dir_ / "driver.log") + "upsd.log:\n" + test::readText(dir_ / "upsd.log");
}

}  // namespace vorda::collector::e2e
