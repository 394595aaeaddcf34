// The App's auto-shutdown glue with a recording shutdown runner (never the real program), a
// recording cloud transport and a fake clock.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "collector/event_history.h"
#include "collector/status.h"
#include "common/clock.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
using namespace std::chrono_literals;
using collector::TelemetrySnapshot;

// One ordered journal of what reached the outside: program runs and cloud events.
struct Journal {
  // Guards the three members below. The runner in Glue locks it itself and writes to lines
  // directly instead of through add(), which would lock the same non-recursive mutex twice.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> argv;
  int failuresLeft = 0;
  void add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  // Returns the lines and leaves the list empty, so a check sees only what happened since the one
  // before.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

class RecordingTransport final : public mqtt::MqttTransport {
 public:
  explicit RecordingTransport(Journal& j) : MqttTransport("", ""), j_(j) {}
  bool IsConfigured() const override { return true; }
  void PublishEvent(const std::string& ups, const std::string& type,
                    const std::map<std::string, std::string>& d) override {
    std::string line = "cloud " + ups + " " + type;
    // std::map walks its keys in sorted order, so the text is the same on every run: delay_sec,
    // device_uid, reason.
    for (const auto& [k, v] : d) line += " " + k + "=" + v;
    j_.add(line);
  }

 private:
  Journal& j_;
};

// A status of exactly "OL" gets 230 V input, anything else 0 V, so status and voltage agree about
// mains. No output voltage is given, which is why the messages show Out=n/a.
TelemetrySnapshot reading(const std::string& slot, const std::string& uid, const std::string& status, int64_t charge) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.DeviceUID = uid;
  s.OnlineCommunication = true;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(status));
  s.Metrics = std::make_shared<collector::MetricMap>(collector::MetricMap{
      {"ups.status", status}, {"battery.charge", charge}, {"input.voltage", status == "OL" ? 230.0 : 0.0}});
  return s;
}

// Wires one App to the journal, the fake clock and a temporary root. The callbacks given to the
// App hold this and a pointer to clock_, so the object must stay where it was built and outlive
// the App.
class Glue {
 public:
  // target goes into the JSON as it is, without escaping, and extra is appended after the last
  // field, so it has to begin with a comma.
  explicit Glue(const std::string& target, const std::string& extra = "") {
    test::writeText(root_ / "agent_config.json",
                    R"({"gateway_id":"gw1","snmp_auto_lan":false,"poll_interval_sec":5,"auto_shutdown_enabled":true,)"
                    R"("shutdown_delay_sec":30,"shutdown_target_device_uid":")" +
                        target + "\"" + extra + "}");
    AppOptions o;
    o.appRoot = root_.path().string();
    o.clock = &clock_;
    o.traceToStdout = false;
    o.mqttTransport = [this] { return std::make_unique<RecordingTransport>(journal_); };
    // argv[0] is left out of the line because it may be a full path; the whole argv is kept apart
    // for the check of the program's name. The run is recorded before its outcome is chosen, so
    // failed attempts show up in the journal as well.
    o.shutdownRunner = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::lock_guard lk(journal_.mu);
      journal_.argv.push_back(argv);
      std::string line = "run";
      for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
      journal_.lines.push_back(line);
      platform::RunResult r;
      if (journal_.failuresLeft > 0) {
        --journal_.failuresLeft;
        r.exitCode = 1;
        r.output = "Failed to talk to logind";
        r.succeeded = fail(argv[0] + " exited with code 1");
      } else {
        r.exitCode = 0;
      }
      return r;
    };
    app_ = App::NewApp(o);
    devices_ = {DeviceDescriptor{"ups1", "USB", "usbhid-ups", "auto", nullptr},
                DeviceDescriptor{"ups2", "USB", "usbhid-ups", "auto", nullptr}};
  }
  // Auto-advance is switched on first so that a thread waiting on the fake clock can finish. The
  // App is then destroyed here, while the clock, the journal and the directory still exist.
  ~Glue() {
    clock_.setAutoAdvance(true);
    app_.reset();
  }

  // One poll cycle: ups2 on mains, ups1 as given; the clock moves by `after` first.
  void cycle(std::chrono::seconds after, const std::string& status, int64_t charge) {
    clock_.advance(after);
    SnapshotMap snaps{{"ups1", reading("ups1", "UID-1", status, charge)},
                      {"ups2", reading("ups2", "UID-2", "OL", 100)}};
    // Called directly on the test's thread, so the tests can take the journal as soon as the cycle
    // returns.
    app_->evaluateAutoShutdown(devices_, snaps);
  }

  App& app() { return *app_; }
  Journal& journal() { return journal_; }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    if (auto* store = app_->eventHistory()) {
      for (const auto& e : store->GetRecentEvents(50)) out.push_back(e.EventType + " " + e.SnmpVersion + " " + e.Summary);
    }
    return out;
  }

 private:
  test::TempDir root_;
  FakeClock clock_;
  Journal journal_;
  std::unique_ptr<App> app_;
  DeviceList devices_;
};

