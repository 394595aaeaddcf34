// Device commands through the App and the engine against the real upsd with a dummy-ups device:
// the control state lists what the driver offers, and a power command runs only with both
// permission switches on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/app.h"
#include "platform/line_connection.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
using namespace std::chrono_literals;

// One ordered scenario: the same command is sent three times, with one more permission switch
// turned on before each retry, so every step relies on the state left by the one before.
TEST(CommandsEndToEnd, PowerCommandThroughTheEngine) {
  platform::ignoreSigpipe();
  test::TempDir root;
  {
    platform::LaunchOptions lo;
    lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()};
    auto r = platform::runCaptured(lo, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  test::writeText(root / "agent_config.json", R"({"gateway_id":"gw-cmd","snmp_auto_lan":false})");
  // The manufacturer and model return as "Maker Dev One" in the messages expected below, so change
  // them together.
  test::writeText(root / "ups1.dev", "ups.mfr: Maker\nups.model: Dev One\nups.serial: DV1\nups.status: OL\n");
  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  auto app = App::NewApp(o);
  app->restoreSavedDevices(
      {{"ups1", "COM (dev)", "dummy-ups", (root / "ups1.dev").string(), nutmanager::makeOptions({{"desc", "one"}})}});
  // Nothing waits here: restoreSavedDevices must already have left a snapshot for ups1 when it
  // returns, or at() throws.
  ASSERT_TRUE(app->latestSnapshots().at("ups1").OnlineCommunication) << app->GetDebugTrace();

  json::Json state = app->GetDeviceControlState("ups1");
  ASSERT_TRUE(state["found"].get<bool>());
  bool offersStandby = false;
  // The list is matched by the driver's own name, load.off, while execution below uses
  // ups.standby.enable; the final message shows both.
  for (const auto& c : state["commands"]) offersStandby |= c["native_cmd"] == "load.off";
  EXPECT_TRUE(offersStandby) << state.dump();
  EXPECT_FALSE(state["master_enabled"].get<bool>());

  // With both switches off, the master switch is the one named in the refusal.
  json::Json r = app->ExecuteDeviceCommand("ups1", "ups.standby.enable", "");
  EXPECT_EQ(r["message"], "Blocked by security policy: Device Commands Master Switch is DISABLED.");
  EXPECT_EQ(app->SetCommandsMasterEnabled(true), "OK");
  r = app->ExecuteDeviceCommand("ups1", "ups.standby.enable", "");
  EXPECT_EQ(r["message"], "Blocked by security policy: Commands are DISABLED for ups1 (Maker Dev One).");
  // This permission is keyed by the device_uid from the control state, not by the name ups1.
  EXPECT_EQ(app->SetDeviceCommandsAllowed(state["device_uid"].get<std::string>(), true), "OK");
  r = app->ExecuteDeviceCommand("ups1", "ups.standby.enable", "");
  EXPECT_EQ(r["status"], "executed") << r.dump() << app->GetDebugTrace();
  EXPECT_EQ(r["message"], "Enable UPS Standby (Turn Output Off) (load.off) accepted by Maker Dev One");

  // The driver's kill-power flag is not left armed.
  auto conn = platform::LineConnection::dial(app->manager().UpsdAddr(), 2s);
  ASSERT_TRUE(conn);
  // Send and read share this one deadline, so a slow send leaves less time for the reply.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  ASSERT_TRUE(conn->send("GET VAR ups1 driver.flag.allow_killpower\n", deadline));
  auto line = conn->readLine(deadline);
  ASSERT_TRUE(line);
  // The quotes matter: a bare 1 would also match the device name ups1 in the reply.
  EXPECT_EQ(std::string(*line).find("\"1\""), std::string::npos) << *line;
  conn->closeWith("LOGOUT\n", 200ms);

  // The executed command must come first, ahead of anything the earlier refusals recorded.
  const auto events = app->eventHistory()->GetRecentEvents(10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().EventType, "COMMAND_EXECUTED");
  app->gracefulTeardown();
  app->joinBackgroundTasks();
}

}  // namespace
}  // namespace vorda::app
