// Process side of the NUT engine: environment, one-shot runs, drivers, upsd, stop and restart.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/text.h"
#include "nutmanager/nut_config.h"
#include "nutmanager/nut_manager.h"
#include "platform/line_connection.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace vorda::nutmanager {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr size_t kMaxSocketPath = 107;  // sun_path holds 108 bytes with the terminating zero
constexpr size_t kMaxSlotName = 12;     // "ups" and up to 9 digits
constexpr milliseconds kStopGrace{3000};
constexpr milliseconds kKillWait{3000};

std::string readProcFile(pid_t pid, const char* name) {
  auto r = readFile(fs::path("/proc") / std::to_string(pid) / name);
  return r ? *r : std::string();
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

pid_t parentOf(pid_t pid) {
  const std::string stat = readProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  // ") S ppid ..."
  std::string rest = stat.substr(close + 2);
  auto fields = splitFields(rest);
  if (fields.size() < 2) return -1;
  return static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
}

}  // namespace

std::vector<std::string> NutManager::userArgs() const {
  if (user_.empty()) return {};
  return {"-u", user_};
}

std::map<std::string, pid_t> NutManager::driverPids() const {
  std::lock_guard lk(mu_);
  std::map<std::string, pid_t> out;
  for (const auto& [name, p] : driverProcs_) out[name] = p->pid();
  return out;
}

std::optional<pid_t> NutManager::upsdPid() const {
  std::lock_guard lk(mu_);
  if (!upsdProc_) return std::nullopt;
  return upsdProc_->pid();
}

Result<fs::path> NutManager::ensureStatePath() {
  {
    std::lock_guard lk(mu_);
    if (statePath_) return *statePath_;
  }
  // Longest driver socket name: the longest program name in the engine's bin folder.
  size_t longestDriver = 0;
  std::error_code ec;
  for (fs::directory_iterator it(BinDir, ec), end; !ec && it != end; it.increment(ec)) {
    longestDriver = std::max(longestDriver, it->path().filename().string().size());
  }
  fs::path chosen = StateDir;
  fs::path made;
  if (StateDir.string().size() + 1 + longestDriver + 1 + kMaxSlotName > kMaxSocketPath) {
    std::string tmpl = (opts_.shortStateBase / "vorda-nut-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      return fail(gofmt("state folder %s is too long for driver sockets and no short one could be made: %s",
                        StateDir.string(), std::strerror(errno)));
    }
    chosen = made = tmpl;
  }
  std::lock_guard lk(mu_);
  if (statePath_) {  // another task was first
    if (!made.empty()) fs::remove_all(made, ec);
    return *statePath_;
  }
  statePath_ = chosen;
  shortStateDir_ = made;
  return chosen;
}

fs::path NutManager::statePath() {
  auto p = ensureStatePath();
  return p ? *p : StateDir;
}

std::vector<std::string> NutManager::nutEnv() {
  return buildNutEnv(platform::currentEnvironment(), EtcDir.string(), statePath().string(),
                     StateDir.string(), BinDir.string(), SbinDir.string());
}

NutManager::CmdResult NutManager::runCmd(milliseconds timeout, const std::string& program,
                                         const std::vector<std::string>& args) {
  platform::LaunchOptions lo;
  lo.argv.push_back(program);
  lo.argv.insert(lo.argv.end(), args.begin(), args.end());
  lo.env = nutEnv();
  lo.workDir = BinDir;
  platform::RunResult r = platform::runCaptured(std::move(lo), timeout);
  return CmdResult{std::move(r.output), r.exitCode, std::move(r.succeeded)};
}

void NutManager::watch(const ProcPtr& proc, std::string name) {
  // Reaps the child as soon as it exits (its log closes with it).
  waiters_.spawn("wait " + name, [proc](std::stop_token st) { proc->wait(st); });
}

void NutManager::endProcess(const ProcPtr& proc, std::string_view name) {
  if (!proc) return;
  if (!proc->stop(kStopGrace, kKillWait)) {
    LogTrace("Process %s (pid %d) did not end after TERM and KILL", name, proc->pid());
  }
}

