// The automation arguments: which forms count, the fixed order of their steps in the App, and the
// secrets a launcher reads from standard input or a private file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "app/app.h"
#include "app/automation_args.h"
#include "common/clock.h"
#include "common/paths.h"
#include "support/fake_portal.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Names match in any case, after outer spaces and with any of the dash counts shown, including
// none. A switch given a value, as in --scan-usb=true, does not count, and neither does a slash. A
// command that takes a value counts even when the value is empty. pair-url alone is no automation,
// because it only supplements pair-code.
TEST(AutomationArgs, WhichFormsCount) {
  struct Case {
    Argv args;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--scan-usb"}, true},
      {{"-scan-usb"}, true},
      {{"scan-usb"}, true},
      {{"---SCAN-USB"}, true},
      {{"  --Dump-State  "}, true},
      {{"--scan-usb=true"}, false},
      {{"/scan-usb"}, false},
      {{"--console", "--minimized"}, false},
      {{"--set-write-community="}, true},
      {{"--pair-url=https://x"}, false},
      {{"pair-url", "https://x"}, false},
      {{"pair-code"}, true},
      {{"--exec-cmd=ups1"}, true},
      {{"x", "--enable-master-commands"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(App::hasAutomationCliArgs(c.args), c.want);
  }
}

TEST(AutomationArgs, ValuesKeepTheirCaseAndTheLastOneCounts) {
  // Argument names ignore case, but values keep theirs and lose outer spaces: "=
  // Ups1:Beeper.Disable " gives "Ups1:Beeper.Disable". The master switch comes twice and ends as
  // false; the second MIB path replaces the first. pair-code and --pair-url without an equals sign
  // take the following argument as their value.
  const auto r = parseAutomationArgs({" --EXEC-CMD= Ups1:Beeper.Disable ", "--enable-master-commands",
                                      "--disable-master-commands", "--import-mib=C:\\mibs\\a.mib",
                                      "--import-mib=/x/UPS.mib", "pair-code", " UPS-AB12-CD3 ", "--pair-url",
                                      "https://portal.example", "--allow-device-commands=", "-scan-snmp"});
  EXPECT_EQ(r.execCmd, "Ups1:Beeper.Disable");
  EXPECT_EQ(r.commandsMaster, std::optional<bool>(false));
  EXPECT_EQ(r.importMib, "/x/UPS.mib");
  EXPECT_EQ(r.pairCode, "UPS-AB12-CD3");
  EXPECT_EQ(r.pairURL, "https://portal.example");
  EXPECT_TRUE(r.allowDevice.empty());
  EXPECT_TRUE(r.scanSnmp);
  EXPECT_FALSE(r.scanUsb);
  // Bare pair-code as the last argument takes nothing.
  EXPECT_TRUE(parseAutomationArgs({"pair-code"}).pairCode.empty());
}

class SecretArgs : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Writes the text first and sets the mode afterwards, so the mode asked for is the one the code
  // under test meets. Every call uses the same path and replaces the earlier file.
  fs::path file(const std::string& text, fs::perms mode) {
    const fs::path p = dir / "secret";
    test::writeText(p, text);
    fs::permissions(p, mode);
    return p;
  }
};

TEST_F(SecretArgs, ReadFromStandardInputOrAPrivateFile) {
  // Plays standard input with a fixed text, copied into the inner lambda so that it outlives this
  // call.
  const auto stdinGives = [](std::string s) { return [s]() -> Result<std::string> { return s; }; };
  auto r = resolveSecretArguments({"--set-write-community=-", "--console"}, stdinGives("  wr1te-s3cret "));
  ASSERT_TRUE(r);
  // The dash is replaced by the text read, trimmed, while the argument keeps its form and place.
  EXPECT_EQ(*r, (Argv{"--set-write-community=wr1te-s3cret", "--console"}));

  const fs::path p = file("UPS-AB12-CD3\nignored\n", fs::perms::owner_read | fs::perms::owner_write);
  // Only the first line of the file is used. The empty reader shows that the @ form never asks for
  // standard input.
  r = resolveSecretArguments({"--pair-code", "@" + p.string()}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Argv{"--pair-code", "UPS-AB12-CD3"}));
  r = resolveSecretArguments({"pair-code=@" + p.string()}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Argv{"pair-code=UPS-AB12-CD3"}));

  // Plain values and other arguments pass unchanged.
  const Argv plain = {"--set-write-community=abc", "--exec-cmd=@x", "--import-mib=-"};
  r = resolveSecretArguments(plain, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, plain);
}

