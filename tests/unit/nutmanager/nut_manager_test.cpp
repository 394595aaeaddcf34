/*
 * Runs the manager against a temporary folder with small shell scripts in place of upsd and the
 * drivers, and looks at the results from outside. Files and their modes are read from disk, and
 * processes are followed through /proc. The usual order is WriteConfigs, which names the devices
 * and writes the files, then StartEngine with the same list, then StopEngine. A fake clock stands
 * in for time in the manager's waits, while the scripts themselves are real processes that run in
 * real time.
 */
#include "nutmanager/nut_manager.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "common/files.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A path that cannot be read gives 0, which matches none of the modes expected below, so a missing
// file fails the comparison too.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

// A process that has ended and been reaped has no folder in /proc, so callers see an empty text
// rather than an error.
std::string readProc(pid_t pid, const char* name) {
  auto r = readFile(fs::path("/proc") / std::to_string(pid) / name);
  return r ? *r : std::string();
}

// The pid still names a live process of this test's engine (a reused pid does not count).
bool alive(pid_t pid) {
  const std::string st = readProc(pid, "stat");
  // An ended child stays in /proc as a zombie until its parent reaps it, and its state letter Z
  // follows the program name in brackets. Such a process counts as ended here.
  return !st.empty() && st.find(") Z ") == std::string::npos &&
         readProc(pid, "cmdline").find("/nut-engine/") != std::string::npos;
}

DeviceDescriptor dev(std::string name, std::string driver, std::string source) {
  DeviceDescriptor d;
  d.UpsName = std::move(name);
  d.Driver = std::move(driver);
  d.Source = std::move(source);
  d.Port = "auto";
  return d;
}

// A stand-in NUT program: stays up until ended.
void fakeProgram(const fs::path& p) {
  // The kernel runs the script as /bin/sh with the script's path as an argument. That path puts
  // "/nut-engine/" on the command line, which alive() looks for.
  test::writeText(p, "#!/bin/sh\nsleep 1000\n");
  fs::permissions(p, fs::perms::owner_all);
}

struct Fixture : ::testing::Test {
  test::TempDir tmp;
  // The manager keeps a pointer to this clock. Managers are locals of the test body, so they are
  // gone before the fixture and its clock are destroyed.
  FakeClock clock;
  NutManagerOptions opts() {
    NutManagerOptions o;
    o.clock = &clock;
    o.traceToStdout = false;
    return o;
  }
  // Auto advance is the default so that a timed wait does not depend on a test moving the clock by
  // hand. A test that needs time to stand still turns it off.
  Fixture() { clock.setAutoAdvance(true); }
};

using TraceLogTest = Fixture;

