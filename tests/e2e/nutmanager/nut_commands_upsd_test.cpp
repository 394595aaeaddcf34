// Instant commands through the engine against the real upsd and a dummy-ups driver: the listing,
// a power command as the run's administrator, a wrong password, the master switch, and the
// kill-power flag after every command.

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "common/text.h"
#include "nutmanager/nut_config.h"
#include "nutmanager/nut_manager.h"
#include "platform/line_connection.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

void makeFarm(const fs::path& root) {
  platform::LaunchOptions lo;
  lo.argv = {(test::sourceDir() / "scripts" / "engine-farm").string(), root.string()};
  auto r = platform::runCaptured(lo, milliseconds(60'000));
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// One line of upsd's answer to GET VAR; empty on any failure.
std::string getVar(const std::string& addr, const std::string& ups, const std::string& var) {
  auto conn = platform::LineConnection::dial(addr, milliseconds(2000));
  if (!conn) return {};
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
  std::string out;
  if (conn->send("GET VAR " + ups + " " + var + "\n", deadline)) {
    if (auto line = conn->readLine(deadline)) out = std::string(*line);
  }
  conn->closeWith("LOGOUT\n", milliseconds(200));
  return out;
}

// The driver's kill-power flag is armed only while it reads "1". The drivers of this NUT
// release keep it only when ups.conf names it, so upsd may also not know it at all.
bool killPowerArmed(NutManager& m) {
  const std::string r = getVar(m.UpsdAddr(), "ups1", "driver.flag.allow_killpower");
  EXPECT_TRUE(r == "VAR ups1 driver.flag.allow_killpower \"0\"" || r == "ERR VAR-NOT-SUPPORTED") << r;
  return r.find("\"1\"") != std::string::npos;
}

class NutCommandsUpsd : public testing::Test {
 protected:
  void SetUp() override {
    platform::ignoreSigpipe();
    root_ = tmp_ / "app";
    makeFarm(root_);
    test::writeText(tmp_ / "a.dev", "ups.mfr: Test\nups.model: Alpha\nups.status: OL\nbattery.charge: 90\n");
    NutManagerOptions o;
    o.traceToStdout = false;
    m_ = std::make_unique<NutManager>(root_, o);
    DeviceDescriptor d;
    d.Source = "COM (test)";
    d.Driver = "dummy-ups";
    d.Port = (tmp_ / "a.dev").string();
    devices_ = {d};
    ASSERT_TRUE(m_->WriteConfigs(devices_));
    ASSERT_TRUE(m_->StartEngine(devices_));
    // The listing answers once the driver has connected to upsd.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          auto l = m_->ListInstantCommands("ups1");
          return l && !l->empty();
        },
        milliseconds(60'000)))
        << test::readText(m_->LogDir / "upsd.log");
  }
  void TearDown() override {
    if (m_) (void)m_->StopEngine();  // what it could not end is in its log
  }

  test::TempDir tmp_;
  fs::path root_;
  std::unique_ptr<NutManager> m_;
  std::vector<DeviceDescriptor> devices_;
};

TEST_F(NutCommandsUpsd, ListsRunsAndAlwaysDisarms) {
  auto listed = m_->ListInstantCommands("ups1");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(std::find(listed->begin(), listed->end(), "load.off"), listed->end()) << gofmt("%v", *listed);
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));

  auto unknown = m_->ListInstantCommands("ups9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "UNKNOWN-UPS");

  EXPECT_FALSE(killPowerArmed(*m_));

  // Master switch off: refused before anything reaches upsd.
  m_->SetCommandsMasterEnabled(false);
  EXPECT_EQ(m_->ExecuteInstantCommand("ups1", "load.off", "", true).error().message(),
            "device commands are locked by the Master Switch");

  m_->SetCommandsMasterEnabled(true);
  const Status ok = m_->ExecuteInstantCommand("ups1", "load.off", "", true);
  EXPECT_TRUE(ok) << ok.error().message() << "\n" << test::readText(m_->LogDir / "upsd.log");
  EXPECT_FALSE(killPowerArmed(*m_));

  // A command upsd does not know for the device is refused, and the flag is back to 0.
  const Status bad = m_->ExecuteInstantCommand("ups1", "no.such.command", "", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("NUT daemon rejected request: ")) << bad.error().message();
  EXPECT_FALSE(killPowerArmed(*m_));

  // Hostile values never reach upsd unquoted: the session still ends cleanly.
  const Status quoted = m_->ExecuteInstantCommand("ups1", "load.off", "x\" \\ LOGOUT", false);
  EXPECT_TRUE(quoted) << quoted.error().message();
}

TEST_F(NutCommandsUpsd, WrongPasswordIsRefusedAtTheCommand) {
  m_->SetCommandsMasterEnabled(true);
  // upsd takes the administrator of another password and refuses only at INSTCMD.
  const std::string users = test::readText(m_->EtcDir / "upsd.users");
  const std::string admin = m_->upsdAdminPassword();
  std::string other = users;
  other.replace(other.rfind(admin), admin.size(), std::string(32, 'f'));
  test::writeText(m_->EtcDir / "upsd.users", other);
  ASSERT_TRUE(m_->upsdPid());
  ASSERT_EQ(::kill(*m_->upsdPid(), SIGHUP), 0);  // upsd reloads its users

  Status st;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        st = m_->ExecuteInstantCommand("ups1", "load.off", "", true);
        return !st;
      },
      milliseconds(20'000)));
  EXPECT_EQ(st.error().message(), "NUT daemon rejected request: ACCESS-DENIED");
  EXPECT_EQ(st.error().message().find(admin), std::string::npos);
  EXPECT_FALSE(killPowerArmed(*m_));
}

}  // namespace
}  // namespace vorda::nutmanager
