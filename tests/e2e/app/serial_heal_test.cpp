// A serial UPS on a pseudo-terminal, read by the real nutdrv_qx through the engine: found by the
// serial scan, read by the monitoring loop, and found again by the self-heal after its port
// vanished and came back under another name.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "collector/status.h"
#include "platform/process.h"
#include "support/q1_ups.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
using namespace std::chrono_literals;

double metric(const collector::TelemetrySnapshot& s, const char* name) {
  if (!s.Metrics) return -1;
  auto it = s.Metrics->find(name);
  if (it == s.Metrics->end()) return -1;
  auto v = collector::parseFloat64(collector::metricAsText(it->second));
  return v ? *v : -1;
}

TEST(SerialEndToEnd, ScanFindsPtyUpsLoopReadsItAndSelfHealFollowsItToAnotherPort) {
  test::TempDir root;
  {
    platform::LaunchOptions lo;
    lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()};
    auto r = platform::runCaptured(lo, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  test::writeText(root / "agent_config.json",
                  "{\"gateway_id\":\"gw-ser\",\"poll_interval_sec\":2,\"snmp_auto_lan\":false}");

  auto first = std::make_unique<test::Q1Ups>();
  std::mutex mu;
  std::vector<std::string> ports{first->port()};
  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  o.serialPorts = [&] {
    std::lock_guard lk(mu);
    return ports;
  };
  auto app = App::NewApp(o);
  nutmanager::NutManager& engine = app->manager();
  ASSERT_TRUE(engine.InitDirs());

  std::vector<std::string> progress;
  nutmanager::ComScan scan = engine.ScanCOMWithProgress([&](const std::string& p) { progress.push_back(p); });
  ASSERT_EQ(scan.devices.size(), 1u) << scan.warning << "\n" << app->GetDebugTrace();
  EXPECT_EQ(scan.warning, "");
  const nutmanager::DeviceDescriptor& found = scan.devices[0];
  EXPECT_EQ(found.Driver, "nutdrv_qx");
  EXPECT_EQ(found.Port, first->port());
  EXPECT_EQ(found.Source, "COM (" + first->port() + ")");
  EXPECT_EQ(nutmanager::optionOr(found.Options, "vendor"), "VORDASIM");
  EXPECT_EQ(nutmanager::optionOr(found.Options, "model"), "SIM-Q1");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0], "Scanning " + first->port() + " (nutdrv_qx)...");
  EXPECT_EQ(engine.loadSerialCache().at(first->port()), "nutdrv_qx");

  DeviceList devices = scan.devices;
  ASSERT_TRUE(engine.WriteConfigs(devices));
  ASSERT_EQ(devices[0].UpsName, "ups1");
  ASSERT_TRUE(engine.StartEngine(devices)) << app->GetDebugTrace();
  {
    auto op = app->holdOperationLock();
    SnapshotMap snaps = app->collectDevicesAfterEngineStart(devices, "gw-ser", {}, {});
    ASSERT_TRUE(snaps.at("ups1").OnlineCommunication) << app->GetDebugTrace();
    app->replaceDevices(devices);
  }

  std::jthread loop([&](std::stop_token st) { app->monitoringLoop(st); });
  const auto reading = [&] {
    auto snaps = app->latestSnapshots();
    auto it = snaps.find("ups1");
    return it == snaps.end() ? collector::TelemetrySnapshot{} : it->second;
  };
  ASSERT_TRUE(test::waitUntil([&] { return reading().OnlineCommunication; }, 60s)) << app->GetDebugTrace();
  EXPECT_DOUBLE_EQ(metric(reading(), "input.voltage"), 230.0);
  EXPECT_DOUBLE_EQ(metric(reading(), "ups.load"), 12.0);

  // The adapter is unplugged and comes back under another name.
  first->stop();
  const std::string oldPort = first->port();
  test::Q1Ups second;
  second.setStatusLine("231.0 231.0 229.0 020 50.0 13.5 26.0 00001000");
  {
    std::lock_guard lk(mu);
    ports = {second.port()};
  }
  ASSERT_NE(second.port(), oldPort);
  const auto movedAndRead = [&] {
    const DeviceList live = app->deviceList();
    const auto snap = reading();
    return live.size() == 1 && live[0].Port == second.port() && snap.OnlineCommunication &&
           metric(snap, "input.voltage") == 231.0;
  };
  ASSERT_TRUE(test::waitUntil(movedAndRead, 180s)) << app->GetDebugTrace();
  const DeviceList live = app->deviceList();
  EXPECT_EQ(live[0].Source, "COM (" + second.port() + ")");
  const std::string trace = app->GetDebugTrace();
  EXPECT_NE(trace.find("[COM Auto-Heal] Releasing stale serial driver process for ups1"), std::string::npos);
  EXPECT_NE(trace.find("[COM Auto-Heal] ups1 recovered on " + second.port() + " (driver=nutdrv_qx)"),
            std::string::npos);
  // The rewritten configuration names the new port.
  EXPECT_NE(test::readText(engine.EtcDir / "ups.conf").find(second.port()), std::string::npos);

  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace vorda::app