TEST_F(TraceLogTest, RingBannerAndFile) {
  NutManager m(tmp.path(), opts());
  EXPECT_EQ(m.GetTraceLog(), "[System] VordaAgent v1.0 Diagnostic Log Ready.");
  // The ring holds 600 lines: after 601 the first one has dropped out, and the ready banner with
  // it. The lines are joined without a final line feed, hence 599 line feeds for 600 lines.
  for (int i = 1; i <= 601; ++i) m.LogTrace("line %d of %s", i, "test");
  const std::string log = m.GetTraceLog();
  EXPECT_EQ(log.find("line 1 of test\n"), std::string::npos);
  EXPECT_NE(log.find("] line 2 of test\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("] line 601 of test"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 599);

  const std::string file = test::readText(tmp / "usb_debug_trace.txt");
  // The banner is not written to the file, so the count is exactly the 601 traced lines. They end
  // in CR LF there, unlike in the ring.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 601) << "the file keeps every line";
  EXPECT_TRUE(file.ends_with("] line 601 of test\r\n"));
  EXPECT_EQ(file.front(), '[');
  // The bracket takes index 0 and the stamp twelve characters, so the closing bracket stands at
  // 13.
  EXPECT_EQ(file.substr(13, 2), "] ") << "[HH:MM:SS.mmm] stamp";
}

TEST(TraceStamp, Format) {
  // Seven milliseconds check the zero padding: the stamp has to end in .007 and not in .7. The
  // hour, minute and second digits are left open.
  const WallTime t = WallTime(std::chrono::seconds(1'700'000'000) + milliseconds(7));
  const std::string s = TraceLog::stamp(t);
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s[2], ':');
  EXPECT_EQ(s[5], ':');
  EXPECT_EQ(s.substr(8), ".007");
}

using ManagerTest = Fixture;

TEST_F(ManagerTest, NoListenerPossibleGivesFixedEndpoint) {
  NutManagerOptions o = opts();
  // The first address is reserved for documentation and the second is not an address at all, so
  // the search for a free endpoint runs out of candidates and the fixed one is used.
  o.endpointAddresses = {"192.0.2.1", "not an address"};  // cannot be bound here
  NutManager m(tmp.path(), o);
  EXPECT_EQ(m.UpsdAddr(), "127.84.93.1:53493");
}

TEST_F(ManagerTest, EndpointIsLoopbackAndStable) {
  NutManager m(tmp.path(), opts());
  const std::string a = m.UpsdAddr();
  EXPECT_TRUE(a.starts_with("127.")) << a;
  EXPECT_EQ(m.UpsdAddr(), a);
  // 3493 is NUT's standard port, where a NUT server of the system may already listen. The colon
  // belongs to the check, as the fixed port 53493 also ends in these digits.
  EXPECT_FALSE(a.ends_with(":3493"));
}

TEST_F(ManagerTest, WriteConfigsFilesModesAndStablePasswords) {
  NutManager m(tmp.path(), opts());
  std::vector<DeviceDescriptor> devices = {dev("", "win-hid-ups", "USB-HID (1:2)")};
  ASSERT_TRUE(m.WriteConfigs(devices));
  // WriteConfigs fills in missing names in the caller's own list. StartEngine needs that same list
  // afterwards, so that drivers start under the names written to ups.conf.
  EXPECT_EQ(devices[0].UpsName, "ups1");
  EXPECT_EQ(modeOf(m.EtcDir / "nut.conf"), 0644u);
  // These three can hold passwords, pass phrases or the private endpoint, so nobody but the owner
  // may read them; nut.conf above holds just the mode.
  for (const char* f : {"upsd.conf", "upsd.users", "ups.conf"}) EXPECT_EQ(modeOf(m.EtcDir / f), 0600u) << f;
  EXPECT_EQ(modeOf(m.StateDir), 0700u);
  for (const fs::path& d : {m.LogDir, m.NutBaseDir / "var" / "run"}) EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_EQ(test::readText(m.EtcDir / "ups.conf"), "driverpath = \"" + m.BinDir.string() + "\"\n");

  const std::string users = test::readText(m.EtcDir / "upsd.users");
  const std::string admin = m.upsdAdminPassword();
  // 32 lower-case hex digits stand for 16 random bytes.
  ASSERT_EQ(admin.size(), 32u);
  EXPECT_EQ(admin.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(users.find("    password = " + admin + "\n    actions = SET"), std::string::npos);
  ASSERT_TRUE(m.WriteConfigs(devices));
  // A running upsd has already read the old users file, so new passwords on a second write would
  // lock the manager out of it.
  EXPECT_EQ(test::readText(m.EtcDir / "upsd.users"), users) << "passwords live as long as the process";

  const std::string addr = m.UpsdAddr();
  // The file separates address and port by a blank, whereas UpsdAddr joins them with a colon, so
  // the address is split at its last colon first.
  EXPECT_NE(test::readText(m.EtcDir / "upsd.conf").find("LISTEN " + addr.substr(0, addr.rfind(':')) + " " +
                                                       addr.substr(addr.rfind(':') + 1) + "\n"),
            std::string::npos);
}

TEST_F(ManagerTest, FolderFailureWritesNothing) {
  // The base path is a plain file, so no folder can be created below it.
  test::writeText(tmp / "file", "x");
  NutManager m(tmp / "file", opts());
  std::vector<DeviceDescriptor> devices;
  EXPECT_FALSE(m.WriteConfigs(devices));
  EXPECT_FALSE(fs::exists(tmp / "file" / "nut-engine"));
}

TEST_F(ManagerTest, FailingRandomSourceNeverStartsUpsd) {
  NutManagerOptions o = opts();
  o.randomBytes = [](unsigned char*, size_t) { return false; };
  NutManager m(tmp.path(), o);
  fs::create_directories(m.SbinDir);
  fs::create_directories(m.BinDir);
  // Both programs exist, so the failed start can be put down to the random source and not to a
  // missing upsd.
  fakeProgram(m.SbinDir / "upsd");
  fakeProgram(m.BinDir / "fakedrv");
  std::vector<DeviceDescriptor> devices = {dev("", "fakedrv", "COM (COM1)")};
  auto w = m.WriteConfigs(devices);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("random"), std::string::npos);
  // No random bytes means no passwords, and then neither an upsd.users file nor a running upsd:
  // the manager does not fall back to a weaker password.
  EXPECT_FALSE(fs::exists(m.EtcDir / "upsd.users"));
  EXPECT_TRUE(m.upsdAdminPassword().empty());

  auto st = m.StartEngine(devices);
  EXPECT_FALSE(st);
  EXPECT_FALSE(m.upsdPid());
  EXPECT_NE(m.GetTraceLog().find("Failed starting upsd: " + st.error().message()), std::string::npos);
  // Stopping an engine that did not start is a success, so callers can clean up without asking
  // first.
  EXPECT_TRUE(m.StopEngine());
}

TEST_F(ManagerTest, UpsdThatCannotStartSaysWhyInTheTrace) {
  NutManager m(tmp.path(), opts());
  std::vector<DeviceDescriptor> devices = {dev("", "win-hid-ups", "USB-HID (1:2)")};
  ASSERT_TRUE(m.WriteConfigs(devices));
  auto st = m.RestartUpsd();  // no upsd in the engine folder
  ASSERT_FALSE(st);
  // The error names the failed stat of the program, and the trace repeats the same text, so the
  // reason is also visible to someone who has nothing but the log.
  EXPECT_NE(st.error().message().find("stat "), std::string::npos);
  EXPECT_NE(m.GetTraceLog().find("Failed starting upsd: " + st.error().message()), std::string::npos);
}

// An upsd that ends at once (a full disk, a port taken) is no running engine: the start says so,
// so that its caller tries again.
TEST_F(ManagerTest, UpsdThatEndsAtOnceIsAFailedStart) {
  NutManager m(tmp.path(), opts());
  fs::create_directories(m.SbinDir);
  test::writeText(m.SbinDir / "upsd", "#!/bin/sh\nexit 3\n");
  fs::permissions(m.SbinDir / "upsd", fs::perms::owner_all);
  std::vector<DeviceDescriptor> devices = {dev("", "fakedrv", "COM (COM1)")};
  ASSERT_TRUE(m.WriteConfigs(devices));
  // Time stands still until upsd has ended, so the readiness wait sees it end, however slow.
  clock.setAutoAdvance(false);
  std::optional<Status> result;
  std::atomic<bool> done{false};
  // StartEngine blocks in its readiness wait while the clock stands still, so it runs on a thread
  // of its own and this one watches the process.
  std::thread start([&] {
    result = m.StartEngine(devices);
    done = true;
  });
  ASSERT_TRUE(test::waitUntil(
      [&] {
        if (done) return true;  // the wait saw it end by itself
        auto pid = m.upsdPid();
        if (!pid) return false;
        const std::string stat = readProc(*pid, "stat");  // empty once it was reaped
        // The program name stands in brackets and may itself contain a bracket, so the search
        // starts from the end. The state letter follows two characters later.
        const size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
      },
      std::chrono::seconds(10)));
  clock.setAutoAdvance(true);
  // Frees a start that is still waiting, now that upsd is known to have ended.
  clock.advance(std::chrono::seconds(10));
  // The join also makes result readable here: it is a plain optional written by the other thread.
  start.join();
  ASSERT_TRUE(result);
  const Status& st = *result;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("upsd ended right after its start (exit code 3)"), std::string::npos)
      << st.error().message();
  EXPECT_NE(m.GetTraceLog().find("Failed starting upsd: " + st.error().message()), std::string::npos);
  EXPECT_TRUE(m.StopEngine());
}

TEST_F(ManagerTest, OnlyVirtualDevicesStartNothing) {
  NutManager m(tmp.path(), opts());
  std::vector<DeviceDescriptor> devices = {dev("ups1", "win-hid-ups", "USB-HID (1:2)"),
                                           dev("ups2", "ietf-snmp", "SNMP (h)")};
  ASSERT_TRUE(m.WriteConfigs(devices));
  const auto before = clock.steadyNow();
  EXPECT_TRUE(m.StartEngine(devices));
  EXPECT_FALSE(m.upsdPid());
  EXPECT_TRUE(m.driverPids().empty());
  // Nothing ran, so nothing is waited for: neither the drivers nor a stop.
  EXPECT_EQ(clock.steadyNow() - before, milliseconds(0));
}

TEST_F(ManagerTest, DriverStartsArgumentsFailuresAndComStop) {
  NutManager m(tmp.path(), opts());
  fs::create_directories(m.SbinDir);
  fs::create_directories(m.BinDir);
  fakeProgram(m.SbinDir / "upsd");
  fakeProgram(m.BinDir / "fakedrv");
  // They become ups1 to ups4 in this order. The first two can start, the third has no program and
  // the fourth has a name that is refused before any path is built from it.
  std::vector<DeviceDescriptor> devices = {
      dev("", "fakedrv", "com (com3)"),  // lower-case source is still a serial port
      dev("", "fakedrv", "USB (0001:0002)"),
      dev("", "missingdrv", "COM (COM4)"),
      dev("", "../fakedrv", "COM (COM5)"),
  };
  ASSERT_TRUE(m.WriteConfigs(devices));
  // Two of the four drivers fail, yet the start as a whole succeeds: a bad device is traced and
  // does not hold up the others.
  ASSERT_TRUE(m.StartEngine(devices));

  const std::string log = m.GetTraceLog();
  EXPECT_NE(log.find("Starting NUT driver fakedrv for ups1 (com (com3))..."), std::string::npos);
  EXPECT_NE(log.find("Failed starting driver missingdrv: stat "), std::string::npos);
  EXPECT_NE(log.find("Failed starting driver ../fakedrv: invalid driver name"), std::string::npos);
  EXPECT_NE(log.find("Started local NUT server upsd on " + m.UpsdAddr()), std::string::npos);
  // The endpoint the start chose is the one upsd was told to listen on.
  const std::string addr = m.UpsdAddr();
  EXPECT_NE(test::readText(m.EtcDir / "upsd.conf")
                .find("LISTEN " + addr.substr(0, addr.rfind(':')) + " " + addr.substr(addr.rfind(':') + 1) + "\n"),
            std::string::npos);

  const auto drivers = m.driverPids();
  ASSERT_EQ(drivers.size(), 2u);
  ASSERT_TRUE(m.upsdPid());
  // The script runs as "/bin/sh <program> args..."; the arguments follow the program path.
  std::string cmd = readProc(drivers.at("ups1"), "cmdline");
  // Arguments in cmdline are separated by NUL bytes. Turning them into blanks also leaves one at
  // the end, which the search below relies on.
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  // The -u argument is present only when the manager has a user to pass on, so the expected text
  // is built to match.
  const std::string user = m.userArgs().empty() ? "" : " -u " + m.userArgs()[1];
  EXPECT_NE(cmd.find((m.BinDir / "fakedrv").string() + " -a ups1 -D" + user + " "), std::string::npos) << cmd;
  const std::string env = readProc(drivers.at("ups1"), "environ");
  // The closing NUL makes this match the whole value and not just the beginning of a longer path.
  EXPECT_NE(env.find("NUT_CONFPATH=" + m.EtcDir.string() + '\0'), std::string::npos);
  EXPECT_NE(env.find("NUT_ALTPIDPATH=" + m.StateDir.string() + '\0'), std::string::npos);
  EXPECT_NE(env.find("PATH=" + m.BinDir.string() + ":" + m.SbinDir.string()), std::string::npos);

  // Stops the drivers on serial ports and leaves the rest of the engine alone: the USB driver ups2
  // and upsd must survive.
  m.StopComDrivers(devices);
  EXPECT_FALSE(alive(drivers.at("ups1")));
  EXPECT_TRUE(alive(drivers.at("ups2")));
  EXPECT_EQ(m.driverPids().count("ups1"), 0u);
  ASSERT_TRUE(m.upsdPid());
  EXPECT_TRUE(alive(*m.upsdPid()));

  // Kept in a local, since the manager is not expected to report a pid once the engine has
  // stopped.
  const pid_t upsd = *m.upsdPid();
  test::writeText(m.StateDir / "upsd.pid", "1");
  // The ending is matched in any case, so .PID goes like .pid, while other files in the state
  // folder stay.
  test::writeText(m.StateDir / "fakedrv-ups2.PID", "1");
  test::writeText(m.StateDir / "keep.txt", "x");
  EXPECT_TRUE(m.StopEngine());
  EXPECT_FALSE(alive(upsd));
  EXPECT_FALSE(alive(drivers.at("ups2")));
  EXPECT_FALSE(fs::exists(m.StateDir / "upsd.pid"));
  EXPECT_FALSE(fs::exists(m.StateDir / "fakedrv-ups2.PID"));
  EXPECT_TRUE(fs::exists(m.StateDir / "keep.txt"));
}

// The NUT logs name the private upsd endpoint, serials and hosts: only the user reads them,
// also when an older run left the folder and the files open to everyone.
TEST_F(ManagerTest, NutLogsArePrivate) {
  NutManager m(tmp.path(), opts());
  fs::create_directories(m.SbinDir);
  fs::create_directories(m.BinDir);
  fakeProgram(m.SbinDir / "upsd");
  fakeProgram(m.BinDir / "fakedrv");
  fs::create_directories(m.LogDir);
  // chmod sets the mode exactly, whatever the umask of the test run is.
  ASSERT_EQ(::chmod(m.LogDir.c_str(), 0755), 0);
  // The log of ups2 is deliberately not created, so the loop below covers files that were already
  // there as well as a new one.
  for (const char* f : {"upsd.log", "driver_ups1.log"}) {
    test::writeText(m.LogDir / f, "old\n");
    ASSERT_EQ(::chmod((m.LogDir / f).c_str(), 0644), 0);
  }
  std::vector<DeviceDescriptor> devices = {dev("ups1", "fakedrv", "USB (0001:0002)"),
                                           dev("ups2", "fakedrv", "USB (0001:0003)")};
  ASSERT_TRUE(m.WriteConfigs(devices));
  ASSERT_TRUE(m.StartEngine(devices));
  EXPECT_EQ(modeOf(m.LogDir), 0700u);
  for (const char* f : {"upsd.log", "driver_ups1.log", "driver_ups2.log"}) {
    EXPECT_EQ(modeOf(m.LogDir / f), 0600u) << f;
  }
  EXPECT_TRUE(m.StopEngine());
}

TEST_F(ManagerTest, RunCmdUsesEngineFolderAndTimeOut) {
  NutManager m(tmp.path(), opts());
  ASSERT_TRUE(m.InitDirs());
  fs::create_directories(m.BinDir);
  // The command prints its working folder and one engine variable, then exits with 3: both the
  // engine's environment and a non-zero exit code have to come through.
  auto r = m.runCmd(milliseconds(60'000), "/bin/sh", {"-c", "pwd; echo $NUT_CONFPATH; exit 3"});
  EXPECT_EQ(r.exitCode, 3);
  // The shell prints the folder with symbolic links resolved, which matters where the temporary
  // folder is reached through one.
  EXPECT_EQ(r.output, fs::canonical(m.BinDir).string() + "\n" + m.EtcDir.string() + "\n");
  // exec replaces the shell with sleep, so ending the process leaves no child behind that holds
  // the output pipe open. Output from before the time-out is kept, and the exit code is 1.
  auto t = m.runCmd(milliseconds(200), "/bin/sh", {"-c", "echo so-far; exec sleep 1000"});
  EXPECT_EQ(t.exitCode, 1);
  EXPECT_EQ(t.output, "so-far\n");
  auto missing = m.runCmd(milliseconds(1000), (m.BinDir / "nope").string(), {});
  // A program that could not be started gives -1, which sets it apart from the 1 of a time-out.
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_FALSE(missing.succeeded);
}

}  // namespace
}  // namespace vorda::nutmanager
