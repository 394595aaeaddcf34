// What the agent does when its own disk work fails: an engine that cannot start is retried with a
// growing pause until it runs, the operator's call that hit the failure says so, a device list
// that cannot be saved is reported, and history that cannot be written is logged once per kind
// and interval and shown on the dashboard's engine line.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app.h"
#include "collector/status.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/sqlite.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using collector::TelemetrySnapshot;
using nutmanager::DeviceDescriptor;

TelemetrySnapshot onlineReading(const std::string& slot, double volts = 230) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.OnlineCommunication = true;
  s.DeviceUID = "UID-" + slot;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo("OL"));
  s.Metrics = std::make_shared<collector::MetricMap>(
      collector::MetricMap{{"ups.status", std::string("OL")}, {"input.voltage", volts}});
  return s;
}

DeviceDescriptor comDev(const std::string& slot) {
  return DeviceDescriptor{slot, "COM (/dev/ttyS9)", "fakedrv", "/dev/ttyS9",
                          nutmanager::makeOptions({{"verified_online", "true"}})};
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class EngineFaults : public ::testing::Test {
 protected:
  test::TempDir root;
  FakeClock clock;
  std::unique_ptr<App> app_;
  std::jthread loop_;

  EngineFaults() {
    clock.setAutoAdvance(true);
    test::writeText(root / "agent_config.json",
                    R"({"gateway_id": "gw1", "snmp_auto_lan": false, "trap_receiver_enabled": false})");
  }
  ~EngineFaults() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    app_.reset();
  }

  App& app() {
    if (app_) return *app_;
    AppOptions o;
    o.appRoot = root.path().string();
    o.clock = &clock;
    o.traceToStdout = false;
    o.monitorHooks.collectNut = [](const std::string&, const std::string&, const std::string& slot,
                                   const std::string&) { return onlineReading(slot); };
    app_ = App::NewApp(o);
    return *app_;
  }

  fs::path upsdProgram() const { return root / "nut-engine/sbin/upsd"; }
  // A stand-in upsd that keeps running until it is ended.
  void installUpsd() {
    test::writeText(upsdProgram(), "#!/bin/sh\nsleep 1000\n");
    fs::permissions(upsdProgram(), fs::perms::owner_all);
  }
  void registerDevices(const DeviceList& devices) {
    app().replaceDevices(devices);
    SnapshotMap snaps;
    for (const auto& d : devices) snaps[d.UpsName] = onlineReading(d.UpsName);
    app().replaceSnapshots(snaps);
  }
  void startLoop() {
    App& a = app();
    loop_ = std::jthread([&a](std::stop_token st) { a.monitoringLoop(st); });
  }
  fs::path stateDir() const { return agentStateDir(root.path()); }
};

// The engine that cannot start after a delete (here: no upsd program yet) makes the delete say so,
// and is retried from the monitoring loop with a growing pause, not on every cycle, until upsd runs.
TEST_F(EngineFaults, FailedEngineStartIsReportedAndRetriedUntilUpsdRuns) {
  registerDevices({comDev("ups1"), comDev("ups2")});
  const std::string answer = app().DeleteDevice("ups2");
  EXPECT_NE(answer, "OK");
  EXPECT_TRUE(answer.starts_with("Deleted device ups2, but the NUT engine could not be restarted")) << answer;
  EXPECT_NE(answer.find("upsd"), std::string::npos) << answer;
  EXPECT_TRUE(app().engineRetryPending());
  EXPECT_FALSE(app().manager().upsdPid());

  // Two minutes of failures: a handful of attempts with a pause that grows, not one per cycle.
  const SteadyTime start = clock.steadyNow();
  startLoop();
  ASSERT_TRUE(test::waitUntil([&] { return clock.steadyNow() - start >= 120s; }, 30s));
  const size_t attempts = count(app().GetDebugTrace(), "Retrying the NUT engine start");
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 9u);
  EXPECT_NE(app().GetDebugTrace().find("next start attempt in 30 s"), std::string::npos) << "the pause is capped";
  EXPECT_TRUE(app().engineRetryPending());

  // The cause goes away: the next attempt starts upsd, and the retries stop.
  installUpsd();
  ASSERT_TRUE(test::waitUntil([&] { return !app().engineRetryPending(); }, 30s)) << app().GetDebugTrace();
  EXPECT_TRUE(app().manager().upsdPid());
  EXPECT_NE(app().GetDebugTrace().find("NUT engine started after"), std::string::npos);
  const std::string conf = test::readText(root / "nut-engine/etc/ups.conf");
  EXPECT_NE(conf.find("[ups1]"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("[ups2]"), std::string::npos) << conf;
}

