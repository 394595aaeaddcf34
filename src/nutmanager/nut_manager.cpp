#include "nutmanager/nut_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "nutmanager/nut_config.h"
#include "platform/line_connection.h"
#include "platform/open_files.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace vorda::nutmanager {
namespace fs = std::filesystem;

namespace {

bool systemRandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Binds a TCP listener on addr port 0 and returns the port the system gave; 0 on failure
// (failed=true when the address cannot be bound at all).
int probePort(const std::string& addr, bool& failed) {
  failed = true;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (addr.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) != 1) return 0;
    a6->sin6_family = AF_INET6;
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) != 1) return 0;
    a4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  }
  const platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 1) != 0) return 0;
  failed = false;
  socklen_t got = sizeof ss;
  int port = 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &got) == 0) {
    port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return port;
}

}  // namespace

Result<std::string> generateSessionHexToken(const std::function<bool(unsigned char*, size_t)>& randomBytes) {
  unsigned char buf[16];
  const bool ok = randomBytes ? randomBytes(buf, sizeof buf) : systemRandom(buf, sizeof buf);
  // No guessable stand-in: a password nobody can predict, or none at all.
  if (!ok) return fail("cryptographic random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::pair<std::string, int> allocatePrivateLoopbackEndpoint(const std::vector<std::string>& addresses) {
  for (const auto& addr : addresses) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      bool failed = false;
      int port = probePort(addr, failed);
      if (failed) break;  // next address at once
      if (port > 1024 && port != 3493) return {addr, port};
    }
  }
  return {std::string(kFallbackListenIp), kFallbackPort};
}

bool restrictFileToCurrentUserAndAdmins(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  return ::chmod(file.c_str(), 0600) == 0;
}

NutManager::NutManager(fs::path baseDir, NutManagerOptions opts)
    : BaseDir(std::move(baseDir)),
      NutBaseDir(BaseDir / "nut-engine"),
      BinDir(NutBaseDir / "bin"),
      SbinDir(NutBaseDir / "sbin"),
      EtcDir(NutBaseDir / "etc"),
      StateDir(NutBaseDir / "var" / "state" / "ups"),
      LogDir(NutBaseDir / "var" / "log"),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : SystemClock::instance()),
      trace_(BaseDir / "usb_debug_trace.txt", clock_, opts_.traceToStdout, opts_.traceFileLimits),
      user_(platform::currentUserName()) {}

NutManager::~NutManager() {
  (void)stopAll();  // what could not be ended is in the trace log
  if (!shortStateDir_.empty()) {
    std::error_code ec;
    fs::remove_all(shortStateDir_, ec);
  }
}

