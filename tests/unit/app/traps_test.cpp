// The agent's handling of an accepted trap: the judgement against the live read, and what one
// trap leaves behind (event records, cloud events, page events, the refreshed snapshot, a fast
// poll), with the live read stood in.

#include "app/app_traps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <mutex>

#include "app/app.h"
#include "collector/status.h"
#include "common/sqlite.h"
#include "support/fake_firewall.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {

collector::TelemetrySnapshot snapshotWith(const std::string& status, std::optional<collector::MetricValue> volts) {
  collector::TelemetrySnapshot s;
  s.UpsName = "ups1";
  s.DeviceUID = "uid-ups1";
  s.OnlineCommunication = true;
  if (!status.empty()) s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(status));
  collector::MetricMap m{{"ups.status", status}, {"ups.model", std::string("Rack 1500")}};
  if (volts) m["input.voltage"] = *volts;
  s.Metrics = std::make_shared<collector::MetricMap>(std::move(m));
  return s;
}

collector::MetricMap probeWith(const std::string& status, std::optional<double> volts) {
  collector::MetricMap m;
  if (!status.empty()) m["ups.status"] = status;
  if (volts) m["input.voltage"] = *volts;
  return m;
}

trapreceiver::DecodedTrap decoded(const std::string& severity, bool test = false) {
  trapreceiver::DecodedTrap d;
  d.TrapOID = "1.3.6.1.2.1.33.2.0.1";
  d.TrapName = "upsTrapOnBattery";
  d.MibModule = "UPS-MIB (RFC 1628)";
  d.Severity = severity;
  d.Summary = "UPS Switched to Battery Power (AC Input Interrupted)";
  if (test) d.EventType = std::string(trapreceiver::kEventTestTrap);
  return d;
}

