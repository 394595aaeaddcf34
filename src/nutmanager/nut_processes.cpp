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
#include <optional>
#include <set>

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

// The waits around the engine. Each is the longest it may take; each ends as soon as what it
// waits for is there.
// Drivers open their device and then their socket; upsd finds only drivers whose socket exists
// when it starts. USB devices take longer to enumerate and open.
constexpr milliseconds kDriverSocketWaitUsb{4500};
constexpr milliseconds kDriverSocketWait{2500};
// upsd reads its configuration and then listens; it is asked to answer within this window.
constexpr milliseconds kUpsdAnswerWindow{4600};
constexpr milliseconds kUpsdConnectTimeout{400};
constexpr milliseconds kUpsdReplyTimeout{150};
constexpr platform::LineLimits kProbeLimits{.maxLineBytes = 1024, .maxTotalBytes = 64 * 1024};
// Once upsd answers, it still takes in each driver's data; a reading before that is stale.
constexpr milliseconds kUpsdTakesInDrivers{350};
// Ended programs release their sockets, ports and serial lines; after a stop that could not end
// one of them, this long is given before anything new starts.
constexpr milliseconds kReleaseAfterUpsdStop{350};
constexpr milliseconds kReleaseAfterEngineStop{650};
constexpr milliseconds kReleaseAfterSerialStop{500};
// How often start-up waits look again for a socket or an answer.
constexpr milliseconds kStartupLookStep{20};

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