Status NutManager::startSingleDriver(const std::string& upsName, const std::string& source,
                                     const std::string& driver, const std::string& port,
                                     const DeviceOptions& options) {
  (void)source;
  (void)port;
  (void)options;  // every setting of the driver comes from its ups.conf section
  if (isVirtualDriver(driver)) return {};
  if (!isValidSlotName(upsName)) return fail(gofmt("invalid slot name %q", upsName));
  if (!isValidDriverName(driver)) return fail(gofmt("invalid driver name %q", driver));
  const fs::path program = BinDir / driver;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return fail(gofmt("stat %s: %s", program.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(gofmt("%s is not a program", program.string()));
  auto sp = ensureStatePath();
  if (!sp) return fail(sp.error());

  // A driver still held for this slot would keep its socket; end it first.
  ProcPtr previous;
  {
    std::lock_guard lk(mu_);
    if (auto it = driverProcs_.find(upsName); it != driverProcs_.end()) {
      previous = std::move(it->second);
      driverProcs_.erase(it);
    }
  }
  endProcess(previous, "driver " + upsName);

  platform::LaunchOptions lo;
  lo.argv = {program.string(), "-a", upsName, "-D"};
  for (auto& a : userArgs()) lo.argv.push_back(a);
  lo.env = nutEnv();
  lo.workDir = BinDir;
  lo.logFile = LogDir / ("driver_" + upsName + ".log");
  auto proc = platform::Process::start(lo);
  if (!proc) return fail(proc.error());
  {
    std::lock_guard lk(mu_);
    driverProcs_[upsName] = *proc;
  }
  watch(*proc, "driver " + upsName);
  return {};
}

Status NutManager::startUpsdProcess() {
  const auto refuse = [this](Error e) -> Status {
    LogTrace("Failed starting upsd: %v", e);
    return fail(std::move(e));
  };
  const fs::path program = SbinDir / "upsd";
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return refuse(Error(gofmt("stat %s: %s", program.string(), std::strerror(errno))));
  }
  // Never start upsd with users whose passwords were not made from the random source.
  bool havePasswords = false;
  {
    std::lock_guard lk(mu_);
    havePasswords = !upsdAdminPass_.empty() && !upsdMonPass_.empty();
  }
  if (!havePasswords) {
    if (auto w = WriteUpsdUsersFile(); !w) return refuse(Error::wrap("upsd not started", w.error()));
  }
  auto sp = ensureStatePath();
  if (!sp) return refuse(sp.error());

  // A fresh endpoint for every upsd start; readers follow it through UpsdAddr.
  const UpsdEndpoint endpoint = chooseUpsdEndpoint(EndpointChoice::Fresh);
  if (auto w = writeUpsdConf(endpoint.ip, endpoint.port); !w) {
    return refuse(Error::wrap("upsd not started", w.error()));
  }

  platform::LaunchOptions lo;
  lo.argv = {program.string(), "-D"};
  for (auto& a : userArgs()) lo.argv.push_back(a);
  lo.env = nutEnv();
  lo.workDir = SbinDir;
  lo.logFile = LogDir / "upsd.log";
  auto proc = platform::Process::start(lo);
  if (!proc) return refuse(proc.error());
  {
    std::lock_guard lk(mu_);
    upsdProc_ = *proc;
  }
  watch(*proc, "upsd");
  LogTrace("Started local NUT server upsd on %s", UpsdAddr());

  // Readiness: give upsd a moment, then try to connect for up to 4 s.
  clock_.sleepFor(milliseconds(600));
  const auto until = clock_.steadyNow() + milliseconds(4000);
  while (clock_.steadyNow() < until) {
    if (auto conn = platform::LineConnection::dial(platform::joinHostPort(endpoint.ip, endpoint.port),
                                                   milliseconds(400))) {
      conn->closeWith("LOGOUT\n", milliseconds(150));
      clock_.sleepFor(milliseconds(350));
      break;
    }
    clock_.sleepFor(milliseconds(250));
  }
  return {};
}

Status NutManager::StartEngine(const std::vector<DeviceDescriptor>& devices) {
  // Stopping cannot fail; what it could not end is logged there.
  (void)StopEngine();
  cleanPidFiles();
  bool anyNut = false;
  bool anyUsb = false;
  for (const auto& d : devices) {
    if (isVirtualDriver(d.Driver)) continue;
    anyNut = true;
    if (startsWith(d.Source, "USB")) anyUsb = true;
    LogTrace("Starting NUT driver %s for %s (%s)...", d.Driver, d.UpsName, d.Source);
    if (auto st = startSingleDriver(d.UpsName, d.Source, d.Driver, d.Port, d.Options); !st) {
      LogTrace("Failed starting driver %s: %v", d.Driver, st.error());
    }
  }
  if (!anyNut) return {};
  clock_.sleepFor(anyUsb ? milliseconds(4500) : milliseconds(2500));
  return startUpsdProcess();
}

Status NutManager::RestartUpsd() {
  ProcPtr old;
  {
    std::lock_guard lk(mu_);
    old = std::move(upsdProc_);
    upsdProc_.reset();
  }
  endProcess(old, "upsd");
  std::error_code ec;
  fs::remove(StateDir / "upsd.pid", ec);
  clock_.sleepFor(milliseconds(350));
  return startUpsdProcess();
}

Status NutManager::StopEngine() {
  stopAll();
  clock_.sleepFor(milliseconds(650));
  return {};
}

void NutManager::stopAll() {
  ProcPtr upsd;
  std::map<std::string, ProcPtr> drivers;
  {
    std::lock_guard lk(mu_);
    upsd = std::move(upsdProc_);
    upsdProc_.reset();
    drivers.swap(driverProcs_);
  }
  endProcess(upsd, "upsd");
  // TERM to every driver first, so they wind down side by side; then wait for each.
  for (auto& [name, p] : drivers) p->signal(SIGTERM);
  for (auto& [name, p] : drivers) endProcess(p, "driver " + name);
  stopLeftovers();
  cleanPidFiles();
}

void NutManager::StopComDrivers(const std::vector<DeviceDescriptor>& devices) {
  std::vector<std::pair<std::string, ProcPtr>> taken;
  {
    std::lock_guard lk(mu_);
    for (const auto& d : devices) {
      if (!startsWith(toUpperAscii(trimSpace(d.Source)), "COM")) continue;
      auto it = driverProcs_.find(d.UpsName);
      if (it == driverProcs_.end()) continue;
      taken.emplace_back(it->first, std::move(it->second));
      driverProcs_.erase(it);
    }
  }
  for (auto& [name, p] : taken) endProcess(p, "driver " + name);
  if (!taken.empty()) clock_.sleepFor(milliseconds(500));
}

void NutManager::cleanPidFiles() {
  std::error_code ec;
  fs::directory_iterator it(StateDir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = toLowerAscii(it->path().filename().string());
    if (name.size() > 3 && name.ends_with(".pid")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// Ends NUT programs left over from an earlier run of this engine folder (for example after a
// crash of the agent). A process counts as ours only when it runs as our user, its program is
// this engine's upsd or one of its drivers, and its configuration path is this engine's.
// Live children of this process are left to their owners.
void NutManager::stopLeftovers() {
  const std::string upsdPath = (SbinDir / "upsd").string();
  const std::string binPrefix = BinDir.string() + "/";
  const std::string confEntry = "NUT_CONFPATH=" + EtcDir.string();
  const pid_t self = ::getpid();

  auto provenOurs = [&](pid_t pid) {
    struct stat st {};
    if (::stat((fs::path("/proc") / std::to_string(pid)).c_str(), &st) != 0) return false;
    if (st.st_uid != ::geteuid()) return false;
    if (parentOf(pid) == self) return false;
    auto argv = splitNul(readProcFile(pid, "cmdline"));
    if (argv.empty()) return false;
    const std::string& prog = argv[0];
    const bool engineProgram =
        prog == upsdPath ||
        (startsWith(prog, binPrefix) && isValidDriverName(std::string_view(prog).substr(binPrefix.size())));
    if (!engineProgram) return false;
    auto env = splitNul(readProcFile(pid, "environ"));
    return std::find(env.begin(), env.end(), confEntry) != env.end();
  };

  DIR* d = ::opendir("/proc");
  if (!d) return;
  std::vector<pid_t> candidates;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    long v = std::strtol(e->d_name, &endp, 10);
    if (!endp || *endp != '\0' || v <= 0 || v == self) continue;
    candidates.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);

  for (pid_t pid : candidates) {
    if (!provenOurs(pid)) continue;
#ifdef SYS_pidfd_open
    // Hold the process by a descriptor, then check again: the pid cannot change meaning
    // between the check and the signal.
    const platform::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidFd || !provenOurs(pid)) continue;
    const int pfd = pidFd.get();
    LogTrace("Ending leftover NUT process %d of this engine folder", static_cast<int>(pid));
    auto sendSig = [&](int sig) {
      return ::syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0) == 0;
    };
    auto gone = [&](milliseconds ms) {
      pollfd p{pfd, POLLIN, 0};
      return ::poll(&p, 1, static_cast<int>(ms.count())) == 1;
    };
    if (sendSig(SIGTERM) && !gone(kStopGrace)) {
      sendSig(SIGKILL);
      (void)gone(kKillWait);
    }
#endif
  }
}

}  // namespace vorda::nutmanager
