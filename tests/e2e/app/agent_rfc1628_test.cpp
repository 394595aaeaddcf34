// RFC 1628 devices through the agent, against a real snmpd: the restore's v1 -> v2c probe, and
// the real program polling a saved ietf-snmp device into the voltage history and the event
// history.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/sqlite.h"
#include "nutmanager/device_descriptor.h"
#include "support/child_process.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks RFC 1628 polling at two levels, each against a simulated UPS behind snmpd. The first test
// calls the upgrade step in-process on a hand-built list and judges it by the changed options and
// the trace log. The second starts the built program in a temporary root and judges it by the
// files it leaves there. Its order matters: device list and configuration are on disk before the
// start, and mains fails only after a mains reading was stored, so there is a transition to
// record. Both tests share one community string and search for it afterwards.
const std::string kCommunity = "Rd-0nly-c0mmunity-e2e";

// An empty version or community leaves its key out of the options, so a device that never stated a
// version differs from one that states "v1".
nutmanager::DeviceDescriptor snmpDevice(const std::string& slot, const std::string& port, const std::string& version,
                                        const std::string& community) {
  nutmanager::OptionMap o;
  if (!version.empty()) o["snmp_version"] = version;
  if (!community.empty()) o["community"] = community;
  return nutmanager::DeviceDescriptor{slot, "SNMP (127.0.0.1)", "ietf-snmp", port, nutmanager::makeOptions(o)};
}

TEST(AgentRfc1628, RestoreUpgradesV1DevicesThatAnswerV2c) {
  test::TempDir root;
  test::Snmpd agent(test::Rfc1628State::onMains(), kCommunity);
  // Nothing is started on this port, so a probe sent there gets no answer.
  const std::string silent = "127.0.0.1:" + std::to_string(test::freeUdpPort());
  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  auto app = App::NewApp(o);

  DeviceList list = {snmpDevice("ups1", agent.target(), "v1", kCommunity),
                     snmpDevice("ups2", silent, "v1", kCommunity),
                     snmpDevice("ups3", silent, "", ""),
                     snmpDevice("ups4", agent.target(), "V3", kCommunity),
                     snmpDevice("ups5", agent.target(), " V1 ", "")};  // "public" is not this agent's community
  app->upgradeLegacySnmpV1ToV2cIfSupported(list);
  // Matched to the list by position. Only ups1 is upgraded by an answer; ups2 stays on v1 because
  // nothing replies, ups3 gets v2c without any reply, and ups4 and ups5 keep their text exactly,
  // capitals and blanks included.
  const std::vector<std::string> want = {"v2c", "v1", "v2c", "V3", " V1 "};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(nutmanager::optionOr(list[i].Options, "snmp_version"), want[i]) << list[i].UpsName;
  }
  const std::string trace = test::readText(root / "usb_debug_trace.txt");
  EXPECT_NE(trace.find("[SNMP] Upgraded ups1 (" + agent.target() + ") protocol from \"v1\" to default SNMPv2c"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("Upgraded ups2"), std::string::npos);
  EXPECT_EQ(trace.find("Upgraded ups3"), std::string::npos);  // no line for a silent empty version
  EXPECT_EQ(trace.find(kCommunity), std::string::npos);
}

// ---- the real program ----

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

// A missing file, a failed open or a failed prepare gives an empty list instead of an error, so
// waitUntil can poll while the program is still creating its databases. A column without a value
// becomes "".
std::vector<std::vector<std::string>> rows(const fs::path& db, const std::string& sql, int columns) {
  std::vector<std::vector<std::string>> out;
  if (!fs::exists(db)) return out;
  auto conn = sqlite::Database::open(db);
  if (!conn) return out;
  auto st = conn->prepare(sql);
  if (!st) return out;
  while (true) {
    auto row = st->step();
    // A failed step and the end of the result both stop the loop, so rows read before an error are
    // still returned.
    if (!row || !*row) break;
    std::vector<std::string> r;
    for (int i = 0; i < columns; ++i) r.push_back(st->columnText(i).value_or(""));
    out.push_back(std::move(r));
  }
  return out;
}

