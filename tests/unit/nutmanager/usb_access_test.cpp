// The USB access upgrade with a recording runner: the udev rule goes to a temporary rules folder,
// and pkexec, install and udevadm are recorded, never run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/clock.h"
#include "nutmanager/nut_manager.h"
#include "support/test_support.h"

namespace vorda::nutmanager {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Filled by the runner lambda and read by the tests; both hold it through one shared_ptr. The
// position of a call in calls selects its entry in answers, so a test that reuses the fixture for
// several scenarios has to clear calls between them.
struct Recorded {
  std::vector<Argv> calls;
  std::vector<platform::RunResult> answers;  // one per call, in order; missing: exit 0
  std::string stagedRule;                    // the staged file as the install step saw it
  mode_t stagedMode = 0;
};

// Builds the result of a process that ended by itself. exitWith(126) gives exitCode 126 and the
// error text "exit 126", while exitWith(0) leaves succeeded as RunResult sets it by default.
platform::RunResult exitWith(int code) {
  platform::RunResult r;
  r.exitCode = code;
  if (code != 0) r.succeeded = fail("exit " + std::to_string(code));
  return r;
}

struct UsbAccess : ::testing::Test {
  test::TempDir tmp;
  FakeClock clock;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  fs::path tools() const { return tmp / "tools"; }
  fs::path rules() const { return tmp / "rules.d"; }

  UsbAccess() {
    clock.setAutoAdvance(true);
    fs::create_directories(tools());
    // Present so the lookups find them; the recording runner never starts them.
    for (const char* t : {"pkexec", "install", "udevadm"}) test::writeText(tools() / t, "");
  }
  // Every path option points below tmp. The first tool folder, "empty", is never created, so the
  // programs are found only if the lookup goes on to the next folder. The lambda holds its own
  // copy of the shared_ptr, which keeps the record alive for as long as the manager keeps the
  // runner.
  std::unique_ptr<NutManager> manager(bool root, std::string group = "vordagrp") {
    NutManagerOptions o;
    o.clock = &clock;
    o.traceToStdout = false;
    o.usb.udevRulesDir = rules();
    o.usb.toolDirs = {tmp / "empty", tools()};
    o.usb.runAsRoot = root;
    o.usb.accessGroup = std::move(group);
    o.usb.systemRunner = [r = rec](const Argv& argv, std::chrono::milliseconds timeout) {
      EXPECT_EQ(timeout, std::chrono::milliseconds(90000));
      // Only the install step run through pkexec has "install" as argv[1]; the trigger has
      // "udevadm" or "trigger" there. Its second-last argument is the staged file, which must be
      // read during the call because the manager removes it afterwards. The size check comes first
      // so that both indexes exist.
      if (argv.size() > 2 && fs::path(argv[1]).filename() == "install") {
        r->stagedRule = test::readText(argv[argv.size() - 2]);
        struct stat st {};
        if (::stat(argv[argv.size() - 2].c_str(), &st) == 0) r->stagedMode = st.st_mode & 07777;
      }
      // The index is taken before the push, so the first call gets answers[0]. With answers {0,
      // 126} the install step succeeds and the trigger is declined; calls past the end of the list
      // exit with 0.
      const size_t i = r->calls.size();
      r->calls.push_back(argv);
      return i < r->answers.size() ? r->answers[i] : exitWith(0);
    };
    return std::make_unique<NutManager>(tmp.path(), std::move(o));
  }
  std::string tool(const char* t) const { return (tools() / t).string(); }
  // The identifiers are lower case here even when a test passes "FFFF", so comparing with this
  // list also checks that they were normalised.
  Argv trigger(bool viaPkexec) const {
    Argv a = {tool("udevadm"), "trigger", "--action=add", "--subsystem-match=usb", "--attr-match=idVendor=0463",
              "--attr-match=idProduct=ffff"};
    // The prefix shifts the other arguments by one; without it udevadm itself is argv[0].
    if (viaPkexec) a.insert(a.begin(), tool("pkexec"));
    return a;
  }
};

// The one effective line of the rule file, after its comment line. The group is the default
// argument of manager(), so tests that compare against this text must not pass another group.
constexpr const char* kRule =
    "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0463\", ATTR{idProduct}==\"ffff\", MODE=\"0660\", GROUP=\"vordagrp\"\n";

TEST_F(UsbAccess, NotRootInstallsThroughPkexecThenTriggers) {
  auto m = manager(false);
  // The stray spaces are part of the test: " 0463" and "ffff " must come out trimmed in the file
  // name, the rule and the trigger. The trace line shows the same pair in upper case, as
  // 0463:FFFF.
  ASSERT_TRUE(m->InstallWinUSBDriver(" 0463", "ffff ", "Ellipse ECO", "1-1"));
  ASSERT_EQ(rec->calls.size(), 2u);
  const Argv& install = rec->calls[0];
  // Seven arguments: pkexec, install, -D, -m, 0644, then the staged source at index 5 and the
  // destination at index 6. The size is asserted first because the checks below index into the
  // list.
  ASSERT_EQ(install.size(), 7u);
  EXPECT_EQ(Argv(install.begin(), install.begin() + 5), (Argv{tool("pkexec"), tool("install"), "-D", "-m", "0644"}));
  EXPECT_EQ(install[6], (rules() / "70-vorda-ups-0463-ffff.rules").string());
  EXPECT_EQ(rec->stagedMode, 0644u);
  EXPECT_EQ(rec->stagedRule, std::string("# VordaAgent: access for the NUT driver to Ellipse ECO\n") + kRule);
  EXPECT_FALSE(fs::exists(install[5])) << "the staged copy is removed";
  EXPECT_EQ(rec->calls[1], trigger(true));
  EXPECT_FALSE(fs::exists(rules())) << "only the privileged step writes the rules folder";
  EXPECT_NE(m->GetTraceLog().find("WinUSB driver installed successfully for 0463:FFFF"), std::string::npos);
}

// As root there is no staged copy and no install call: the rule file is really written, so its
// mode and text are read from disk, and the only recorded call is the trigger without pkexec.
TEST_F(UsbAccess, RootWritesTheRuleItself) {
  auto m = manager(true);
  // With an empty product name the comment line falls back to the identifiers, "USB UPS
  // (0463:FFFF)".
  ASSERT_TRUE(m->InstallWinUSBDriver("0463", "FFFF", "", "1-1"));
  const fs::path rule = rules() / "70-vorda-ups-0463-ffff.rules";
  struct stat st {};
  ASSERT_EQ(::stat(rule.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::readText(rule), std::string("# VordaAgent: access for the NUT driver to USB UPS (0463:FFFF)\n") + kRule);
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0], trigger(false));
}

