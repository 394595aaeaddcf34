// The NUT engine against the real upsd and dummy-ups drivers, in a temporary application root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "nutmanager/nut_config.h"
#include "nutmanager/nut_manager.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The tests run NutManager through start and stop against real upsd and driver processes, in a
// root folder that a script fills. Evidence comes mostly from outside the manager: /proc shows
// which processes exist, their parents and their command lines, and a small socket client reads
// values over the NUT protocol. Device files are written first, then WriteConfigs names the
// devices and writes the configuration, and only then is StartEngine called. Values are polled,
// because a driver needs time to connect to upsd.
constexpr const char* kAuthPass = "AuthPassPhrase-7f3e";
constexpr const char* kPrivPass = "PrivPassPhrase-91ab";

void makeFarm(const fs::path& root) {
  platform::LaunchOptions lo;
  lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.string()};
  auto r = platform::runCaptured(lo, milliseconds(60'000));
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// A process that has ended gives an empty string, so callers may pass pids from a list that is
// already out of date. In cmdline the arguments are separated by NUL bytes, which std::string can
// hold, so a search covers all of them.
std::string readProc(pid_t pid, const char* name) {
  auto r = readFile(fs::path("/proc") / std::to_string(pid) / name);
  return r ? *r : std::string();
}

// Entries of /proc whose names are all digits are processes. The list is a snapshot, and any pid
// in it may be gone by the time it is used.
std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(n));
  }
  return out;
}

// A zombie has ended and only waits to be reaped, so it counts as dead. Its stat line reads like
// "812 (upsd) Z 1", and the search matches the state right after the closing bracket.
bool alive(pid_t pid) {
  const std::string st = readProc(pid, "stat");
  return !st.empty() && st.find(") Z ") == std::string::npos;
}

