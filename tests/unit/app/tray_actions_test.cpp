// The App's side of the notification-area icon: the icon's state after a poll cycle, hiding
// the window (once-per-run balloon, device list saved) and the menu reaching the App.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "collector/status.h"
#include "common/clock.h"
#include "common/paths.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using collector::TelemetrySnapshot;

// Stands in for the window and keeps the names of the calls it gets, in order, so a test can
// compare the whole sequence. Page events are dropped in emit() so that they cannot disturb those
// exact lists. The lock is needed because a test may poll the list while a menu action is still
// adding to it.
class RecordingWindow final : public ShellContext {
 public:
  void emit(const std::string&, const json::Json&) override {}
  void show() override { note("show"); }
  void unminimise() override { note("unminimise"); }
  void setAlwaysOnTop(bool on) override { note(on ? "top" : "untop"); }
  void hide() override { note("hide"); }
  void quit() override { note("quit"); }
  void note(const std::string& s) {
    std::lock_guard lk(mu);
    calls.push_back(s);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  // Hands over the list and empties it in one locked step, so the next check sees only later calls
  // and none is lost in between.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class TrayActions : public testing::Test {
 protected:
  void SetUp() override {
    test::writeText(root_ / "agent_config.json", R"({"snmp_auto_lan": false, "trap_receiver_enabled": false})");
    AppOptions o;
    o.appRoot = root_.path().string();
    o.clock = &clock_;
    o.traceToStdout = false;
    // The App's icon and the test share this one backend, which is how a test can pick menu items
    // and read back the tooltip and balloons.
    o.trayBackend = [this] { return backend_; };
    app_ = App::NewApp(o);
  }
  // The window is a local of the test body and no longer exists here, so it is detached before the
  // teardown and the background tasks can reach it.
  void TearDown() override {
    app_->detachShell();
    app_->gracefulTeardown();
    app_->joinBackgroundTasks();
  }
  static nutmanager::DeviceDescriptor dev(const std::string& slot) {
    return {slot, "USB (0001:0002)", "usbhid-ups", "auto", nutmanager::makeOptions({})};
  }
  // Status and Metrics are set even for a silent device, so online=false with an empty status
  // gives non-null but empty data plus an error text.
  static TelemetrySnapshot snap(const std::string& slot, bool online, const std::string& status) {
    TelemetrySnapshot s;
    s.UpsName = slot;
    s.DeviceUID = "uid-" + slot;
    s.OnlineCommunication = online;
    if (!online) s.Error = "DATA-STALE";
    s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(status));
    s.Metrics = std::make_shared<collector::MetricMap>();
    return s;
  }

  // Members are destroyed in reverse order: app_ goes first, while the clock it holds by pointer
  // and its root folder still exist.
  test::TempDir root_;
  FakeClock clock_;
  std::shared_ptr<tray::HeadlessTray> backend_ = std::make_shared<tray::HeadlessTray>();
  std::unique_ptr<App> app_;
};

TEST_F(TrayActions, SeverityAfterAPollCycle) {
  struct Case {
    std::string name;
    std::vector<std::string> slots;
    // Keyed by slot. A slot without an entry has not been polled yet: it counts in the tooltip but
    // does not raise the severity. In the last case three slots and one "OL" snapshot give
    // "Monitoring 3 UPS (Normal Power)".
    SnapshotMap snaps;
    std::string severity, tooltip;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {}, "normal", "VordaAgent \u2014 Ready to scan"},
      {"no snapshots yet, still counted", {"a", "b"}, {}, "normal", "VordaAgent \u2014 Monitoring 2 UPS (Normal Power)"},
      {"warning beats normal",
       {"a", "b"},
       {{"a", snap("a", true, "OL")}, {"b", snap("b", true, "OB DISCHRG")}},
       "warning",
       "VordaAgent \u2014 Monitoring 2 UPS (WARNING)"},
      {"one of three silent: critical",
       {"a", "b", "c"},
       {{"a", snap("a", true, "OL")}, {"b", snap("b", false, "")}, {"c", snap("c", true, "OL")}},
       "critical",
       "VordaAgent \u2014 Monitoring 3 UPS (CRITICAL)"},
      {"critical ends the walk before a later warning",
       {"a", "b"},
       {{"a", snap("a", true, "OB LB")}, {"b", snap("b", true, "OB")}},
       "critical",
       "VordaAgent \u2014 Monitoring 2 UPS (CRITICAL)"},
      {"only unpolled devices besides a normal one",
       {"a", "b", "c"},
       {{"b", snap("b", true, "OL")}},
       "normal",
       "VordaAgent \u2014 Monitoring 3 UPS (Normal Power)"},
  };
  // One icon serves every case, so each update must replace what the case before left; the last
  // case has to bring "critical" back down to "normal".
  app_->trayIcon()->Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nutmanager::DeviceDescriptor> devices;
    for (const auto& s : c.slots) devices.push_back(dev(s));
    app_->updateTraySeverity(devices, c.snaps);
    EXPECT_EQ(backend_->severity(), c.severity);
    EXPECT_EQ(backend_->tooltip(), c.tooltip);
  }
}

