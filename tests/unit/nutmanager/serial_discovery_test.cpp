// Serial discovery and recovery with stand-in driver programs on pseudo-terminals: the port
// list from a sysfs fixture, the exclusive-open test, the driver order with the serial cache,
// the operator's warnings and the heal step that follows a device to another port.

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "nutmanager/nut_manager.h"
#include "platform/serial_ports.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;

// A pseudo-terminal that stays while the test holds it.
struct Pty {
  // Both ends stay open as long as the object lives: once the master is closed, the system removes
  // the slave's path and a driver given that path finds nothing.
  platform::UniqueFd master, slave;
  std::string path;
  // Throws when no terminal can be had, so a test stops there instead of running on an empty path.
  // The name buffer receives the slave's path, the end a driver opens.
  Pty() {
    int m = -1, s = -1;
    char name[128] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    master.reset(m);
    slave.reset(s);
    path = name;
  }
};

// Another program holding the port.
platform::UniqueFd holdPort(const std::string& path) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  // O_CLOEXEC matters for the lock: a flock belongs to the open file description, so a driver
  // process that inherited the descriptor would keep the port locked after the holder is gone.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  // The lock lasts until the returned descriptor is closed, so the caller must keep the result in
  // a variable; a discarded result frees the port at once.
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

// Gives each test a fresh directory tree and an engine whose drivers are shell scripts in BinDir.
// A test fills ports_, adds drivers, says with answers() who replies where, runs a scan, probe or
// recovery, and reads back with calls() which ports a driver was started on.
class SerialDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock moves on by itself, so waiting for a locked port costs no real time.
    clock_.setAutoAdvance(true);
    NutManagerOptions o;
    o.clock = &clock_;
    o.traceToStdout = false;
    // Reads ports_ at each call rather than once, so a test can change the list between two scans
    // of the same engine.
    o.serialPorts = [this] { return ports_; };
    o.shortStateBase = root_.path();
    engine_ = std::make_unique<NutManager>(root_.path(), std::move(o));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a tree that
    // was not set up.
    ASSERT_TRUE(engine_->InitDirs());
  }

  // A stand-in serial driver: answers with a dump on the ports listed in <name>.answers, with
  // exit code 1 (a valid dump counts whatever the exit code), and logs each port it was given.
  // A line "port serial model" names the unit on that port; by default it is SER-<name>, made
  // by "Stub", model "Model <name>".
  void addDriver(const std::string& name) {
    const fs::path p = engine_->BinDir / name;
    // The script logs its port before it looks for answers, so a silent driver shows up in calls()
    // too. The read loop splits at blanks and leaves the rest of the line to model: "/dev/pts/3
    // SN-A Q1 Pro" gives serial SN-A and model "Q1 Pro", while a bare "/dev/pts/3" gets both
    // defaults. The files are named after $0, so they land beside the script, where answers() and
    // calls() expect them. The second script line is a shell comment and has no effect when run.
    test::writeText(p,
                    "#!/bin/sh\n"
                    "# dstate_setinfo upsdrv_initinfo ser_get_line: what a serial driver program holds\n"
                    "for a in \"$@\"; do case \"$a\" in port=*) port=\"${a#port=}\";; esac; done\n"
                    "echo \"$port\" >> \"$0.calls\"\n"
                    "name=$(basename \"$0\")\n"
                    "[ -f \"$0.answers\" ] || exit 1\n"
                    "while read -r p serial model; do\n"
                    "  [ \"$p\" = \"$port\" ] || continue\n"
                    "  printf 'device.mfr: Stub\\ndevice.model: %s\\ndevice.serial: %s\\n"
                    "ups.status: OL\\ninput.voltage: 230\\n' \"${model:-Model $name}\" \"${serial:-SER-$name}\"\n"
                    "  break\n"
                    "done < \"$0.answers\"\n"
                    "exit 1\n");
    // A newly written text file is not executable; without this the engine could not start the
    // script.
    fs::permissions(p, fs::perms::owner_all);
  }
  // Sets the whole list for one driver, one port per line. An empty list leaves an empty file,
  // from which the script reads nothing and ends without a dump, just as it does with no file.
  void answers(const std::string& driver, const std::vector<std::string>& lines) {
    std::string t;
    // The newline is needed after the last line too: the shell's read reports failure on an
    // unterminated line, and the loop would skip that port.
    for (const auto& l : lines) t += l + "\n";
    test::writeText(engine_->BinDir / (driver + ".answers"), t);
  }
  // Returns the ports in the order the driver was started on them and deletes the log, so the next
  // call covers later runs only. A call with its result ignored is therefore a reset. No log file
  // means the driver was not started, which gives an empty list.
  std::vector<std::string> calls(const std::string& driver) {
    std::vector<std::string> out;
    const fs::path p = engine_->BinDir / (driver + ".calls");
    if (!fs::exists(p)) return out;
    std::string t = test::readText(p);
    // Takes the text between newlines: "/dev/pts/1\n/dev/pts/2\n" gives characters 0-9, then
    // 11-20, and stops when no newline follows position 22. Text after the last newline would be
    // dropped.
    for (size_t s = 0, e; (e = t.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(t.substr(s, e - s));
    fs::remove(p);
    return out;
  }
  // A JSON object that maps a port path to the driver that last answered there.
  fs::path cacheFile() const { return engine_->StateDir / "known_serial_ports.json"; }

  test::TempDir root_;
  FakeClock clock_;
  std::vector<std::string> ports_;
  // Declared last so that it is destroyed first: the engine holds a pointer to clock_ and a
  // callback that reads ports_, and its files lie under root_.
  std::unique_ptr<NutManager> engine_;
};

TEST(SerialPorts, DriverArgumentForm) {
  // Blanks around the name are cut, and a bare name gets "/dev/" in front. An empty name stays
  // empty instead of turning into the directory "/dev/".
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyS0", "/dev/ttyS0"}, {"  /dev/ttyUSB0 \t", "/dev/ttyUSB0"}, {"ttyS10", "/dev/ttyS10"}, {"", ""}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(formatNutComPortArg(in), want);
  }
}