// Each case feeds canned results to the steps and expects one exact message. Through pkexec, codes
// 126 and 127 count as refused authorization, and other codes are blamed on the step that ran. The
// last column shows where the sequence stopped: 1 means the trigger was not attempted after a
// failed install.
TEST_F(UsbAccess, FailuresAreReportedNeverSuccess) {
  platform::RunResult notStarted;  // exit code -1: no process result came back
  notStarted.succeeded = fail("pkexec: cannot start");
  platform::RunResult signalled;
  signalled.succeeded = fail("ended by signal 9");
  // It has exit code 1 as well, yet the expected text is the time-out one, so the timedOut flag
  // has to take precedence over the exit code.
  platform::RunResult timedOut = exitWith(1);
  timedOut.timedOut = true;
  struct Case {
    const char* name;
    std::vector<platform::RunResult> answers;
    std::string error;
    size_t calls;
  } cases[] = {
      {"declined", {exitWith(126)}, "administrator authorization declined or failed: pkexec exited with code 126", 1},
      {"not authorised", {exitWith(127)}, "administrator authorization declined or failed: pkexec exited with code 127", 1},
      {"no result", {notStarted}, "administrator authorization declined or failed: pkexec: cannot start", 1},
      {"no result, no reason", {platform::RunResult{}},
       "administrator authorization declined or failed: no process result came back", 1},
      {"signal", {signalled}, "administrator authorization declined or failed: ended by signal 9", 1},
      {"time-out", {timedOut}, "udev rule install timed out", 1},
      {"install fails", {exitWith(1)}, "udev rule install exited with code 1", 1},
      {"trigger declined", {exitWith(0), exitWith(126)},
       "administrator authorization declined or failed: pkexec exited with code 126", 2},
      {"trigger fails", {exitWith(0), exitWith(2)}, "udevadm trigger exited with code 2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the next case would start at index 1 or later and miss its first answer,
    // getting exit 0 instead.
    rec->calls.clear();
    rec->answers = c.answers;
    auto st = manager(false)->InstallWinUSBDriver("0463", "ffff", "x", "1-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(rec->calls.size(), c.calls);
  }
}

// Identifiers must be four hex digits: "463" is too short, and "04g3" and "ff\"f" hold other
// characters. The messages show them in upper case and escape the quote in the group name, so the
// refused text stays readable.
TEST_F(UsbAccess, RefusedBeforeAnythingRuns) {
  struct Case {
    std::string vid, pid, group, error;
  } cases[] = {
      {"463", "ffff", "vordagrp", "invalid VID:PID (463:FFFF)"},
      {"04g3", "ffff", "vordagrp", "invalid VID:PID (04G3:FFFF)"},
      {"0463", "ff\"f", "vordagrp", "invalid VID:PID (0463:FF\"F)"},
      {"0463", "ffff", "bad group\"", "invalid access group \"bad group\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = manager(false, c.group)->InstallWinUSBDriver(c.vid, c.pid, "x", "1-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // From here the input is valid but one of the three programs is gone, so the refusal comes from
  // the tool lookup.
  fs::remove(tools() / "udevadm");
  auto m = manager(false);
  EXPECT_EQ(m->findWdiSimple(), "");
  auto st = m->InstallWinUSBDriver("0463", "ffff", "x", "1-1");
  ASSERT_FALSE(st);
  // rfind with start 0 is a prefix test; the rest of the message is left unchecked.
  EXPECT_EQ(st.error().message().rfind("udevadm not found in", 0), 0u);
  // calls is not cleared in this test, so this covers the four table cases as well as the missing
  // tool.
  EXPECT_TRUE(rec->calls.empty());
}

// The device name goes into a comment line of the rule file, and a line break kept there would
// begin a new udev rule. Each run of quotes, line breaks and other symbols becomes one space, and
// the trailing quote and # vanish, while the hyphen in "-c" stays. Comparing the whole file proves
// that nothing but the comment and the one rule was written.
TEST_F(UsbAccess, DeviceTextCannotAddRuleLines) {
  auto m = manager(true);
  ASSERT_TRUE(m->InstallWinUSBDriver("0463", "ffff", "Evil\"\nRUN+=\"/bin/sh -c reboot\"#", "1-1"));
  const std::string text = test::readText(rules() / "70-vorda-ups-0463-ffff.rules");
  EXPECT_EQ(text, std::string("# VordaAgent: access for the NUT driver to Evil RUN bin sh -c reboot\n") +
                      kRule);
}

}  // namespace
}  // namespace vorda::nutmanager