TEST(AgentRfc1628, PollsASavedDeviceIntoTheHistories) {
  test::TempDir root;
  test::Snmpd agent(test::Rfc1628State::onMains(), kCommunity);
  auto farm = test::run({(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()});
  ASSERT_EQ(farm.exitCode, 0) << farm.err;
  fs::copy_file(agentBinary(), root / "vorda-agent");
  fs::permissions(root / "vorda-agent", fs::perms::owner_all);

  const fs::path state = root / "nut-engine/var/state/ups";
  test::writeText(state / "active_devices.json",
                  R"J([{"ups_name": "ups1", "source": "SNMP (127.0.0.1)", "driver": "ietf-snmp", "port": ")J" +
                      agent.target() + R"J(", "options": {"desc": "rack snmp", "snmp_version": "v1", "community": ")J" +
                      kCommunity + R"J(", "verified_online": "true"}}])J");
  test::writeText(root / "agent_config.json",
                  R"({"gateway_id": "gw-snmp", "poll_interval_sec": 3, "trap_receiver_enabled": false, "snmp_auto_lan": false})");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"DISPLAY", ""}};
  // With no saved devices --console would scan the host's own ports, so the list above has to
  // exist before this start.
  auto program = test::Child::start({(root / "vorda-agent").string(), "--console"}, root / "stdout.txt",
                                    root / "stderr.txt", env, root.path());
  const auto trace = [&] { return test::readText(root / "usb_debug_trace.txt"); };

  // Its voltage reaches the voltage history.
  const fs::path vh = state / "voltage_history.db";
  ASSERT_TRUE(test::waitUntil([&] { return !rows(vh, "SELECT voltage FROM voltage_history", 1).empty(); }, 60s))
      << trace() << agent.logs();
  EXPECT_EQ(rows(vh, "SELECT voltage FROM voltage_history", 1).front().front(), "230.1");
  EXPECT_NE(trace().find("[SNMP] Upgraded ups1 (" + agent.target() + ") protocol from \"v1\" to default SNMPv2c"),
            std::string::npos);
  EXPECT_NE(trace().find("Driver readiness check complete: 1/1 UPS device(s) online."), std::string::npos);

  // Mains fails: the next poll sees the device on battery.
  agent.setState(test::Rfc1628State::onBattery());
  const fs::path events = state / "trap_events.db";
  const std::string sql =
      "SELECT event_type, summary, details_json, snmp_version FROM ups_events WHERE event_type = 'STATUS_CHANGED'";
  ASSERT_TRUE(test::waitUntil([&] { return !rows(events, sql, 4).empty(); }, 30s)) << trace();
  const auto ev = rows(events, sql, 4).front();
  EXPECT_EQ(ev[0], "STATUS_CHANGED");
  EXPECT_EQ(ev[1], "Power State Transition: Normal Power -> Running on Battery");
  EXPECT_NE(ev[2].find("\"current\":\"OB\""), std::string::npos) << ev[2];
  // For a change found by polling this column holds "poll", not a protocol version.
  EXPECT_EQ(ev[3], "poll");

  program.signal(SIGTERM);
  auto code = program.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << test::readText(root / "stderr.txt");

  // The read community stays in the saved list only: never in the log, the output or the histories.
  for (const fs::path& p : {root / "usb_debug_trace.txt", root / "stdout.txt", root / "stderr.txt", vh, events}) {
    EXPECT_EQ(test::readText(p).find(kCommunity), std::string::npos) << p;
  }
  // The counter-check: the string searched for above is the one the program really had in its
  // saved list.
  EXPECT_NE(test::readText(state / "active_devices.json").find(kCommunity), std::string::npos);
}

}  // namespace
}  // namespace vorda::app
