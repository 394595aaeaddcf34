// Device collection and the monitoring loop with scripted readers and a fake clock.

#include "app/app_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/saved_devices.h"
#include "collector/event_history.h"
#include "collector/status.h"
#include "common/clock.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using collector::TelemetrySnapshot;
using nutmanager::makeOptions;
using nutmanager::OptionMap;
using nutmanager::optionOr;

DeviceDescriptor dev(std::string name, std::string source, std::string driver, OptionMap opts = {},
                     std::string port = "auto") {
  return DeviceDescriptor{std::move(name), std::move(source), std::move(driver), std::move(port),
                          makeOptions(std::move(opts))};
}

// The status text goes both into the parsed Status and into the metrics as ups.status, where it
// replaces a value passed in m. The two views of one reading therefore cannot disagree.
TelemetrySnapshot online(const std::string& slot, const std::string& status, collector::MetricMap m = {}) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.OnlineCommunication = true;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(status));
  m["ups.status"] = status;
  s.Metrics = std::make_shared<collector::MetricMap>(std::move(m));
  return s;
}

// A failed reading has an error code, no Status, and a Metrics map that is empty but not null.
TelemetrySnapshot failed(const std::string& slot, const std::string& code) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.Error = code;
  s.Metrics = std::make_shared<collector::MetricMap>();
  return s;
}

// ---- free functions ----

TEST(MonitorHelpers, UsbDevicesByExactSourceAndDriver) {
  // The source decides first and the driver name only when the source is empty. "COM (COM3)" with
  // blazer_usb is therefore not USB, while an empty source with blazer_usb is. Both are matched
  // with case: "blazer_USB" does not count.
  struct Case {
    std::string source, driver;
    bool usb;
  } cases[] = {
      {"USB (0463:FFFF)", "usbhid-ups", true}, {"USB", "nutdrv_qx", true},
      {"usb (0463:FFFF)", "blazer_ser", false}, {"", "usbhid-ups", true},
      {"", "win-hid-ups", true},               {"", "blazer_usb", true},
      {"", "blazer_USB", false},               {"COM (COM3)", "blazer_usb", false},
      {"SNMP (10.0.0.1)", "usbhid-ups", false}, {"XML (x)", "usbhid-ups", false},
      {"SIM-1", "usbhid-ups", false},           {"", "snmp-ups", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUsbDriverDevice(dev("ups1", c.source, c.driver)), c.usb) << c.source << " / " << c.driver;
  }
}

TEST(MonitorHelpers, WarmupCodes) {
  EXPECT_FALSE(isTransientEngineWarmupError(std::nullopt));
  // Codes are trimmed and compared without case, but as a whole: " data-stale " is a warm-up code,
  // "DATA-STALE-X" is not. An empty code, like no code at all, is not a warm-up.
  for (const char* code : {"DATA-STALE", " data-stale ", "NO-VARIABLES", "UPSD-NOT-RUNNING", "Driver-Initializing",
                           "DRIVER-NOT-CONNECTED"}) {
    EXPECT_TRUE(isTransientEngineWarmupError(std::string(code))) << code;
  }
  for (const char* code : {"", "UNKNOWN-UPS", "SNMP-TIMEOUT", "DATA-STALE-X", "SHUTTING-DOWN"}) {
    EXPECT_FALSE(isTransientEngineWarmupError(std::string(code))) << code;
  }
}

TEST(MonitorHelpers, IdentityWriteBackFromAnAnsweredReading) {
  DeviceDescriptor d = dev("ups1", "USB (0463:FFFF)", "usbhid-ups", {{"vendor", "Old"}, {"model", "Keep"}, {"x", "y"}});
  TelemetrySnapshot s = online("ups1", "OL",
                               {{"device.mfr", std::string("  ")},
                                {"ups.mfr", std::string(" Maker ")},
                                {"device.model", std::string("")},
                                {"ups.serial", std::string("AB123456")},
                                {"device.type", std::string("ups")}});
  // Writes in two directions: identity facts go into the device's options, and the computed
  // identifier goes into the snapshot's DeviceUID.
  syncDeviceIdentityFromSnapshot(&d, &s, "gw");
  EXPECT_EQ(optionOr(d.Options, "verified_online"), "true");
  EXPECT_EQ(optionOr(d.Options, "vendor"), "Maker");  // blank device.mfr falls back to ups.mfr
  EXPECT_EQ(optionOr(d.Options, "model"), "Keep");    // no model anywhere: left alone
  EXPECT_EQ(optionOr(d.Options, "cached_serial"), "AB123456");
  EXPECT_EQ(optionOr(d.Options, "cached_type"), "ups");
  EXPECT_EQ(optionOr(d.Options, "x"), "y");
  EXPECT_FALSE(s.DeviceUID.empty());
  EXPECT_EQ(optionOr(d.Options, "cached_uid"), s.DeviceUID);

  DeviceDescriptor silent = dev("ups2", "USB", "usbhid-ups", {{"vendor", "V"}});
  TelemetrySnapshot f = failed("ups2", "DATA-STALE");
  syncDeviceIdentityFromSnapshot(&silent, &f, "gw");
  EXPECT_FALSE(f.DeviceUID.empty());
  // A silent reading still gets an identifier, but the device's options are left exactly as they
  // were: no verified_online and no cached_uid.
  EXPECT_EQ(*silent.Options, (OptionMap{{"vendor", "V"}}));
  syncDeviceIdentityFromSnapshot(nullptr, &f, "gw");  // nothing happens
  syncDeviceIdentityFromSnapshot(&silent, nullptr, "gw");
}

