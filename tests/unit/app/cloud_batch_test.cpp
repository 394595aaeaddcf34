// The cloud telemetry batch: which devices go, what each carries, the two deadband filters'
// say, and the pruned roster sent at exit.

#include <gtest/gtest.h>

#include <mutex>

#include "app/app.h"
#include "app/app_device_refresh.h"
#include "collector/status.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
using namespace std::chrono_literals;

class BatchTransport final : public mqtt::MqttTransport {
 public:
  BatchTransport() : MqttTransport("", "") {}
  struct Sent {
    std::vector<mqtt::AgentV1Device> devices;
    bool filed = false;
  };
  bool IsConfigured() const override { return true; }
  bool IsConnected() const override { return connected.load(); }
  void RecordSuppressed() override { ++suppressed; }
  void PublishAgentV1Telemetry(const std::vector<mqtt::AgentV1Device>& d, bool file) override {
    std::lock_guard lk(mu);
    sent.push_back({d, file});
  }
  std::vector<Sent> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  std::atomic<bool> connected{true};
  std::atomic<int> suppressed{0};
  std::mutex mu;
  std::vector<Sent> sent;
};

collector::TelemetrySnapshot reading(const std::string& slot, bool online, collector::MetricMap metrics,
                                     const std::string& status = "") {
  collector::TelemetrySnapshot s;
  s.UpsName = slot;
  s.OnlineCommunication = online;
  if (!online) s.Error = "DATA-STALE";
  s.Metrics = std::make_shared<collector::MetricMap>(std::move(metrics));
  if (!status.empty()) s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(status));
  return s;
}

nutmanager::DeviceDescriptor dev(const std::string& slot, nutmanager::OptionMap options,
                                 const std::string& source = "SIM (x)", const std::string& driver = "dummy-ups") {
  return {slot, source, driver, "/nonexistent/" + slot + ".dev", nutmanager::makeOptions(std::move(options))};
}