Status NutManager::InitDirs() {
  for (const auto& [dir, mode] : std::vector<std::pair<fs::path, mode_t>>{
           {EtcDir, 0755}, {StateDir.parent_path(), 0755}, {StateDir, 0700},
           {NutBaseDir / "var" / "run", 0755}, {LogDir, 0700}}) {
    if (auto st = makeDirs(dir, mode); !st) return st;
  }
  // The NUT logs name the private upsd endpoint, serials and hosts: a folder left open by an
  // older run is closed too.
  struct stat st {};
  if (::lstat(LogDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::chmod(LogDir.c_str(), 0700);
  }
  return {};
}

void NutManager::traceLine(std::string_view message) { trace_.append(message); }

std::function<void(const std::string&)> NutManager::traceSink() {
  return [this](const std::string& m) { traceLine(m); };
}

std::string NutManager::GetTraceLog() const { return trace_.text(); }

bool NutManager::CommandsMasterEnabled() const {
  std::lock_guard lk(mu_);
  return commandsMasterEnabled_;
}

void NutManager::SetCommandsMasterEnabled(bool on) {
  std::lock_guard lk(mu_);
  commandsMasterEnabled_ = on;
}

std::string NutManager::upsdAdminPassword() const {
  std::lock_guard lk(mu_);
  return upsdAdminPass_;
}

NutManager::UpsdEndpoint NutManager::chooseUpsdEndpoint(EndpointChoice how) {
  {
    std::lock_guard lk(mu_);
    const bool chosen = upsdEndpoint_.port > 0 && !upsdEndpoint_.ip.empty();
    if (chosen && (how == EndpointChoice::KeepAny ||
                   (how == EndpointChoice::KeepWhileRunning && upsdRunningLocked())))
      return upsdEndpoint_;
  }
  // Probing binds sockets: not under the lock.
  auto [ip, port] = allocatePrivateLoopbackEndpoint(opts_.endpointAddresses);
  std::lock_guard lk(mu_);
  // Another task may have chosen one meanwhile; for readers the first choice stays.
  if (how == EndpointChoice::KeepAny && upsdEndpoint_.port > 0 && !upsdEndpoint_.ip.empty()) return upsdEndpoint_;
  upsdEndpoint_ = UpsdEndpoint{std::move(ip), port};
  return upsdEndpoint_;
}

std::string NutManager::UpsdAddr() {
  const UpsdEndpoint e = chooseUpsdEndpoint(EndpointChoice::KeepAny);
  return platform::joinHostPort(e.ip, e.port);
}

bool NutManager::upsdRunningLocked() const { return upsdProc_ && !upsdProc_->exited(); }

Result<std::pair<std::string, std::string>> NutManager::ensurePasswords() {
  std::lock_guard lk(mu_);
  if (upsdMonPass_.empty()) {
    auto t = generateSessionHexToken(opts_.randomBytes);
    if (!t) return fail(Error::wrap("upsd monitor password", t.error()));
    upsdMonPass_ = *t;
  }
  if (upsdAdminPass_.empty()) {
    auto t = generateSessionHexToken(opts_.randomBytes);
    if (!t) return fail(Error::wrap("upsd admin password", t.error()));
    upsdAdminPass_ = *t;
  }
  return std::make_pair(upsdMonPass_, upsdAdminPass_);
}

Status NutManager::WriteUpsdUsersFile() {
  (void)makeDirs(EtcDir);  // a missing folder fails the write below, which is reported
  auto pw = ensurePasswords();
  if (!pw) return fail(pw.error());
  const fs::path file = EtcDir / "upsd.users";
  if (auto st = writeFileAtomic(file, renderUpsdUsers(pw->first, pw->second), 0600); !st) return st;
  restrictFileToCurrentUserAndAdmins(file);
  return {};
}

Status NutManager::writeUpsdConf(const std::string& ip, int port) {
  const fs::path file = EtcDir / "upsd.conf";
  size_t devices = 0;
  {
    std::lock_guard lk(mu_);
    devices = configuredDevices_;
  }
  // upsd inherits the agent's limit when it is started, so MAXCONN never exceeds what it may open.
  const int maxConn = upsdMaxConn(devices, platform::raiseOpenFileLimit(upsdWantedOpenFiles(devices)));
  auto st = writeFileAtomic(file, renderUpsdConf(ip, port, maxConn), 0600);
  if (st) restrictFileToCurrentUserAndAdmins(file);
  return st;
}

Status NutManager::WriteConfigs(std::vector<DeviceDescriptor>& devices) {
  if (auto st = InitDirs(); !st) return st;
  assignSlotNames(devices);
  {
    std::lock_guard lk(mu_);
    configuredDevices_ = devices.size();
  }

  // A running upsd keeps listening where it was started; only a stopped one gets a new
  // endpoint here (a start picks a fresh one anyway).
  const UpsdEndpoint endpoint = chooseUpsdEndpoint(EndpointChoice::KeepWhileRunning);

  // upsd.conf is written again when upsd starts; a failure here is logged and the rest goes on.
  if (auto st = writeFileAtomic(EtcDir / "nut.conf", renderNutConf(), 0644); !st) {
    LogTrace("Failed writing nut.conf: %v", st.error());
  }
  if (auto st = writeUpsdConf(endpoint.ip, endpoint.port); !st) {
    LogTrace("Failed writing upsd.conf: %v", st.error());
  }
  Status users = WriteUpsdUsersFile();

  // SNMPv3 pass phrases go into this 0600 file only when some device needs them.
  std::optional<dpapi::SnmpV3Credentials> v3;
  const bool wantsV3 = std::any_of(devices.begin(), devices.end(), [](const DeviceDescriptor& d) {
    return d.Driver == "snmp-ups" && optionOr(d.Options, "snmp_version") == "v3";
  });
  if (wantsV3 && opts_.loadSnmpV3Credentials) {
    auto loaded = opts_.loadSnmpV3Credentials();
    if (loaded && loaded->Enabled) v3 = std::move(*loaded);
  }
  UpsConf conf = renderUpsConf(devices, BinDir.string(), v3 ? &*v3 : nullptr);
  for (const auto& s : conf.skipped) LogTrace("[Security] %s", s);
  const fs::path upsConf = EtcDir / "ups.conf";
  Status st = writeFileAtomic(upsConf, conf.text, 0600);
  if (!st) return st;
  restrictFileToCurrentUserAndAdmins(upsConf);
  // Without passwords upsd cannot be started safely; say so now.
  if (!users && upsdAdminPassword().empty()) return users;
  return {};
}

}  // namespace vorda::nutmanager