TEST(TrapJudgement, LiveStateAdjustsSummaryAndSeverity) {
  const std::string s = "UPS Switched to Battery Power (AC Input Interrupted)";
  struct Case {
    const char* what;
    std::string severity;
    bool testTrap;
    std::string before;
    std::optional<collector::MetricValue> beforeVolts;
    std::string live;
    std::optional<double> liveVolts;
    std::string wantSummary;
    std::string wantSeverity;
    std::string wantAfter;
    bool wantChanged;
  };
  const Case cases[] = {
      {"mains to battery", "info", false, "OL", 230.0, "OB", 231.0,
       s + " [Live State: Normal Power -> Running on Battery]", "warning", "OB", true},
      {"low battery is critical whatever was decoded", "normal", false, "OL", {}, "OB LB", {},
       s + " [Live State: Normal Power -> Running on Battery, Low Battery]", "critical", "OB LB", true},
      {"never lowered", "critical", false, "OB", {}, "OL", {},
       s + " [Live State: Running on Battery -> Normal Power]", "critical", "OL", true},
      {"unchanged status: decoded severity stands", "warning", false, "OB", {}, "OB", {}, s, "warning", "OB", false},
      {"input voltage moved 2 V or more", "info", false, "OL", 229.6, "OL", 231.7,
       s + " [Input Voltage: 230V -> 232V]", "info", "OL", false},
      {"voltage as text", "info", false, "OL", std::string("229.6"), "OL", 231.7,
       s + " [Input Voltage: 230V -> 232V]", "info", "OL", false},
      {"input voltage moved less than 2 V", "info", false, "OL", 229.6, "OL", 231.5, s, "info", "OL", false},
      {"test trap verified", "info", true, "OL", 230.0, "OL", 230.0,
       s + " (Verified \u2014 Live UPS power normal)", "info", "OL", false},
      {"no answer: decoded stands, a test trap is still verified", "info", true, "OL", 230.0, "", {},
       s + " (Verified \u2014 Live UPS power normal)", "info", "", false},
      {"no earlier reading", "info", false, "", {}, "OB", {}, s, "info", "OB", false},
      // A NUT driver's full token set is kept: the probe cannot see CHRG, which is no change.
      {"driver tokens the probe cannot see", "info", false, "OL CHRG", {}, "OL", {}, s, "info", "OL CHRG", false},
      {"letter case and order are no change", "info", false, "ALARM ol", {}, "OL ALARM", {}, s, "info",
       "OL ALARM", false},
      {"battery to mains drops the stale charge direction", "warning", false, "OB DISCHRG HB", {}, "OL", {},
       s + " [Live State: Running on Battery, Discharging, High Battery -> Normal Power, High Battery]", "warning",
       "OL HB", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto last = snapshotWith(c.before, c.beforeVolts);
    const auto view = judgeTrapAgainstLiveState(decoded(c.severity, c.testTrap), &last, probeWith(c.live, c.liveVolts));
    EXPECT_EQ(view.summary, c.wantSummary);
    EXPECT_EQ(view.severity, c.wantSeverity);
    EXPECT_EQ(view.beforeStatus, c.before);
    EXPECT_EQ(view.afterStatus, c.wantAfter);
    EXPECT_EQ(view.statusChanged, c.wantChanged);
  }
  // No snapshot at all: the decoded trap stands.
  const auto view = judgeTrapAgainstLiveState(decoded("info"), nullptr, probeWith("OB", 230.0));
  EXPECT_EQ(view.summary, s);
  EXPECT_FALSE(view.statusChanged);
}

class RecordingShell final : public ShellContext {
 public:
  void emit(const std::string& event, const json::Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(event, payload);
  }
  void show() override {}
  void unminimise() override {}
  void setAlwaysOnTop(bool) override {}
  void hide() override {}
  void quit() override {}
  std::mutex mu;
  std::vector<std::pair<std::string, json::Json>> events;
};

struct CloudEvent {
  std::string ups, type;
  std::map<std::string, std::string> details;
};

class AppTraps : public testing::Test {
 protected:
  void SetUp() override {
    test::writeText(root_ / "agent_config.json", R"({"snmp_auto_lan": false, "trap_receiver_enabled": false})");
    AppOptions o;
    o.appRoot = root_.path().string();
    o.traceToStdout = false;
    o.monitorHooks.fastProbeSnmpDirect = [this](const std::string& target, const std::string& version,
                                                const std::string& community, const dpapi::SnmpV3Credentials&) {
      {
        std::lock_guard lk(mu_);
        probes_.push_back(target + " " + version + " " + community);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      if (slowProbe_) slowProbe_();
      std::lock_guard lk(mu_);
      --inFlight_;
      return live_;
    };
    o.monitorHooks.onCloudEvent = [this](const std::string& ups, const std::string& type,
                                         const std::map<std::string, std::string>& details) {
      std::lock_guard lk(mu_);
      cloud_.push_back({ups, type, details});
    };
    app_ = App::NewApp(o);
    nutmanager::DeviceDescriptor a{"ups1", "SNMP (127.0.0.1)", "ietf-snmp", "127.0.0.1:1161",
                                   nutmanager::makeOptions({{"community", "Secret-c0mm"}})};
    nutmanager::DeviceDescriptor b{"ups2", "SNMP (127.0.0.1)", "snmp-ups", "127.0.0.1:1161",
                                   nutmanager::makeOptions({{"community", "Secret-c0mm"}})};
    app_->replaceDevices({a, b});
    auto s1 = snapshotWith("OL", 230.0);
    auto s2 = snapshotWith("OL CHRG", 230.0);
    s2.UpsName = "ups2";
    s2.DeviceUID = "uid-ups2";
    app_->replaceSnapshots({{"ups1", s1}, {"ups2", s2}});
  }

  trapreceiver::IncomingTrapEvent trapFor(std::vector<std::string> slots) {
    trapreceiver::IncomingTrapEvent ev;
    ev.ReceivedAt = std::chrono::system_clock::now();
    ev.SourceIP = "127.0.0.1";
    ev.SourcePort = 40162;
    ev.SnmpVersion = "v2c";
    for (const auto& slot : slots) {
      trapreceiver::AuthorizedSnmpDevice d;
      d.UpsName = slot;
      d.Target = "127.0.0.1:1161";
      d.CleanIP = "127.0.0.1";
      d.SnmpVersion = "v2c";
      d.Community = "Secret-c0mm";
      ev.MatchedDevs.push_back(d);
    }
    ev.Decoded = decoded("warning");
    ev.Decoded.VarBinds["upsSecondsOnBattery"] = std::int64_t{12};
    return ev;
  }

  test::TempDir root_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  collector::MetricMap live_ = probeWith("OB", 229.0);
  std::function<void()> slowProbe_;  // set before the first trap
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<std::string> probes_;
  std::vector<CloudEvent> cloud_;
};

TEST_F(AppTraps, OneTrapForTwoDevices) {
  RecordingShell shell;
  app_->attachShell(&shell);
  app_->handleIncomingTrap(trapFor({"ups1", "ups2"}));

  // Each device was read live with its own settings.
  ASSERT_EQ(probes_.size(), 2u);
  EXPECT_EQ(probes_[0], "127.0.0.1:1161 v2c Secret-c0mm");

  // Two records, newest first.
  const auto events = app_->eventHistory()->GetRecentEvents(10);
  ASSERT_EQ(events.size(), 2u);
  const auto& r1 = events[1];
  EXPECT_GT(r1.ID, 0);
  EXPECT_EQ(r1.UpsName, "ups1");
  EXPECT_EQ(r1.DeviceUID, "uid-ups1");  // from the snapshot: the registry gave none
  EXPECT_EQ(r1.SourceIP, "127.0.0.1");
  EXPECT_EQ(r1.SnmpVersion, "v2c");
  EXPECT_EQ(r1.TrapOID, "1.3.6.1.2.1.33.2.0.1");
  EXPECT_EQ(r1.EventType, "SNMP_TRAP_RECEIVED");
  EXPECT_EQ(r1.Severity, "warning");
  EXPECT_EQ(r1.Summary, "UPS Switched to Battery Power (AC Input Interrupted) [Live State: Normal Power -> Running "
                        "on Battery]");
  ASSERT_TRUE(r1.Details);
  const auto& d = *r1.Details;
  EXPECT_EQ(d.size(), 11u);
  EXPECT_EQ(d["source_port"], 40162);
  EXPECT_EQ(d["trap_name"], "upsTrapOnBattery");
  EXPECT_EQ(d["mib_module"], "UPS-MIB (RFC 1628)");
  EXPECT_EQ(d["varbinds"]["upsSecondsOnBattery"], 12);
  EXPECT_EQ(d["before_status"], "OL");
  EXPECT_EQ(d["after_status"], "OB");
  // The second device's driver tokens the probe cannot see are kept.
  EXPECT_EQ((*events[0].Details)["before_status"], "OL CHRG");
  EXPECT_EQ((*events[0].Details)["after_status"], "OB");

  // The snapshots show the live state before the next poll; unread metrics are kept.
  const auto snaps = app_->latestSnapshots();
  const auto& s1 = snaps.at("ups1");
  EXPECT_EQ(s1.Status->Raw, "OB");
  EXPECT_TRUE(s1.Status->OnBattery);
  EXPECT_EQ(std::get<std::string>(s1.Metrics->at("ups.status")), "OB");
  EXPECT_EQ(std::get<double>(s1.Metrics->at("input.voltage")), 229.0);
  EXPECT_EQ(std::get<std::string>(s1.Metrics->at("ups.model")), "Rack 1500");

  // Two cloud events and two pairs of page events; one fast poll.
  ASSERT_EQ(cloud_.size(), 2u);
  EXPECT_EQ(cloud_[0].ups, "ups1");
  EXPECT_EQ(cloud_[0].type, "SNMP_TRAP_RECEIVED");
  EXPECT_EQ(cloud_[0].details.at("source_port"), "40162");
  EXPECT_EQ(cloud_[0].details.at("varbinds"), R"({"upsSecondsOnBattery":12})");
  EXPECT_EQ(cloud_[0].details.at("severity"), "warning");
  ASSERT_EQ(shell.events.size(), 4u);
  EXPECT_EQ(shell.events[0].first, "snmp-trap-received");
  EXPECT_EQ(shell.events[0].second["ups_name"], "ups1");
  EXPECT_EQ(shell.events[0].second["id"], r1.ID);
  EXPECT_EQ(shell.events[1].first, "dashboard-fast-refresh");
  EXPECT_EQ(shell.events[1].second, true);
  EXPECT_EQ(shell.events[2].second["ups_name"], "ups2");
  EXPECT_EQ(app_->pendingFastPolls(), 1u);

  // The community stays out of the log, the records and the cloud events.
  EXPECT_EQ(app_->GetDebugTrace().find("Secret-c0mm"), std::string::npos);
  EXPECT_NE(app_->GetDebugTrace().find("[SNMP TRAP V2C] ups1 (127.0.0.1) -> UPS Switched to Battery Power"),
            std::string::npos);
  for (const auto& e : events) EXPECT_EQ(collector::toJson(e).dump().find("Secret-c0mm"), std::string::npos);
  for (const auto& c : cloud_) {
    for (const auto& [k, v] : c.details) EXPECT_EQ(v.find("Secret-c0mm"), std::string::npos) << k;
  }
  app_->detachShell();
}

TEST_F(AppTraps, BeforeTheWindowAndWithoutAnAnswer) {
  live_ = {};  // the device does not answer
  app_->handleIncomingTrap(trapFor({"ups1"}));
  const auto events = app_->eventHistory()->GetRecentEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Summary, "UPS Switched to Battery Power (AC Input Interrupted)");
  EXPECT_EQ(events[0].Severity, "warning");
  EXPECT_EQ((*events[0].Details)["after_status"], "");
  EXPECT_EQ(cloud_.size(), 1u);
  EXPECT_EQ(app_->latestSnapshots().at("ups1").Status->Raw, "OL");  // untouched

  // A device deleted meanwhile is not brought back.
  live_ = probeWith("OB", {});
  app_->replaceSnapshots({});
  app_->handleIncomingTrap(trapFor({"ups1"}));
  EXPECT_TRUE(app_->latestSnapshots().empty());
  EXPECT_EQ(app_->eventHistory()->GetRecentEvents(10).size(), 2u);
  // One fast poll per trap, the queue permitting.
  EXPECT_GE(app_->pendingFastPolls(), 1u);

  // The sender's texts cannot start a line of their own in the log; the record keeps them.
  auto forged = trapFor({"ups1"});
  forged.Decoded.Summary = "UPS Notification: on battery\r\n[00:00:00.000] Forged line";
  app_->handleIncomingTrap(forged);
  EXPECT_EQ(app_->GetDebugTrace().find("\n[00:00:00.000] Forged line"), std::string::npos);
  EXPECT_NE(app_->GetDebugTrace().find("on battery??[00:00:00.000] Forged line"), std::string::npos);
  EXPECT_EQ(app_->eventHistory()->GetRecentEvents(1).front().Summary, forged.Decoded.Summary);
}

// A slow device that sends trap after trap costs one live read at a time. The traps that
// arrive while a read is under way wait for the next read, which serves them all; each still
// gets its event record, and the change the read found is reported once.
TEST_F(AppTraps, ASlowDeviceHasOneLiveReadAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slowProbe_ = [released] { released.wait(); };
  auto* rx = app_->trapReceiver();
  ASSERT_NE(rx, nullptr);
  rx->SyncDevices({app_->deviceList().at(0)}, {}, {}, {});  // ups1 alone, at 127.0.0.1
  std::ifstream in(test::sourceDir() / "tests/fixtures/traps/valid_v2c_trap.bin", std::ios::binary);
  const std::vector<std::uint8_t> trap{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto readsStarted = [&] {
    std::lock_guard lk(mu_);
    return probes_.size();
  };
  // The first trap's read is under way (and hangs) before the others arrive.
  const int traps = 40;
  rx->processDatagram(trap, "127.0.0.1", 40000, {});
  ASSERT_TRUE(test::waitUntil([&] { return readsStarted() >= 1; }, std::chrono::seconds(20)));
  for (int i = 1; i < traps; ++i) rx->processDatagram(trap, "127.0.0.1", 40000 + i, {});
  ASSERT_EQ(rx->receivedCount(), traps);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for any other read to begin
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(maxInFlight_, 1);
    EXPECT_EQ(probes_.size(), 1u);
  }
  release.set_value();
  ASSERT_TRUE(test::waitUntil([&] { return app_->eventHistory()->GetRecentEvents(100).size() == traps; },
                              std::chrono::seconds(20)));
  app_->joinBackgroundTasks();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(maxInFlight_, 1);
    EXPECT_EQ(probes_.size(), 2u) << "the first trap's read, then one read for the 39 that waited";
  }
  const auto events = app_->eventHistory()->GetRecentEvents(100);
  const auto changed = std::count_if(events.begin(), events.end(), [](const collector::UpsEventRecord& e) {
    return e.Summary.find("[Live State: Normal Power -> Running on Battery]") != std::string::npos;
  });
  EXPECT_EQ(changed, 1);
  for (const auto& e : events) EXPECT_EQ((*e.Details)["after_status"], "OB");
  EXPECT_EQ(app_->latestSnapshots().at("ups1").Status->Raw, "OB");
  EXPECT_GE(app_->pendingFastPolls(), 1u);
}