// The battery threshold is not in the configuration, so the default of 20% applies. 15% at 0 s is
// the first breach and shows 1/2; 14% ten seconds later confirms it. The program runs before the
// cloud hears of it, so an announcement means that a timer was set.
TEST(AutoShutdownGlue, SchedulesFirstThenAnnouncesOnceAndCancelsOnMains) {
  Glue g(" UID-1 ");  // stored with blanks: matched trimmed
  g.cycle(0s, "OB DISCHRG", 15);
  EXPECT_TRUE(g.journal().take().empty());
  EXPECT_NE(g.app().shutdownBanner().find("Pending confirmation (1/2)"), std::string::npos);
  EXPECT_FALSE(g.app().shutdownTriggered());

  g.cycle(10s, "OB DISCHRG", 14);
  const std::string reason = "Battery charge 14% reached threshold 20% (In=0V, Out=n/a, Batt=14%)";
  // The delay of 30 s becomes +1 for the program, which takes whole minutes, while the event and
  // the banner keep the 30 s.
  EXPECT_EQ(g.journal().take(),
            (std::vector<std::string>{"run -h +1 VordaAgent Auto-Shutdown: " + reason,
                                      "cloud ups1 PC_AUTO_SHUTDOWN_INITIATED delay_sec=30 device_uid=UID-1 reason=" +
                                          reason}));
  EXPECT_TRUE(g.app().shutdownTriggered());
  EXPECT_EQ(g.app().shutdownBanner(), "Shutdown scheduled in 30s (Confirmed 2/2): " + reason);
  EXPECT_EQ(g.records(), (std::vector<std::string>{"PC_AUTO_SHUTDOWN_INITIATED shutdown System Auto-Shutdown "
                                                   "scheduled in 30s: " + reason}));
  const std::string trace = g.app().GetDebugTrace();
  EXPECT_NE(trace.find("[Auto-Shutdown] shutdown counts whole minutes: the delay of 30s is scheduled as +1 min."),
            std::string::npos);
  EXPECT_NE(trace.find("[Auto-Shutdown] Windows shutdown.exe timer armed (30s)."), std::string::npos);

  // Still on battery: nothing runs again.
  g.cycle(5s, "OB DISCHRG", 10);
  g.cycle(5s, "OB DISCHRG", 9);
  EXPECT_TRUE(g.journal().take().empty());

  // Mains back on two readings: one cancel with the confirmation text as its reason.
  g.cycle(5s, "OL", 9);
  // One mains reading is not enough: the cancel needs two as well, so a short return of power
  // leaves the timer running.
  EXPECT_TRUE(g.journal().take().empty());
  g.cycle(5s, "OL", 10);
  const auto after = g.journal().take();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "run -c");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(after[1].rfind("cloud ups1 PC_AUTO_SHUTDOWN_CANCELLED device_uid=UID-1 reason=Mains input and output "
                           "voltage restored (Confirmed 2/2: In=230V, Out=n/a, Batt=10%)",
                           0),
            0u)
      << after[1];
  EXPECT_FALSE(g.app().shutdownTriggered());
  EXPECT_EQ(g.records().size(), 1u);  // no record for a cancel
  {
    std::lock_guard lk(g.journal().mu);
    for (const auto& argv : g.journal().argv) EXPECT_EQ(std::filesystem::path(argv[0]).filename(), "shutdown");
  }
}