// Emptying the list stops the engine on purpose: a pending retry ends with it.
TEST_F(EngineFaults, ClearingTheListEndsThePendingRetry) {
  registerDevices({comDev("ups1"), comDev("ups2")});
  EXPECT_NE(app().DeleteDevice("ups2"), "OK");
  ASSERT_TRUE(app().engineRetryPending());
  ASSERT_TRUE(app().ClearList());
  EXPECT_FALSE(app().engineRetryPending());
}

// A device list that cannot be written (here the file's place is taken by a folder) is reported
// by the delete, the list clear and a scan instead of being answered as a success.
TEST_F(EngineFaults, UnwritableDeviceListIsReported) {
  installUpsd();
  fs::create_directories(stateDir() / "active_devices.json");

  registerDevices({comDev("ups1"), comDev("ups2")});
  const std::string deleted = app().DeleteDevice("ups2");
  EXPECT_TRUE(deleted.starts_with("Deleted device ups2, but the saved device list could not be written")) << deleted;
  EXPECT_FALSE(app().engineRetryPending()) << "the engine itself started";
  EXPECT_NE(app().GetDebugTrace().find("Failed saving the device list"), std::string::npos);

  const std::string scanned = app().ScanSNMP();
  EXPECT_TRUE(scanned.starts_with("The SNMP scan finished, but the saved device list could not be written")) << scanned;

  auto cleared = app().ClearList();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().message().starts_with("The device list was cleared, but the saved device list"))
      << cleared.error().message();
}

// Failed history writes: one trace line per kind and interval with the count of the others, the
// failure on the dashboard's engine line while it lasts, and gone once a write succeeds again.
TEST_F(EngineFaults, HistoryWriteFailuresAreLoggedOncePerIntervalAndShown) {
  auto vh = app().voltageHistory();
  auto events = app().eventHistory();
  ASSERT_TRUE(vh);
  ASSERT_TRUE(events);
  // Other connections hold each database's write lock: every write fails as busy.
  auto vhLock = sqlite::Database::open(stateDir() / "voltage_history.db");
  auto evLock = sqlite::Database::open(stateDir() / "trap_events.db");
  ASSERT_TRUE(vhLock);
  ASSERT_TRUE(evLock);
  auto vhTx = std::make_unique<sqlite::Transaction>(*vhLock);
  auto evTx = std::make_unique<sqlite::Transaction>(*evLock);
  ASSERT_TRUE(vhTx->begun());
  ASSERT_TRUE(evTx->begun());

  const std::string voltageLine = "[History] Voltage history could not be written to disk: ";
  const std::string eventLine = "[History] Event history could not be written to disk: ";
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(vh->RecordFromSnapshot(onlineReading("ups1", 200 + 10 * i), true));
    collector::UpsEventRecord rec;
    rec.EventType = "TEST";
    rec.Summary = "event " + std::to_string(i);
    EXPECT_EQ(events->AppendEvent(rec).ID, 0);
  }
  std::string trace = app().GetDebugTrace();
  EXPECT_EQ(count(trace, voltageLine), 1u) << trace;
  EXPECT_EQ(count(trace, eventLine), 1u) << trace;
  std::string engine = app().GetDashboardState()["engine_status"].get<std::string>();
  EXPECT_TRUE(engine.starts_with("Ready to scan | Voltage history not saved (")) << engine;
  EXPECT_NE(engine.find("| Event history not saved ("), std::string::npos) << engine;

  // The next interval: one more line, with the failures it did not log on their own.
  clock.advance(HistoryWriteFaults::kDefaultInterval);
  EXPECT_FALSE(vh->RecordFromSnapshot(onlineReading("ups1", 300), true));
  trace = app().GetDebugTrace();
  EXPECT_EQ(count(trace, voltageLine), 2u) << trace;
  EXPECT_NE(trace.find("(2 more failed writes since the last report)"), std::string::npos) << trace;

  vhTx.reset();
  evTx.reset();
  EXPECT_TRUE(vh->RecordFromSnapshot(onlineReading("ups1", 310), true));
  EXPECT_GT(events->AppendEvent({}).ID, 0);
  EXPECT_EQ(app().GetDashboardState()["engine_status"], "Ready to scan");
}

}  // namespace
}  // namespace vorda::app