// What waits for a hanging device is bounded: past the queue's size traps are refused, and
// one line says how many once the device answers.
TEST_F(AppTraps, TheTrapsWaitingForOneDeviceAreBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slowProbe_ = [released] { released.wait(); };
  auto* rx = app_->trapReceiver();
  rx->SyncDevices({app_->deviceList().at(0)}, {}, {}, {});
  std::ifstream in(test::sourceDir() / "tests/fixtures/traps/valid_v2c_trap.bin", std::ios::binary);
  const std::vector<std::uint8_t> trap{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  rx->processDatagram(trap, "127.0.0.1", 40000, {});
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lk(mu_);
        return !probes_.empty();
      },
      std::chrono::seconds(20)));
  // Local senders all count as the local device; several of them pass the per-sender limit.
  const size_t more = DeviceTrapQueues::kMaxWaiting + 44;
  for (size_t i = 0; i < more; ++i) rx->processDatagram(trap, "127.0.0." + std::to_string(2 + i % 100), 40000, {});
  ASSERT_EQ(rx->receivedCount(), static_cast<int64_t>(more + 1));
  release.set_value();
  // Every record is in the store's file; its memory holds only the newest.
  const auto stored = [&] {
    auto db = sqlite::Database::open(root_.path() / "nut-engine/var/state/ups/trap_events.db");
    if (!db) return int64_t{-1};
    auto st = db->prepare("SELECT COUNT(*) FROM ups_events");
    if (!st || !st->step().value_or(false)) return int64_t{-1};
    return st->columnInt64(0);
  };
  const auto recorded = static_cast<int64_t>(1 + DeviceTrapQueues::kMaxWaiting);
  ASSERT_TRUE(test::waitUntil([&] { return stored() >= recorded; }, std::chrono::seconds(20))) << stored();
  app_->joinBackgroundTasks();
  EXPECT_EQ(stored(), recorded);
  EXPECT_NE(app_->GetDebugTrace().find(
                "[SNMP TRAP] 44 trap(s) for ups1 were not recorded: 256 were already waiting for its live read"),
            std::string::npos);
}