TEST(MonitorHelpers, AsFloatOfEveryKind) {
  // The second member says whether the value was a number at all, which keeps a real 0.0 apart
  // from the 0.0 returned for text or booleans.
  EXPECT_EQ(asFloat(int32_t{-7}), std::make_pair(-7.0, true));
  EXPECT_EQ(asFloat(int64_t{1} << 40), std::make_pair(1099511627776.0, true));
  EXPECT_EQ(asFloat(2.5), std::make_pair(2.5, true));
  // A JsonNumber holds its number as text and is parsed. Ordinary strings are refused even when
  // they look numeric, as "12" and "5" show below.
  EXPECT_EQ(asFloat(JsonNumber{"230.5"}), std::make_pair(230.5, true));
  EXPECT_EQ(asFloat(JsonNumber{"volts"}), std::make_pair(0.0, false));
  EXPECT_EQ(asFloat(std::string_view("12")), std::make_pair(0.0, false));
  EXPECT_EQ(asFloat(json::Json(3)), std::make_pair(3.0, true));
  EXPECT_EQ(asFloat(json::Json(3u)), std::make_pair(3.0, true));
  EXPECT_EQ(asFloat(json::Json(0.25)), std::make_pair(0.25, true));
  EXPECT_EQ(asFloat(json::Json("12")), std::make_pair(0.0, false));
  EXPECT_EQ(asFloat(json::Json(true)), std::make_pair(0.0, false));
  EXPECT_EQ(asFloat(collector::MetricValue(int64_t{5})), std::make_pair(5.0, true));
  EXPECT_EQ(asFloat(collector::MetricValue(std::string("5"))), std::make_pair(0.0, false));
}

// ---- fast-poll queue ----

TEST(FastPollQueue, FullQueueDropsAndWaitTakesQueuedRequestAtOnce) {
  FastPollQueue q;
  // Fills each slot. The next request is refused and lost, and the queue keeps its size.
  for (size_t i = 0; i < FastPollQueue::kSlots; ++i) EXPECT_TRUE(q.push("r" + std::to_string(i)));
  EXPECT_FALSE(q.push("dropped"));
  EXPECT_EQ(q.size(), FastPollQueue::kSlots);

  FakeClock clock;  // never advanced: only a queued request or a stop can end these waits
  auto w = q.waitForWake(clock, 5s, {});
  EXPECT_EQ(w.kind, FastPollQueue::Wake::FastPoll);
  // The oldest request comes out first. Taking it frees one slot, so the push that follows
  // succeeds and the queue is full again.
  EXPECT_EQ(w.reason, "r0");
  EXPECT_TRUE(q.push("again"));

  std::stop_source stop;
  stop.request_stop();
  // The queue is full at this point, yet the answer is Stopped: a stop goes before waiting
  // requests.
  EXPECT_EQ(q.waitForWake(clock, 5s, {}, stop.get_token()).kind, FastPollQueue::Wake::Stopped);
}

TEST(FastPollQueue, RequestWakesAWaiterAndStopEndsIt) {
  FastPollQueue q;
  FakeClock clock;
  std::stop_source stop;
  FastPollQueue::WakeResult first, second;
  std::thread t([&] {
    // The wait takes two stop tokens. This call passes the token in the first place, the next one
    // in the second, where it must end the wait just as well.
    first = q.waitForWake(clock, 5s, stop.get_token());
    second = q.waitForWake(clock, 5s, {}, stop.get_token());
  });
  // Pushing before the thread sleeps would only show that a queued request is found, which the
  // test above already covers. Here the request has to wake a waiter.
  ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() == 1; }, 10s));
  q.push("ui");
  // The empty queue shows that the first request was taken, and the sleeper stands for the second
  // wait. Only then is the stop asked for.
  ASSERT_TRUE(test::waitUntil([&] { return q.size() == 0 && clock.sleepers() == 1; }, 10s));
  stop.request_stop();
  t.join();
  EXPECT_EQ(first.kind, FastPollQueue::Wake::FastPoll);
  EXPECT_EQ(first.reason, "ui");
  EXPECT_EQ(second.kind, FastPollQueue::Wake::Stopped);
}

// ---- the App with scripted readers ----

struct Reading {
  std::string slot;
  // Time on the fake clock, so differences between readings are exact.
  SteadyTime at;
  // How many upsd restarts the trace showed when this reading was made. It places a reading before
  // or after a restart without relying on time.
  size_t restartLines = 0;
};

// An App on a temporary root and a fake clock whose upsd and HID readers are scripted. The App
// is made on first use, with the hooks as they stand then: set hooks() before calling app().
class Harness {
 public:
  // The configuration must be on disk before the App is made, because the interval and the gateway
  // name reach it only through this file. LAN scanning is off so a test does not touch the
  // network.
  explicit Harness(int pollInterval = 5) {
    test::writeText(root_ / "agent_config.json",
                    "{\"gateway_id\":\"gw1\",\"snmp_auto_lan\":false,\"poll_interval_sec\":" + std::to_string(pollInterval) + "}");
    // Both readers end in read(), so one script serves NUT and Windows HID devices alike and sees
    // only the slot name and the call number.
    hooks_.collectNut = [this](const std::string&, const std::string& gw, const std::string& slot,
                               const std::string& desc) { return read(gw, slot, desc); };
    hooks_.collectWindowsHidUps = [this](const std::string& gw, const std::string& slot, const std::string&,
                                         const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string& desc) { return read(gw, slot, desc); };
    hooks_.onCloudEvent = [this](const std::string& ups, const std::string& type,
                                 const std::map<std::string, std::string>& details) {
      std::lock_guard lk(mu_);
      // Flattens an event to one line, "ups1 STATUS_CHANGED OL->OB DISCHRG | summary", so tests
      // can compare plain strings. A missing detail key makes at() throw.
      cloud_.push_back(ups + " " + type + " " + details.at("previous") + "->" + details.at("current") + " | " +
                       details.at("human_summary"));
    };
  }

  // The loop runs on a reference to the App, so it has to be stopped and joined before the App is
  // destroyed.
  ~Harness() {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    // Nobody moves the clock from here on. Without automatic advance, the pauses of the teardown
    // would never end.
    clock_.setAutoAdvance(true);  // the teardown's pauses run on this clock
    app_.reset();
  }

