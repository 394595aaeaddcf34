// The trap receiver against Net-SNMP's own senders: snmptrap (v1, v2c, v3) and snmpinform, run
// with a private configuration folder so they read no host file and write nothing outside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/json.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "trapreceiver/trap_receiver.h"

namespace vorda::trapreceiver {
namespace {

using namespace std::chrono_literals;

// Handed to snmptrap with -e as the sender's own engine ID. A v3 trap gets no reply, so the sender
// is the authoritative engine and its keys are localized to this ID.
constexpr std::string_view kEngine = "0x80001f88800102030405";
constexpr std::string_view kUser = "trapuser";
constexpr std::string_view kAuthPass = "auth-pass-1234";
constexpr std::string_view kPrivPass = "priv-pass-5678";

// Each test gets its own receiver on a loopback port. The tools run as child processes, and what
// they send comes back through the receiver's callbacks into events_ and log_. A trap can arrive
// after the tool has ended, so a test first waits for a count and then looks at the event.
class SnmptrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip here, at a point where receiver_ is null.
    if (!std::filesystem::exists("/usr/bin/snmptrap")) GTEST_SKIP() << "snmptrap is not installed";
    receiver_ = newReceiver();
    nutmanager::DeviceDescriptor d;
    d.UpsName = "ups1";
    d.Driver = "ietf-snmp";
    d.Port = "127.0.0.1:1161";
    d.Options = std::make_shared<const nutmanager::OptionMap>(
        nutmanager::OptionMap{{"snmp_version", "v2c"}, {"community", "devcomm"}, {"sys_oid", ".1.3.6.1.4.1.9999.1."}});
    dpapi::SnmpV3Credentials v3;
    v3.Enabled = true;
    v3.SecName = std::string(kUser);
    v3.SecLevel = "authPriv";
    v3.AuthProtocol = "SHA-256";
    v3.AuthPassword = std::string(kAuthPass);
    v3.PrivProtocol = "AES";
    v3.PrivPassword = std::string(kPrivPass);
    receiver_->SyncDevices({d}, {{"ups1", "UID-1"}}, {"public", "second-comm"}, v3);
    port_ = test::freeUdpPort();
    ASSERT_TRUE(receiver_->StartOrRebind(true, port_));
  }

  // Members are destroyed in reverse order, so mu_, events_ and log_ go before receiver_, although
  // its callbacks use them. Stopping the receiver here comes before any of that.
  void TearDown() override {
    if (receiver_) receiver_->Stop();
  }

  std::filesystem::path engineFile() const { return dir_ / "state" / "snmp_engine.json"; }