// The voltage sample of a live state change waits for the disk; the state lock must not wait
// with it. Another connection holds the history's write lock, so the sample's write waits (up to
// the store's busy time-out, then it would fail). The refreshed snapshot is readable while the
// write waits, and once the other connection lets go the sample is written.
TEST_F(AppTraps, TheVoltageSampleIsWrittenOutsideTheStateLock) {
  auto* vh = app_->voltageHistory();
  ASSERT_NE(vh, nullptr);
  const auto file = root_.path() / "nut-engine/var/state/ups/voltage_history.db";
  auto blocker = sqlite::Database::open(file);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  auto handled = std::async(std::launch::async, [&] { app_->handleIncomingTrap(trapFor({"ups1"})); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool live = false;
  while (!live && std::chrono::steady_clock::now() < deadline) {
    live = app_->latestSnapshots().at("ups1").Status->Raw == "OB";  // takes the state lock
    if (!live) std::this_thread::yield();
  }
  ASSERT_TRUE(blocker->exec("COMMIT"));
  ASSERT_TRUE(live);
  handled.get();
  EXPECT_EQ(vh->failedWrites(), 0u);
  EXPECT_EQ(vh->sampleCount("uid-ups1"), 1u);
}

// The page's action for the trap port's rule: the configured port, "OK" or the reason, and a
// trace line either way.
TEST(AppTrapFirewall, AuthorizeWritesTheRuleForTheConfiguredPort) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    test::TempDir root;
    test::writeText(root / "agent_config.json", R"({"snmp_auto_lan": false, "trap_listen_port": 10162})");
    test::FakeFirewallBin bin;
    bin.setStatus(test::FakeFirewallBin::activeStatus());
    bin.setRefuseAllow(refuse);
    trapreceiver::TrapFirewallOptions fo;
    fo.host.elevated = true;
    fo.host.searchPath = bin.searchPath();
    AppOptions o;
    o.appRoot = root.path().string();
    o.traceToStdout = false;
    o.trapFirewall = std::make_shared<const trapreceiver::TrapFirewall>(fo);
    auto app = App::NewApp(o);
    const std::string answer = app->AuthorizeTrapFirewall();
    const std::string trace = app->GetDebugTrace();
    if (!refuse) {
      EXPECT_EQ(answer, "OK");
      EXPECT_NE(bin.status().find("10162/udp ALLOW IN Anywhere # VordaAgent SNMP Traps (UDP-In)"), std::string::npos);
      EXPECT_NE(trace.find("Host firewall inbound rule verified for UDP port 10162."), std::string::npos) << trace;
      // Now in place: asked again, only checks run.
      const size_t before = bin.calls().size();
      EXPECT_EQ(app->AuthorizeTrapFirewall(), "OK");
      const auto calls = bin.calls();
      for (size_t i = before; i < calls.size(); ++i) EXPECT_EQ(calls[i], "ufw|status|verbose");
    } else {
      EXPECT_EQ(answer,
                "failed to add host firewall rule for UDP port 10162: ufw allow 10162/udp failed (exit status 1): "
                "ERROR: problem running ufw-init");
      EXPECT_NE(trace.find("Host firewall rule registration failed for UDP 10162: " + answer), std::string::npos)
          << trace;
    }
  }
}

}  // namespace
}  // namespace vorda::app