class CloudBatch : public testing::Test {
 protected:
  void SetUp() override {
    test::writeText(root_ / "agent_config.json", R"({"snmp_auto_lan": false, "gateway_id": "gw1"})");
    AppOptions o;
    o.appRoot = root_.path().string();
    o.clock = &clock_;
    o.traceToStdout = false;
    o.mqttTransport = [this] {
      auto t = std::make_unique<BatchTransport>();
      transport_ = t.get();
      return t;
    };
    app_ = App::NewApp(o);
  }
  void TearDown() override {
    clock_.setAutoAdvance(true);
    app_.reset();
  }
  test::TempDir root_;
  FakeClock clock_;
  BatchTransport* transport_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(CloudBatch, SilentDevicesGoOnlyWhenVerifiedOnlineAndCarryOffline) {
  const DeviceList devices = {dev("ups1", {{"verified_online", "true"}}), dev("ups2", {{"verified_online", "TRUE"}}),
                              dev("ups3", {}), dev("ups4", {})};
  const SnapshotMap snaps = {{"ups1", reading("ups1", false, {{"ups.status", std::string("OL")}})},
                             {"ups2", reading("ups2", false, {})},
                             {"ups3", reading("ups3", false, {})}};
  const CloudReadyBatch batch = app_->prepareCloudReadyBatch(devices, snaps);
  ASSERT_EQ(batch.devices.size(), 1u);
  EXPECT_EQ(batch.devices[0].UpsName, "ups1");

  const auto built = app_->buildAgentV1Devices(batch.devices, batch.snapshots);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_FALSE(built[0].OnlineCommunication);
  EXPECT_EQ(built[0].Variables["ups.status"], "OFFLINE");
  EXPECT_TRUE(built[0].SupportedCommands.empty());

  // A parsed status with its raw text wins over OFFLINE.
  const SnapshotMap withStatus = {{"ups1", reading("ups1", false, {}, "OB LB")}};
  EXPECT_EQ(app_->buildAgentV1Devices(batch.devices, withStatus)[0].Variables["ups.status"], "OB LB");
}

TEST_F(CloudBatch, IdentityFieldsAndTheirFillIns) {
  struct Case {
    const char* name;
    nutmanager::OptionMap options;
    collector::MetricMap metrics;
    std::string mfr, model, serial, type;
    std::map<std::string, std::string> vars;  // expected variable texts ("" = absent)
  };
  const std::vector<Case> cases = {
      {"maker from ups.mfr fills device.mfr",
       {},
       {{"ups.mfr", std::string("Acme")}, {"ups.model", std::string("Brick 1500")}},
       "Acme", "Acme Brick 1500", "", "ups",
       {{"device.mfr", "Acme"}, {"ups.mfr", "Acme"}, {"device.model", "Acme Brick 1500"}, {"ups.model", "Brick 1500"},
        {"device.type", "ups"}}},
      {"vendor option fills both",
       {{"vendor", " Volta "}},
       {},
       "Volta", "", "", "ups",
       {{"device.mfr", "Volta"}, {"ups.mfr", "Volta"}}},
      {"generic model not filled in",
       {},
       {},
       "", "Generic Power Device", "", "ups",
       {{"device.model", ""}, {"ups.model", ""}}},
      {"placeholder serial gives way to cached_serial; the variables keep their own",
       {{"cached_serial", "CS-77"}, {"cached_type", "PDU"}},
       {{"device.serial", std::string("n/a")}, {"ups.serial", std::string("0000")}},
       "", "", "CS-77", "pdu",
       {{"device.serial", "n/a"}, {"ups.serial", "0000"}, {"device.type", "pdu"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceList devices = {dev("ups1", c.options)};
    const SnapshotMap snaps = {{"ups1", reading("ups1", false, c.metrics)}};
    const auto built = app_->buildAgentV1Devices(devices, snaps);
    ASSERT_EQ(built.size(), 1u);
    const auto& d = built[0];
    EXPECT_EQ(d.Manufacturer, c.mfr);
    if (!c.model.empty()) {
      EXPECT_EQ(d.Model, c.model);
    }
    EXPECT_EQ(d.SerialNumber, c.serial);
    EXPECT_EQ(d.DeviceType, c.type);
    EXPECT_EQ(d.SourceBus, "other");
    EXPECT_FALSE(d.DeviceUID.empty());
    for (const auto& [k, want] : c.vars) {
      if (want.empty()) {
        EXPECT_FALSE(d.Variables.contains(k)) << k;
      } else {
        ASSERT_TRUE(d.Variables.contains(k)) << k;
        EXPECT_EQ(d.Variables[k], want) << k;
      }
    }
  }
}

TEST_F(CloudBatch, CommandsNeedTheMasterSwitchAndTheDevice) {
  const DeviceList devices = {dev("ups1", {{"allow_commands", " True "}})};
  const SnapshotMap snaps = {{"ups1", reading("ups1", false, {})}};
  const auto d = app_->buildAgentV1Devices(devices, snaps)[0];
  EXPECT_FALSE(d.CommandsAllowed);  // the master switch is off by default
  EXPECT_FALSE(d.MasterCommandsEnabled);
}

TEST_F(CloudBatch, FiltersDecideBetweenSendingFilingAndHoldingBack) {
  const DeviceList devices = {dev("ups1", {{"verified_online", "true"}})};
  const SnapshotMap snaps = {{"ups1", reading("ups1", false, {{"input.voltage", 230.0}})}};

  // Connected: the first batch goes, an unchanged one is held, a forced one goes anyway.
  app_->dispatchSmartDeadbandTelemetry(devices, snaps, false);
  app_->dispatchSmartDeadbandTelemetry(devices, snaps, false);
  app_->dispatchSmartDeadbandTelemetry(devices, snaps, true);
  auto sent = transport_->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].filed);
  EXPECT_FALSE(sent[1].filed);
  EXPECT_EQ(transport_->suppressed.load(), 1);

  // Offline: the offline filter learnt the sent state, so an unchanged batch is not filed.
  transport_->connected = false;
  app_->dispatchSmartDeadbandTelemetry(devices, snaps, false);
  EXPECT_TRUE(transport_->take().empty());
  EXPECT_EQ(transport_->suppressed.load(), 2);
  // A change is filed.
  const SnapshotMap moved = {{"ups1", reading("ups1", true, {{"input.voltage", 180.0}})}};
  app_->dispatchSmartDeadbandTelemetry(devices, moved, false);
  sent = transport_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].filed);

  // Nothing for an empty list or a list without readings.
  app_->dispatchSmartDeadbandTelemetry({}, snaps, true);
  app_->dispatchSmartDeadbandTelemetry({dev("ups9", {})}, snaps, true);
  EXPECT_TRUE(transport_->take().empty());
}

TEST_F(CloudBatch, ExitSendsThePrunedRosterOnlyWhenSomeWereDropped) {
  app_->replaceDevices({dev("ups1", {{"verified_online", "true"}}), dev("ups2", {}), dev("ups3", {})});
  app_->replaceSnapshots({{"ups1", reading("ups1", false, {})},
                          {"ups2", reading("ups2", false, {})},
                          {"ups3", reading("ups3", false, {})}});
  app_->gracefulTeardown();
  const auto sent = transport_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].filed);
  ASSERT_EQ(sent[0].devices.size(), 1u);
  EXPECT_EQ(sent[0].devices[0].UpsName, "ups1");
  EXPECT_NE(test::readText(root_ / "usb_debug_trace.txt").find("persisted 1 active UPS device(s), pruned 2"),
            std::string::npos);
}

}  // namespace
}  // namespace vorda::app
