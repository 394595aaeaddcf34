// Device commands in the App: the catalogue, the execution path and its outcomes against a
// scripted upsd, the permission switches, and cloud intake through a recording transport.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_commands.h"
#include "collector/status.h"
#include "common/files.h"
#include "dpapi/sealed_store.h"
#include "support/scripted_upsd.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// ---- catalogue, issue time, envelope ----

TEST(CommandCatalogue, MapsDriverNamesToOptions) {
  struct Case {
    Lines names;
    // Compared as a vector, so the order of the options is part of the expectation.
    std::vector<std::pair<std::string, std::string>> expected;  // (command id, native)
  };
  // The rows fix which driver name wins and in what order options come out. With both load.off and
  // shutdown.stayoff offered, standby uses load.off; shutdown.stayoff serves when it is alone. A
  // driver with beeper.mute gets no separate disable option from beeper.off. The result does not
  // follow the driver's order: shutdown.stop listed before beeper.mute comes out after it. Padding
  // and upper case are removed, so "  LOAD.ON " gives the native name load.on.
  const std::vector<Case> cases = {
      {{"test.battery.start", "test.battery.start.quick"}, {{"battery.test.quick", "test.battery.start.quick"}}},
      {{"beeper.on", "beeper.off"}, {{"beeper.enable", "beeper.on"}, {"beeper.disable", "beeper.off"}}},
      {{"beeper.mute", "beeper.off"}, {{"beeper.mute", "beeper.mute"}}},
      {{"load.off", "shutdown.stayoff", "load.on"},
       {{"ups.standby.enable", "load.off"}, {"ups.standby.disable", "load.on"}}},
      {{"  LOAD.ON "}, {{"ups.standby.disable", "load.on"}}},
      {{"shutdown.stop", "beeper.mute"}, {{"beeper.mute", "beeper.mute"}, {"shutdown.stop", "shutdown.stop"}}},
      {{"shutdown.stayoff"}, {{"ups.standby.enable", "shutdown.stayoff"}}},
      {{}, {}},
      {{"calibrate.start", "driver.killpower"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& o : mapNutCommandsToOptions(c.names)) got.emplace_back(o.CommandID, o.NativeCmd);
    EXPECT_EQ(got, c.expected);
  }
  // at(0) throws on an empty list, so a lost mapping fails the test instead of reading past the
  // end.
  const auto standby = mapNutCommandsToOptions({"load.off"}).at(0);
  EXPECT_TRUE(standby.Dangerous);
  EXPECT_EQ(standby.ConfirmLevel, "danger");
  EXPECT_EQ(standby.Category, "power");
  const json::Json j = toJson(mapNutCommandsToOptions({"beeper.mute"}).at(0));
  EXPECT_FALSE(j.contains("confirm_level")) << "empty texts are left out";
  EXPECT_EQ(j["native_cmd"], "beeper.mute");
}

// Permission has to be spelled out: the value counts after trimming and without regard to case,
// but "yes" is not accepted. A missing key and a null option map both mean not allowed.
TEST(CommandCatalogue, AllowFlag) {
  EXPECT_TRUE(isDeviceCommandsAllowedOption(nutmanager::makeOptions({{"allow_commands", " TRUE "}})));
  EXPECT_FALSE(isDeviceCommandsAllowedOption(nutmanager::makeOptions({{"allow_commands", "yes"}})));
  EXPECT_FALSE(isDeviceCommandsAllowedOption(nutmanager::makeOptions({})));
  EXPECT_FALSE(isDeviceCommandsAllowedOption(nullptr));
}

TEST(CloudCommand, IssueTimeLayouts) {
  const WallTime base = WallTime(std::chrono::seconds(1'700'000'000));  // 2023-11-14 22:13:20 UTC
  struct Case {
    std::string text;
    std::optional<WallTime> expected;
  };
  // Offsets are taken off to reach UTC: 23:13:20+01:00 and 21:43:20-00:30 are both 22:13:20 UTC.
  // The form with a T needs a zone, while the form with a space must not have one and is read as
  // UTC. A fraction needs at least one digit after the point. The years 1012 and 9999 are well
  // formed but still give no time.
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20Z", base},
      {" 2023-11-14T22:13:20.5Z ", base + 500ms},
      {"2023-11-14T23:13:20+01:00", base},
      {"2023-11-14T21:43:20-00:30", base},
      {"2023-11-14 22:13:20", base},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-02-30T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"1012-01-02T03:04:05.123Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCommandIssuedTime(c.text), c.expected);
  }
}

TEST(CloudCommand, EnvelopeDecoding) {
  // Key names match in any letter case, a null parameter is accepted and an unknown key is passed
  // over. The lines below show that a command of the wrong type refuses the whole message.
  auto e = decodeInboundCloudCommand(R"({"Command_ID":"c1","INSTCMD":"beeper.mute","param":null,"extra":5})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->command_id, "c1");
  EXPECT_EQ(e->instcmd, "beeper.mute");
  EXPECT_FALSE(decodeInboundCloudCommand(R"({"command":5})"));
  EXPECT_FALSE(decodeInboundCloudCommand("not json"));
  EXPECT_FALSE(decodeInboundCloudCommand("[]"));
  // A command nested far beyond any real one is refused at the reader.
  auto deep = decodeInboundCloudCommand(R"({"command":"beeper.mute","extra":)" + std::string(100000, '[') +
                                        std::string(100000, ']') + "}");
  ASSERT_FALSE(deep);
  // The brackets are balanced and the text is valid JSON, so the message is checked to prove that
  // depth was the reason for the refusal and not a syntax error.
  EXPECT_TRUE(deep.error().message().starts_with(json::kNestedTooDeeply)) << deep.error().message();
}

// ---- the App ----

// Records what the App publishes and hands commands in as the broker would.
class RecordingTransport final : public mqtt::MqttTransport {
 public:
  RecordingTransport() : MqttTransport("", "") {}
  struct Published {
    std::string upsName, eventType;
    std::map<std::string, std::string> details;
  };
  // The App hands over its command handler here. mu guards both the handler and the published
  // list, so calls from a background thread cannot race with the test.
  void SetCommandHandler(mqtt::CommandHandlerFunc h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
  }
  bool IsConfigured() const override { return true; }
  void PublishEvent(const std::string& ups, const std::string& type,
                    const std::map<std::string, std::string>& details) override {
    std::lock_guard lk(mu);
    published.push_back({ups, type, details});
  }
  // Runs the App's handler on the calling thread, so a test can look at the results as soon as
  // this returns.
  void deliver(const std::string& payload) {
    mqtt::CommandHandlerFunc h;
    {
      std::lock_guard lk(mu);
      // The handler is copied under the lock and called after it is released. Handling a command
      // leads back into PublishEvent, which locks the same non-recursive mutex, so calling it with
      // the lock held would deadlock.
      h = handler;
    }
    h("vorda/cmd", payload);
  }
  std::vector<Published> take() {
    // Leaves an empty list behind, so each call returns what was published since the one before.
    std::lock_guard lk(mu);
    return std::exchange(published, {});
  }

  std::mutex mu;
  mqtt::CommandHandlerFunc handler;
  std::vector<Published> published;
};

// Keeps the events the App sends to the page, in order. The window calls do nothing, so emit is
// the one effect a test can observe.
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
  std::vector<std::pair<std::string, json::Json>> take() {
    std::lock_guard lk(mu);
    // Empties the record as it is read, which lets a test drop the events of its preparation by
    // calling take() and ignoring the result.
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json::Json>> events;
};

// The identifier is the slot with "uid-" in front, which lets tests address ups1 as UID-UPS1 as
// well. The manufacturer and model metrics are where the name "Acme Brick 1500" in the expected
// messages comes from.
collector::TelemetrySnapshot snapshot(const std::string& slot, bool online) {
  collector::TelemetrySnapshot s;
  s.UpsName = slot;
  s.OnlineCommunication = online;
  s.DeviceUID = "uid-" + slot;
  s.Metrics = std::make_shared<collector::MetricMap>(
      collector::MetricMap{{"ups.mfr", std::string("Acme")}, {"ups.model", std::string("Brick 1500")}});
  return s;
}

// Builds an App on a temporary directory and a fake clock, with a recording cloud link and a
// scripted upsd at the address the App's manager uses. Four devices cover the cases: ups1 may run
// commands, ups2 lacks permission, ups3 is allowed but offline, and ups4 is an SNMP device. The
// master switch is not touched here, so a test that wants commands to run has to turn it on.
class AppCommands : public testing::Test {
 protected:
  void SetUp() override {
    // Written before NewApp so that the App starts with this configuration.
    test::writeText(root_ / "agent_config.json", R"({"snmp_auto_lan": false})");
    AppOptions o;
    o.appRoot = root_.path().string();
    o.clock = &clock_;
    o.traceToStdout = false;
    // The App owns the transport this factory returns. The raw pointer is noted before ownership
    // passes on and is good for as long as app_ lives.
    o.mqttTransport = [this] {
      auto t = std::make_unique<RecordingTransport>();
      transport_ = t.get();
      return t;
    };
    app_ = App::NewApp(o);
    // A fatal failure in SetUp keeps the test body from running, so no test works with a
    // half-built fixture.
    ASSERT_TRUE(app_->manager().WriteUpsdUsersFile());
    const std::string addr = app_->manager().UpsdAddr();
    // Split at the last colon, so a host that contains colons itself stays in one piece. The
    // scripted server then listens exactly where the manager says upsd is.
    const auto colon = addr.rfind(':');
    upsd_ = std::make_unique<test::ScriptedUpsd>(
        [this](size_t, const std::string& line) {
          // The text after the nine characters of "LIST CMD " is the device name. The listing
          // offers driver.killpower and shutdown.return on purpose: when the App refuses them, it
          // cannot be because the driver did not list them.
          if (line.starts_with("LIST CMD ")) {
            const std::string dev = line.substr(9);
            std::string r = "BEGIN LIST CMD " + dev + "\n";
            for (const char* c : {"load.off", "beeper.on", "calibrate.start", "driver.killpower", "shutdown.return"})
              r += "CMD " + dev + " " + c + "\n";
            return r + "END LIST CMD " + dev + "\n";
          }
          // Only INSTCMD is refused when the switch is on; the login and listings still succeed,
          // so the failure a test sees comes from the command itself.
          if (line.starts_with("INSTCMD") && refuseInstcmd_) return std::string("ERR ACCESS-DENIED\n");
          return test::answerOk(line);
        },
        std::stoi(addr.substr(colon + 1)), addr.substr(0, colon));

    nutmanager::DeviceDescriptor nut{"ups1", "USB (0001:0002)", "usbhid-ups", "auto",
                                     nutmanager::makeOptions({{"allow_commands", "true"}})};
    nutmanager::DeviceDescriptor locked{"ups2", "COM (ttyS0)", "blazer_ser", "/dev/ttyS0", nutmanager::makeOptions({})};
    nutmanager::DeviceDescriptor offline{"ups3", "USB (0003:0004)", "usbhid-ups", "auto",
                                         nutmanager::makeOptions({{"allow_commands", "true"}})};
    nutmanager::DeviceDescriptor snmp{"ups4", "SNMP (127.0.0.1)", "snmp-ups", "127.0.0.1",
                                      nutmanager::makeOptions({{"allow_commands", "true"}})};
    // Devices and readings are set separately and joined by slot name. ups3 is offline through its
    // snapshot alone; its options allow commands.
    app_->replaceDevices({nut, locked, offline, snmp});
    app_->replaceSnapshots({{"ups1", snapshot("ups1", true)},
                            {"ups2", snapshot("ups2", true)},
                            {"ups3", snapshot("ups3", false)},
                            {"ups4", snapshot("ups4", true)}});
  }
  void TearDown() override {
    // Follow-up polls sleep on the fake clock. Letting it run by itself ends those sleeps, so that
    // the App's shutdown does not wait for time that no test moves any more. The App goes first,
    // while the scripted upsd is still there to answer it.
    clock_.setAutoAdvance(true);
    app_.reset();
  }

  // The newest record comes first, which is why tests read front() after an action. Size
  // comparisons hold only while fewer than 100 records exist, since the list stops growing at that
  // limit.
  std::vector<collector::UpsEventRecord> events() { return app_->eventHistory()->GetRecentEvents(100); }
  // Drains the follow-up fast polls' timers.
  void settle() {
    test::waitUntil(
        [&] {
          // Two seconds is more than the 1.8 s delay of a follow-up poll, so one step wakes it.
          // This also moves the fake time that later issue times are measured against.
          if (clock_.sleepers() > 0) clock_.advance(2s);
          return clock_.sleepers() == 0;
        },
        2s);
  }

  test::TempDir root_;
  FakeClock clock_;
  RecordingTransport* transport_ = nullptr;
  std::unique_ptr<App> app_;
  std::unique_ptr<test::ScriptedUpsd> upsd_;
  // Atomic because the test changes it while the server's script may be reading it on another
  // thread.
  std::atomic<bool> refuseInstcmd_{false};
};

// Rows break several rules at once to show which check comes first. SHUTDOWN.RETURN for an unknown
// device with the master switch off gets the block-list message, and beeper.mute in the same
// situation gets the master-switch message, not the unknown-device one.
TEST_F(AppCommands, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    bool master;
    std::string target, command;
    std::string status, message, eventSlot;  // eventSlot empty: nothing recorded
  };
  const std::vector<Case> cases = {
      {"blank command", true, "ups1", "   ", "rejected", "Command name is empty.", ""},
      {"block list before everything", false, "nobody", "SHUTDOWN.RETURN", "rejected",
       "Command \"SHUTDOWN.RETURN\" is disabled and no longer supported.", "system"},
      {"master switch before the lookup", false, "nobody", "beeper.mute", "rejected",
       "Blocked by security policy: Device Commands Master Switch is DISABLED.", "system"},
      {"unknown target", true, " nobody", "beeper.mute", "rejected",
       "Target UPS device \" nobody\" was not found on this gateway.", "unknown"},
      {"device not allowed", true, "ups2", "beeper.mute", "rejected",
       "Blocked by security policy: Commands are DISABLED for ups2 (Acme Brick 1500).", "ups2"},
      {"device offline", true, "ups3", "beeper.mute", "failed", "Cannot execute command while Acme Brick 1500 is offline.",
       "ups3"},
      {"never driver.killpower", true, "ups1", "driver.killpower", "rejected",
       "Command \"driver.killpower\" is not supported by driver usbhid-ups on Acme Brick 1500.", "ups1"},
      {"SNMP without a matching action", true, "ups4", "load.off", "rejected",
       "Command \"load.off\" is not supported by SNMP UPS Acme Brick 1500 (import manufacturer .mib if private OIDs "
       "are required).",
       "ups4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)app_->SetCommandsMasterEnabled(c.master);
    // Counted after the switch is set, because toggling it records an event of its own.
    const size_t before = events().size();
    (void)transport_->take();
    const json::Json r = app_->ExecuteDeviceCommand(c.target, c.command, "");
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["message"], c.message);
    // Even a refused command gets an identifier, and its prefix marks it as started on this
    // machine.
    EXPECT_TRUE(r["command_id"].get<std::string>().starts_with("local_"));
    const auto ev = events();
    const auto published = transport_->take();
    // A blank command leaves no trace: nothing in the history and nothing sent to the cloud.
    if (c.eventSlot.empty()) {
      EXPECT_EQ(ev.size(), before);
      EXPECT_TRUE(published.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), before + 1);
    // The slot shows how far the checks got: "system" before any device lookup, "unknown" after a
    // failed one, and the device's own slot from then on.
    EXPECT_EQ(ev.front().UpsName, c.eventSlot);
    EXPECT_EQ(ev.front().EventType, c.status == "rejected" ? "COMMAND_REJECTED" : "COMMAND_FAILED");
    // This field carries the origin of a command here, not an SNMP version: local_ui for the page,
    // cloud_mqtt for commands from the cloud.
    EXPECT_EQ(ev.front().SnmpVersion, "local_ui");
    EXPECT_EQ(ev.front().Severity, "warning");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].eventType, "COMMAND_RESULT");
    EXPECT_EQ(published[0].details.at("message"), c.message);
  }
  // Listings may have been asked for, but no refused command may have reached upsd.
  for (const auto& l : upsd_->lines()) EXPECT_FALSE(l.starts_with("INSTCMD")) << l;
}