TEST(SerialPorts, ListFromSysfsLeavesOutBluetoothAndPlaceholders) {
  test::TempDir root;
  const fs::path cls = root / "class/tty";
  // Builds one entry of the fixture. An empty deviceDir leaves out the "device" link, and a null
  // type leaves out the "type" file, as with the USB ports below, which must be listed all the
  // same.
  const auto port = [&](const std::string& name, const std::string& deviceDir, const char* type) {
    fs::create_directories(cls / name);
    if (!deviceDir.empty()) {
      fs::create_directories(root / deviceDir);
      fs::create_directory_symlink(root / deviceDir, cls / name / "device");
    }
    if (type) test::writeText(cls / name / "type", std::string(type) + "\n");
  };
  port("ttyS0", "devices/pnp0/00:01", "4");
  port("ttyS1", "devices/platform/serial8250", "0");  // no hardware behind it
  port("ttyS10", "devices/pnp0/00:02", "4");
  port("ttyUSB0", "devices/pci0/usb1/1-1/ttyUSB0", nullptr);
  port("ttyACM0", "devices/pci0/usb1/1-2/ttyACM0", nullptr);
  port("rfcomm0", "devices/virtual/rfcomm0", nullptr);
  // Neither the name nor a type file gives this one away; only the path behind its device link
  // shows Bluetooth.
  port("ttyX9", "devices/pci0/bluetooth/hci0/ttyX9", nullptr);
  port("tty0", "", nullptr);  // a console: no device
  // The result is sorted by path, so it does not depend on the order in which the directory is
  // read.
  EXPECT_EQ(platform::listSerialPorts(cls, "/dev"),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS10", "/dev/ttyUSB0"}));
  // A missing class directory counts as no ports, not as an error.
  EXPECT_TRUE(platform::listSerialPorts(root / "missing").empty());
}

TEST(SerialPorts, ExclusiveOpenTest) {
  FakeClock clock;
  clock.setAutoAdvance(true);
  Pty free, held;
  test::TempDir dir;
  test::writeText(dir / "plain", "not a port");
  // Locks from separate open calls conflict even within one process, so the test itself can play
  // the other program. The holder has to live until the loop is done.
  auto holder = holdPort(held.path);
  struct Case {
    std::string port;
    bool ready, busy;
  } cases[] = {
      {free.path, true, false},
      {held.path, false, true},  // waited out for 2.5 s of the fake clock
      {"/dev/ttyNoSuchPort9", false, false},
      {(dir / "plain").string(), false, false},
      {"/dev/null", false, false},  // a device, but no terminal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Only a lock held elsewhere counts as busy. A missing path, a plain file and a device that is
    // no terminal are simply not ready.
    const ComPortReadiness r = checkComPortReady(c.port, clock);
    EXPECT_EQ(r.ready, c.ready);
    EXPECT_EQ(r.busy, c.busy);
    EXPECT_EQ(r.message, "");
  }
  // The test left the port as it found it: another program may take it now.
  EXPECT_EQ(platform::tryExclusiveSerialOpen(free.path).outcome, platform::SerialOpenOutcome::Opened);
}

TEST_F(SerialDiscovery, ScanFindsTheAnsweringPortAndRemembersItsDriver) {
  Pty a, b;
  // One port is listed twice, and the scan must still report a single device.
  ports_ = {b.path, a.path, a.path};
  for (const char* d : {"nutdrv_qx", "riello_ser", "apcsmart"}) addDriver(d);
  answers("nutdrv_qx", {a.path});
  std::vector<std::string> progress;
  const ComScan scan = engine_->ScanCOMWithProgress([&](const std::string& p) { progress.push_back(p); });
  ASSERT_EQ(scan.devices.size(), 1u) << engine_->GetTraceLog();
  EXPECT_EQ(scan.warning, "");
  const DeviceDescriptor& d = scan.devices[0];
  EXPECT_EQ(d.Source, "COM (" + a.path + ")");
  EXPECT_EQ(d.Driver, "nutdrv_qx");
  EXPECT_EQ(d.Port, a.path);
  // Discovery leaves the name empty.
  EXPECT_EQ(d.UpsName, "");
  // The values come from the stub's dump: device.mfr becomes vendor, device.model becomes model,
  // and desc joins the two with a space.
  EXPECT_EQ(optionOr(d.Options, "vendor"), "Stub");
  EXPECT_EQ(optionOr(d.Options, "model"), "Model nutdrv_qx");
  EXPECT_EQ(optionOr(d.Options, "desc"), "Stub Model nutdrv_qx");
  EXPECT_EQ(optionOr(d.Options, "cached_serial"), "SER-nutdrv_qx");
  // Only the port that answered gets an entry; the silent one is not recorded.
  EXPECT_EQ(test::readText(cacheFile()), "{\n  \"" + a.path + "\": \"nutdrv_qx\"\n}");
  EXPECT_EQ(fs::status(cacheFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Every driver was tried on the silent port, in order; the first answered on the other.
  const std::vector<std::string> sorted = {std::min(a.path, b.path), std::max(a.path, b.path)};
  // On the other port nutdrv_qx answered first and ended the search there, so this driver and the
  // next saw the silent port alone.
  EXPECT_EQ(calls("riello_ser"), std::vector<std::string>{b.path});
  EXPECT_EQ(calls("apcsmart"), std::vector<std::string>{b.path});
  const auto scanning = [](const std::string& p, const char* drv) { return "Scanning " + p + " (" + drv + ")..."; };
  // Ports are visited in sorted order, whatever order the port list came in.
  EXPECT_EQ(progress.front(), scanning(sorted[0], "nutdrv_qx"));
  EXPECT_NE(engine_->GetTraceLog().find("RS-232 COM Scan finished: 1 device(s) found, lockedPorts=[], driverFaults=0."),
            std::string::npos);
}

TEST_F(SerialDiscovery, CachedDriverGoesFirstAndOneThatStoppedAnsweringIsForgotten) {
  Pty a;
  ports_ = {a.path};
  for (const char* d : {"nutdrv_qx", "riello_ser", "apcsmart"}) addDriver(d);
  // Written by hand to stand for an earlier scan that found apcsmart, the driver that would
  // otherwise come after nutdrv_qx.
  test::writeText(cacheFile(), "{\"" + a.path + "\": \"apcsmart\"}");
  answers("apcsmart", {a.path});
  auto scan = engine_->ScanCOMWithProgress();
  ASSERT_EQ(scan.devices.size(), 1u);
  EXPECT_EQ(scan.devices[0].Driver, "apcsmart");
  EXPECT_TRUE(calls("nutdrv_qx").empty());  // never needed

  // The remembered driver falls silent while another answers. The scan must go on past the failed
  // cache entry and then replace it, not add to it.
  answers("apcsmart", {});
  answers("riello_ser", {a.path});
  scan = engine_->ScanCOMWithProgress();
  ASSERT_EQ(scan.devices.size(), 1u);
  EXPECT_EQ(scan.devices[0].Driver, "riello_ser");
  EXPECT_EQ(engine_->loadSerialCache(), (SerialCache{{a.path, "riello_ser"}}));

  // With no driver answering, the entry is removed, so a unit that has gone does not go on
  // deciding the order.
  answers("riello_ser", {});
  scan = engine_->ScanCOMWithProgress();
  EXPECT_TRUE(scan.devices.empty());
  EXPECT_TRUE(engine_->loadSerialCache().empty());
  // Throws away the logs of the failed scan; otherwise the last check of this test would find old
  // riello_ser runs.
  calls("nutdrv_qx");
  calls("riello_ser");
  // The next scan starts with the first driver of the normal order again.
  answers("nutdrv_qx", {a.path});
  scan = engine_->ScanCOMWithProgress();
  ASSERT_EQ(scan.devices.size(), 1u);
  EXPECT_EQ(scan.devices[0].Driver, "nutdrv_qx");
  // Had riello_ser still been remembered, it would have been started before nutdrv_qx and left a
  // log.
  EXPECT_TRUE(calls("riello_ser").empty());
}

TEST_F(SerialDiscovery, CacheEntriesThatAreNoDriverNameAreIgnored) {
  Pty a;
  // The first value is a path that would climb out of BinDir if joined to it, the second is a
  // number. Both are dropped one by one, and the good third entry survives.
  test::writeText(cacheFile(), "{\"" + a.path + "\": \"../../../../bin/sh\", \"/dev/ttyS1\": 5, \"/dev/ttyS2\": \"apcsmart\"}");
  EXPECT_EQ(engine_->loadSerialCache(), (SerialCache{{"/dev/ttyS2", "apcsmart"}}));
  // An unreadable cache counts as an empty one.
  test::writeText(cacheFile(), "not json");
  EXPECT_TRUE(engine_->loadSerialCache().empty());
}

TEST_F(SerialDiscovery, WarningsForTheOperator) {
  Pty a, b;
  addDriver("nutdrv_qx");
  {
    SCOPED_TRACE("no ports");
    ports_ = {};
    const ComScan s = engine_->ScanCOMWithProgress();
    EXPECT_EQ(s.warning,
              "No physical RS-232 COM ports detected (Bluetooth virtual ports ignored). Check your USB-to-Serial "
              "adapter in Device Manager.");
  }
  ports_ = {a.path, b.path};
  const std::string first = std::min(a.path, b.path), second = std::max(a.path, b.path);
  {
    SCOPED_TRACE("nobody answers");
    EXPECT_EQ(engine_->ScanCOMWithProgress().warning,
              "Scanned RS-232 port(s) " + first + ", " + second + ", but no UPS responded.");
  }
  {
    SCOPED_TRACE("one port held by another program");
    auto holder = holdPort(first);
    // The second port was free and silent, yet the lock is what gets reported: it takes precedence
    // over "no UPS responded".
    EXPECT_EQ(engine_->ScanCOMWithProgress().warning,
              "Port " + first +
                  " is currently locked (Access Denied) by another monitoring program or background Windows service.");
    EXPECT_EQ(engine_->ProbeSpecificComPort(first).message,
              "Port " + first +
                  " is currently locked (Access Denied) by another monitoring program or background Windows service.");
    answers("nutdrv_qx", {second});
    const ComScan s = engine_->ScanCOMWithProgress();
    EXPECT_EQ(s.devices.size(), 1u);
    // Once a device is found there is no warning, even though the first port is still locked.
    EXPECT_EQ(s.warning, "");
  }
  {
    SCOPED_TRACE("single port probes");
    EXPECT_EQ(engine_->ProbeSpecificComPort("  ").message, "Empty serial COM port.");
    // The holder went out of scope with the block above, so the port is free again and merely
    // silent.
    EXPECT_EQ(engine_->ProbeSpecificComPort(first).message, "No UPS responded on RS-232 port " + first + ".");
    const ComPortProbe p = engine_->ProbeSpecificComPort(" " + second + " ");
    ASSERT_TRUE(p.device);
    // The descriptor carries the trimmed path, not the text that was typed in.
    EXPECT_EQ(p.device->Port, second);
    EXPECT_EQ(p.message, "");
  }
  {
    SCOPED_TRACE("no drivers");
    // Only the script goes. Its .answers and .calls files stay in BinDir and must not be taken for
    // drivers.
    fs::remove(engine_->BinDir / "nutdrv_qx");
    EXPECT_EQ(engine_->ScanCOMWithProgress().warning, "No NUT serial drivers found in nut-engine/bin.");
    EXPECT_EQ(engine_->ProbeSpecificComPort(first).message, "No NUT serial drivers found in nut-engine/bin.");
  }
}

TEST_F(SerialDiscovery, OnlyCharacterDevicesReachADriver) {
  addDriver("nutdrv_qx");
  const fs::path plain = root_ / "not-a-port";
  test::writeText(plain, "");
  // The stub would answer on this path if it were started, so the failed probe shows that it was
  // stopped before the driver.
  answers("nutdrv_qx", {plain.string()});
  EXPECT_EQ(engine_->ProbeSpecificComPort(plain.string()).message,
            "No UPS responded on RS-232 port " + plain.string() + ".");
  EXPECT_TRUE(calls("nutdrv_qx").empty());
  EXPECT_EQ(test::readText(plain), "");
}

TEST_F(SerialDiscovery, RecoveryFollowsTheDeviceToAFreePortOnly) {
  Pty own, heldByOther, moved;
  ports_ = {own.path, heldByOther.path, moved.path};
  addDriver("nutdrv_qx");
  // The second entry claims its port for ups2 and has null options, which recovery has to cope
  // with.
  std::vector<DeviceDescriptor> registry = {
      {"ups1", "COM (" + own.path + ")", "nutdrv_qx", own.path, makeOptions({{"desc", "one"}})},
      {"ups2", "COM (" + heldByOther.path + ")", "nutdrv_qx", heldByOther.path, nullptr},
  };
  // Nothing answers anywhere: nothing changes.
  EXPECT_FALSE(engine_->RecoverStaleComDevice(registry[0], registry));
  // The device's own port is tried first, then the ports that no other registry entry claims.
  EXPECT_EQ(calls("nutdrv_qx"), (std::vector<std::string>{own.path, moved.path}));  // never the other's port
  EXPECT_FALSE(fs::exists(engine_->EtcDir / "ups.conf"));

  // The adapter came back under another name.
  answers("nutdrv_qx", {heldByOther.path, moved.path});
  // The registry entry itself is changed, and ups.conf is written with the new port.
  ASSERT_TRUE(engine_->RecoverStaleComDevice(registry[0], registry));
  EXPECT_EQ(registry[0].Port, moved.path);
  EXPECT_EQ(registry[0].Source, "COM (" + moved.path + ")");
  EXPECT_EQ(registry[1].Port, heldByOther.path);
  EXPECT_NE(test::readText(engine_->EtcDir / "ups.conf").find("port = \"" + moved.path + "\""), std::string::npos);
  EXPECT_NE(engine_->GetTraceLog().find("[COM Auto-Heal] ups1 recovered on " + moved.path + " (driver=nutdrv_qx)"),
            std::string::npos);

  // Answering on its own port again rewrites nothing.
  fs::remove(engine_->EtcDir / "ups.conf");
  calls("nutdrv_qx");
  // True means that the device answers, not that it moved: the port stays the same here and the
  // result is still true.
  ASSERT_TRUE(engine_->RecoverStaleComDevice(registry[0], registry));
  EXPECT_EQ(registry[0].Port, moved.path);
  EXPECT_FALSE(fs::exists(engine_->EtcDir / "ups.conf"));

  // Releasing the stale driver ends it; a second release finds none.
  engine_->ReleaseStaleComDriver("ups1");
  EXPECT_FALSE(engine_->driverPids().contains("ups1"));
  engine_->ReleaseStaleComDriver("ups1");
  EXPECT_EQ(engine_->GetTraceLog().find("Releasing stale serial driver process for ups2"), std::string::npos);
}

// A port name can pass to another unit: recovery takes only the unit the device says it is.
TEST_F(SerialDiscovery, RecoveryPassesOverAnotherUnitOnTheOldPort) {
  Pty own, moved;
  ports_ = {own.path, moved.path};
  addDriver("nutdrv_qx");
  struct Case {
    const char* name;
    OptionMap stored;
    std::string ownAnswer;    // what answers on the old port ("serial model")
    std::string movedAnswer;  // what answers on the other port; empty: nothing
    std::string want;         // the port taken; empty: none
  };
  // A stored serial decides alone, compared without outer blanks and case: " sn-a " matches SN-A
  // even though the model differs. Without one, vendor and model decide, ignoring case and
  // repeated blanks, so "Q1  Pro" rejects Q2 on the old port and accepts "Q1 Pro" on the other.
  // With neither, or with just the model name that discovery made up from the driver, any unit
  // that answers is taken.
  const Case cases[] = {
      {"another serial on the old port", {{"cached_serial", "SN-A"}, {"vendor", "Stub"}, {"model", "Q1"}},
       "SN-B Q1", "SN-A Q1", moved.path},
      {"another unit alone", {{"cached_serial", "SN-A"}, {"vendor", "Stub"}, {"model", "Q1"}}, "SN-B Q1", "", ""},
      {"the serial decides over the model", {{"cached_serial", " sn-a "}, {"model", "Q1"}}, "SN-A Q2", "", own.path},
      {"no serial stored: another model", {{"vendor", "stub"}, {"model", "Q1  Pro"}}, "SN-B Q2", "SN-C Q1 Pro",
       moved.path},
      {"no serial stored: the same model", {{"vendor", "stub"}, {"model", "Q1"}}, "SN-B q1", "", own.path},
      {"nothing stored: whatever answers", {{"desc", "one"}}, "SN-B Q2", "", own.path},
      {"only the name discovery gave", {{"model", "Serial UPS (nutdrv_qx)"}}, "SN-B Q2", "", own.path},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slot = "ups" + std::to_string(++n);  // the trace log is bounded: one name per case
    std::vector<DeviceDescriptor> registry = {
        {slot, "COM (" + own.path + ")", "nutdrv_qx", own.path, makeOptions(c.stored)}};
    std::vector<std::string> lines = {own.path + " " + c.ownAnswer};
    if (!c.movedAnswer.empty()) lines.push_back(moved.path + " " + c.movedAnswer);
    answers("nutdrv_qx", lines);
    // All cases share one engine, so a file left by the case before would hide whether this one
    // wrote it.
    fs::remove(engine_->EtcDir / "ups.conf");

    EXPECT_EQ(engine_->RecoverStaleComDevice(registry[0], registry), !c.want.empty());
    // A failed recovery leaves the old port in the entry.
    EXPECT_EQ(registry[0].Port, c.want.empty() ? own.path : c.want);
    EXPECT_EQ(fs::exists(engine_->EtcDir / "ups.conf"), c.want == moved.path);
    const std::string log = engine_->GetTraceLog();
    // True also when no port is taken in the end: the foreign unit was still met on the old port
    // and must be logged.
    const bool passedOver = c.want != own.path;
    // The answer is split at its first blank: "SN-B Q1" gives the serial SN-B here and the model
    // Q1 in the expected log line.
    const std::string foreign = c.ownAnswer.substr(0, c.ownAnswer.find(' '));
    EXPECT_EQ(log.find("[COM Auto-Heal] " + slot + ": another unit answers on " + own.path + " (serial=" + foreign +
                       ", maker=Stub, model=" + c.ownAnswer.substr(c.ownAnswer.find(' ') + 1)) != std::string::npos,
              passedOver)
        << log;
    calls("nutdrv_qx");
  }
}

}  // namespace
}  // namespace vorda::nutmanager