TEST_F(SecretArgs, RefusesFilesOthersCanReadAndEmptyValues) {
  const fs::path open = file("s3cret-in-file\n", fs::perms::owner_read | fs::perms::group_read);
  // The link is refused for being a link, before the mode of its target matters: the expected
  // reason is "open", not "other users".
  fs::create_symlink(open, dir / "link");
  const std::vector<std::pair<Argv, std::string>> cases = {
      {{"--set-write-community=@" + open.string()}, "other users"},
      {{"--set-write-community=@" + (dir / "link").string()}, "open"},
      {{"--set-write-community=@" + (dir / "missing").string()}, "open"},
      {{"--set-write-community=@" + dir.path().string()}, "regular file"},
      {{"--set-write-community=@"}, "no file"},
      {{"--pair-code=-"}, "empty"},
      {{"--pair-code=-", "--set-write-community=-"}, "already read"},
  };
  for (const auto& [args, why] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = resolveSecretArguments(args, []() -> Result<std::string> { return std::string(); });
    // Only the last row has two arguments. Its first dash needs a non-empty answer; with the empty
    // one it would fail as "empty" and never reach the second dash, which must fail because the
    // input was already read.
    if (args.size() == 2) r = resolveSecretArguments(args, []() -> Result<std::string> { return std::string("x"); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(why), std::string::npos) << r.error().message();
    // The error may name the path but not the content. The file is called "secret", so its path
    // cannot match this text by accident.
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
  }
}

class Automation : public ::testing::Test {
 protected:
  test::TempDir root;
  FakeClock clock;
  // Guards order: a scan started by a later launch runs in the background while the test reads the
  // list.
  std::mutex mu;
  std::vector<std::string> order;
  std::unique_ptr<App> app_;
  std::shared_ptr<portal::PortalClient> portalClient;

  Automation() {
    // Waits on the fake clock pass at once, so the App's delays cost the tests no real time.
    clock.setAutoAdvance(true);
    test::writeText(root / "agent_config.json",
                    R"({"gateway_id": "gw1", "snmp_auto_lan": false, "trap_receiver_enabled": false})");
  }
  // The App goes first, while the clock, the mutex and the list its hooks use still exist.
  ~Automation() override { app_.reset(); }

  // Builds the App on first use and returns the same one afterwards. A test that needs its own
  // portalClient must set it before the first call, because the options are read only once.
  App& app() {
    if (app_) return *app_;
    AppOptions o;
    o.appRoot = root.path().string();
    o.clock = &clock;
    o.traceToStdout = false;
    o.portalClient = portalClient;
    auto note = [this](std::string what) {
      std::lock_guard lk(mu);
      order.push_back(std::move(what));
    };
    // The scan hooks record their bus and find nothing, so no test touches real hardware or the
    // network.
    o.monitorHooks.scanUsb = [note](bool) {
      note("USB");
      return DeviceList{};
    };
    o.monitorHooks.scanCom = [note](const std::function<void(const std::string&)>&) {
      note("COM");
      return std::make_pair(DeviceList{}, std::string());
    };
    o.monitorHooks.scanSnmp = [note](const std::vector<std::string>&, const std::vector<std::string>&, bool,
                                     const dpapi::SnmpV3Credentials&) {
      note("SNMP");
      return DeviceList{};
    };
    app_ = App::NewApp(o);
    return *app_;
  }
};

TEST_F(Automation, StepsRunInTheirFixedOrderWhateverTheArgumentOrder) {
  // The arguments come in nearly the reverse of the order in which their steps must run. The MIB
  // file does not exist, and the command has no colon to separate device from command.
  app().executeAutomationCliArgs({"DUMP-STATE", "--scan-snmp", "-scan-usb", "--import-mib=" + (root / "none.mib").string(),
                                  "--exec-cmd=ups1", "--enable-master-commands", "--disable-master-commands"});
  EXPECT_EQ(order, (std::vector<std::string>{"USB", "SNMP"}));
  const std::string trace = app().GetDebugTrace();
  const std::vector<std::string> lines = {
      "[CLI Automation] Failed reading MIB file " + (root / "none.mib").string(),
      "[CLI Automation] SetCommandsMasterEnabled(false) -> ",
      "[CLI Automation] Triggering ScanUSB()...",
      "[CLI Automation] Triggering ScanSNMP()...",
      "[CLI Automation] Wrote live dashboard state dump (",
  };
  size_t at = 0;
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    const size_t found = trace.find(l, at);
    ASSERT_NE(found, std::string::npos) << trace;
    // The next search starts from this match, so a line that was logged too early is not found and
    // the test fails.
    at = found;
  }
  EXPECT_EQ(trace.find("SetCommandsMasterEnabled(true)"), std::string::npos) << "the later switch counts";
  EXPECT_EQ(trace.find("ExecuteDeviceCommand"), std::string::npos) << "no colon, no command";
  EXPECT_EQ(trace.find("Triggering ScanCOM"), std::string::npos);

  const fs::path dump = agentStateDir(root.path()) / "live_dashboard_dump.json";
  const std::string text = test::readText(dump);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  auto j = json::parse(text);
  ASSERT_TRUE(j) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(text.find("\n  \""), std::string::npos) << "indented by two spaces";
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  // The record carries the configured SNMP communities.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Automation, TheWriteCommunityIsStoredAndNeverLogged) {
  // The portal refuses the code, quoting it: neither the log nor a file may get it.
  test::FakePortal portal(root / "portal", [](const test::PortalRequest&) {
    // The refusal quotes the pairing code, which makes the portal's own message a way for the code
    // to reach the log.
    return test::PortalReply{400, R"({"message":"unknown code UPS-PAIR-9Z9"})"};
  });
  portal::PortalSettings ps;
  // The client must trust the fake portal's certificate authority, or the TLS connection would
  // fail before any reply arrives.
  ps.caFile = portal.pki().caFile;
  portalClient = std::make_shared<portal::PortalClient>(ps);
  app().executeAutomationCliArgs({"--set-write-community=Wr1te-Secret-77", "pair-code", "UPS-PAIR-9Z9", "--pair-url",
                                  portal.baseURL()});
  const std::string trace = app().GetDebugTrace();
  EXPECT_NE(trace.find("[CLI Automation] SaveSnmpWriteCommunity -> OK"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[CLI Automation] PairCloud(https://127.0.0.1:"), std::string::npos) << trace;
  // The portal's message is still logged, with the code masked.
  EXPECT_NE(trace.find("unknown code ***"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Wr1te-Secret-77"), std::string::npos);
  EXPECT_EQ(trace.find("UPS-PAIR-9Z9"), std::string::npos);
  // Looks through every regular file under the root, the state folder included: the community is
  // stored, but must not be readable as plain text.
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file()) continue;
    const std::string text = test::readText(e.path());
    EXPECT_EQ(text.find("Wr1te-Secret-77"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("UPS-PAIR-9Z9"), std::string::npos) << e.path();
  }
}

class ShowRecorder : public ShellContext {
 public:
  void emit(const std::string&, const json::Json&) override {}
  void show() override { ++shown; }
  void unminimise() override {}
  void setAlwaysOnTop(bool) override {}
  void hide() override {}
  void quit() override {}
  // Atomic, so that a call from one of the App's threads is counted without a lock.
  std::atomic<int> shown{0};
};

TEST_F(Automation, ALaterLaunchWithoutAutomationShowsTheWindowAndOneWithItRunsInTheBackground) {
  ShowRecorder shell;
  app().attachShell(&shell);
  // None of these three counts as automation: the first is another option, the second has a slash
  // and the third a value. The launch therefore only shows the window.
  app().onSecondInstanceLaunch({"--minimized", "/scan-usb", "--scan-usb=true"}, "/");
  EXPECT_EQ(shell.shown.load(), 1);
  // One valid argument is enough, even after an unknown one, and the window is not shown again.
  app().onSecondInstanceLaunch({"x", "--SCAN-USB"}, "/");
  // The launch returns before its scan is done, so the test waits for the hook and takes the lock
  // for each look at the list.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lk(mu);
        return order == std::vector<std::string>{"USB"};
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(shell.shown.load(), 1);
  // The shell is local and dies before the fixture's App. Teardown and the join come first so that
  // no background task still uses it when it is detached.
  app().gracefulTeardown();
  app().joinBackgroundTasks();
  app().detachShell();
}

}  // namespace
}  // namespace vorda::app
