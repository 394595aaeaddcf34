// The whole main road with the real program: restore saved devices on real upsd + dummy-ups,
// poll them, and tear down cleanly on SIGTERM.

#include <signal.h>
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

// A database that is absent, cannot be opened or has no such table yet gives an empty set, so the
// caller can poll this while the agent is still creating it.
std::set<std::string> voltageUIDs(const fs::path& db) {
  std::set<std::string> out;
  if (!fs::exists(db)) return out;
  auto conn = sqlite::Database::open(db);
  if (!conn) return out;
  auto st = conn->prepare("SELECT DISTINCT device_uid FROM voltage_history");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    // An error and the end of the rows both end the loop; the ids read so far are kept.
    if (!row || !*row) break;
    if (auto t = st->columnText(0)) out.insert(*t);
  }
  return out;
}

// Processes whose program lies under the root (the engine's upsd and drivers are links there,
// but their command lines name the engine folder or the state folder).
std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Process folders in /proc have all-digit names; this leaves out entries such as "self" and
    // makes the stoi below valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = test::readText(e.path() / "cmdline");
    std::string env = test::readText(e.path() / "environ");
    // Either match is enough: a daemon whose arguments don't name the folder is still found by the
    // environment it was started with.
    if (cmd.find(needle) != std::string::npos || env.find(needle) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST(AgentLifecycle, RestoresPollsAndTearsDown) {
  test::TempDir root;
  auto farm = test::run({(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()});
  ASSERT_EQ(farm.exitCode, 0) << farm.err;
  // The agent runs from a copy inside the root, next to the engine tree; the trace, settings and
  // state checked below all lie under that root.
  fs::copy_file(agentBinary(), root / "vorda-agent");
  fs::permissions(root / "vorda-agent", fs::perms::owner_all);

  const fs::path devs = root / "devs";
  // Writes a.dev and b.dev only. Their input voltage is what can give each device a row in
  // voltage_history.
  for (auto [name, model] : {std::pair{"a", "Alpha"}, std::pair{"b", "Beta"}}) {
    test::writeText(devs / (std::string(name) + ".dev"),
                    "ups.mfr: Test\nups.model: " + std::string(model) + "\nups.serial: SN-" + name +
                        "\nups.status: OL\nbattery.charge: 90\ninput.voltage: 230\noutput.voltage: 229\n");
  }
  // Builds one saved entry. For ups1 unverified, the options are {"desc": "unit ups1"}; a verified
  // device also gets "verified_online", as the string "true" and not a boolean.
  auto device = [&](const std::string& slot, const std::string& dev, bool verified) {
    std::string opts = R"({"desc": "unit )" + slot + "\"";
    if (verified) opts += R"(, "verified_online": "true")";
    opts += "}";
    return R"({"ups_name": ")" + slot + R"(", "source": "SIM-DUMMY", "driver": "dummy-ups", "port": ")" +
           (devs / dev).string() + R"(", "options": )" + opts + "}";
  };
  const fs::path state = root / "nut-engine/var/state/ups";
  // silent.dev is never written, so the driver of ups3 has no data to serve: this is the device
  // missing from the 2/3 checked below. It alone is marked verified, and must still be saved at
  // the end.
  test::writeText(state / "active_devices.json",
                  "[" + device("ups1", "a.dev", false) + "," + device("ups2", "b.dev", false) + "," +
                      device("ups3", "silent.dev", true) + "]");
  // A 3-second poll brings readings well within the 90-second wait; with the trap receiver and LAN
  // search off, the run stays with the three saved devices.
  test::writeText(root / "agent_config.json", R"({"poll_interval_sec": 3, "trap_receiver_enabled": false, "snmp_auto_lan": false})");

  fs::create_directories(root / "run");
  // owner_all is mode 0700, which the XDG rules require of a runtime folder.
  fs::permissions(root / "run", fs::perms::owner_all);
  // Runtime and config folders under the root keep the run apart from the settings of the user who
  // runs the test.
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"DISPLAY", ""}};
  auto agent = test::Child::start({(root / "vorda-agent").string(), "--console"}, root / "stdout.txt",
                                  root / "stderr.txt", env, root.path());

  // Both answering devices are read and recorded.
  ASSERT_TRUE(test::waitUntil([&] { return voltageUIDs(state / "voltage_history.db").size() >= 2; },
                              std::chrono::seconds(90)))
      << test::readText(root / "usb_debug_trace.txt");
  const std::string upsConf = test::readText(root / "nut-engine/etc/ups.conf");
  // ups3 must be configured as well, although it has given no reading.
  for (const char* slot : {"[ups1]", "[ups2]", "[ups3]"}) EXPECT_NE(upsConf.find(slot), std::string::npos) << slot;
  // The restore ends once the silent device's wait is over.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        // The count is of restored entries, not of answering ones, so it is 3 here while the
        // readiness line says 2/3.
        return test::readText(root / "usb_debug_trace.txt").find("Restored 3 previously active UPS device(s)") !=
               std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_NE(test::readText(root / "usb_debug_trace.txt").find("Driver readiness check complete: 2/3 UPS device(s) online."),
            std::string::npos);
  // Shows that the search does find the engine while it runs; without this, the empty result
  // expected after the stop would prove nothing. The needle is the engine folder because the root
  // alone would also match the agent, whose own path and XDG folders lie under it.
  EXPECT_FALSE(processesMentioning((root / "nut-engine").string()).empty());

  agent.signal(SIGTERM);
  auto code = agent.wait(std::chrono::seconds(60));
  // No value means the agent did not end within the 60 seconds; the exit code can be read only
  // after this check.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << test::readText(root / "stderr.txt");

  // No NUT process of the agent is left.
  EXPECT_TRUE(test::waitUntil([&] { return processesMentioning((root / "nut-engine").string()).empty(); },
                              std::chrono::seconds(10)));
  // The answering devices and the verified silent one stay saved and configured.
  const std::string saved = test::readText(state / "active_devices.json");
  // Read after the exit, so these are the files as the teardown left them.
  const std::string conf = test::readText(root / "nut-engine/etc/ups.conf");
  for (const char* slot : {"ups1", "ups2", "ups3"}) {
    EXPECT_NE(saved.find(std::string("\"") + slot + "\""), std::string::npos) << saved;
    EXPECT_NE(conf.find(std::string("[") + slot + "]"), std::string::npos) << conf;
  }
  struct stat st {};
  ASSERT_EQ(::stat((state / "active_devices.json").c_str(), &st), 0);
  // No permission bit for group or others may be set: 0600 & 077 is 0, while 0644 & 077 is 044 and
  // would fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace vorda