  // The receiver returned is not configured or started: the caller runs SyncDevices and
  // StartOrRebind. Within a test each one gets the same engineFile, which is how the restart test
  // finds the stored engine again.
  std::unique_ptr<TrapReceiver> newReceiver() {
    TrapReceiverOptions o;
    o.bindAddress = "127.0.0.1";
    o.onTrap = [this](const IncomingTrapEvent& ev) {
      std::lock_guard lk(mu_);
      events_.push_back(ev);
    };
    o.logFn = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      log_.push_back(line);
    };
    o.localAddresses = [] { return std::set<std::string>{"127.0.0.1", "::1"}; };
    std::filesystem::create_directories(engineFile().parent_path());
    o.engineFile = engineFile();
    return std::make_unique<TrapReceiver>(std::move(o));
  }

  // These entries win over inherited variables of the same name. HOME and the two SNMP folders
  // keep configuration and saved state inside dir_. MIBDIRS names no real folder, so the tests
  // write OIDs as numbers. A tool still running after 20 seconds is stopped by run().
  test::RunResult send(const std::string& tool, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/" + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::map<std::string, std::string> env = {{"HOME", dir_.path().string()},
                                                    {"SNMPCONFPATH", dir_.path().string()},
                                                    {"SNMP_PERSISTENT_DIR", (dir_ / "persist").string()},
                                                    {"MIBS", ""},
                                                    {"MIBDIRS", "/nonexistent"}};
    return test::run(argv, 20s, env);
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> v3Args(const std::string& level, const std::string& user = std::string(kUser),
                                  const std::string& auth = std::string(kAuthPass)) {
    std::vector<std::string> a{"-v", "3", "-e", std::string(kEngine), "-u", user, "-l", level};
    if (level != "noAuthNoPriv") a.insert(a.end(), {"-a", "SHA-256", "-A", auth});
    if (level == "authPriv") a.insert(a.end(), {"-x", "AES", "-X", std::string(kPrivPass)});
    return a;
  }

  std::size_t eventCount() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // Returns a copy, so the caller can inspect it after the lock is released. The list must not be
  // empty, so wait for an event first.
  IncomingTrapEvent lastEvent() {
    std::lock_guard lk(mu_);
    return events_.back();
  }
  std::string allLog() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }
  // True as soon as at least n events have arrived in the whole test, false after 5 seconds. The
  // predicate takes mu_ itself, so the caller must not hold it.
  bool waitEvents(std::size_t n) { return test::waitUntil([&] { return eventCount() >= n; }, 5s); }
  bool waitDropped(std::int64_t n) { return test::waitUntil([&] { return receiver_->droppedCount() >= n; }, 5s); }

  test::TempDir dir_;
  std::unique_ptr<TrapReceiver> receiver_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<IncomingTrapEvent> events_;
  std::vector<std::string> log_;
};

TEST_F(SnmptrapTest, EveryVersionIsDecodedAndHandedOnWithItsDevice) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string version;
    std::string trapOid;
    std::string summary;
  };
  const std::string onBattery = "1.3.6.1.2.1.33.2.0.1";
  const std::string batteryStatus = "1.3.6.1.2.1.33.1.2.1.0";
  // A v1 trap carries no trap OID, so one is derived. Generic type 0 becomes the standard OID
  // ending in 5.1, whatever the enterprise is. Generic type 6 means enterprise specific:
  // enterprise 1.3.6.1.4.1.9999.1 with specific code 5 becomes 1.3.6.1.4.1.9999.1.0.5, with a 0 in
  // between.
  std::vector<Case> cases = {
      {"v1 coldStart", {"-v", "1", "-c", "public", target(), "1.3.6.1.4.1.9999", "127.0.0.1", "0", "0", ""},
       "v1", "1.3.6.1.6.3.1.1.5.1", "SNMP Card Cold Start (Controller Rebooted)"},
      {"v1 enterprise", {"-v", "1", "-c", "devcomm", target(), "1.3.6.1.4.1.9999.1", "127.0.0.1", "6", "5", ""},
       "v1", "1.3.6.1.4.1.9999.1.0.5", "Enterprise UPS Event Trap (1.3.6.1.4.1.9999.1.0.5)"},
      {"v2c second community", {"-v", "2c", "-c", "second-comm", target(), "", onBattery, batteryStatus, "i", "3"},
       "v2c", onBattery, "UPS Switched to Battery Power (AC Input Interrupted)"},
  };
  // The configured level is authPriv: only authPriv is accepted (the lower ones are refused below).
  auto v3 = v3Args("authPriv");
  v3.insert(v3.end(), {target(), "", onBattery, batteryStatus, "i", "3"});
  cases.push_back({"v3 authPriv SHA-256/AES", v3, "v3", onBattery,
                   "UPS Switched to Battery Power (AC Input Interrupted)"});

  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = send("snmptrap", c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Waiting for the running total before the next send keeps one trap in flight, so lastEvent()
    // belongs to this case.
    ASSERT_TRUE(waitEvents(++expected)) << allLog();
    const IncomingTrapEvent ev = lastEvent();
    EXPECT_EQ(ev.SnmpVersion, c.version);
    EXPECT_EQ(ev.SourceIP, "127.0.0.1");
    EXPECT_EQ(ev.Decoded.TrapOID, c.trapOid);
    EXPECT_EQ(ev.Decoded.Summary, c.summary);
    ASSERT_EQ(ev.MatchedDevs.size(), 1u);
    EXPECT_EQ(ev.MatchedDevs[0].UpsName, "ups1");
    EXPECT_EQ(ev.MatchedDevs[0].DeviceUID, "UID-1");
    // SetUp configured this OID with a dot at each end; the event reports it without them.
    EXPECT_EQ(ev.MatchedDevs[0].SysOID, "1.3.6.1.4.1.9999.1");
    // Only the cases with this trap OID send a variable. It goes out as a numeric OID and is
    // looked up by name.
    if (c.trapOid == onBattery) {
      EXPECT_EQ(ev.Decoded.VarBinds.at("upsBatteryStatus"), VarBindValue(std::int64_t{3}));
    }
  }
  EXPECT_EQ(receiver_->receivedCount(), static_cast<std::int64_t>(expected));
  EXPECT_EQ(receiver_->droppedCount(), 0);
}

