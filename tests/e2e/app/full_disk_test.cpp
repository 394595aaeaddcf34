// A full disk under the application root, with real upsd and dummy-ups drivers: the device delete
// that cannot restart the engine says so, and once space returns the engine is started again
// and the devices read again within a minute.

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "app/app.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "support/tmpfs_mount.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The slots the dashboard shows as read, and every slot it shows.
struct Shown {
  std::set<std::string> online;
  std::set<std::string> all;
};
Shown shown(App& app) {
  Shown s;
  const auto state = app.GetDashboardState();
  for (const auto& d : state["devices"]) {
    const std::string id = d["id"].get<std::string>();
    s.all.insert(id);
    if (d["online"].get<bool>()) s.online.insert(id);
  }
  return s;
}

// A mount namespace of this process alone, so that the tmpfs cannot outlive it even when the
// test is killed; when that is not possible the mount's owner unmounts it at the end.
void enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return;
  (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);  // no mount event reaches the host
}

TEST(FullDisk, EngineRunsAgainOnceSpaceReturnsAndTheDeleteReportsTheFailure) {
  enterPrivateMountNamespace();
  test::TmpfsMount disk(8u << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  const fs::path root = disk / "root";
  fs::create_directories(root);
  {
    platform::LaunchOptions lo;
    lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.string()};
    auto r = platform::runCaptured(lo, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  test::writeText(root / "agent_config.json",
                  R"({"gateway_id": "gw-disk", "poll_interval_sec": 3, "snmp_auto_lan": false,
                      "trap_receiver_enabled": false})");
  // The simulated devices' data lives off the small disk.
  test::TempDir devs;
  DeviceList devices;
  for (const char* slot : {"ups1", "ups2", "ups3"}) {
    const fs::path file = devs / (std::string(slot) + ".dev");
    test::writeText(file, std::string("ups.mfr: Maker\nups.model: Disk Test\nups.serial: SN-") + slot +
                              "\ninput.voltage: 230.0\nups.status: OL\n");
    devices.push_back({slot, "SIM-DUMMY", "dummy-ups", file.string(),
                       nutmanager::makeOptions({{"desc", slot}, {"verified_online", "true"}})});
  }

  AppOptions o;
  o.appRoot = root.string();
  o.traceToStdout = false;
  auto app = App::NewApp(o);
  ASSERT_TRUE(app->manager().InitDirs());
  {
    auto op = app->holdOperationLock();
    ASSERT_TRUE(app->startEngineFor(devices)) << app->GetDebugTrace();
    SnapshotMap first = app->collectDevicesAfterEngineStart(devices, "gw-disk", {}, {});
    app->replaceDevices(devices);
    app->replaceSnapshots(first);
  }
  std::jthread loop([&](std::stop_token st) { app->monitoringLoop(st); });
  const std::set<std::string> all = {"ups1", "ups2", "ups3"};
  ASSERT_TRUE(test::waitUntil([&] { return shown(*app).online == all; }, 60s)) << app->GetDebugTrace();

  // The disk fills up; the delete restarts the engine, which cannot write its configuration.
  ASSERT_TRUE(disk.fill());
  const std::string answer = app->DeleteDevice("ups3");
  EXPECT_NE(answer, "OK");
  EXPECT_TRUE(answer.starts_with("Deleted device ups3, but the NUT engine could not be restarted")) << answer;
  EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
  EXPECT_FALSE(app->manager().upsdPid());
  // While the disk stays full the start is tried again, and fails again.
  ASSERT_TRUE(test::waitUntil(
      [&] { return app->GetDebugTrace().find("Retrying the NUT engine start") != std::string::npos; }, 30s))
      << app->GetDebugTrace();

  disk.release();
  const auto freed = std::chrono::steady_clock::now();
  const std::set<std::string> kept = {"ups1", "ups2"};
  // Space freed meanwhile (a removed temporary file) may already let upsd start on the old
  // configuration: the engine is back only once its configuration was written too.
  ASSERT_TRUE(test::waitUntil([&] { return !app->engineRetryPending() && shown(*app).online == kept; }, 60s))
      << app->GetDebugTrace();
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 60s);
  EXPECT_EQ(shown(*app).all, kept);
  EXPECT_TRUE(app->manager().upsdPid());
  EXPECT_NE(app->GetDebugTrace().find("NUT engine started after"), std::string::npos) << app->GetDebugTrace();
  const std::string conf = test::readText(root / "nut-engine/etc/ups.conf");
  EXPECT_EQ(conf.find("[ups3]"), std::string::npos) << conf;

  loop.request_stop();
  loop.join();
  app.reset();  // stops the engine before the disk goes away
}

}  // namespace
}  // namespace vorda::app
