// A serial UPS on a pseudo-terminal, read by the real nutdrv_qx through the engine: found by the
// serial scan, read by the monitoring loop, and found again by the self-heal after its port
// vanished and came back under another name; another unit answering on its old port is not it.
//
// Every pty stays taken until its test ends, so another run on the machine is never handed a
// number this one let go of.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/saved_devices.h"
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

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// An engine folder and an agent whose serial port list is the test's own ptys; the device the
// scan finds on `first` is registered, its driver started and the loop running.
class SerialHeal : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::LaunchOptions lo;
    lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root_.path().string()};
    auto r = platform::runCaptured(lo, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    test::writeText(root_ / "agent_config.json",
                    "{\"gateway_id\":\"gw-ser\",\"poll_interval_sec\":2,\"snmp_auto_lan\":false}");
    ports_ = {first_.port()};
    AppOptions o;
    o.appRoot = root_.path().string();
    o.traceToStdout = false;
    o.serialPorts = [this] {
      std::lock_guard lk(mu_);
      return ports_;
    };
    app_ = App::NewApp(o);
    ASSERT_TRUE(app_->manager().InitDirs());
  }

  void TearDown() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    app_.reset();
  }

  nutmanager::NutManager& engine() { return app_->manager(); }

  void setPorts(std::vector<std::string> ports) {
    std::lock_guard lk(mu_);
    ports_ = std::move(ports);
  }

  // Registers what the scan found, starts its driver and the loop, and waits for a reading.
  void startMonitoring(const DeviceList& found) {
    DeviceList devices = found;
    ASSERT_TRUE(engine().WriteConfigs(devices));
    ASSERT_EQ(devices[0].UpsName, "ups1");
    ASSERT_TRUE(engine().StartEngine(devices)) << app_->GetDebugTrace();
    {
      auto op = app_->holdOperationLock();
      SnapshotMap snaps = app_->collectDevicesAfterEngineStart(devices, "gw-ser", {}, {});
      ASSERT_TRUE(snaps.at("ups1").OnlineCommunication) << app_->GetDebugTrace();
      app_->replaceDevices(devices);
    }
    loop_ = std::jthread([this](std::stop_token st) { app_->monitoringLoop(st); });
    ASSERT_TRUE(test::waitUntil([&] { return reading().OnlineCommunication; }, 60s)) << app_->GetDebugTrace();
  }

  collector::TelemetrySnapshot reading() {
    auto snaps = app_->latestSnapshots();
    auto it = snaps.find("ups1");
    return it == snaps.end() ? collector::TelemetrySnapshot{} : it->second;
  }

  // The device is registered on `port`, read there with the given input voltage, and both
  // ups.conf and the saved list name that port.
  bool movedTo(const std::string& port, double voltage) {
    const DeviceList live = app_->deviceList();
    const auto snap = reading();
    if (live.size() != 1 || live[0].Port != port || !snap.OnlineCommunication) return false;
    if (metric(snap, "input.voltage") != voltage) return false;
    const DeviceList saved = decodeSavedDevices(test::readText(activeDevicesFilePath(root_.path())));
    return saved.size() == 1 && saved[0].Port == port;
  }

  test::TempDir root_;
  // Both units outlive the agent (TearDown ends it first): its heal never probes a number that
  // another run could have been handed.
  test::Q1Ups first_;
  test::Q1Ups second_;
  std::mutex mu_;
  std::vector<std::string> ports_;
  std::unique_ptr<App> app_;
  std::jthread loop_;
};