pid_t parentOf(pid_t pid) {
  const std::string st = readProc(pid, "stat");
  // The program name in brackets may itself hold spaces and brackets, so parsing starts after the
  // last one: "812 (a) b) S 40" gives state S and parent 40.
  const auto close = st.rfind(')');
  if (close == std::string::npos) return -1;
  int ppid = -1;
  char state = 0;
  std::sscanf(st.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

// Live processes whose program lies under the folder.
std::set<pid_t> processesUnder(const fs::path& dir) {
  std::set<pid_t> out;
  for (pid_t p : allPids()) {
    const std::string cmd = readProc(p, "cmdline");
    // The command line begins with the program's path as it was started. The added slash keeps a
    // folder such as /tmp/app from matching /tmp/app2.
    if (alive(p) && cmd.starts_with(dir.string() + "/")) out.insert(p);
  }
  return out;
}

// LIST VAR over the NUT network protocol; empty on any failure.
std::string listVar(const std::string& endpoint, const std::string& ups) {
  const auto colon = endpoint.rfind(':');
  const std::string ip = endpoint.substr(0, colon);
  const int port = std::stoi(endpoint.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // A reader's own time-outs: an upsd that does not accept fails the read instead of stalling it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "LIST VAR " + ups + "\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // An answer can arrive in several pieces, so the end marker is looked for in everything
    // received so far and is found even when split between two reads. An ERR reply has no end
    // marker and needs its own condition; a time-out or a closed connection ends the loop as well.
    while (reply.find("END LIST VAR") == std::string::npos && reply.find("ERR") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Each call opens a new connection, so polling it also checks that upsd still accepts clients. Any
// failure counts as false, which suits waitUntil.
bool serves(NutManager& m, const std::string& ups, const std::string& line) {
  return listVar(m.UpsdAddr(), ups).find(line) != std::string::npos;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an expected 0600
  // means exactly that. The 0 returned for a missing file matches none of the expected modes.
  return st.st_mode & 07777;
}

// For dummy-ups the port is the path of a file, and the driver serves the values written in it.
DeviceDescriptor dummy(const fs::path& devFile) {
  DeviceDescriptor d;
  d.Source = "COM (test)";
  d.Driver = "dummy-ups";
  d.Port = devFile.string();
  d.Options = makeOptions({{"desc", "test unit"}});
  return d;
}

// Tests give each device its own model and charge, so a reading shows which device file it came
// from.
void writeDev(const fs::path& p, const std::string& model, int charge) {
  test::writeText(p, "ups.mfr: Test\nups.model: " + model + "\nups.status: OL\nbattery.charge: " +
                         std::to_string(charge) + "\n");
}

NutManagerOptions managerOptions() {
  NutManagerOptions o;
  o.traceToStdout = false;
  // The pass phrases reach the manager through this callback and not through the device's options,
  // so finding one in ups.conf proves that the manager put it there.
  o.loadSnmpV3Credentials = [] {
    dpapi::SnmpV3Credentials c;
    c.Enabled = true;
    c.SecLevel = "authPriv";
    c.SecName = "tester";
    c.AuthPassword = kAuthPass;
    c.PrivPassword = kPrivPass;
    return Result<dpapi::SnmpV3Credentials>(c);
  };
  return o;
}

// An upsd of somebody else: another folder, started outside the engine.
std::shared_ptr<platform::Process> startDecoy(const fs::path& root) {
  makeFarm(root);
  const fs::path etc = root / "nut-engine" / "etc";
  const fs::path state = root / "nut-engine" / "state";
  fs::create_directories(etc);
  fs::create_directories(state);
  // A port of its own keeps the decoy from competing with the engine's upsd for an address.
  test::writeText(etc / "upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(test::freeTcpPort()) + "\n");
  test::writeText(etc / "ups.conf", "[decoy]\n    driver = dummy-ups\n    port = \"none.dev\"\n");
  test::writeText(etc / "upsd.users", "");
  platform::LaunchOptions lo;
  // With -D upsd stays in the foreground, so the pid of the Process object is that of upsd itself
  // and not of a parent that exits at once.
  lo.argv = {(root / "nut-engine" / "sbin" / "upsd").string(), "-D", "-u", platform::currentUserName()};
  // The paths point the decoy at its own folders; the environment is given in full, so nothing set
  // for the test run can redirect it.
  lo.env = std::vector<std::string>{"NUT_CONFPATH=" + etc.string(), "NUT_STATEPATH=" + state.string(),
                                    "NUT_ALTPIDPATH=" + state.string(), "PATH=/usr/bin:/bin"};
  lo.logFile = root / "decoy.log";
  auto p = platform::Process::start(lo);
  return p ? *p : nullptr;
}

TEST(NutEngine, StartReadRestartStop) {
  platform::ignoreSigpipe();
  test::TempDir tmp;
  const fs::path root = tmp / "app";
  makeFarm(root);
  writeDev(tmp / "a.dev", "Alpha", 81);
  writeDev(tmp / "b.dev", "Beta", 62);

  auto decoy = startDecoy(tmp / "decoy");
  ASSERT_TRUE(decoy);

  NutManager m(root, managerOptions());
  std::vector<DeviceDescriptor> devices = {dummy(tmp / "a.dev"), dummy(tmp / "b.dev")};
  // An SNMPv3 device: its pass phrases must reach the driver only through ups.conf.
  DeviceDescriptor v3;
  v3.Source = "SNMP (127.0.0.1)";
  v3.Driver = "snmp-ups";
  // No SNMP agent listens on this port, so ups3 never delivers values. It is there for its pass
  // phrases, and StartEngine has to succeed in spite of it.
  v3.Port = "127.0.0.1:" + std::to_string(test::freeUdpPort());
  v3.Options = makeOptions({{"snmp_version", "v3"}, {"secLevel", "authPriv"}, {"secName", "tester"}});
  devices.push_back(v3);
  ASSERT_TRUE(m.WriteConfigs(devices));
  EXPECT_EQ(devices[0].UpsName, "ups1");
  EXPECT_EQ(devices[1].UpsName, "ups2");
  EXPECT_EQ(devices[2].UpsName, "ups3");

  // A pid file naming a foreign process must not make the engine end it.
  test::writeText(m.StateDir / "upsd.pid", std::to_string(decoy->pid()) + "\n");

  ASSERT_TRUE(m.StartEngine(devices));
  // With a root this short the manager uses its ordinary state folder; the test with the long root
  // covers the other choice.
  EXPECT_EQ(m.statePath(), m.StateDir);

  for (const char* f : {"ups.conf", "upsd.users", "upsd.conf"}) {
    // These files hold pass phrases and upsd passwords, so only their owner may read them.
    EXPECT_EQ(modeOf(m.EtcDir / f), 0600u) << f;
  }
  const std::string upsConf = test::readText(m.EtcDir / "ups.conf");
  EXPECT_NE(upsConf.find(std::string("authPassword = \"") + kAuthPass + "\""), std::string::npos);

  // No pass phrase and no upsd password on any command line of the machine.
  const std::string admin = m.upsdAdminPassword();
  // The length is checked before the search below, because an empty password would be found in
  // every command line.
  ASSERT_EQ(admin.size(), 32u);
  for (pid_t p : allPids()) {
    const std::string cmd = readProc(p, "cmdline");
    EXPECT_EQ(cmd.find(kAuthPass), std::string::npos) << p;
    EXPECT_EQ(cmd.find(kPrivPass), std::string::npos) << p;
    EXPECT_EQ(cmd.find(admin), std::string::npos) << p;
  }

  ASSERT_TRUE(test::waitUntil([&] { return serves(m, "ups1", "VAR ups1 battery.charge \"81\""); },
                              milliseconds(60'000)))
      << listVar(m.UpsdAddr(), "ups1") << "\n" << test::readText(m.LogDir / "upsd.log");
  EXPECT_TRUE(test::waitUntil([&] { return serves(m, "ups2", "VAR ups2 ups.model \"Beta\""); },
                              milliseconds(60'000)));

  // Restart: same drivers, a working upsd again.
  const auto driversBefore = m.driverPids();
  const auto upsdBefore = m.upsdPid();
  ASSERT_TRUE(upsdBefore);
  ASSERT_TRUE(m.RestartUpsd());
  // Equal pids show that the drivers kept running while only upsd was replaced.
  EXPECT_EQ(m.driverPids().at("ups1"), driversBefore.at("ups1"));
  EXPECT_EQ(m.driverPids().at("ups2"), driversBefore.at("ups2"));
  EXPECT_TRUE(processesUnder(root).count(driversBefore.at("ups1")));
  ASSERT_TRUE(m.upsdPid());
  EXPECT_NE(*m.upsdPid(), *upsdBefore);
  // A new pid in the manager's record does not prove that the old process is gone, so /proc is
  // asked as well.
  EXPECT_TRUE(processesUnder(root).count(*upsdBefore) == 0) << "the old upsd has ended";
  EXPECT_TRUE(test::waitUntil([&] { return serves(m, "ups1", "VAR ups1 ups.model \"Alpha\""); },
                              milliseconds(60'000)));

  // A configuration write while upsd runs keeps the endpoint it listens on.
  const std::string endpoint = m.UpsdAddr();
  ASSERT_TRUE(m.WriteConfigs(devices));
  EXPECT_EQ(m.UpsdAddr(), endpoint);
  // Asked once, without polling, since writing the configuration must not interrupt a running
  // upsd.
  EXPECT_TRUE(serves(m, "ups2", "VAR ups2 battery.charge \"62\""));

  ASSERT_TRUE(m.StopEngine());
  EXPECT_TRUE(m.driverPids().empty());
  EXPECT_FALSE(m.upsdPid());
  EXPECT_TRUE(processesUnder(root).empty());
  std::set<pid_t> children;
  // Zombies still have an entry and a parent in /proc, so a child that ended but was never reaped
  // would appear in this set too.
  for (pid_t p : allPids()) {
    if (parentOf(p) == ::getpid()) children.insert(p);
  }
  EXPECT_EQ(children, std::set<pid_t>{decoy->pid()}) << "only the decoy is left";
  EXPECT_FALSE(decoy->exited()) << "a foreign upsd survives";
  EXPECT_TRUE(decoy->stop());
}

TEST(NutEngine, EndsLeftoversOfItsOwnFolderOnly) {
  test::TempDir tmp;
  const fs::path root = tmp / "app";
  makeFarm(root);
  writeDev(tmp / "a.dev", "Alpha", 55);
  NutManager m(root, managerOptions());
  std::vector<DeviceDescriptor> devices = {dummy(tmp / "a.dev")};
  ASSERT_TRUE(m.WriteConfigs(devices));

  // An upsd of this engine folder whose agent is gone (orphaned, as after a crash).
  platform::LaunchOptions lo;
  // The shell starts upsd in the background, notes its pid and exits, which leaves upsd without
  // its parent. Paths are passed as $0, $1 and $2, so they need no quoting inside the script.
  // Sending the output to /dev/null keeps upsd from holding the capture pipe open after the shell
  // has ended.
  lo.argv = {"/bin/sh", "-c", "\"$0\" -D -u \"$1\" >/dev/null 2>&1 & echo $! > \"$2\"",
             (m.SbinDir / "upsd").string(), platform::currentUserName(), (tmp / "orphan.pid").string()};
  // The manager's own environment makes the orphan use the same configuration and state folders as
  // the engine started below.
  lo.env = m.nutEnv();
  ASSERT_EQ(platform::runCaptured(lo, milliseconds(60'000)).exitCode, 0);
  const pid_t orphan = std::stoi(test::readText(tmp / "orphan.pid"));
  // A pid that has vanished gives the parent -1, which also differs from this process, so alive is
  // needed to tell an orphan from a upsd that failed to start.
  ASSERT_TRUE(test::waitUntil([&] { return parentOf(orphan) != ::getpid() && alive(orphan); },
                              milliseconds(30'000)));

  ASSERT_TRUE(m.StartEngine(devices));
  EXPECT_TRUE(test::waitUntil([&] { return processesUnder(root).count(orphan) == 0; }, milliseconds(30'000)));
  // The log entry with this pid shows that the engine ended the orphan, and that it did not just
  // exit by itself.
  EXPECT_NE(m.GetTraceLog().find("Ending leftover NUT process " + std::to_string(orphan)), std::string::npos);
  EXPECT_TRUE(test::waitUntil([&] { return serves(m, "ups1", "VAR ups1 battery.charge \"55\""); },
                              milliseconds(60'000)));
  EXPECT_TRUE(m.StopEngine());
  EXPECT_TRUE(processesUnder(root).empty());
}

TEST(NutEngine, LongRootUsesShortPrivateStatePath) {
  test::TempDir tmp;
  // Drivers and upsd talk through a Unix socket, whose path Linux limits to 108 bytes. Ninety
  // characters for one folder, plus the temporary path and the folders below it, leave no room for
  // the usual state folder.
  const fs::path root = tmp / std::string(90, 'r');
  makeFarm(root);
  writeDev(tmp / "a.dev", "Alpha", 44);
  fs::path shortDir;
  {
    // StopEngine is not called in this test: leaving the block has to end the processes and remove
    // the short folder through the destructor.
    NutManager m(root, managerOptions());
    std::vector<DeviceDescriptor> devices = {dummy(tmp / "a.dev")};
    ASSERT_TRUE(m.WriteConfigs(devices));
    ASSERT_TRUE(m.StartEngine(devices));
    shortDir = m.statePath();
    EXPECT_NE(shortDir, m.StateDir);
    EXPECT_EQ(modeOf(shortDir), 0700u);
    EXPECT_TRUE(test::waitUntil([&] { return serves(m, "ups1", "VAR ups1 battery.charge \"44\""); },
                                milliseconds(60'000)))
        << test::readText(m.LogDir / "driver_ups1.log");
  }
  EXPECT_FALSE(fs::exists(shortDir)) << "removed with the manager";
  EXPECT_TRUE(processesUnder(root).empty());
}

// Holds `count` idle connections to the endpoint from a child process (as user nobody when we
// are root, like another local user) until it is ended by pid. -1 when it could not start.
pid_t holdIdleConnections(const std::string& endpoint, int count) {
  const auto colon = endpoint.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &a.sin_addr);
  // The account is looked up before the fork because getpwnam is not async-signal-safe. When it is
  // not root, or there is no such account, the child keeps the current user.
  const passwd* pw = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  const uid_t uid = pw ? pw->pw_uid : ::geteuid();
  const gid_t gid = pw ? pw->pw_gid : ::getegid();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (pw && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    // Without waiting: once upsd stops accepting, its backlog fills and a blocking connect hangs.
    int held = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      // A non-blocking connect usually reports EINPROGRESS and the kernel finishes it later, so
      // that counts as held. The descriptors stay open until the child is killed.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) break;
      ++held;
    }
    const char c = held == count ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own writing end, so a child that exits early makes this read return
  // 0 instead of hanging. Only a 'y', sent when all the connections were opened, counts as
  // success.
  const bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  // A child that fell short is killed and reaped here, so -1 leaves the caller nothing to clean
  // up. With a positive pid the caller has to do both.
  if (pid > 0 && !ok) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(NutEngine, IdleConnectionsOfOtherUsersDoNotLockTheReadersOut) {
  test::TempDir tmp;
  const fs::path root = tmp / "app";
  makeFarm(root);
  writeDev(tmp / "a.dev", "Alpha", 73);
  NutManager m(root, managerOptions());
  std::vector<DeviceDescriptor> devices = {dummy(tmp / "a.dev")};
  ASSERT_TRUE(m.WriteConfigs(devices));
  ASSERT_TRUE(m.StartEngine(devices));
  ASSERT_TRUE(test::waitUntil([&] { return serves(m, "ups1", "VAR ups1 battery.charge \"73\""); },
                              milliseconds(60'000)));

  // upsd may open as many descriptors as MAXCONN promises, and that is far above what the
  // agent uses.
  const std::string conf = test::readText(m.EtcDir / "upsd.conf");
  const auto at = conf.find("MAXCONN ");
  ASSERT_NE(at, std::string::npos);
  // The 8 is the length of "MAXCONN " with its space, so stol starts at the number.
  const long maxConn = std::stol(conf.substr(at + 8));
  EXPECT_GE(maxConn, 992) << conf;
  const std::string limits = readProc(*m.upsdPid(), "limits");
  const auto line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos);
  // "Max open files" has 14 characters; stol skips the padding after it and reads the first
  // column, the soft limit. That limit must cover the client connections and the descriptors upsd
  // needs for itself.
  EXPECT_GE(std::stol(limits.substr(line + 14)), maxConn + static_cast<long>(kUpsdOwnDescriptors)) << limits;

  // Several hundred idle connections (the old limit gave out after 63) leave readings working.
  const pid_t holder = holdIdleConnections(m.UpsdAddr(), 300);
  ASSERT_GT(holder, 0);
  // One read, within its own time-outs (upsd sheds idle clients only after a minute).
  EXPECT_TRUE(serves(m, "ups1", "VAR ups1 ups.model \"Alpha\""));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(m.StopEngine());
}

}  // namespace
}  // namespace vorda::nutmanager