  App& app() {
    // The first call copies the hooks into the App, so assigning a hook later has no effect.
    // Creation is not locked; startLoop() calls this before the loop thread exists.
    if (!app_) {
      AppOptions o;
      o.appRoot = root_.path().string();
      o.clock = &clock_;
      o.traceToStdout = false;
      o.monitorHooks = hooks_;
      app_ = App::NewApp(o);
    }
    return *app_;
  }
  FakeClock& clock() { return clock_; }
  MonitorHooks& hooks() { return hooks_; }
  const test::TempDir& root() const { return root_; }

  TelemetrySnapshot read(const std::string& gw, const std::string& slot, const std::string& desc) {
    size_t call = 0;
    std::function<TelemetrySnapshot(const std::string&, size_t)> script;
    {
      std::lock_guard lk(mu_);
      // Calls are counted per slot from zero: a script sees 0 for the first reading of a device,
      // whatever other devices were read in between.
      call = calls_[slot]++;
      // The reading is logged before the script produces it. A count that has gone up therefore
      // means a reading began, not that its cycle is over.
      readings_.push_back({slot, clock_.steadyNow(), countRestartLines()});
      // The script is copied and run after the lock is released. A script may call calls(), which
      // takes the same mutex; running it under the lock would block the thread on itself.
      script = script_;
    }
    TelemetrySnapshot s = script ? script(slot, call) : failed(slot, "UPSD-NOT-RUNNING");
    s.GatewayID = gw;
    s.Description = desc;
    // Runs on the reading thread, outside the lock and before the App gets the snapshot. That lets
    // a test change the App in the middle of a cycle.
    if (afterRead_) afterRead_(slot, call);
    return s;
  }

  // Counts restarts by their line in the debug trace, since the App itself carries them out and no
  // hook reports them.
  size_t countRestartLines() {
    const std::string log = app().GetDebugTrace();
    size_t n = 0;
    for (size_t p = log.find("Re-synchronizing upsd.exe"); p != std::string::npos;
         p = log.find("Re-synchronizing upsd.exe", p + 1))
      ++n;
    return n;
  }

  void setScript(std::function<TelemetrySnapshot(const std::string&, size_t)> f) {
    std::lock_guard lk(mu_);
    script_ = std::move(f);
  }
  void startLoop() {
    App& a = app();
    loop_ = std::jthread([&a](std::stop_token st) { a.monitoringLoop(st); });
    // Returns only when the loop is in its first wait. An earlier clock step would be over before
    // the timer started, and intervals could not be measured from a known point.
    EXPECT_TRUE(test::waitUntil([&] { return clock_.sleepers() == 1; }, 10s));
  }
  size_t calls(const std::string& slot) {
    std::lock_guard lk(mu_);
    // Indexing adds an entry with zero for a slot that was not read, so asking about such a device
    // is allowed.
    return calls_[slot];
  }
  size_t readCount() {
    std::lock_guard lk(mu_);
    return readings_.size();
  }
  std::vector<Reading> readings() {
    std::lock_guard lk(mu_);
    return readings_;
  }
  std::vector<std::string> cloud() {
    std::lock_guard lk(mu_);
    return cloud_;
  }
  // Waits until at least n readings were made and the loop sleeps again with nothing queued.
  bool settle(size_t n) {
    // The count alone is not enough, because a reading is logged at its start. The sleeping loop
    // shows that the rest of the cycle, with its stores and events, is done.
    return test::waitUntil([&] { return readCount() >= n && clock_.sleepers() == 1; }, 10s);
  }

  // Not guarded by the mutex: set it before the loop starts or while the loop sleeps.
  std::function<void(const std::string&, size_t)> afterRead_;

 private:
  test::TempDir root_;
  // Declared before the App, which keeps a pointer to it, so the clock outlives the App. The
  // temporary root comes earlier still, for the same reason.
  FakeClock clock_;
  std::unique_ptr<App> app_;
  MonitorHooks hooks_;
  std::jthread loop_;
  // Guards the call counts, readings, cloud lines and the script, which the loop thread and the
  // test thread both use.
  std::mutex mu_;
  std::map<std::string, size_t> calls_;
  std::vector<Reading> readings_;
  std::vector<std::string> cloud_;
  std::function<TelemetrySnapshot(const std::string&, size_t)> script_;
};

TEST(MonitorApp, ReadingAskedForDuringTeardownIsShuttingDown) {
  Harness h;
  // The teardown runs on the test's own thread here, so no one else could move the clock during
  // its pauses.
  h.clock().setAutoAdvance(true);
  h.app().gracefulTeardown();
  TelemetrySnapshot s = h.app().collectSingleDevice("gw1", dev("ups1", "USB", "usbhid-ups", {{"desc", "Rack"}}), {});
  EXPECT_EQ(s.Error, "SHUTTING-DOWN");
  EXPECT_FALSE(s.OnlineCommunication);
  EXPECT_EQ(s.UpsName, "ups1");
  EXPECT_EQ(s.Description, "Rack");
  // The request is turned away before any reader or identity step runs: no identifier, no metrics
  // map, and no call counted. Only the slot name and the description are filled in.
  EXPECT_TRUE(s.DeviceUID.empty());
  EXPECT_FALSE(s.Status);
  EXPECT_FALSE(s.Metrics);
  EXPECT_EQ(h.readCount(), 0u);
}