TEST_F(SerialHeal, ScanFindsPtyUpsLoopReadsItAndSelfHealFollowsItToAnotherPort) {
  std::vector<std::string> progress;
  nutmanager::ComScan scan = engine().ScanCOMWithProgress([&](const std::string& p) { progress.push_back(p); });
  ASSERT_EQ(scan.devices.size(), 1u) << scan.warning << "\n" << app_->GetDebugTrace();
  EXPECT_EQ(scan.warning, "");
  const nutmanager::DeviceDescriptor& found = scan.devices[0];
  EXPECT_EQ(found.Driver, "nutdrv_qx");
  EXPECT_EQ(found.Port, first_.port());
  EXPECT_EQ(found.Source, "COM (" + first_.port() + ")");
  EXPECT_EQ(nutmanager::optionOr(found.Options, "vendor"), "VORDASIM");
  EXPECT_EQ(nutmanager::optionOr(found.Options, "model"), "SIM-Q1");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0], "Scanning " + first_.port() + " (nutdrv_qx)...");
  EXPECT_EQ(engine().loadSerialCache().at(first_.port()), "nutdrv_qx");

  ASSERT_NO_FATAL_FAILURE(startMonitoring(scan.devices));
  EXPECT_DOUBLE_EQ(metric(reading(), "input.voltage"), 230.0);
  EXPECT_DOUBLE_EQ(metric(reading(), "ups.load"), 12.0);

  // The adapter is unplugged and comes back under another name.
  first_.stop();
  second_.setStatusLine("231.0 231.0 229.0 020 50.0 13.5 26.0 00001000");
  setPorts({second_.port()});
  ASSERT_TRUE(test::waitUntil([&] { return movedTo(second_.port(), 231.0); }, 180s)) << app_->GetDebugTrace();
  EXPECT_EQ(app_->deviceList()[0].Source, "COM (" + second_.port() + ")");
  const std::string trace = app_->GetDebugTrace();
  EXPECT_NE(trace.find("[COM Auto-Heal] Releasing stale serial driver process for ups1"), std::string::npos);
  EXPECT_NE(trace.find("[COM Auto-Heal] ups1 recovered on " + second_.port() + " (driver=nutdrv_qx)"),
            std::string::npos);
  // The rewritten configuration names the new port.
  EXPECT_NE(test::readText(engine().EtcDir / "ups.conf").find(second_.port()), std::string::npos);
}

TEST_F(SerialHeal, AnotherUnitOnTheOldPortIsNotAdoptedAndTheDeviceIsFoundWhereItAnswers) {
  nutmanager::ComScan scan = engine().ScanCOMWithProgress();
  ASSERT_EQ(scan.devices.size(), 1u) << scan.warning << "\n" << app_->GetDebugTrace();
  ASSERT_NO_FATAL_FAILURE(startMonitoring(scan.devices));

  // The line goes dead; once the stale driver is released, another unit answers on the old port.
  first_.setSilent(true);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return app_->GetDebugTrace().find("[COM Auto-Heal] Releasing stale serial driver process for ups1") !=
               std::string::npos;
      },
      120s))
      << app_->GetDebugTrace();
  std::this_thread::sleep_for(1s);  // the released driver has exited
  first_.setIdentity("OTHERCO", "OTHER-9");
  first_.setSilent(false);

  const std::string passedOver = "[COM Auto-Heal] ups1: another unit answers on " + first_.port() +
                                 " (serial=, maker=OTHERCO, model=OTHER-9; expected serial=, maker=VORDASIM, "
                                 "model=SIM-Q1); not adopted, still looking.";
  // Passed over on every try: the device stays where it was, silent.
  ASSERT_TRUE(test::waitUntil([&] { return count(app_->GetDebugTrace(), passedOver) >= 2; }, 120s))
      << app_->GetDebugTrace();
  EXPECT_EQ(app_->deviceList()[0].Port, first_.port());
  EXPECT_FALSE(reading().OnlineCommunication);
  EXPECT_EQ(app_->GetDebugTrace().find("[COM Auto-Heal] ups1 recovered on"), std::string::npos);

  // The device itself turns up on another port: it is taken there.
  second_.setStatusLine("232.0 232.0 229.0 020 50.0 13.5 26.0 00001000");
  setPorts({first_.port(), second_.port()});
  ASSERT_TRUE(test::waitUntil([&] { return movedTo(second_.port(), 232.0); }, 180s)) << app_->GetDebugTrace();
  const std::string trace = app_->GetDebugTrace();
  EXPECT_NE(trace.find("[COM Auto-Heal] ups1 recovered on " + second_.port() + " (driver=nutdrv_qx)"),
            std::string::npos);
  EXPECT_EQ(trace.find("[COM Auto-Heal] ups1 recovered on " + first_.port()), std::string::npos);
  EXPECT_NE(test::readText(engine().EtcDir / "ups.conf").find(second_.port()), std::string::npos);
}

}  // namespace
}  // namespace vorda::app
