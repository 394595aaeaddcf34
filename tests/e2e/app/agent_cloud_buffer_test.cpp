// The real program, its cloud link and a real mosquitto: the restore's batch is buffered while
// the broker is down, survives a kill -9 of the agent and is sent, unchanged and once, after the
// restart; the broker then tells of the killed agent through its last will, and a clean stop
// leaves "offline" retained. The broker password never reaches the agent's logs.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"
#include "dpapi/sealed_store.h"
#include "support/child_process.h"
#include "support/mosquitto_peer.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgentPw = "Cloud-Broker-Pw-Planted-e41";
const std::string kWatcherPw = "Watcher-Pw-Planted-0b2";

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

std::vector<std::string> bufferedPayloads(const fs::path& db) {
  std::vector<std::string> out;
  if (!fs::exists(db)) return out;
  auto conn = sqlite::Database::open(db);
  if (!conn) return out;
  auto q = conn->prepare("SELECT payload FROM mqtt_queue ORDER BY id");
  while (q) {
    auto row = q->step();
    if (!row || !*row) break;
    out.push_back(q->columnText(0).value_or(""));
  }
  return out;
}

// Processes whose command line names the test's root: the engine the killed agent left behind.
void killLeftovers(const fs::path& root) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd;
    try {
      cmd = test::readText(e.path() / "cmdline");
    } catch (...) {
      continue;
    }
    if (cmd.find(root.string()) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

TEST(AgentCloudBuffer, BufferedBatchSurvivesKillNineAndIsSentAfterRestart) {
  test::TempDir root;
  test::TempDir peerDir;
  auto farm = test::run({(test::sourceDir() / "scripts" / "engine-farm").string(), root.path().string()});
  ASSERT_EQ(farm.exitCode, 0) << farm.err;
  fs::copy_file(agentBinary(), root / "vorda-agent");
  fs::permissions(root / "vorda-agent", fs::perms::owner_all);

  const fs::path seq = root / "devs/ups1.seq";
  test::writeText(seq, "ups.mfr: Test\nups.model: Cloud\nups.serial: CB-1\nbattery.charge: 90\ninput.voltage: 230\n"
                       "output.voltage: 230\nups.status: OL\nTIMER 3600\n");
  const fs::path state = root / "nut-engine/var/state/ups";
  test::writeText(state / "active_devices.json",
                  R"([{"ups_name": "ups1", "source": "SIM-DUMMY", "driver": "dummy-ups", "port": ")" + seq.string() +
                      R"(", "options": {"verified_online": "true"}}])");
  test::writeText(root / "agent_config.json",
                  R"({"poll_interval_sec": 3, "trap_receiver_enabled": false, "snmp_auto_lan": false,)"
                  R"( "gateway_id": "gw1"})");

  test::TestCa ca = test::TestCa::make(peerDir.path());
  test::MosquittoBroker broker(peerDir.path(), ca, kAgentPw, kWatcherPw);
  broker.stop();  // down from the start

  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path config = root / "config";
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.c_str(), 1), 0);
  dpapi::CloudCredentials creds;
  creds.GatewayID = "gw1";
  creds.IsCloudPaired = true;
  creds.MqttHost = "127.0.0.1";
  creds.MqttPort = broker.port();
  creds.PublishTopic = "vorda/gw1/telemetry";
  creds.MqttUsername = test::kBrokerAgentUser;
  creds.MqttPassword = kAgentPw;
  ASSERT_TRUE(dpapi::SaveCloudCredentials(root.path(), creds));

  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                                  {"XDG_CONFIG_HOME", config.string()},
                                                  {"DISPLAY", ""}};
  const auto startAgent = [&](const std::string& tag) {
    return test::Child::start({(root / "vorda-agent").string()}, root / ("stdout-" + tag + ".txt"),
                              root / ("stderr-" + tag + ".txt"), env, root.path());
  };
  const auto trace = [&] { return test::readText(root / "usb_debug_trace.txt"); };
  const fs::path buffer = state / "mqtt_offline_buffer.db";

  // Run 1: the restore's batch goes to the buffer; then the agent is killed outright.
  std::vector<std::string> filed;
  {
    auto agent = startAgent("1");
    ASSERT_TRUE(test::waitUntil([&] { return !bufferedPayloads(buffer).empty(); }, 90s)) << trace();
    filed = bufferedPayloads(buffer);
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s).has_value());
  }
  filed = bufferedPayloads(buffer);  // whatever the agent filed up to its end
  ASSERT_FALSE(filed.empty());
  auto first = json::parse(filed.front());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["gateway_id"], "gw1");
  EXPECT_EQ((*first)["devices"][0]["ups_name"], "ups1");
  EXPECT_EQ((*first)["devices"][0]["manufacturer"], "Test");

  // Run 2: the broker is back; the buffered batches arrive unchanged, each once.
  killLeftovers(root.path());
  broker.start();
  test::MqttWatcher watcher(broker.port(), test::kBrokerWatcherUser, kWatcherPw, "vorda/#");
  {
    auto agent = startAgent("2");
    ASSERT_TRUE(test::waitUntil([&] { return bufferedPayloads(buffer).empty(); }, 90s)) << trace();
    ASSERT_TRUE(test::waitUntil([&] { return watcher.on("vorda/gw1/telemetry").size() >= filed.size(); }, 30s));
    const auto seen = watcher.on("vorda/gw1/telemetry");
    for (const auto& p : filed) {
      EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& m) { return m.payload == p; }), 1) << p;
    }
    // The buffered ones come first, oldest first.
    for (size_t i = 0; i < filed.size(); ++i) EXPECT_EQ(seen[i].payload, filed[i]) << i;
    ASSERT_TRUE(watcher.waitFor("vorda/gw1/agent/status", 1, 10s));
    EXPECT_NE(watcher.on("vorda/gw1/agent/status")[0].payload.find("\"state\":\"online\""), std::string::npos);

    // Killed while connected: the broker publishes the last will.
    watcher.clear();
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s).has_value());
    ASSERT_TRUE(watcher.waitFor("vorda/gw1/agent/status", 1, 60s)) << broker.log();
    const auto will = watcher.on("vorda/gw1/agent/status")[0];
    EXPECT_NE(will.payload.find("\"state\":\"offline\""), std::string::npos) << will.payload;
  }

  // Run 3: a clean stop leaves "offline" retained after the new "online".
  killLeftovers(root.path());
  {
    watcher.clear();
    auto agent = startAgent("3");
    ASSERT_TRUE(test::waitUntil(
        [&] {
          for (const auto& m : watcher.on("vorda/gw1/agent/status"))
            if (m.payload.find("\"online\"") != std::string::npos) return true;
          return false;
        },
        60s))
        << trace();
    agent.signal(SIGTERM);
    auto code = agent.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    test::MqttWatcher later(broker.port(), test::kBrokerWatcherUser, kWatcherPw, "vorda/gw1/agent/status");
    ASSERT_TRUE(later.waitFor("vorda/gw1/agent/status", 1, 10s));
    EXPECT_NE(later.on("vorda/gw1/agent/status")[0].payload.find("\"state\":\"offline\""), std::string::npos);
  }
  killLeftovers(root.path());

  // The password is sealed on disk and in no output of the agent.
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file() || e.path().extension() == ".db" || e.path().filename() == "vorda-agent") continue;
    if (e.file_size() > (8 << 20)) continue;
    EXPECT_EQ(test::readText(e.path()).find(kAgentPw), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace vorda