// The process's name as the kernel keeps it ("comm"), or "" when it is gone.
std::string nameOf(pid_t pid) {
  const std::string stat = readProcFile(pid, "stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return stat.substr(open + 1, close - open - 1);
}

bool isSocket(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The slots whose driver data upsd does not serve yet (not connected, or its first dump not in);
// absent when the exchange itself failed.
std::optional<std::vector<std::string>> slotsNotServed(platform::LineConnection& conn,
                                                       const std::vector<std::string>& slots) {
  std::vector<std::string> waiting;
  for (const auto& slot : slots) {
    const auto deadline = std::chrono::steady_clock::now() + kUpsdReplyTimeout;
    if (!conn.send("GET VAR " + slot + " ups.status\n", deadline)) return std::nullopt;
    const auto reply = conn.readLine(deadline);
    if (!reply) return std::nullopt;
    if (*reply == "ERR DRIVER-NOT-CONNECTED" || *reply == "ERR DATA-STALE") waiting.push_back(slot);
  }
  return waiting;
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

bool NutManager::endProcess(const ProcPtr& proc, std::string_view name) {
  if (!proc) return true;
  if (proc->stop(kStopGrace, kKillWait)) return true;
  LogTrace("Process %s (pid %d) did not end after TERM and KILL", name, proc->pid());
  return false;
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
  (void)endProcess(previous, "driver " + upsName);
  // A socket left by an earlier driver would pass for this one's (the driver replaces it anyway).
  const fs::path socket = *sp / (driver + "-" + upsName);
  if (isSocket(socket)) {
    std::error_code ec;
    fs::remove(socket, ec);
  }

  platform::LaunchOptions lo;
  lo.argv = {program.string(), "-a", upsName, "-D"};
  for (auto& a : userArgs()) lo.argv.push_back(a);
  lo.env = nutEnv();
  lo.workDir = BinDir;
  lo.logFile = LogDir / ("driver_" + upsName + ".log");
  lo.logMode = 0600;
  auto proc = platform::Process::start(lo);
  if (!proc) return fail(proc.error());
  std::lock_guard lk(mu_);
  driverProcs_[upsName] = *proc;
  driverSockets_[upsName] = socket;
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
  lo.logMode = 0600;
  auto proc = platform::Process::start(lo);
  if (!proc) return refuse(proc.error());
  std::vector<std::string> served;  // slots of the running drivers whose socket is up
  {
    std::lock_guard lk(mu_);
    upsdProc_ = *proc;
    for (const auto& [slot, drv] : driverProcs_) {
      if (!drv->exited() && isSocket(driverSockets_[slot])) served.push_back(slot);
    }
  }
  LogTrace("Started local NUT server upsd on %s", UpsdAddr());
  awaitUpsdServing(platform::joinHostPort(endpoint.ip, endpoint.port), **proc, std::move(served));
  // One that ended at once (a full disk, a port taken) is no running engine: its caller retries.
  if ((*proc)->exited()) {
    return refuse(Error(gofmt("upsd ended right after its start (exit code %d); see %s", (*proc)->exitCode(),
                              (LogDir / "upsd.log").string())));
  }
  return {};
}

void NutManager::awaitUpsdServing(const std::string& addr, platform::Process& upsd, std::vector<std::string> slots) {
  // Not answering in time is no error: readings then say so, and the drivers' wait may restart it.
  const auto answerBy = clock_.steadyNow() + kUpsdAnswerWindow;
  auto dialAnswered = [&]() -> std::optional<platform::LineConnection> {
    while (clock_.steadyNow() < answerBy && !upsd.exited()) {
      if (auto c = platform::LineConnection::dial(addr, kUpsdConnectTimeout, kProbeLimits)) return c;
      clock_.sleepFor(kStartupLookStep);
    }
    return std::nullopt;
  };
  auto conn = dialAnswered();
  if (!conn) return;
  const auto servedBy = clock_.steadyNow() + kUpsdTakesInDrivers;
  while (!slots.empty() && clock_.steadyNow() < servedBy) {
    auto waiting = slotsNotServed(*conn, slots);
    if (!waiting) return;  // a server that answers so is not waited for
    slots = std::move(*waiting);
    if (!slots.empty()) clock_.sleepFor(kStartupLookStep);
  }
  conn->closeWith("LOGOUT\n", kUpsdReplyTimeout);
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
  awaitDriverSockets(anyUsb ? kDriverSocketWaitUsb : kDriverSocketWait);
  return startUpsdProcess();
}

void NutManager::awaitDriverSockets(milliseconds atMost) {
  std::vector<std::pair<fs::path, ProcPtr>> pending;
  {
    std::lock_guard lk(mu_);
    for (const auto& [slot, proc] : driverProcs_) pending.emplace_back(driverSockets_[slot], proc);
  }
  // A driver that ended will never make its socket: it is waited for no longer.
  const auto until = clock_.steadyNow() + atMost;
  for (;;) {
    std::erase_if(pending, [](const auto& p) { return isSocket(p.first) || p.second->exited(); });
    if (pending.empty() || clock_.steadyNow() >= until) return;
    clock_.sleepFor(kStartupLookStep);
  }
}

Status NutManager::RestartUpsd() {
  ProcPtr old;
  {
    std::lock_guard lk(mu_);
    old = std::move(upsdProc_);
    upsdProc_.reset();
  }
  const bool ended = endProcess(old, "upsd");
  std::error_code ec;
  fs::remove(StateDir / "upsd.pid", ec);
  if (!ended) clock_.sleepFor(kReleaseAfterUpsdStop);
  return startUpsdProcess();
}

Status NutManager::StopEngine() {
  if (!stopAll()) clock_.sleepFor(kReleaseAfterEngineStop);
  return {};
}

bool NutManager::stopAll() {
  ProcPtr upsd;
  std::map<std::string, ProcPtr> drivers;
  {
    std::lock_guard lk(mu_);
    upsd = std::move(upsdProc_);
    upsdProc_.reset();
    drivers.swap(driverProcs_);
  }
  bool ended = endProcess(upsd, "upsd");
  // TERM to every driver first, so they wind down side by side; then wait for each.
  for (auto& [name, p] : drivers) (void)p->signal(SIGTERM);  // false: it had ended already
  for (auto& [name, p] : drivers) ended = endProcess(p, "driver " + name) && ended;
  ended = stopLeftovers() && ended;
  cleanPidFiles();
  return ended;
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
  for (auto& [name, p] : taken) (void)endProcess(p, "driver " + name);  // failures are in the trace log
  if (!taken.empty()) clock_.sleepFor(kReleaseAfterSerialStop);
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
// Live children of this process are left to their owners. False when one did not end.
bool NutManager::stopLeftovers() {
  const std::string upsdPath = (SbinDir / "upsd").string();
  const std::string binPrefix = BinDir.string() + "/";
  const std::string confEntry = "NUT_CONFPATH=" + EtcDir.string();
  const pid_t self = ::getpid();

  // The names the kernel gives our programs (at most 15 bytes of the file name): a look at a
  // process's name never waits on it, unlike reading its command line, so it comes first.
  std::set<std::string> names = {"upsd"};
  std::error_code ec;
  for (fs::directory_iterator it(BinDir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string().substr(0, 15));
  }
  auto provenOurs = [&](pid_t pid) {
    if (!names.contains(nameOf(pid))) return false;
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
  if (!d) return true;
  std::vector<pid_t> candidates;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    long v = std::strtol(e->d_name, &endp, 10);
    if (!endp || *endp != '\0' || v <= 0 || v == self) continue;
    candidates.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);

  bool ended = true;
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
      ended = gone(kKillWait) && ended;
    }
#endif
  }
  return ended;
}

}  // namespace vorda::nutmanager