TEST(MonitorApp, SilentOrUnreadableBusesAnswerWithTheirOwnError) {
  Harness h;
  // Must come before the first app() call, which copies the hooks. The App then uses its built-in
  // readers.
  h.hooks() = {};  // the defaults only
  // Nothing listens on that loopback port: the RFC 1628 reader finds the agent silent.
  const std::string target = "127.0.0.1:" + std::to_string(test::freeUdpPort());
  auto snmp = h.app().collectSingleDevice("gw1", dev("ups1", "SNMP (127.0.0.1)", "ietf-snmp", {}, target), {});
  auto hid = h.app().collectSingleDevice("gw1", dev("ups2", "USB-HID (0463:FFFF)", "win-hid-ups"), {});
  EXPECT_EQ(snmp.Error, "SNMP-TIMEOUT");
  EXPECT_EQ(hid.Error, "DISCONNECTED");  // no such HID device on this machine
  // An identifier can be made from the device's bus data alone, so even a silent agent gets one.
  EXPECT_FALSE(snmp.DeviceUID.empty());
}

TEST(MonitorApp, WaitForDriversPasses) {
  struct Case {
    std::string name;
    DeviceList devices;
    std::function<TelemetrySnapshot(const std::string&, size_t)> script;
    // Readings expected per slot, which equals the number of passes the device took part in.
    std::map<std::string, size_t> expectedReads;
    std::string logLine;
  } cases[] = {
      {"answers from pass 3",
       {dev("ups1", "USB (0463:FFFF)", "usbhid-ups")},
       [](const std::string& s, size_t call) { return call < 2 ? failed(s, "DATA-STALE") : online(s, "OL"); },
       {{"ups1", 3}},
       "Driver readiness check complete: 1/1 UPS device(s) online."},
      {"silent HID device read in passes 1 and 2 only",
       {dev("ups1", "USB (0463:FFFF)", "usbhid-ups"), dev("ups2", "USB-HID (0463:FFFF)", "win-hid-ups")},
       [](const std::string& s, size_t) { return s == "ups1" ? online(s, "OL") : failed(s, "HID-TIMEOUT"); },
       {{"ups1", 1}, {"ups2", 2}},
       "Driver readiness check complete: 1/2 UPS device(s) online."},
      {"a NUT device that never answers is read until the 20 s deadline",
       {dev("ups1", "COM (/dev/ttyS0)", "blazer_ser")},
       [](const std::string& s, size_t) { return failed(s, "DATA-STALE"); },
       {{"ups1", 21}},
       "Driver readiness check complete: 0/1 UPS device(s) online."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
      h.clock().setAutoAdvance(true);  // each pause moves the clock itself
    h.setScript(c.script);
    // The call may write identity facts into the list it is given, so each case hands over its own
    // copy.
    DeviceList list = c.devices;
    SnapshotMap got = h.app().collectDevicesAfterEngineStart(list, "gw1", {}, {});
    // A device that stayed silent still has an entry, carrying its last error.
    EXPECT_EQ(got.size(), c.devices.size());
    // Passes are one second apart and the first comes at once, so a device silent to the 20 s
    // deadline is read at 0, 1, ... 20 s: 21 times. In the first case calls 0 and 1 are stale and
    // call 2 answers, which makes 3.
    for (const auto& [slot, n] : c.expectedReads) EXPECT_EQ(h.calls(slot), n) << slot;
    EXPECT_NE(h.app().GetDebugTrace().find(c.logLine), std::string::npos) << h.app().GetDebugTrace();
    EXPECT_EQ(h.countRestartLines(), 0u);  // DATA-STALE is no stuck pipe
  }
}

TEST(MonitorApp, WaitForDriversWithoutDevicesDoesNothing) {
  Harness h;
  DeviceList none;
  EXPECT_TRUE(h.app().collectDevicesAfterEngineStart(none, "gw1", {}, {}).empty());
  EXPECT_EQ(h.app().GetDebugTrace().find("Driver readiness"), std::string::npos);
}

TEST(MonitorApp, StuckDriverPipeRestartsUpsdOnceFromPassEight) {
  Harness h;  // default script: UPSD-NOT-RUNNING, the stuck pipe
  h.clock().setAutoAdvance(true);
  // A USB device served through NUT. The default script answers UPSD-NOT-RUNNING on each pass, so
  // the wait runs to its end.
  DeviceList list{dev("ups1", "USB (0463:FFFF)", "usbhid-ups")};
  h.app().collectDevicesAfterEngineStart(list, "gw1", {}, {});
  const auto r = h.readings();
  ASSERT_GT(r.size(), 9u);
  // Index 7 is pass 8, which is still read before the restart; the restart follows it.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r[i].restartLines, 0u) << "pass " << i + 1;
  // The count stays at 1 although the device goes on failing the same way, so the restart is not
  // repeated in later passes.
  for (size_t i = 8; i < r.size(); ++i) EXPECT_EQ(r[i].restartLines, 1u) << "pass " << i + 1;
  // Pass 9 follows the restart without the one-second pause (the restart's own pauses aside).
  EXPECT_LT(r[8].at - r[7].at, 1s);
  // The ordinary pause between passes, as a measure for the shorter gap after the restart.
  EXPECT_EQ(r[1].at - r[0].at, 1s);
  EXPECT_EQ(h.countRestartLines(), 1u);
}

TEST(MonitorApp, WaitForDriversFallsBackToThePreviousReadingOfAWarmingDevice) {
  Harness h;
  h.clock().setAutoAdvance(true);
  const DeviceDescriptor d = dev("ups1", "USB (0463:FFFF)", "usbhid-ups");
  // The previous reading had the bus-key identifier the silent reading will have too.
  TelemetrySnapshot silent = failed("ups1", "DATA-STALE");
  DeviceDescriptor probe = d;
  // Run on a copy, so that the device under test stays without written-back options. What is
  // wanted is only the identifier that this device, silent under gateway gw1, will be given.
  syncDeviceIdentityFromSnapshot(&probe, &silent, "gw1");
  // The earlier reading sits under another slot, ups7. Only the shared DeviceUID can link it to
  // ups1.
  TelemetrySnapshot prev = online("ups7", "OB DISCHRG", {{"battery.charge", int64_t{40}}});
  prev.DeviceUID = silent.DeviceUID;
  // An old time that the result must not carry over.
  prev.Timestamp = 1;

  h.setScript([](const std::string& s, size_t) { return failed(s, "DATA-STALE"); });
  DeviceList list{d};
  SnapshotMap got = h.app().collectDevicesAfterEngineStart(list, "gw1", {{"ups7", prev}}, {});
  ASSERT_EQ(got.count("ups1"), 1u);
  const auto& s = got.at("ups1");
  EXPECT_TRUE(s.OnlineCommunication);
  // The borrowed reading is filed under the present slot with a new time, but keeps its status. It
  // counts as an answer, so the device is marked verified and the log says 1/1.
  EXPECT_EQ(s.UpsName, "ups1");
  EXPECT_EQ(s.Status->Raw, "OB DISCHRG");
  EXPECT_NE(s.Timestamp, 1);
  EXPECT_EQ(optionOr(list[0].Options, "verified_online"), "true");
  EXPECT_NE(h.app().GetDebugTrace().find("1/1 UPS device(s) online."), std::string::npos);
}


// A fast-poll request after each clock step turns "did the timer end?" into a count: a timer that
// ended adds a reading of its own before the request's.
TEST(MonitorLoop, IntervalRulesWithAFreshTimerPerWait) {
  struct Case {
    int configured;
    std::chrono::milliseconds interval;
  } cases[] = {{0, 5s}, {1, 5s}, {2, 5s}, {3, 3s}, {7, 7s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    Harness h(c.configured);
    h.app().replaceDevices({dev("ups1", "USB (0463:FFFF)", "usbhid-ups")});
    const SteadyTime start = h.clock().steadyNow();
    h.startLoop();
    const auto I = c.interval;

    // One millisecond short of the interval. Had the timer ended already, its own reading would
    // come on top of the probe's and the count would be 2.
    h.clock().advance(I - 1ms);  // not yet
    EXPECT_TRUE(h.app().triggerFastPoll("probe"));
    ASSERT_TRUE(h.settle(1));
    EXPECT_EQ(h.readCount(), 1u);

    // With I = 5 s the clock is now at 9998 ms. A timer still running from the start would have
    // ended at 5000 ms; the second wait began at 4999 ms and ends at 9999 ms.
    h.clock().advance(I - 1ms);  // past the first wait's end, not the second's
    EXPECT_TRUE(h.app().triggerFastPoll("probe"));
    ASSERT_TRUE(h.settle(2));
    EXPECT_EQ(h.readCount(), 2u);

    // The third wait began at 9998 ms, so this step lands exactly on its end at 14998 ms. No
    // request is sent, so the reading can only come from the timer.
    h.clock().advance(I);  // exactly one interval after the last wait began
    ASSERT_TRUE(h.settle(3));
    const auto r = h.readings();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].at - start, I - 1ms);
    EXPECT_EQ(r[1].at - start, 2 * I - 2ms);
    EXPECT_EQ(r[2].at - start, 3 * I - 2ms);
  }
}

