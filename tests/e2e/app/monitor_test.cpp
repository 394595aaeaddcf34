// The monitoring loop against a real upsd with dummy-ups drivers in a temporary application root.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "collector/event_history.h"
#include "collector/voltage_history.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks for s anywhere inside an entry, so a test can give just the start of a long text, such as
// "OL->ERR:" without the error that follows.
bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x.find(s) != std::string::npos) return true;
  return false;
}

// Status changes come from two sources, a scripted sequence on ups1 and a killed driver on ups2.
// They are checked first as cloud events while the loop runs, then in the stores reopened from
// disk.
TEST(MonitorEndToEnd, StatusChangesOfDummyDevicesReachHistoryAndCloud) {
  test::TempDir root;
  {
    platform::LaunchOptions lo;
    lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()};
    auto r = platform::runCaptured(lo, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // The poll interval of 3 seconds is well below the 8 seconds that ups1 holds each early status;
  // a longer one could miss the battery phase.
  test::writeText(root / "agent_config.json", "{\"gateway_id\":\"gw-e2e\",\"poll_interval_sec\":3,\"snmp_auto_lan\":false}");
  // ups1 goes OL, then on battery, then back; ups2 stays on line until its driver is killed.
  test::writeText(root / "ups1.seq",
                  "ups.mfr: Maker\nups.model: Seq One\nups.serial: SQ100001\ninput.voltage: 230.0\n"
                  "ups.status: OL\nTIMER 8\nups.status: OB DISCHRG\nTIMER 8\nups.status: OL\nTIMER 3600\n");
  test::writeText(root / "ups2.dev",
                  "ups.mfr: Maker\nups.model: Dev Two\nups.serial: DV200002\ninput.voltage: 231.0\nups.status: OL\n");

  std::mutex mu;
  std::vector<std::string> cloud;
  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  // The hook is called while the loop runs on its own thread, so the list is guarded by mu and the
  // test reads it through a copy.
  o.monitorHooks.onCloudEvent = [&](const std::string& ups, const std::string& type,
                                    const std::map<std::string, std::string>& d) {
    std::lock_guard lk(mu);
    cloud.push_back(ups + " " + type + " " + d.at("previous") + "->" + d.at("current"));
  };
  auto app = App::NewApp(o);
  const auto events = [&] {
    std::lock_guard lk(mu);
    return cloud;
  };

  DeviceList devices{
      {"ups1", "COM (seq)", "dummy-ups", (root / "ups1.seq").string(), nutmanager::makeOptions({{"desc", "one"}})},
      {"ups2", "COM (dev)", "dummy-ups", (root / "ups2.dev").string(), nutmanager::makeOptions({{"desc", "two"}})},
  };
  ASSERT_TRUE(app->manager().InitDirs());
  ASSERT_TRUE(app->manager().WriteConfigs(devices));
  ASSERT_TRUE(app->manager().StartEngine(devices)) << app->GetDebugTrace();
  {
    // The first collection and the device list are set under the operation lock, which is released
    // before the loop starts.
    auto op = app->holdOperationLock();
    SnapshotMap first = app->collectDevicesAfterEngineStart(devices, "gw-e2e", {}, {});
    ASSERT_TRUE(first.at("ups1").OnlineCommunication) << app->GetDebugTrace();
    ASSERT_TRUE(first.at("ups2").OnlineCommunication);
    app->replaceDevices(devices);
  }
  EXPECT_NE(app->GetDebugTrace().find("Driver readiness check complete: 2/2 UPS device(s) online."),
            std::string::npos);

  std::jthread loop([&](std::stop_token st) { app->monitoringLoop(st); });
  // Waits for the return to mains, the later of the two changes, so the change to battery must
  // already be in the list when it is checked below.
  ASSERT_TRUE(test::waitUntil([&] { return has(events(), "ups1 STATUS_CHANGED OB DISCHRG->OL"); }, 60s))
      << ::testing::PrintToString(events());
  EXPECT_TRUE(has(events(), "ups1 STATUS_CHANGED OL->OB DISCHRG"));

  const pid_t driver = app->manager().driverPids().at("ups2");
  // SIGKILL gives the driver no chance to shut down in order, so the loop has to notice the loss
  // by itself.
  ASSERT_EQ(::kill(driver, SIGKILL), 0);
  ASSERT_TRUE(test::waitUntil([&] { return has(events(), "ups2 STATUS_CHANGED OL->ERR:"); }, 60s))
      << ::testing::PrintToString(events());

  const SnapshotMap snaps = app->latestSnapshots();
  // Copied out now because the voltage store is queried with it after the App is gone.
  const std::string uid1 = snaps.at("ups1").DeviceUID;
  EXPECT_NE(uid1.find("SQ100001"), std::string::npos) << uid1;
  // The loop uses the App, so it must have ended before the reset destroys it.
  loop.request_stop();
  loop.join();
  app.reset();  // stops the engine and closes the stores

  auto store = collector::EventHistoryStore::NewEventHistoryStore(root.path());
  ASSERT_TRUE(store);
  int changes = 0;
  for (const auto& e : (*store)->GetRecentEvents(100)) {
    if (e.EventType != "STATUS_CHANGED") continue;
    ++changes;
    EXPECT_EQ(e.SnmpVersion, "poll");
    EXPECT_GT(e.ID, 0);
  }
  // At least three: OL to OB DISCHRG, back to OL, and ups2 to its error. Further changes do not
  // fail the test.
  EXPECT_GE(changes, 3);
  auto vh = collector::VoltageHistoryStore::NewVoltageHistoryStore(root.path());
  ASSERT_TRUE(vh);
  EXPECT_GE((*vh)->sampleCount(uid1), 1u);
}

}  // namespace
}  // namespace vorda::app