// Forty breaching cycles give three runs, because the App gives up after three failed attempts.
// The 100 failures set here are more than the cycles could use, so the limit can't come from the
// fake running out of them.
TEST(AutoShutdownGlue, FailedRunsAnnounceNothingAndAreBounded) {
  Glue g("ups1");  // a slot name matches too
  g.journal().failuresLeft = 100;
  int runs = 0;
  for (int i = 0; i < 40; ++i) {
    g.cycle(5s, "OB DISCHRG", 10);
    for (const auto& l : g.journal().take()) {
      EXPECT_EQ(l.rfind("run -h +1 ", 0), 0u) << l;  // never a cloud event for a failed shutdown
      ++runs;
    }
  }
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(g.records().empty());
  EXPECT_FALSE(g.app().shutdownTriggered());
  EXPECT_EQ(g.app().shutdownBanner().rfind("Failed to schedule system shutdown: shutdown failed (exit=1): ", 0),
            0u)
      << g.app().shutdownBanner();
  const std::string trace = g.app().GetDebugTrace();
  EXPECT_NE(trace.find("[Auto-Shutdown] ERROR invoking shutdown.exe: shutdown failed (exit=1):"), std::string::npos);
  EXPECT_NE(trace.find("Not trying the shutdown again after 3 failed attempts"), std::string::npos);

  // Mains returns; the next discharge may try again, and this time the program works.
  g.journal().failuresLeft = 0;
  // A single mains reading is enough to lift the limit. The two discharge readings after it
  // confirm a breach again, which gives one run and one event.
  g.cycle(5s, "OL", 50);
  g.cycle(5s, "OB DISCHRG", 10);
  g.cycle(10s, "OB DISCHRG", 10);
  const auto lines = g.journal().take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("run -h +1 ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("cloud ups1 PC_AUTO_SHUTDOWN_INITIATED", 0), 0u);
  EXPECT_TRUE(g.app().shutdownTriggered());
}

TEST(AutoShutdownGlue, TargetAbsentDisabledAndManualCancel) {
  Glue g("UID-9");  // no such device: nothing is evaluated
  g.cycle(0s, "OB DISCHRG", 5);
  g.cycle(10s, "OB DISCHRG", 5);
  EXPECT_TRUE(g.journal().take().empty());
  EXPECT_EQ(g.app().shutdownBanner(), "Standing by.");

  shutdown::ShutdownConfig c;
  c.Enabled = true;
  c.TargetDeviceUID = "  UID-1\t";
  c.BatteryPct = 101;
  EXPECT_EQ(g.app().SaveAutoShutdownConfig(c), "The battery threshold must be between 0 and 100 %.");
  EXPECT_EQ(g.app().config().ShutdownTargetDeviceUID, "UID-9");  // refused: nothing changed
  c.BatteryPct = -1;
  EXPECT_NE(g.app().SaveAutoShutdownConfig(c), "OK");
  c.BatteryPct = 20;
  // NaN is neither below nor above a bound, so a check that asks only those two questions would
  // let it through; this case makes sure it is refused.
  c.RuntimeMin = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(g.app().SaveAutoShutdownConfig(c), "OK");
  c.RuntimeMin = 0;
  EXPECT_EQ(g.app().SaveAutoShutdownConfig(c), "OK");
  // The blanks and the tab around the identifier are gone once it is saved, whereas one written by
  // hand is trimmed when it is matched.
  EXPECT_EQ(g.app().config().ShutdownTargetDeviceUID, "UID-1");
  EXPECT_NE(g.app().GetDebugTrace().find("Saved Auto-Shutdown config (enabled=true, target=UID-1)"), std::string::npos);

  g.cycle(5s, "OB DISCHRG", 5);
  g.cycle(10s, "OB DISCHRG", 5);
  EXPECT_EQ(g.journal().take().size(), 2u);  // run and cloud event
  ASSERT_TRUE(g.app().shutdownTriggered());

  // Disabling keeps the system timer and the banner.
  c.Enabled = false;
  EXPECT_EQ(g.app().SaveAutoShutdownConfig(c), "OK");
  g.cycle(5s, "OB DISCHRG", 5);
  EXPECT_TRUE(g.app().shutdownTriggered());
  EXPECT_TRUE(g.journal().take().empty());

  // The operator cancels: one cancel run, no event.
  g.app().CancelScheduledShutdown();
  EXPECT_EQ(g.journal().take(), (std::vector<std::string>{"run -c"}));
  EXPECT_FALSE(g.app().shutdownTriggered());
  EXPECT_EQ(g.app().shutdownBanner(), "Scheduled system shutdown cancelled manually.");
  EXPECT_NE(g.app().GetDebugTrace().find("[Auto-Shutdown] Manual shutdown /a requested (err=none, out=)"),
            std::string::npos);

  // Enabled again while the battery stays low: two fresh readings schedule again.
  c.Enabled = true;
  EXPECT_EQ(g.app().SaveAutoShutdownConfig(c), "OK");
  // The battery was low throughout, but the earlier confirmation no longer counts, so this reading
  // is the first of two.
  g.cycle(5s, "OB DISCHRG", 5);
  EXPECT_TRUE(g.journal().take().empty());
  g.cycle(10s, "OB DISCHRG", 5);
  EXPECT_EQ(g.journal().take().size(), 2u);
}

TEST(AutoShutdownGlue, HandEditedPercentagesAreClamped) {
  // A threshold of -5 % written by hand counts as 0 (off): no reading breaches.
  Glue g("UID-1", R"(,"shutdown_battery_pct":-5,"shutdown_runtime_min":0,"shutdown_on_lb_flag":false)");
  // With the runtime limit at 0 and the flag false, the charge threshold is the one setting under
  // test. The banner checked below shows that the readings were evaluated and found to be no
  // breach, not skipped.
  g.cycle(0s, "OB DISCHRG", 95);
  g.cycle(10s, "OB DISCHRG", 95);
  EXPECT_TRUE(g.journal().take().empty());
  EXPECT_NE(g.app().shutdownBanner().find("On battery discharge"), std::string::npos);
}

}  // namespace
}  // namespace vorda::app