TEST(MonitorLoop, CycleIsSkippedWhileAnOperationRunsAndItsRequestIsNotKept) {
  Harness h;
  h.app().replaceDevices({dev("ups1", "USB (0463:FFFF)", "usbhid-ups")});
  h.startLoop();
  // An empty queue and a sleeping loop mean that the request was taken and its cycle, run or
  // skipped, is over.
  const auto idle = [&] { return h.app().pendingFastPolls() == 0 && h.clock().sleepers() == 1; };
  {
    // Held to the end of this block, as a scan or a configuration change would hold it. The loop
    // must not wait for it.
    auto op = h.app().holdOperationLock();
    EXPECT_TRUE(h.app().triggerFastPoll("scan"));
    ASSERT_TRUE(test::waitUntil(idle, 10s));
    h.clock().advance(5s);  // a timed cycle is skipped as well
    EXPECT_TRUE(h.app().triggerFastPoll("scan"));
    ASSERT_TRUE(test::waitUntil(idle, 10s));
  }
  // Both requests and the timed cycle came to nothing, and none is made up for once the lock is
  // free.
  EXPECT_EQ(h.readCount(), 0u);
  EXPECT_TRUE(h.app().triggerFastPoll("later"));
  ASSERT_TRUE(h.settle(1));
  EXPECT_TRUE(test::waitUntil(idle, 10s));
  // Exactly one reading for the one new request; a second would be a skipped request that had been
  // kept.
  EXPECT_EQ(h.readCount(), 1u);
}

TEST(MonitorLoop, FullFastPollQueueDropsRequests) {
  Harness h;  // no loop: nothing takes from the queue
  // The App is made without its loop, so the requests stay in the queue and the limit is reached
  // exactly.
  for (size_t i = 0; i < FastPollQueue::kSlots; ++i) EXPECT_TRUE(h.app().triggerFastPoll("ui"));
  EXPECT_FALSE(h.app().triggerFastPoll("ui"));
  EXPECT_EQ(h.app().pendingFastPolls(), FastPollQueue::kSlots);
}


