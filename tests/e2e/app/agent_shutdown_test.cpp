// Auto-shutdown with the real program against real upsd + dummy-ups: the device goes on battery,
// then low battery, then back to mains before the delay ends. A recording stand-in named
// `shutdown` is first on the agent's PATH; the test refuses to start unless the agent's own
// lookup finds that stand-in, so the real shutdown can never be reached from here.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "shutdown/system_shutdown.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays a power failure to the program and compares the shutdown commands it runs with an exact
// list. A dummy-ups sequence file drives the timing, a shell script records each command, and the
// trace log and event database show the agent's side of the same story. The script and its place
// on the PATH must be proven before the agent starts. The waits follow the sequence: first for the
// cancel command, which comes last, then a pause to catch extra runs, and the event rows are read
// after the agent has exited.
fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

// A final newline adds no empty entry: "a\nb\n" gives {"a", "b"}. A last line without a newline is
// kept, and so are empty lines in between.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One string per event, its four columns joined by " | ". The LIKE pattern takes in every event
// type with this prefix, so an additional one would show up in the comparison at the end. Failures
// give an empty list.
std::vector<std::string> eventRows(const fs::path& db) {
  std::vector<std::string> out;
  if (!fs::exists(db)) return out;
  auto conn = sqlite::Database::open(db);
  if (!conn) return out;
  auto st = conn->prepare("SELECT event_type, snmp_version, severity, summary FROM ups_events "
                          "WHERE event_type LIKE 'PC_AUTO_SHUTDOWN%'");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    std::string r;
    for (int i = 0; i < 4; ++i) r += (i ? " | " : "") + st->columnText(i).value_or("");
    out.push_back(r);
  }
  return out;
}

TEST(AgentShutdown, LowBatterySchedulesOnceAndMainsCancelsOnce) {
  test::TempDir root;
  auto farm = test::run({(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()});
  ASSERT_EQ(farm.exitCode, 0) << farm.err;
  fs::copy_file(agentBinary(), root / "vorda-agent");
  fs::permissions(root / "vorda-agent", fs::perms::owner_all);

  // The recording stand-in: one line per run, each argument in brackets.
  const fs::path calls = root / "shutdown_calls.txt";
  // A call with -h, +1 and a message is recorded as `[-h][+1][message]`, which shows where each
  // argument ends even when it contains blanks. The echo goes to standard output, and its text is
  // looked for in the agent's log.
  test::writeText(root / "bin/shutdown", "#!/bin/sh\nline=\"\"\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                                         "printf '%s\\n' \"$line\" >> '" + calls.string() + "'\n"
                                         "echo \"stand-in shutdown: $*\"\n");
  fs::permissions(root / "bin/shutdown", fs::perms::owner_all);
  const std::string path = (root / "bin").string() + ":/usr/bin:/bin";
  ASSERT_EQ(shutdown::resolveShutdownExe(path), (root / "bin/shutdown").string())
      << "the agent would not run the stand-in: refusing to start it";

  const fs::path seq = root / "devs/ups1.seq";
  // On mains for 5 s, on battery for 10 s, low battery for 40 s, then mains again about 55 s in,
  // before a 60 s delay that starts with the low battery can end. The output voltage is never
  // changed, hence Out=230V in the reason. The last timer of an hour keeps the sequence from
  // starting over during the test.
  test::writeText(seq,
                  "ups.mfr: Test\nups.model: Shut\nups.serial: SD-1\nbattery.charge: 90\ninput.voltage: 230\n"
                  "output.voltage: 230\nups.status: OL\nTIMER 5\n"
                  "ups.status: OB DISCHRG\ninput.voltage: 0\nbattery.charge: 60\nTIMER 10\n"
                  "ups.status: OB DISCHRG LB\nbattery.charge: 15\nTIMER 40\n"
                  "ups.status: OL\ninput.voltage: 230\nbattery.charge: 20\nTIMER 3600\n");
  const fs::path state = root / "nut-engine/var/state/ups";
  test::writeText(state / "active_devices.json",
                  R"([{"ups_name": "ups1", "source": "SIM-DUMMY", "driver": "dummy-ups", "port": ")" + seq.string() +
                      R"(", "options": {"desc": "shutdown e2e"}}])");
  // Only the low-battery signal counts, so the on-battery phase alone schedules nothing.
  test::writeText(root / "agent_config.json",
                  R"({"poll_interval_sec": 3, "trap_receiver_enabled": false, "snmp_auto_lan": false,)"
                  R"( "auto_shutdown_enabled": true, "shutdown_on_lb_flag": true, "shutdown_battery_pct": 0,)"
                  R"( "shutdown_runtime_min": 0, "shutdown_delay_sec": 60, "shutdown_target_device_uid": " ups1 "})");

  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"DISPLAY", ""},
                                                  {"PATH", path}};
  auto agent = test::Child::start({(root / "vorda-agent").string(), "--console"}, root / "stdout.txt",
                                  root / "stderr.txt", env, root.path());
  const auto trace = [&] { return test::readText(root / "usb_debug_trace.txt"); };

  // The 60 s delay becomes +1, as shutdown counts in minutes. The values in brackets are those of
  // the low-battery phase.
  const std::string schedule =
      "[-h][+1][VordaAgent Auto-Shutdown: Hardware Low Battery signal active during discharge (In=0V, Out=230V, "
      "Batt=15%)]";
  ASSERT_TRUE(test::waitUntil([&] { return test::readText(calls).find("[-c]") != std::string::npos; }, 180s))
      << test::readText(calls) << trace();
  // Nothing runs again once mains is back.
  std::this_thread::sleep_for(8s);
  // Exact equality covers both directions: low battery lasts 40 s over many 3 s polls, yet it may
  // schedule only once, and the cancel may not repeat either.
  EXPECT_EQ(lines(test::readText(calls)), (std::vector<std::string>{schedule, "[-c]"})) << trace();

  const std::string log = trace();
  EXPECT_NE(log.find("[Auto-Shutdown] Power loss / battery discharge detected on ups1"), std::string::npos) << log;
  EXPECT_NE(log.find("[Auto-Shutdown] Threshold Confirmed 2/2 on ups1"), std::string::npos);
  // The script joins its arguments with blanks, so this matches the start of its answer; the
  // message follows.
  EXPECT_NE(log.find("[Auto-Shutdown] Windows shutdown.exe response: stand-in shutdown: -h +1"), std::string::npos);
  EXPECT_NE(log.find("[Auto-Shutdown] Mains input and output voltage restored (Confirmed 2/2:"), std::string::npos);
  EXPECT_NE(log.find("[Auto-Shutdown] Windows shutdown /a: stand-in shutdown: -c"), std::string::npos);

  agent.signal(SIGTERM);
  auto code = agent.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << test::readText(root / "stderr.txt");

  EXPECT_EQ(eventRows(state / "trap_events.db"),
            (std::vector<std::string>{"PC_AUTO_SHUTDOWN_INITIATED | shutdown | critical | System Auto-Shutdown "
                                      "scheduled in 60s: Hardware Low Battery signal active during discharge (In=0V, "
                                      "Out=230V, Batt=15%)"}));
}

}  // namespace
}  // namespace vorda
