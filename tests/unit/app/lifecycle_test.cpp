// Restore and teardown on a fake clock: a teardown that arrives while the restore holds the
// operation lock waits for it, and nothing runs after it.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;

nutmanager::DeviceDescriptor dummy(const std::string& name, const fs::path& dev) {
  nutmanager::DeviceDescriptor d;
  d.UpsName = name;
  d.Source = "SIM-DUMMY";
  d.Driver = "dummy-ups";
  d.Port = dev.string();
  d.Options = nutmanager::makeOptions({{"desc", "unit"}});
  return d;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::unique_ptr<App> newApp(const test::TempDir& root, FakeClock& clock) {
  // A start-up scan may run here: it never reaches the LAN.
  if (!fs::exists(root / "agent_config.json")) {
    test::writeText(root / "agent_config.json", R"({"snmp_auto_lan": false})");
  }
  AppOptions o;
  o.appRoot = root.path().string();
  o.clock = &clock;
  o.traceToStdout = false;
  return App::NewApp(o);
}

// Moves the fake clock whenever someone sleeps on it, until done() holds.
void driveClock(FakeClock& clock, const std::function<bool()>& done) {
  ASSERT_TRUE(test::waitUntil(
      [&] {
        if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(250));
        return done();
      },
      std::chrono::seconds(60)));
}

TEST(Lifecycle, TeardownWaitsForTheRestoreAndThenNothingRuns) {
  test::TempDir root;
  FakeClock clock;
  auto app = newApp(root, clock);
  // No engine programs in this root: the device stays silent and the wait for drivers runs its passes.
  std::jthread restore([&] { app->restoreSavedDevices({dummy("ups1", root / "a.dev")}); });
  driveClock(clock, [&] {
    return app->GetDashboardState()["engine_status"].get<std::string>().starts_with("Waiting for UPS drivers");
  });

  std::atomic<bool> tornDown{false};
  std::string traceWhenTornDown;
  std::jthread teardown([&] {
    app->gracefulTeardown();
    traceWhenTornDown = app->GetDebugTrace();
    tornDown = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return app->shuttingDown(); }, std::chrono::seconds(10)));
  driveClock(clock, [&] { return tornDown.load(); });
  restore.join();
  // Teardown waited for the operation lock: the restore had finished when it returned.
  EXPECT_EQ(count(traceWhenTornDown, "Restored 1 previously active UPS device(s)"), 1u) << traceWhenTornDown;

  const std::string trace = app->GetDebugTrace();
  EXPECT_EQ(count(trace, "Restored 1 previously active UPS device(s)"), 1u) << trace;

  // Anything that waited for the lock sees the flag and does nothing.
  app->restoreSavedDevices({dummy("ups1", root / "a.dev")});
  EXPECT_EQ(count(app->GetDebugTrace(), "Restored 1 previously active UPS device(s)"), 1u);
  EXPECT_FALSE(app->manager().upsdPid().has_value());
  EXPECT_FALSE(app->GetDashboardState()["is_restoring"].get<bool>());
  // A second teardown is harmless.
  app->gracefulTeardown();
  app->joinBackgroundTasks();
}

TEST(Lifecycle, StartupWritesConfigurationAndWaitsWithoutSavedDevices) {
  test::TempDir root;
  FakeClock clock;
  auto app = newApp(root, clock);
  app->startup(nullptr);
  EXPECT_TRUE(fs::exists(root / "agent_config.json"));
  EXPECT_TRUE(fs::is_directory(root / "nut-engine/var/state/ups"));
  EXPECT_EQ(app->GetDashboardState()["engine_status"], "Ready to scan");
  EXPECT_NE(app->GetDebugTrace().find("VordaAgent v1.0 (Powered by NUT Driver) initialized at"), std::string::npos);
  std::atomic<bool> done{false};
  std::jthread teardown([&] {
    app->gracefulTeardown();
    app->joinBackgroundTasks();
    done = true;
  });
  driveClock(clock, [&] { return done.load(); });
  // The exit prune writes the (empty) list so removed devices stay removed.
  EXPECT_EQ(test::readText(root / "nut-engine/var/state/ups/active_devices.json"), "[]");
}

}  // namespace
}  // namespace vorda::app

namespace vorda::app {
namespace {

TEST(Lifecycle, TeardownBeforeTheRestoreKeepsTheSavedList) {
  test::TempDir root;
  const fs::path state = root / "nut-engine/var/state/ups";
  const std::string saved =
      R"([{"ups_name": "ups1", "source": "SIM-DUMMY", "driver": "dummy-ups", "port": "a.dev", "options": {"verified_online": "true"}}])";
  test::writeText(state / "active_devices.json", saved);
  FakeClock clock;
  clock.setAutoAdvance(true);
  {
    auto app = newApp(root, clock);
    // Quit before start-up ran (the page server could not start, or a signal came first).
    app->gracefulTeardown();
  }
  EXPECT_EQ(test::readText(state / "active_devices.json"), saved);
  EXPECT_FALSE(fs::exists(root / "nut-engine/etc/ups.conf"));
}

}  // namespace
}  // namespace vorda::app