TEST(MonitorLoop, StatusChangesBecomeEventsAndIdentityMergesIntoLiveOptions) {
  Harness h;
  // One entry per cycle, and a further cycle would make at() throw. The four changes give three
  // events, because moving from one error code to another, DATA-STALE to DRIVER-INITIALIZING, is
  // not reported.
  const std::vector<std::string> statuses = {"OL", "OB DISCHRG", "DATA-STALE", "DRIVER-INITIALIZING", "OL"};
  h.setScript([&](const std::string& s, size_t call) {
    const std::string& st = statuses.at(call);
    // The error codes in the list have a hyphen and the power states do not, which tells the
    // script which kind of reading to build.
    if (st.find('-') != std::string::npos) return failed(s, st);
    return online(s, st, {{"ups.mfr", std::string("Maker")}, {"ups.model", std::string("M1")}});
  });
  // A page call changes an option while the first cycle runs; the cycle must not undo it.
  h.afterRead_ = [&](const std::string&, size_t call) {
    // Changes the live list once, in the first cycle, while that cycle works on the copy it took
    // earlier.
    if (call != 0) return;
    DeviceList live = h.app().deviceList();
    live[0].Options = nutmanager::withOption(live[0].Options, "mib_profile_mode", "base_only");
    h.app().replaceDevices(live);
  };
  h.app().replaceDevices({dev("ups1", "USB (0463:FFFF)", "usbhid-ups", {{"desc", "Rack A"}})});
  h.startLoop();
  for (size_t i = 1; i <= statuses.size(); ++i) {
    h.clock().advance(5s);
    ASSERT_TRUE(h.settle(i));
  }

  const DeviceList live = h.app().deviceList();
  ASSERT_EQ(live.size(), 1u);
  // The option set during the cycle and the facts the cycle found are both there. Writing back the
  // cycle's whole copy of the options would have lost the former.
  EXPECT_EQ(optionOr(live[0].Options, "mib_profile_mode"), "base_only");
  EXPECT_EQ(optionOr(live[0].Options, "verified_online"), "true");
  EXPECT_EQ(optionOr(live[0].Options, "vendor"), "Maker");
  EXPECT_EQ(optionOr(live[0].Options, "desc"), "Rack A");
  // The saved file has to carry the page's change too, or it would be gone after a restart.
  const std::string saved = test::readText(activeDevicesFilePath(h.app().appRoot()));
  EXPECT_NE(saved.find("base_only"), std::string::npos) << saved;
  ASSERT_EQ(h.app().latestSnapshots().count("ups1"), 1u);

  const std::vector<std::string> want = {
      "ups1 STATUS_CHANGED OL->OB DISCHRG | Normal Power -> Running on Battery, Discharging",
      "ups1 STATUS_CHANGED OB DISCHRG->ERR:DATA-STALE | Running on Battery, Discharging -> ERR:DATA-STALE",
      "ups1 STATUS_CHANGED ERR:DATA-STALE->OL | ERR:DATA-STALE -> Normal Power",
  };
  const auto cloud = h.cloud();
  ASSERT_EQ(cloud.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Only the part before the bar is compared here. The wording of the summary is checked on its
    // own below, for the first event.
    EXPECT_EQ(cloud[i].substr(0, cloud[i].find(" | ")), want[i].substr(0, want[i].find(" | ")));
  }
  EXPECT_NE(cloud[0].find("Normal Power -> Running on Battery"), std::string::npos) << cloud[0];

  // A separate store opened on the same root, so the events are found through the files and not in
  // the memory of the App.
  auto store = collector::EventHistoryStore::NewEventHistoryStore(h.app().appRoot(), h.clock());
  ASSERT_TRUE(store);
  auto events = (*store)->GetRecentEvents(10);
  ASSERT_EQ(events.size(), 3u);
  const auto& first = events.back();  // newest first
  EXPECT_EQ(first.EventType, "STATUS_CHANGED");
  // For events made by the loop this field holds "poll", and SourceIP holds the device's source
  // text in place of an address.
  EXPECT_EQ(first.SnmpVersion, "poll");
  EXPECT_EQ(first.SourceIP, "USB (0463:FFFF)");
  // rfind with position 0 tests for a prefix, so the summary may go on after this text.
  EXPECT_EQ(first.Summary.rfind("Power State Transition: Normal Power -> Running on Battery", 0), 0u) << first.Summary;
  ASSERT_TRUE(first.Details);
  EXPECT_EQ((*first.Details)["previous"], "OL");
  EXPECT_EQ((*first.Details)["current"], "OB DISCHRG");
  EXPECT_FALSE(first.DeviceUID.empty());
}

TEST(MonitorLoop, DeviceThatNeverAnsweredMakesNoEvent) {
  Harness h;
  // The code changes with each call, NO-VARIABLES, DATA-STALE, NO-VARIABLES, so there is a
  // difference to report each time. Without an earlier answer it is still no event.
  h.setScript([](const std::string& s, size_t call) { return failed(s, call % 2 ? "DATA-STALE" : "NO-VARIABLES"); });
  h.app().replaceDevices({dev("ups1", "USB (0463:FFFF)", "usbhid-ups")});
  h.startLoop();
  for (size_t i = 1; i <= 3; ++i) {
    h.clock().advance(5s);
    ASSERT_TRUE(h.settle(i));
  }
  EXPECT_TRUE(h.cloud().empty());
}

TEST(MonitorLoop, TeardownDuringACycleStopsBetweenDevicesAndStoresNothing) {
  Harness h;
  std::thread teardown;
  h.setScript([](const std::string& s, size_t) { return online(s, "OL"); });
  // Runs on the loop's thread between the readings of ups1 and ups2, while the cycle holds the
  // operation lock.
  h.afterRead_ = [&](const std::string& slot, size_t) {
    if (slot != "ups1") return;
    h.clock().setAutoAdvance(true);  // the teardown's pauses run on this clock
    // Needs a thread of its own: the teardown waits for the lock this cycle holds, so calling it
    // here would block for ever.
    teardown = std::thread([&] { h.app().gracefulTeardown(); });
    // The cycle goes on only when the flag is up, so it is sure to see it before it reaches ups2.
    ASSERT_TRUE(test::waitUntil([&] { return h.app().shuttingDown(); }, 10s));
  };
  h.app().replaceDevices({dev("ups1", "USB (0463:FFFF)", "usbhid-ups"), dev("ups2", "USB (0463:FFFE)", "usbhid-ups")});
  h.startLoop();
  h.app().triggerFastPoll("go");
  ASSERT_TRUE(test::waitUntil([&] { return h.readCount() >= 1; }, 10s));
  ASSERT_TRUE(test::waitUntil([&] { return teardown.joinable(); }, 10s));
  teardown.join();  // returns only once the loop let go of the operation lock
  EXPECT_EQ(h.calls("ups2"), 0u);
  // The answered reading of ups1 is dropped as well: a cycle cut short by the teardown stores no
  // part of its result.
  EXPECT_TRUE(h.app().latestSnapshots().empty());
  EXPECT_EQ(optionOr(h.app().deviceList()[0].Options, "verified_online"), "");  // nothing written back
}