TEST_F(AppCommands, RunsOnTheEngineWithTheRightNativeCommandAndFlag) {
  (void)app_->SetCommandsMasterEnabled(true);
  struct Case {
    std::string target, command;
    Lines sessionTail;  // after the login
    std::string message;
  };
  // Turning the output off needs the driver's killpower flag, so it is set to 1 just before the
  // command and back to 0 just after it, in the same session. The first two rows reach the same
  // session by catalogue id and by native name, and by slot and by identifier in upper case.
  // calibrate.start has no catalogue entry, so its own name serves as its label.
  const std::vector<Case> cases = {
      {"ups1", "ups.standby.enable",
       {"SET VAR ups1 driver.flag.allow_killpower \"1\"", "INSTCMD ups1 load.off",
        "SET VAR ups1 driver.flag.allow_killpower \"0\"", "LOGOUT"},
       "Enable UPS Standby (Turn Output Off) (load.off) accepted by Acme Brick 1500"},
      {"UID-UPS1", "LOAD.OFF",
       {"SET VAR ups1 driver.flag.allow_killpower \"1\"", "INSTCMD ups1 load.off",
        "SET VAR ups1 driver.flag.allow_killpower \"0\"", "LOGOUT"},
       "Enable UPS Standby (Turn Output Off) (load.off) accepted by Acme Brick 1500"},
      {"ups1", "beeper.enable", {"INSTCMD ups1 beeper.on", "LOGOUT"},
       "Enable Audible Beeper (beeper.on) accepted by Acme Brick 1500"},
      {"ups1", "calibrate.start", {"INSTCMD ups1 calibrate.start", "LOGOUT"},
       "calibrate.start (calibrate.start) accepted by Acme Brick 1500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Ends the previous row's follow-up poll, so that the counts below and the sleeper waited for
    // later belong to this row.
    settle();
    const size_t polls = app_->pendingFastPolls();
    const size_t seen = upsd_->lines().size();
    const json::Json r = app_->ExecuteDeviceCommand(c.target, c.command, "");
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["status"], "executed");
    EXPECT_EQ(r["message"], c.message);
    Lines all = upsd_->lines();
    // The server keeps every line it has received, so this row's session is what came after the
    // earlier count.
    Lines session(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    // A listing may come first (the cache answers later ones); then the login and the session.
    while (!session.empty() && (session.front().starts_with("LIST CMD") || session.front() == "LOGOUT"))
      session.erase(session.begin());
    // Guards the two indexed reads and the slice that skips the login lines.
    ASSERT_GE(session.size(), 2u);
    EXPECT_EQ(session[0], "USERNAME upsadmin");
    EXPECT_TRUE(session[1].starts_with("PASSWORD "));
    EXPECT_EQ(Lines(session.begin() + 2, session.end()), c.sessionTail);
    EXPECT_EQ(events().front().EventType, "COMMAND_EXECUTED");
    EXPECT_EQ(app_->pendingFastPolls(), polls + 1) << "the immediate fast poll";
    // The clock may move only once the follow-up is really asleep. Moved earlier, the sleep would
    // start from the later time and 1.8 s would no longer wake it.
    ASSERT_TRUE(test::waitUntil([&] { return clock_.sleepers() > 0; }, 2s));
    clock_.advance(1800ms);
    // One poll runs at once and one after 1.8 s, so a single command adds two to the count.
    EXPECT_TRUE(test::waitUntil([&] { return app_->pendingFastPolls() == polls + 2; }, 2s)) << "the follow-up";
  }
}

TEST_F(AppCommands, EngineRefusalIsAFailureAndTheParameterIsQuoted) {
  (void)app_->SetCommandsMasterEnabled(true);
  refuseInstcmd_ = true;
  json::Json r = app_->ExecuteDeviceCommand("ups1", "calibrate.start", "");
  EXPECT_EQ(r["status"], "failed");
  // The leading "ERR " of the server's answer is dropped and the rest is shown as the reason.
  EXPECT_EQ(r["message"], "NUT daemon rejected request: ACCESS-DENIED");
  EXPECT_EQ(events().front().EventType, "COMMAND_FAILED");

  refuseInstcmd_ = false;
  // The parameter is the four characters a, backslash, quote, b. On the wire it stands in quotes,
  // with a backslash added before both the backslash and the quote.
  r = app_->ExecuteDeviceCommand("ups1", "calibrate.start", "a\\\"b");
  EXPECT_EQ(r["status"], "executed");
  const Lines all = upsd_->lines();
  EXPECT_NE(std::find(all.begin(), all.end(), "INSTCMD ups1 calibrate.start \"a\\\\\\\"b\""), all.end());
  // The protocol is made of lines, so a line break in the parameter would start a second command.
  // The request is refused as a whole and nothing is stripped from it.
  r = app_->ExecuteDeviceCommand("ups1", "calibrate.start", "a\nINSTCMD ups1 load.off");
  EXPECT_EQ(r["message"], "invalid characters in command request");

  // The run's administrator password appears in no log line, event or result.
  const std::string pass = app_->manager().upsdAdminPassword();
  // An empty text is found at position 0 of any string, so the searches below need a real password
  // to mean anything.
  ASSERT_FALSE(pass.empty());
  EXPECT_EQ(app_->GetDebugTrace().find(pass), std::string::npos);
  for (const auto& e : events()) EXPECT_EQ(collector::toJson(e).dump().find(pass), std::string::npos);
  settle();
}

TEST_F(AppCommands, PermissionSwitches) {
  RecordingShell shell;
  app_->attachShell(&shell);
  EXPECT_EQ(app_->SetCommandsMasterEnabled(true), "OK");
  EXPECT_EQ(app_->SetCommandsMasterEnabled(true), "OK");
  EXPECT_TRUE(app_->config().CommandsMasterEnabled);
  EXPECT_TRUE(app_->manager().CommandsMasterEnabled());
  auto ev = events();
  // Newest first: ev[0] belongs to the second call, which changed nothing, and ev[1] to the first.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].EventType, "MASTER_COMMANDS_TOGGLED");
  EXPECT_EQ(ev[0].Summary, "Device Commands Master Switch set to ENABLED (Unlocked)");
  EXPECT_EQ(ev[1].EventType, "MASTER_COMMANDS_TOGGLED") << "also when the value does not change";
  const std::string saved = test::readText(root_ / "agent_config.json");
  EXPECT_NE(saved.find("\"commands_master_enabled\": true"), std::string::npos) << saved;

  EXPECT_EQ(app_->SetDeviceCommandsAllowed("  ", true), "No UPS device selected.");
  EXPECT_EQ(app_->SetDeviceCommandsAllowed("ups9", true), "Target UPS device was not found.");
  // Copies of a descriptor can share one option map, so the setter has to put a new map in place.
  // Editing the old one would change this earlier list as well.
  const auto before = app_->deviceList();
  EXPECT_EQ(app_->SetDeviceCommandsAllowed("UID-UPS2", true), "OK");
  EXPECT_EQ(nutmanager::optionOr(app_->deviceList()[1].Options, "allow_commands"), "true");
  EXPECT_EQ(nutmanager::optionOr(before[1].Options, "allow_commands"), "") << "earlier copies keep their map";
  // The message has moved on from "Commands are DISABLED", which proves that the permission check
  // now passes. The driver's listing has no beeper.mute, so the next check refuses it.
  EXPECT_EQ(app_->ExecuteDeviceCommand("ups2", "beeper.mute", "")["message"],
            "Command \"beeper.mute\" is not supported by driver blazer_ser on Acme Brick 1500.");

  // The engine's own copy refuses even when the App's check was passed a moment before.
  app_->manager().SetCommandsMasterEnabled(false);
  EXPECT_EQ(app_->ExecuteDeviceCommand("ups1", "calibrate.start", "")["message"],
            "device commands are locked by the Master Switch");
  EXPECT_EQ(app_->SetCommandsMasterEnabled(false), "OK");
  EXPECT_EQ(app_->ExecuteDeviceCommand("ups1", "calibrate.start", "")["message"],
            "Blocked by security policy: Device Commands Master Switch is DISABLED.");

  // Four successful changes through the App give four refreshes: the master switch on twice and
  // off once, and one device permission. Rejected changes, refused commands and the direct call on
  // the manager add none.
  size_t refreshes = 0;
  for (const auto& [name, payload] : shell.take()) refreshes += name == "dashboard-fast-refresh";
  EXPECT_EQ(refreshes, 4u);
  // The shell is a local of this test and is gone before TearDown runs, so the App must let go of
  // it first.
  app_->detachShell();
}

TEST_F(AppCommands, ControlState) {
  (void)app_->SetCommandsMasterEnabled(true);
  json::Json s = app_->GetDeviceControlState("nobody");
  // An unknown device gets a short record of four keys, a known one the full 17, so a reader has
  // to look at "found" before anything else.
  EXPECT_EQ(s.size(), 4u);
  EXPECT_FALSE(s["found"].get<bool>());
  s = app_->GetDeviceControlState("ups1");
  EXPECT_EQ(s.size(), 17u);
  EXPECT_EQ(s["device_uid"], "uid-ups1");
  EXPECT_EQ(s["model"], "Acme Brick 1500");
  EXPECT_TRUE(s["remote_ctrl_hardware_enabled"].is_null());
  // The driver lists five commands, but only beeper.on and load.off have a catalogue entry. They
  // come out in catalogue order, although load.off was listed first.
  ASSERT_EQ(s["commands"].size(), 2u);
  EXPECT_EQ(s["commands"][0]["command_id"], "beeper.enable");
  EXPECT_EQ(s["commands"][1]["command_id"], "ups.standby.enable");
  s = app_->GetDeviceControlState("ups3");
  EXPECT_FALSE(s["online"].get<bool>());
  // An offline device gives an empty list and not null, so the page can loop over it without a
  // check.
  EXPECT_TRUE(s["commands"].is_array() && s["commands"].empty());
  s = app_->GetDeviceControlState("ups4");
  // ups4 sets no snmp_version option, so this is the default.
  EXPECT_EQ(s["snmp_version"], "v2c");
  EXPECT_TRUE(s["is_snmp"].get<bool>());
}

// A write credential counts only for the SNMP version the device speaks; the Settings badge and
// the masked settings answer as a v1/v2c device does, so the page never says "stored" in one
// place and "not set" in the other.
TEST_F(AppCommands, WriteCredentialFollowsTheDeviceVersion) {
  nutmanager::DeviceDescriptor v3dev{"ups5", "SNMP (127.0.0.2)", "snmp-ups", "127.0.0.2",
                                     nutmanager::makeOptions({{"snmp_version", "v3"}})};
  auto devices = app_->deviceList();
  // replaceDevices swaps the whole list, so the new device is added to a copy of the current one.
  devices.push_back(v3dev);
  app_->replaceDevices(devices);
  dpapi::SnmpV3Credentials user;
  user.Enabled = true;
  user.SecName = "ops";
  dpapi::SnmpV3Credentials community;
  community.WriteCommunity = "private";
  struct Case {
    std::string name;
    dpapi::SnmpV3Credentials stored;
    // The expected answers for ups4, ups5, ups1 and an unknown device, in that order. The last two
    // follow the v2c answer.
    bool v2c, v3, nut, unknown;
  };
  const std::vector<Case> cases = {
      {"v3 user only", user, false, true, false, false},
      {"write community only", community, true, false, true, true},
      {"neither", dpapi::SnmpV3Credentials{}, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the stored credentials of the row before. The same App keeps running, so the
    // answers must come from what is stored now and not from a copy made at start.
    ASSERT_TRUE(dpapi::SaveSnmpV3Credentials(root_.path(), c.stored));
    EXPECT_EQ(app_->GetDeviceControlState("ups4")["write_community_configured"], c.v2c);
    EXPECT_EQ(app_->GetDeviceControlState("ups5")["write_community_configured"], c.v3);
    EXPECT_EQ(app_->GetDeviceControlState("ups1")["write_community_configured"], c.nut);
    EXPECT_EQ(app_->GetDeviceControlState("nobody")["write_community_configured"], c.unknown);
    EXPECT_EQ(app_->GetDashboardState()["snmp_write_configured"], c.v2c);
    EXPECT_EQ(app_->GetSnmpV3SettingsMasked()["has_write_community"], c.v2c);
  }
}

// Gives UTC in whole seconds, which is what the fixed Z at the end claims. The text is 20
// characters long, so the buffer has room to spare.
std::string isoAt(WallTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Walks one App through a series of messages, so the order of the rows matters: the duplicate rows
// depend on identifiers taken by earlier ones.
TEST_F(AppCommands, CloudIntake) {
  RecordingShell shell;
  app_->attachShell(&shell);
  (void)app_->SetCommandsMasterEnabled(true);
  (void)shell.take();
  (void)transport_->take();
  // Issue times are filled in at delivery: the follow-up polls move the clock between cases.
  const std::string now = "{now}", old = "{old}", ahead = "{ahead}";
  // Swaps each mark for a time relative to the current fake time. Payloads without a mark pass
  // through unchanged.
  auto fill = [&](std::string p) {
    for (auto [mark, t] : {std::pair{std::string("{now}"), clock_.now()}, std::pair{std::string("{old}"), clock_.now() - 91s},
                           std::pair{std::string("{ahead}"), clock_.now() + 600s}}) {
      if (auto pos = p.find(mark); pos != std::string::npos) p.replace(pos, mark.size(), isoAt(t));
    }
    return p;
  };

  struct Case {
    const char* name;
    std::string payload;
    std::string outcome;  // "sync", "ignored", or the result's message
    // Whether the page hears about it. Messages turned down over their issue time are published to
    // the cloud but not shown on the page.
    bool pageEvent;
  };
  // An identifier is taken as soon as a message carrying it is seen, before its age is checked: c2
  // is refused at 91 s against a window of 90 s, and stays ignored when it comes again with a
  // fresh time. The identifier alone decides, since c1 is ignored even with another command. A
  // message without one is recognised by its text.
  const std::vector<Case> cases = {
      {"empty object is a sync", "{}", "sync", false},
      {"telemetry Sync", R"({"type":"telemetry","action":"Sync"})", "sync", false},
      {"malformed", R"({"command":5})", "ignored", false},
      {"no command, reboot kind", R"({"command_id":"c0","type":"reboot","issued_at":")" + now + R"("})",
       "Command name is empty.", true},
      {"runs", R"({"id":"c1","ups_name":"ups1","instcmd":"calibrate.start","issued_at":")" + now + R"("})",
       "calibrate.start (calibrate.start) accepted by Acme Brick 1500", true},
      {"duplicate", R"({"command_id":"c1","device_uid":"uid-ups1","command":"beeper.enable","issued_at":")" + now +
                        R"("})",
       "ignored", false},
      {"expired", R"({"command_id":"c2","ups_name":"ups1","command":"load.off","issued_at":")" + old + R"("})",
       "Rejected expired cloud command (age 91s exceeds 90s safety window).", false},
      {"expired id stays taken", R"({"command_id":"c2","ups_name":"ups1","command":"load.off","issued_at":")" + now +
                                     R"("})",
       "ignored", false},
      {"no issue time", R"({"command_id":"c3","ups_name":"ups1","command":"load.off"})",
       "Rejected cloud command without a valid issue time (issued_at).", false},
      {"unparsable issue time", R"({"command_id":"c4","ups_name":"ups1","command":"load.off","issued_at":"soon"})",
       "Rejected cloud command without a valid issue time (issued_at).", false},
      {"from the future", R"({"command_id":"c5","ups_name":"ups1","command":"load.off","issued_at":")" + ahead +
                              R"("})",
       "Rejected cloud command issued in the future (600s ahead exceeds 90s safety window).", false},
      {"timestamp when issued_at is empty",
       R"({"ups_name":"ups1","command":"beeper.enable","issued_at":"","timestamp":")" + now + R"("})",
       "Enable Audible Beeper (beeper.on) accepted by Acme Brick 1500", true},
      // The very same text: the follow-up polls may have moved the clock past a second since.
      {"the same message without an id again", "{again}", "ignored", false},
  };
  // Lives outside the loop so that the last row can send the previous message again byte for byte.
  std::string delivered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t polls = app_->pendingFastPolls();
    const size_t evBefore = events().size();
    if (c.payload != "{again}") delivered = fill(c.payload);
    transport_->deliver(delivered);
    const auto page = shell.take();
    const auto published = transport_->take();
    if (c.outcome == "sync" || c.outcome == "ignored") {
      // A sync asks for one fast poll and leaves no other mark. An ignored message does not even
      // do that.
      EXPECT_EQ(app_->pendingFastPolls(), polls + (c.outcome == "sync" ? 1 : 0));
      EXPECT_EQ(events().size(), evBefore);
      EXPECT_TRUE(published.empty());
      EXPECT_TRUE(page.empty());
      continue;
    }
    // The blank command reaches the page but is neither published nor recorded, just as when it is
    // started locally.
    if (c.outcome != "Command name is empty.") {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].details.at("message"), c.outcome);
      EXPECT_EQ(published[0].details.at("origin"), "cloud_mqtt");
      EXPECT_EQ(events().front().SnmpVersion, "cloud_mqtt");
    }
    // ASSERT because the entries are read by index below. A command that got as far as execution
    // gives its own event first and the refresh second.
    ASSERT_EQ(page.size(), c.pageEvent ? 2u : 0u);
    if (c.pageEvent) {
      EXPECT_EQ(page[0].first, "cloud-command-event");
      EXPECT_EQ(page[0].second["message"], c.outcome);
      EXPECT_EQ(page[1].first, "dashboard-fast-refresh");
    }
    // Lets the follow-up polls finish so that the next row starts from a steady count.
    settle();
  }
  const std::string trace = app_->GetDebugTrace();
  EXPECT_NE(trace.find("[CloudCommand] Ignored duplicate command_id=c1"), std::string::npos);
  // The text {"command":5} is 13 bytes long. The trace names the topic and the size but not the
  // content.
  EXPECT_NE(trace.find("[CloudCommand] Ignored malformed JSON on vorda/cmd (13 bytes)"), std::string::npos);

  // After 900 s an identifier may come again.
  clock_.advance(901s);
  transport_->deliver(R"({"command_id":"c1","ups_name":"ups1","command":"calibrate.start","issued_at":")" +
                      isoAt(clock_.now()) + R"("})");
  ASSERT_EQ(transport_->take().size(), 1u);
  settle();

  // The master switch holds for the cloud too.
  (void)app_->SetCommandsMasterEnabled(false);
  (void)shell.take();
  transport_->deliver(R"({"command_id":"c9","ups_name":"ups1","command":"load.off","issued_at":")" +
                      isoAt(clock_.now()) + R"("})");
  // at(0) throws when the page got no event. The message has a fresh time and a new identifier, so
  // the switch is what stops it.
  EXPECT_EQ(shell.take().at(0).second["message"],
            "Blocked by security policy: Device Commands Master Switch is DISABLED.");
  app_->detachShell();
}

}  // namespace
}  // namespace vorda::app