// Reconfigures the running receiver through SyncDevices alone, with no new StartOrRebind, so each
// level must take effect while the receiver is listening. The pass phrases are filled in at every
// level; only SecLevel changes.
TEST_F(SnmptrapTest, V3AtEachLevelIsAcceptedWhenConfiguredSo) {
  for (const std::string level : {"noAuthNoPriv", "authNoPriv", "authPriv"}) {
    SCOPED_TRACE(level);
    dpapi::SnmpV3Credentials v3;
    v3.Enabled = true;
    v3.SecName = std::string(kUser);
    v3.SecLevel = level;
    v3.AuthProtocol = "SHA-256";
    v3.AuthPassword = std::string(kAuthPass);
    v3.PrivProtocol = "AES";
    v3.PrivPassword = std::string(kPrivPass);
    nutmanager::DeviceDescriptor d;
    d.UpsName = "ups1";
    d.Driver = "snmp-ups";
    d.Port = "127.0.0.1";
    receiver_->SyncDevices({d}, {}, {}, v3);
    const std::size_t before = eventCount();
    auto args = v3Args(level);
    args.insert(args.end(), {target(), "", "1.3.6.1.6.3.1.1.5.4"});
    const auto r = send("snmptrap", args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(waitEvents(before + 1)) << allLog();
    EXPECT_EQ(lastEvent().SnmpVersion, "v3");
    EXPECT_EQ(lastEvent().Decoded.TrapName, "linkUp");
  }
}

TEST_F(SnmptrapTest, WrongCommunityUserPassPhraseOrLevelIsRefusedAndCounted) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string logged;
  };
  const std::vector<std::string> trap{target(), "", "1.3.6.1.6.3.1.1.5.1"};
  // Appends the tail shared by v2c and v3. The v1 case is written out because its arguments
  // differ: enterprise, agent address, generic type, specific type and uptime.
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), trap.begin(), trap.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"v2c unknown community", with({"-v", "2c", "-c", "nope"}), "unauthorized community string"},
      {"v2c community in other case", with({"-v", "2c", "-c", "PUBLIC"}), "unauthorized community string"},
      {"v1 unknown community", {"-v", "1", "-c", "nope", target(), "1.3.6.1.4.1.9999", "127.0.0.1", "0", "0", ""},
       "unauthorized community string"},
      {"v3 other user", with(v3Args("authPriv", "intruder")), "USM user 'intruder' does not match configured"},
      {"v3 wrong pass phrase", with(v3Args("authPriv", std::string(kUser), "wrong-pass-999")),
       "authentication/decryption failed"},
      {"v3 noAuthNoPriv below authPriv", with(v3Args("noAuthNoPriv")), "below the configured authPriv"},
      {"v3 authNoPriv below authPriv", with(v3Args("authNoPriv")), "below the configured authPriv"},
  };
  std::int64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = send("snmptrap", c.args);
    // A trap is never acknowledged, so the tool ends with 0 even though the receiver refuses the
    // message. The refusal shows only in the drop counter and the log.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(waitDropped(++dropped)) << allLog();
    EXPECT_NE(allLog().find(c.logged), std::string::npos) << allLog();
  }
  // Checked once every message has been counted as dropped, so none is still on its way.
  EXPECT_EQ(eventCount(), 0u);
  EXPECT_EQ(receiver_->receivedCount(), 0);
  // Communities and pass phrases never reach the log.
  const std::string log = allLog();
  for (std::string_view secret : {std::string_view("nope"), std::string_view("devcomm"), std::string_view("second-comm"), kAuthPass, kPrivPass, std::string_view("wrong-pass-999")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SnmptrapTest, AnInformIsAcknowledged) {
  // Exit code 0 proves the acknowledgement: with -r 0 the inform is sent once, and the tool fails
  // if no answer comes within the 3 seconds of -t.
  const auto r = send("snmpinform", {"-v", "2c", "-c", "public", "-r", "0", "-t", "3", target(), "",
                                     "1.3.6.1.2.1.33.2.0.3", "1.3.6.1.2.1.33.1.6.2.1.2", "o", "1.3.6.1.2.1.33.1.6.3.2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(waitEvents(1));
  // The summary is expected to name the alarm, which is given by the variable's value, itself an
  // OID (type o).
  EXPECT_EQ(lastEvent().Decoded.Summary, "UPS Alarm: Running on Battery Power");
  // A refused inform gets no answer: the sender times out.
  const auto refused = send("snmpinform", {"-v", "2c", "-c", "nope", "-r", "0", "-t", "1", target(), "",
                                           "1.3.6.1.6.3.1.1.5.1"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_EQ(eventCount(), 1u);
}

// Two digits for each byte, read as unsigned: 0x80 gives "80" and 0x05 gives "05", so the result
// is twice as long as the input.
std::string hexOf(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The receiver is the authoritative engine of the informs sent to it: the sender discovers its
// engine, gets its time and then the acknowledgement, on the first try. The engine stays the same
// after a restart, so a sender that knows it needs no discovery.
TEST_F(SnmptrapTest, V3InformIsAcknowledgedByTheReceiversOwnEngineWhichSurvivesARestart) {
  dpapi::SnmpV3Credentials v3;
  v3.Enabled = true;
  v3.SecName = std::string(kUser);
  v3.SecLevel = "authPriv";
  v3.AuthProtocol = "SHA";
  v3.AuthPassword = std::string(kAuthPass);
  v3.PrivProtocol = "AES";
  v3.PrivPassword = std::string(kPrivPass);
  nutmanager::DeviceDescriptor d;
  d.UpsName = "ups1";
  d.Driver = "snmp-ups";
  d.Port = "127.0.0.1";
  // Replaces what SetUp configured: the user now authenticates with SHA instead of SHA-256,
  // matching -a in the lambda below.
  receiver_->SyncDevices({d}, {}, {}, v3);
  // Without -e in extra the tool first has to ask the receiver for its engine ID. The options in
  // extra must come before the target, since what follows it is read as trap data.
  auto inform = [&](std::vector<std::string> extra, const std::string& level, int timeoutSec) {
    std::vector<std::string> a{"-v", "3", "-u", std::string(kUser), "-l", level, "-a", "SHA", "-A",
                               std::string(kAuthPass)};
    if (level == "authPriv") a.insert(a.end(), {"-x", "AES", "-X", std::string(kPrivPass)});
    a.insert(a.end(), extra.begin(), extra.end());
    // No retries: only an answer to the first try counts.
    a.insert(a.end(), {"-r", "0", "-t", std::to_string(timeoutSec), target(), "0", "1.3.6.1.2.1.33.2.0.1"});
    return send("snmpinform", a);
  };

  const auto first = inform({}, "authPriv", 5);
  EXPECT_EQ(first.exitCode, 0) << first.err << allLog();
  ASSERT_TRUE(waitEvents(1)) << allLog();
  EXPECT_EQ(lastEvent().SnmpVersion, "v3");
  EXPECT_EQ(lastEvent().Decoded.TrapOID, "1.3.6.1.2.1.33.2.0.1");
  EXPECT_EQ(receiver_->droppedCount(), 0);

  const std::string engine = receiver_->localEngineId();
  // localEngineId() returns raw bytes, 17 of them: the five checked next and 12 more. The file
  // stores them as 34 hex digits.
  ASSERT_EQ(engine.size(), 17u);
  EXPECT_EQ(hexOf(engine.substr(0, 5)), "80001f8805");
  auto stored = json::parse(test::readText(engineFile()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["engine_id"], hexOf(engine));
  EXPECT_EQ((*stored)["engine_boots"], 1);

  // A message below the configured level is neither acknowledged nor handed on.
  const auto weak = inform({}, "authNoPriv", 1);
  EXPECT_NE(weak.exitCode, 0);
  EXPECT_TRUE(waitDropped(1));
  EXPECT_EQ(eventCount(), 1u);

  // The old receiver has to release the port before the new one binds it. The new object has no
  // devices or v3 settings yet, so SyncDevices runs again.
  receiver_->Stop();
  receiver_ = newReceiver();
  receiver_->SyncDevices({d}, {}, {}, v3);
  ASSERT_TRUE(receiver_->StartOrRebind(true, port_));
  EXPECT_EQ(receiver_->localEngineId(), engine);
  stored = json::parse(test::readText(engineFile()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["engine_id"], hexOf(engine));
  // The start in SetUp stored 1 and this one adds 1. SNMPv3 senders use the boots value to tell
  // that the engine's clock has started anew.
  EXPECT_EQ((*stored)["engine_boots"], 2);

  // The sender names the engine it knows: it only has to learn the new boots and time.
  const auto known = inform({"-e", "0x" + hexOf(engine)}, "authPriv", 5);
  EXPECT_EQ(known.exitCode, 0) << known.err << allLog();
  // events_ belongs to the fixture and outlives the first receiver, so the total is one event
  // before the restart and one after.
  ASSERT_TRUE(waitEvents(2)) << allLog();
  EXPECT_EQ(lastEvent().SnmpVersion, "v3");
}

TEST_F(SnmptrapTest, StatusShowsTheBoundPortAndABusyPortIsReported) {
  auto s = receiver_->StatusMap();
  EXPECT_EQ(s["listening"], true);
  EXPECT_EQ(s["bound_port"], port_);
  EXPECT_EQ(s["status_label"], "UDP " + std::to_string(port_) + " Ready (v1/v2c/v3)");
  // Same switch and port: the socket stays.
  ASSERT_TRUE(receiver_->StartOrRebind(true, port_));
  EXPECT_EQ(receiver_->StatusMap()["bound_port"], port_);

  TrapReceiverOptions o;
  o.bindAddress = "127.0.0.1";
  std::vector<std::string> lines;
  o.logFn = [&](const std::string& l) { lines.push_back(l); };
  TrapReceiver second(std::move(o));
  // receiver_ still holds this port on the same address, so the bind has to fail.
  const Status st = second.StartOrRebind(true, port_);
  ASSERT_FALSE(st);
  const auto s2 = second.StatusMap();
  EXPECT_EQ(s2["listening"], false);
  EXPECT_EQ(s2["bound_port"], 0);
  EXPECT_EQ(s2["status_label"], "UDP " + std::to_string(port_) + " Port Busy");
  EXPECT_NE(s2["bind_error"].get<std::string>().find("is currently occupied by another local application"),
            std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("SNMP Trap Receiver could not bind UDP 0.0.0.0:" + std::to_string(port_) + " -> "));

  // Switching off is a rebind too: the port is still passed, but the label no longer names it.
  ASSERT_TRUE(receiver_->StartOrRebind(false, port_));
  EXPECT_EQ(receiver_->StatusMap()["status_label"], "Disabled");
}

}  // namespace
}  // namespace vorda::trapreceiver