// The list changes while a cycle reads its copy: ups2 is deleted and a new device takes its slot
// name, or ups1 is deleted and a new device takes that name while ups2 moves up. The cycle read
// the old devices; a new device must get neither their reading nor their identity facts, and a
// device that only moved keeps its own.
TEST(MonitorLoop, DeviceDeletedAndAnotherAddedDuringACycleGetsNoForeignReading) {
  const DeviceDescriptor a = dev("ups1", "USB (0463:AAAA)", "usbhid-ups", {{"desc", "A"}});
  const DeviceDescriptor b = dev("ups2", "USB (0463:BBBB)", "usbhid-ups", {{"desc", "B"}});
  struct Case {
    std::string name;
    // The list that takes the place of {a, b} after ups1 was read, while ups2 is still to be read
    // from the cycle's own copy.
    DeviceList during;
    std::string newSlot;      // the new device's slot name, a name the cycle read another device under
    std::string keptSlot;     // a device of the cycle still in the list
    std::string keptDesc;
  } cases[] = {
      {"freed slot name taken in place",
       {a, dev("ups2", "USB (0463:CCCC)", "usbhid-ups", {{"desc", "C"}})}, "ups2", "ups1", "A"},
      {"freed slot name taken at another position",
       {b, dev("ups1", "COM (/dev/ttyS1)", "blazer_ser", {{"desc", "C"}}, "/dev/ttyS1")}, "ups1", "ups2", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.setScript([](const std::string& s, size_t) {
      // Both old devices report the same serial and maker, so a fact given to the wrong device
      // would show up in its options.
      return online(s, "OL", {{"ups.serial", std::string("SN100001")}, {"ups.mfr", std::string("Maker")}});
    });
    h.afterRead_ = [&](const std::string& slot, size_t) {
      if (slot == "ups1") h.app().replaceDevices(c.during);
    };
    h.app().replaceDevices({a, b});
    h.startLoop();
    h.app().triggerFastPoll("go");
    // Two readings, one for each device of the old list: the cycle finishes its copy although the
    // live list has changed.
    ASSERT_TRUE(h.settle(2));
    h.afterRead_ = nullptr;

    const DeviceList live = h.app().deviceList();
    const SnapshotMap snaps = h.app().latestSnapshots();
    ASSERT_EQ(live.size(), 2u);
    for (const auto& d : live) {
      SCOPED_TRACE(d.UpsName);
      if (d.UpsName == c.newSlot) {
        EXPECT_EQ(optionOr(d.Options, "desc"), "C");
        // The whole map is compared, so even an unexpected extra key is caught.
        EXPECT_EQ(*d.Options, (OptionMap{{"desc", "C"}}));  // no verified_online, serial, maker or uid
        // The slot name was read in this cycle, but for another device. The new one has no
        // snapshot until it is read itself.
        EXPECT_EQ(snaps.count(d.UpsName), 0u);
      } else {
        ASSERT_EQ(d.UpsName, c.keptSlot);
        EXPECT_EQ(optionOr(d.Options, "verified_online"), "true");
        EXPECT_EQ(optionOr(d.Options, "cached_serial"), "SN100001");
        ASSERT_EQ(snaps.count(d.UpsName), 1u);
        // The description in a snapshot comes from the device that was read, so it proves whose
        // reading is filed under this name, even if the device changed position.
        EXPECT_EQ(snaps.at(d.UpsName).Description, c.keptDesc);
      }
    }
    EXPECT_EQ(snaps.size(), 1u);
  }
}

TEST(MonitorLoop, SilentSerialDeviceIsLeftAloneInWarmupThenReleasedThenRecovered) {
  Harness h;
  // The hooks run on the loop's thread while the test thread reads these values, hence atomics and
  // a mutex.
  std::atomic<int> released{0}, recovered{0};
  std::atomic<bool> healed{false};
  std::vector<bool> warmFlags;
  std::mutex warmMu;
  h.hooks().releaseStaleComDriver = [&](const std::string&) { ++released; };
  // Moves the device in place and lets the script answer from then on, so the re-read after the
  // recovery succeeds.
  h.hooks().recoverStaleComDevice = [&](DeviceDescriptor& d, DeviceList&) {
    ++recovered;
    d.Port = "/dev/ttyUSB9";
    d.Source = "COM (/dev/ttyUSB9)";
    healed = true;
    return true;
  };
  // Records whether the loop regarded the engine as warming up in each cycle, and returns a
  // verdict that asks for nothing.
  h.hooks().inspectSnmpDeviceIdentityOnPoll = [&](const DeviceDescriptor&, bool warm, const TelemetrySnapshot&,
                                                       const dpapi::SnmpV3Credentials&) {
    std::lock_guard lk(warmMu);
    warmFlags.push_back(warm);
    return SnmpIdentityVerdict{};
  };
  h.setScript([&](const std::string& s, size_t) { return healed ? online(s, "OL") : failed(s, "DATA-STALE"); });
  const DeviceDescriptor com = dev("ups1", "COM (/dev/ttyS0)", "blazer_ser", {}, "/dev/ttyS0");
  h.app().replaceDevices({com});

  // The wait for drivers starts a 30 s warm-up and spends 20 s of it.
  h.clock().setAutoAdvance(true);
  DeviceList list{com};
  h.app().collectDevicesAfterEngineStart(list, "gw1", {}, {});
  // From here the test moves time itself, so the limits of 30 s and 6 s can be hit to the second.
  h.clock().setAutoAdvance(false);
  // The number of readings made during the wait for drivers. Later steps count on from it.
  size_t n = h.readCount();

  h.startLoop();
  h.app().triggerFastPoll("warm");  // at +20 s: inside the warm-up
  ASSERT_TRUE(h.settle(++n));
  EXPECT_EQ(released, 0);

  // The wait that began at +20 s lasts 5 s, but one step of 11 s ends it only once. There is one
  // cycle, and it sees the time +31 s.
  h.clock().advance(11s);  // +31 s: the timed cycle comes after the warm-up
  ASSERT_TRUE(h.settle(++n));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(recovered, 0);

  h.clock().advance(5s);  // +36 s: only 5 s since the release
  ASSERT_TRUE(h.settle(++n));
  // The release was at +31 s, so 5 s have gone by. That is too soon for a recovery, and the driver
  // is not released a second time either.
  EXPECT_EQ(recovered, 0);

  h.clock().advance(1s);  // +37 s: 6 s since the release
  // The timer restarted at +36 s and has 4 s to run, so a request is needed to get a cycle at +37
  // s.
  h.app().triggerFastPoll("again");
  ASSERT_TRUE(h.settle(++n + 1));  // the cycle's reading and one re-read after the recovery
  EXPECT_EQ(released, 1);
  EXPECT_EQ(recovered, 1);

  const DeviceList live = h.app().deviceList();
  EXPECT_EQ(live[0].Port, "/dev/ttyUSB9");
  EXPECT_EQ(live[0].Source, "COM (/dev/ttyUSB9)");
  EXPECT_EQ(optionOr(live[0].Options, "verified_online"), "true");
  EXPECT_TRUE(h.app().latestSnapshots().at("ups1").OnlineCommunication);
  std::lock_guard lk(warmMu);
  ASSERT_GE(warmFlags.size(), 2u);
  // The first flag belongs to the cycle at +20 s, inside the warm-up, and the second to the one at
  // +31 s, after it.
  EXPECT_TRUE(warmFlags[0]);
  EXPECT_FALSE(warmFlags[1]);
}

TEST(MonitorLoop, PortFoundByARecoveryIsKeptWhenTheDriverAnswersOnlyInTheNextCycle) {
  Harness h;
  // The number of ups2 readings at the time of the recovery, used as a cycle counter.
  std::atomic<size_t> healCycle{0};
  std::atomic<bool> moved{false};
  h.hooks().releaseStaleComDriver = [](const std::string&) {};
  // As the engine's recovery does: the device moves, and ups.conf is written for the whole list.
  h.hooks().recoverStaleComDevice = [&](DeviceDescriptor& d, DeviceList& registry) {
    d.Port = "/dev/ttyUSB9";
    d.Source = "COM (/dev/ttyUSB9)";
    EXPECT_TRUE(h.app().manager().WriteConfigs(registry));
    healCycle = h.calls("ups2");  // ups2 is read once per cycle, after ups1
    // Set after healCycle, so a script that sees moved also finds the right count.
    moved = true;
    return true;
  };
  // The moved driver is slow: it answers none of the heal's re-reads, only the next cycle.
  h.setScript([&](const std::string& s, size_t) {
    if (s == "ups2") return online(s, "OL");
    // True only when ups2 was read again after the recovery. The re-reads of ups1 that belong to
    // the recovery come before that and still fail.
    if (moved && h.calls("ups2") > healCycle) return online(s, "OL");
    return failed(s, moved ? "DRIVER-NOT-CONNECTED" : "DATA-STALE");
  });
  h.app().replaceDevices({dev("ups1", "COM (/dev/ttyS0)", "nutdrv_qx", {{"verified_online", "true"}}, "/dev/ttyS0"),
                          dev("ups2", "USB (0463:ffff)", "usbhid-ups", {{"verified_online", "true"}})});
  h.startLoop();
  // Time runs a second at a time whenever the loop sleeps: release, recovery, re-reads, next cycle.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        auto snaps = h.app().latestSnapshots();
        if (snaps.contains("ups1") && snaps.at("ups1").OnlineCommunication) return true;
        // Steps only while the loop sleeps, so the pauses within a recovery are served as well as
        // the timer, and no step is lost while it works.
        if (h.clock().sleepers() == 1) h.clock().advance(1s);
        return false;
      },
      20s));
  EXPECT_TRUE(moved);

  const DeviceList live = h.app().deviceList();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].Port, "/dev/ttyUSB9");
  EXPECT_EQ(live[0].Source, "COM (/dev/ttyUSB9)");
  const fs::path saved = activeDevicesFilePath(h.root().path());
  const auto savedPort = [&] {
    const DeviceList l = decodeSavedDevices(test::readText(saved));
    // A missing or empty list gives an empty port instead of an access past its end, and the wait
    // below simply tries again.
    return l.empty() ? std::string() : l[0].Port;
  };
  // Waited for, not checked at once: a snapshot that is already visible does not prove that the
  // file has been written.
  EXPECT_TRUE(test::waitUntil([&] { return savedPort() == "/dev/ttyUSB9"; }, 10s)) << test::readText(saved);

  // The next configuration write (here a delete of the other device) keeps the new port. The
  // harness has no upsd, so the delete may report the engine restart it could not make.
  const std::string deleted = h.app().DeleteDevice("ups2");
  EXPECT_TRUE(deleted == "OK" || deleted.starts_with("Deleted device ups2, but the NUT engine could not be restarted"))
      << deleted;
  const std::string conf = test::readText(h.app().manager().EtcDir / "ups.conf");
  EXPECT_NE(conf.find("port = \"/dev/ttyUSB9\""), std::string::npos) << conf;
  // The old port must be gone from the whole file, not merely joined by the new one.
  EXPECT_EQ(conf.find("/dev/ttyS0"), std::string::npos) << conf;
  EXPECT_EQ(savedPort(), "/dev/ttyUSB9");
}

}  // namespace
}  // namespace vorda::app
