// Instant commands against a scripted upsd on loopback: the listing, the command session, the
// kill-power flag's disarm, and hostile names, commands and values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nutmanager/nut_manager.h"
#include "platform/process.h"
#include "support/scripted_upsd.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// A manager whose upsd endpoint is a fresh loopback port; the fake listens there.
struct Fixture {
  // Members are destroyed in reverse order, so the manager goes before the folder it works in.
  // Keep tmp declared above m.
  test::TempDir tmp;
  std::unique_ptr<NutManager> m;
  int port = 0;

  explicit Fixture(bool master = true) {
    // Writing to a socket whose peer has already closed raises SIGPIPE, which by default ends the
    // whole test process instead of failing one write.
    platform::ignoreSigpipe();
    NutManagerOptions o;
    o.traceToStdout = false;
    o.endpointAddresses = {"127.0.0.1"};
    // The exchange limits bound the cases where a reply never completes: each of those has to run
    // into the limit before the call can return, so 400 ms here is what a stall costs.
    o.commandLimits.listConnect = milliseconds(1000);
    o.commandLimits.listExchange = milliseconds(400);
    o.commandLimits.execConnect = milliseconds(1000);
    o.commandLimits.execExchange = milliseconds(400);
    o.commandLimits.close = milliseconds(100);
    m = std::make_unique<NutManager>(tmp / "app", o);
    // The admin password exists once the users file has been written in this run. Without this
    // step the commands stay locked even with the master switch on, as LockedWithoutConnecting
    // shows.
    EXPECT_TRUE(m->WriteUpsdUsersFile());
    m->SetCommandsMasterEnabled(master);
    const std::string addr = m->UpsdAddr();
    // The port is what follows the last colon, so an address ending in ":40001" gives 40001. The
    // fake must listen on exactly this port, since the manager has already settled on it.
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  std::string pass() const { return m->upsdAdminPassword(); }
};

// Success gets a text of its own, so one string comparison covers both outcomes and a mismatch
// prints the real message.
std::string errorOf(const Status& st) { return st ? std::string("(success)") : st.error().message(); }

// Feeds one scripted reply per case to the listing and checks both the parsed result and the lines
// sent. A list counts as complete only with its END line: names read before an ERR or a stall are
// dropped and the call fails.
TEST(ListInstantCommands, RepliesOfUpsd) {
  struct Case {
    const char* name;
    std::string reply;  // to LIST CMD
    bool ok;
    Lines names;
    std::string error;
  };
  // In the first case load.off arrives twice and ahead of beeper.mute, and a blank line follows;
  // the result is {beeper.mute, load.off}. The second case mixes CR LF and tabs with a VAR line
  // and a CMD line that lacks a command name, and both of those lines are passed over without
  // failing the list.
  const std::vector<Case> cases = {
      {"distinct names in byte order",
       "BEGIN LIST CMD ups1\nCMD ups1 load.off\nCMD ups1 load.off\nCMD ups1 beeper.mute\n\nEND LIST CMD ups1\n", true,
       {"beeper.mute", "load.off"}, ""},
      {"tabs between words, junk ignored",
       "BEGIN LIST CMD ups1\r\nCMD\tups1\ttest.battery.start\r\nVAR ups1 x \"y\"\nCMD ups1\nEND LIST CMD ups1\n", true,
       {"test.battery.start"}, ""},
      {"unknown device", "ERR UNKNOWN-UPS\n", false, {}, "UNKNOWN-UPS"},
      {"ERR after some names", "BEGIN LIST CMD ups1\nCMD ups1 a\nERR DATA-STALE  \n", false, {}, "DATA-STALE"},
      {"END never comes (stall)", "BEGIN LIST CMD ups1\nCMD ups1 load.off\n", false, {}, "no reply from upsd"},
      {"a partial last line", "BEGIN LIST CMD ups1\nCMD ups1 lo", false, {}, "no reply from upsd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // LOGOUT needs an answer of its own, or the fake would send the case's list a second time.
    test::ScriptedUpsd upsd(
        [&](size_t, const std::string& line) { return line == "LOGOUT" ? std::string("OK Goodbye\n") : c.reply; },
        f.port);
    // The blanks around the name are part of the check: the line expected below carries the bare
    // ups1.
    auto got = f.m->ListInstantCommands("  ups1 ");
    // An assertion rather than an expectation, because the lines below read the value or the error
    // according to this outcome.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.names);
    } else {
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
    // The call may return before the fake has recorded LOGOUT, so the comparison waits until both
    // lines are there. LOGOUT is expected after failed and stalled listings as well.
    ASSERT_TRUE(test::waitUntil([&] { return upsd.lines().size() >= 2; }, milliseconds(2000)));
    EXPECT_EQ(upsd.lines(), (Lines{"LIST CMD ups1", "LOGOUT"})) << "no login for the listing";
  }
}

TEST(ListInstantCommands, RefusesNamesThatAreNoSlotName) {
  Fixture f;
  test::ScriptedUpsd upsd([](size_t, const std::string& l) { return test::answerOk(l); }, f.port);
  // These would either add words or lines to the protocol or do not fit ups plus digits. The last
  // one has eleven digits, beyond the nine that the slot name pattern takes.
  for (std::string name : {"", "   ", "ups1 extra", "ups1\nLOGOUT", "ups", "../ups1", "UPS1x", "ups1\"", "ups1;x",
                           "ups12345678901"}) {
    SCOPED_TRACE(name);
    auto got = f.m->ListInstantCommands(name);
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(f.m->ListInstantCommands("").error().message(), "empty UPS name");
  // Counted once after the whole loop: a single connection from any of the names would show here.
  EXPECT_EQ(upsd.connectionCount(), 0u);
}

TEST(ListInstantCommands, UpsdNotRunning) {
  Fixture f;  // nothing listens on the port
  auto got = f.m->ListInstantCommands("ups1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("upsd not reachable: ")) << got.error().message();
  // The message carries a fixed prefix for the user, while the underlying connect error stays
  // reachable as the cause.
  ASSERT_NE(got.error().cause(), nullptr);
}

// Checks the exact order of lines in a command session and how the INSTCMD reply becomes the
// verdict. With killPower the flag is set to 1 before the command and back to 0 after it, also
// when upsd refuses the command, all on the same connection.
TEST(ExecuteInstantCommand, SessionLinesAndVerdicts) {
  struct Case {
    const char* name;
    std::string command, value;
    bool killPower;
    std::string instcmdReply;
    Lines expected;  // after USERNAME and PASSWORD
    std::string error;  // empty: success
  };
  // Any reply whose first word is OK is a success, so "OK TRACKING 1234" passes, while "HELLO
  // there" is reported word for word. The value " 30 " is trimmed and quoted, giving INSTCMD ups1
  // test.panel.start "30"; an empty value adds no argument at all.
  const std::vector<Case> cases = {
      {"plain command", "beeper.mute", "", false, "OK\n", {"INSTCMD ups1 beeper.mute", "LOGOUT"}, ""},
      {"OK with more words", "beeper.mute", "", false, "OK TRACKING 1234\n", {"INSTCMD ups1 beeper.mute", "LOGOUT"},
       ""},
      {"value quoted", "test.panel.start", " 30 ", false, "OK\n",
       {"INSTCMD ups1 test.panel.start \"30\"", "LOGOUT"}, ""},
      {"power command armed and disarmed", "load.off", "", true, "OK\n",
       {"SET VAR ups1 driver.flag.allow_killpower \"1\"", "INSTCMD ups1 load.off",
        "SET VAR ups1 driver.flag.allow_killpower \"0\"", "LOGOUT"},
       ""},
      {"refused command still disarms", "load.off", "", true, "ERR CMD-NOT-SUPPORTED\n",
       {"SET VAR ups1 driver.flag.allow_killpower \"1\"", "INSTCMD ups1 load.off",
        "SET VAR ups1 driver.flag.allow_killpower \"0\"", "LOGOUT"},
       "NUT daemon rejected request: CMD-NOT-SUPPORTED"},
      // upsd takes any password and refuses only here.
      {"wrong password refused at INSTCMD", "beeper.mute", "", false, "ERR ACCESS-DENIED\n",
       {"INSTCMD ups1 beeper.mute", "LOGOUT"}, "NUT daemon rejected request: ACCESS-DENIED"},
      {"unexpected reply", "beeper.mute", "", false, "HELLO there\n", {"INSTCMD ups1 beeper.mute", "LOGOUT"},
       "unexpected NUT daemon reply: HELLO there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    test::ScriptedUpsd upsd(
        [&](size_t, const std::string& line) {
          // The case's reply goes to INSTCMD alone. Login and both SET VAR lines get the standard
          // answers, so the verdict can come from nothing but the command.
          return line.starts_with("INSTCMD") ? c.instcmdReply : test::answerOk(line);
        },
        f.port);
    const Status st = f.m->ExecuteInstantCommand(" ups1 ", " " + c.command + " ", c.value, c.killPower);
    EXPECT_EQ(errorOf(st), c.error.empty() ? "(success)" : c.error);
    // The password is random for each manager, so the expected login lines have to be built from
    // the fixture at run time.
    Lines expected = {"USERNAME upsadmin", "PASSWORD " + f.pass()};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    ASSERT_TRUE(test::waitUntil([&] { return upsd.lines().size() >= expected.size(); }, milliseconds(2000)));
    EXPECT_EQ(upsd.lines(), expected);
    EXPECT_EQ(upsd.connectionCount(), 1u);
    // Error texts quote what upsd replied, and they can end up in front of a user, so the password
    // is searched for in the result of each case.
    EXPECT_EQ(errorOf(st).find(f.pass()), std::string::npos) << "the password is never in a result";
  }
}

// Two separate reasons give the same locked message: the switch is off, or there is no admin
// password. In the first block killPower is true, which also shows that the flag is not armed
// while locked.
TEST(ExecuteInstantCommand, LockedWithoutConnecting) {
  {
    Fixture f(false);
    test::ScriptedUpsd upsd([](size_t, const std::string& l) { return test::answerOk(l); }, f.port);
    EXPECT_EQ(errorOf(f.m->ExecuteInstantCommand("ups1", "load.off", "", true)),
              "device commands are locked by the Master Switch");
    EXPECT_EQ(upsd.connectionCount(), 0u);
  }
  {
    // No users file written in this run: no admin password, no commands.
    test::TempDir tmp;
    NutManagerOptions o;
    o.traceToStdout = false;
    NutManager m(tmp / "app", o);
    // With the switch on, the missing password is the one thing left that can lock this manager.
    m.SetCommandsMasterEnabled(true);
    EXPECT_EQ(errorOf(m.ExecuteInstantCommand("ups1", "load.off", "", false)),
              "device commands are locked by the Master Switch");
  }
}

// Nothing hostile reaches upsd: either refused before any connection, or quoted.
TEST(ExecuteInstantCommand, HostileNamesCommandsAndValues) {
  struct Case {
    std::string name, command, value;
    // This field also selects the branch in the loop below: an empty one means that error must
    // match and no connection may be made.
    std::string sent;  // the INSTCMD line; empty: refused without connecting
    std::string error;
  };
  const std::string invalid = "invalid characters in command request";
  const std::vector<Case> cases = {
      {"", "load.off", "", "", "missing UPS name or instant command"},
      {"ups1", "  ", "", "", "missing UPS name or instant command"},
      {"ups1 x", "load.off", "", "", invalid},
      {"ups1\nLOGOUT", "load.off", "", "", invalid},
      {"UPS1", "load.off", "", "", invalid},
      {"ups1\"", "load.off", "", "", invalid},
      {"../ups1", "load.off", "", "", invalid},
      {"ups1", "load.off\nINSTCMD ups1 load.off", "", "", invalid},
      {"ups1", "load\r.off", "", "", invalid},
      {"ups1", "load\toff", "", "", invalid},
      {"ups1", "load\"off", "", "", invalid},
      {"ups1", "load\\off", "", "", invalid},
      {"ups1", "load;off", "", "", invalid},
      {"ups1", "load.\xc3\xa9", "", "", invalid},
      {"ups1", std::string(65, 'a'), "", "", invalid},
      {"ups1", "test.x", "a\nINSTCMD ups1 load.off", "", invalid},
      {"ups1", "test.x", "a\rb", "", invalid},
      {"ups1", "test.x", std::string("a\0b", 3), "", invalid},
      {"ups1", "test.x", "a\x1b[2Jb", "", invalid},
      {"ups1", "test.x", "a\x7f", "", invalid},
      {"ups1", "test.x", std::string(257, 'v'), "", invalid},
      {"ups1", "test.x", "he said \"hi\"", "INSTCMD ups1 test.x \"he said \\\"hi\\\"\"", ""},
      {"ups1", "test.x", "C:\\dir\\", "INSTCMD ups1 test.x \"C:\\\\dir\\\\\"", ""},
      {"ups1", "test.x", "\\\" LOGOUT", "INSTCMD ups1 test.x \"\\\\\\\" LOGOUT\"", ""},
      {"ups1", "test.x", "\t 5 \t", "INSTCMD ups1 test.x \"5\"", ""},
      {"ups1", "test.x", "caf\xc3\xa9", "INSTCMD ups1 test.x \"caf\xc3\xa9\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "name=" << c.name << " command=" << c.command << " value=" << c.value);
    Fixture f;
    test::ScriptedUpsd upsd([](size_t, const std::string& l) { return test::answerOk(l); }, f.port);
    const Status st = f.m->ExecuteInstantCommand(c.name, c.command, c.value, false);
    if (c.sent.empty()) {
      EXPECT_EQ(errorOf(st), c.error);
      EXPECT_EQ(upsd.connectionCount(), 0u);
      continue;
    }
    EXPECT_EQ(errorOf(st), "(success)");
    ASSERT_TRUE(test::waitUntil([&] { return upsd.lines().size() >= 4; }, milliseconds(2000)));
    // Index 2 is the INSTCMD line: the two login lines come before it, and without killPower no
    // SET VAR stands between them. The fourth line waited for is LOGOUT.
    EXPECT_EQ(upsd.lines().at(2), c.sent);
  }
}

// A stalled session cannot be used to disarm, because a late reply could be taken for the answer
// to the next line. The disarm therefore moves to a new connection.
TEST(ExecuteInstantCommand, DisarmsOnAFreshConnectionWhenTheFirstStalls) {
  Fixture f;
  // The first session stalls at INSTCMD; the second one answers.
  test::ScriptedUpsd upsd(
      [](size_t conn, const std::string& line) {
        // The text begins like a success, so this also checks that an unfinished line is not
        // accepted as OK.
        if (conn == 0 && line.starts_with("INSTCMD")) return std::string("OK partial");  // no line feed
        return test::answerOk(line);
      },
      f.port);
  const Status st = f.m->ExecuteInstantCommand("ups1", "load.off", "", true);
  EXPECT_NE(errorOf(st).find("no reply from upsd"), std::string::npos) << errorOf(st);
  // The caller hears about the stalled command, but gets no warning about the flag, since the
  // second connection did clear it.
  EXPECT_EQ(errorOf(st).find("armed"), std::string::npos) << "the disarm worked: " << errorOf(st);
  // The count is tested first, so connections()[1] is not read before a second connection exists.
  ASSERT_TRUE(test::waitUntil([&] { return upsd.connectionCount() >= 2 && upsd.connections()[1].size() >= 4; },
                              milliseconds(3000)));
  const auto conns = upsd.connections();
  // The retry sends the disarm and nothing else. Repeating INSTCMD here could run the power
  // command twice.
  EXPECT_EQ(conns[1], (Lines{"USERNAME upsadmin", "PASSWORD " + f.pass(),
                             "SET VAR ups1 driver.flag.allow_killpower \"0\"", "LOGOUT"}));
}

TEST(ExecuteInstantCommand, ReportsAFailedDisarm) {
  struct Case {
    const char* name;
    std::string instcmdReply;
    std::string error;
  };
  // An accepted command still yields a failure when the flag could not be cleared. After a stall
  // the message has to carry both facts, the missing reply and the flag, which is why the loop
  // also looks for "may still be armed" in both cases.
  const std::vector<Case> cases = {
      {"command accepted, flag left armed", "OK\n", "kill-power flag of ups1 may still be armed: "},
      {"command stalled, flag left armed", "", "no reply from upsd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Every disarm is refused; the arm itself was accepted.
    test::ScriptedUpsd upsd(
        [&](size_t, const std::string& line) {
          if (line.starts_with("INSTCMD")) return c.instcmdReply;
          // The disarm ends in "0" with its quotes and the arm ends in "1", so this refuses one
          // and lets the other through.
          if (line.ends_with("\"0\"")) return std::string("ERR READONLY\n");
          return test::answerOk(line);
        },
        f.port);
    const Status st = f.m->ExecuteInstantCommand("ups1", "load.off", "", true);
    ASSERT_FALSE(st);
    EXPECT_NE(errorOf(st).find(c.error), std::string::npos) << errorOf(st);
    EXPECT_NE(errorOf(st).find("may still be armed"), std::string::npos) << errorOf(st);
    EXPECT_EQ(errorOf(st).find(f.pass()), std::string::npos);
    // Two in both cases: the command session, then a single retry. The refusal of that retry is
    // final, so there is no endless loop of attempts.
    EXPECT_EQ(upsd.connectionCount(), 2u) << "one more try on a connection of its own";
  }
}

TEST(ExecuteInstantCommand, RefusedArmingNeedsNoSecondConnection) {
  Fixture f;
  // A driver without the flag refuses both lines: the flag was never armed.
  test::ScriptedUpsd upsd(
      [](size_t, const std::string& line) {
        if (line.starts_with("SET VAR")) return std::string("ERR VAR-NOT-SUPPORTED\n");
        return test::answerOk(line);
      },
      f.port);
  // The result follows the INSTCMD reply. A refused arming does not stop the command or turn its
  // success into an error.
  EXPECT_EQ(errorOf(f.m->ExecuteInstantCommand("ups1", "load.off", "", true)), "(success)");
  // A refused disarm normally leads to a retry on a second connection, but here the arming was
  // refused too, so there is nothing to clear.
  EXPECT_EQ(upsd.connectionCount(), 1u);
}

TEST(ExecuteInstantCommand, UpsdNotRunning) {
  Fixture f;
  const Status st = f.m->ExecuteInstantCommand("ups1", "beeper.mute", "", false);
  // The message names the address and port that were tried, so a wrong endpoint can be told from a
  // stopped server.
  EXPECT_TRUE(errorOf(st).starts_with("cannot connect to local NUT server (127.0.0.1:" + std::to_string(f.port) +
                                      "): "))
      << errorOf(st);
}

}  // namespace
}  // namespace vorda::nutmanager