TEST_F(TrayActions, HidingSavesTheListAndShowsTheBalloonOnce) {
  RecordingWindow window;
  app_->attachShell(&window);
  app_->trayIcon()->Start();
  app_->replaceDevices({dev("ups1"), dev("ups2")});
  app_->replaceSnapshots({{"ups1", snap("ups1", true, "OL")}, {"ups2", snap("ups2", false, "")}});
  const fs::path saved = agentStateDir(root_.path()) / "active_devices.json";
  // Proves that the file found below was written by beforeClose() and not by the set-up.
  ASSERT_FALSE(fs::exists(saved));

  EXPECT_FALSE(app_->beforeClose()) << "closing is never vetoed";
  ASSERT_TRUE(fs::exists(saved));
  const std::string text = test::readText(saved);
  EXPECT_NE(text.find("\"ups1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"ups2\""), std::string::npos) << "a silent device is not kept: " << text;

  app_->MinimizeToTray();
  // Nothing was taken before this, so the exact list also shows that beforeClose() made no window
  // call of its own.
  EXPECT_EQ(window.taken(), (std::vector<std::string>{"hide"}));
  ASSERT_EQ(backend_->balloons().size(), 1u) << "one balloon per run, at the first hiding";
  EXPECT_EQ(backend_->balloons()[0].title, "VordaAgent Running in System Tray");
  EXPECT_EQ(backend_->balloons()[0].text,
            "Background UPS monitoring is active. Click the tray icon to reopen, or right-click to Stop & Exit.");
  EXPECT_FALSE(backend_->balloons()[0].warning);

  // A device that answers later is saved by the next hiding too.
  app_->replaceSnapshots({{"ups1", snap("ups1", true, "OL")}, {"ups2", snap("ups2", true, "OL")}});
  app_->MinimizeToTray();
  EXPECT_NE(test::readText(saved).find("\"ups2\""), std::string::npos);
  EXPECT_EQ(backend_->balloons().size(), 1u);
}

TEST_F(TrayActions, MenuOpenRestoresTheWindowAndExitTearsDown) {
  RecordingWindow window;
  app_->attachShell(&window);
  app_->trayIcon()->Start();
  ASSERT_TRUE(backend_->choose(tray::MenuItem::Open));
  // Waits on count(), which leaves the list alone; polling with taken() could split the four calls
  // and lose their order.
  ASSERT_TRUE(test::waitUntil([&] { return window.count() >= 4; }, std::chrono::seconds(10)));
  EXPECT_EQ(window.taken(), (std::vector<std::string>{"show", "unminimise", "top", "untop"}));
  ASSERT_TRUE(backend_->choose(tray::MenuItem::Exit));
  // The order of the two conditions matters: taken() empties the list, so it is asked only once
  // the shutdown has begun. Any window call recorded by then is enough.
  ASSERT_TRUE(test::waitUntil([&] { return app_->shuttingDown() && !window.taken().empty(); },
                              std::chrono::seconds(10)));
  EXPECT_TRUE(app_->trayIcon()->stopped());
  EXPECT_FALSE(backend_->shown());
}

}  // namespace
}  // namespace vorda::app
