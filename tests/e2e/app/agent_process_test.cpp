// The real program: exit codes of the command line, and a start in a fresh root.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

TEST(AgentProcess, HelpAndBadFlags) {
  auto help = test::run({agentBinary().string(), "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("Usage of"), std::string::npos);

  auto bad = test::run({agentBinary().string(), "--no-such-flag"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
  EXPECT_NE(bad.err.find("-setup-firewall"), std::string::npos);
  EXPECT_TRUE(bad.out.empty());

  auto badBool = test::run({agentBinary().string(), "-console=maybe"});
  EXPECT_EQ(badBool.exitCode, 2);
}

TEST(AgentProcess, FreshRootGetsNormalisedConfigAndQuitsOnTerm) {
  test::TempDir root;
  // A private copy of the program inside a root of its own, so the root resolves to it.
  fs::copy_file(agentBinary(), root / "vorda-agent");
  fs::permissions(root / "vorda-agent", fs::perms::owner_all);
  fs::create_directories(root / "nut-engine/sbin");
  test::writeText(root / "nut-engine/sbin/upsd", "");
  test::writeText(root / "agent_config.json", R"({"POLL_INTERVAL_SEC": 1, "trap_listen_port": 0, "junk": true, "snmp_auto_lan": false})");

  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"DISPLAY", ""}};
  // No --console: with no saved devices that would scan the host's own USB and serial ports.
  auto child = test::Child::start({(root / "vorda-agent").string()}, root / "stdout.txt",
                                  root / "stderr.txt", env, root.path());
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::readText(root / "agent_config.json").find("\"poll_interval_sec\": 5") != std::string::npos; },
      std::chrono::seconds(20)))
      << test::readText(root / "stderr.txt");
  const std::string cfg = test::readText(root / "agent_config.json");
  EXPECT_NE(cfg.find("\"trap_listen_port\": 162"), std::string::npos);
  EXPECT_EQ(cfg.find("junk"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(root / "nut-engine/var/state/ups"));

  // The start banner reaches the trace log in the root.
  EXPECT_TRUE(test::waitUntil(
      [&] { return test::readText(root / "usb_debug_trace.txt").find("VordaAgent v1.0 (Powered by NUT Driver) initialized at") != std::string::npos; },
      std::chrono::seconds(10)));

  // A later launch hands its arguments to the running agent and exits 0 at once.
  auto second = test::run({(root / "vorda-agent").string(), "--minimized"}, std::chrono::seconds(20), env);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(child.running());

  child.signal(SIGTERM);
  auto code = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// A later launch of the real program hands its automation arguments to the running agent and
// exits 0; one the command line refuses exits 2 and hands nothing over; the running agent
// carries out what it got.
TEST(AgentProcess, LaterLaunchHandsItsAutomationArgumentsOver) {
  test::TempDir root;
  fs::copy_file(agentBinary(), root / "vorda-agent");
  fs::permissions(root / "vorda-agent", fs::perms::owner_all);
  fs::create_directories(root / "nut-engine/sbin");
  test::writeText(root / "nut-engine/sbin/upsd", "");
  test::writeText(root / "agent_config.json", R"({"trap_listen_port": 0, "snmp_auto_lan": false})");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"DISPLAY", ""}};
  // Without --console or --minimized the agent makes no start-up scan of its own.
  auto child = test::Child::start({(root / "vorda-agent").string()}, root / "stdout.txt", root / "stderr.txt", env,
                                  root.path());
  const fs::path trace = root / "usb_debug_trace.txt";
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::readText(trace).find("initialized at") != std::string::npos; }, std::chrono::seconds(20)))
      << test::readText(root / "stderr.txt");

  const fs::path dump = root / "nut-engine/var/state/ups/live_dashboard_dump.json";
  auto refused = test::run({(root / "vorda-agent").string(), "--DUMP-STATE"}, std::chrono::seconds(20), env);
  EXPECT_EQ(refused.exitCode, 2);

  auto dumpIt = test::run({(root / "vorda-agent").string(), "--dump-state"}, std::chrono::seconds(20), env);
  EXPECT_EQ(dumpIt.exitCode, 0) << dumpIt.err;
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dump); }, std::chrono::seconds(20))) << test::readText(trace);
  EXPECT_NE(test::readText(dump).find("\"engine_status\""), std::string::npos);
  EXPECT_NE(test::readText(trace).find("[CLI Automation] Wrote live dashboard state dump ("), std::string::npos);

  // The write community comes from a private file: it is on no command line and in no log.
  const fs::path secret = root / "community.txt";
  test::writeText(secret, "Wr1te-E2E-Secret\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  // An SNMP scan with the LAN switch off and no targets sends nothing; a USB or serial scan here
  // would probe the host's own ports. The dump comes after the scan in the fixed order.
  fs::remove(dump);
  auto scan = test::run({(root / "vorda-agent").string(), "x", "dump-state", "--SCAN-SNMP",
                         "set-write-community=@" + secret.string()},
                        std::chrono::seconds(20), env);
  EXPECT_EQ(scan.exitCode, 0) << scan.err;
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dump); }, std::chrono::seconds(60))) << test::readText(trace);
  const std::string t = test::readText(trace);
  const size_t triggered = t.find("[CLI Automation] Triggering ScanSNMP()...");
  ASSERT_NE(triggered, std::string::npos) << t;
  const size_t scanned = t.find("SNMP Scan initiated across 0 target IP(s)", triggered);
  ASSERT_NE(scanned, std::string::npos) << t;
  EXPECT_NE(t.find("[CLI Automation] Wrote live dashboard state dump (", scanned), std::string::npos) << t;
  EXPECT_NE(test::readText(dump).find("\"is_scanning\": false"), std::string::npos);
  EXPECT_NE(test::readText(trace).find("[CLI Automation] SaveSnmpWriteCommunity -> OK"), std::string::npos);
  EXPECT_TRUE(child.running());

  child.signal(SIGTERM);
  auto code = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file() || e.path() == secret || e.path().filename() == "vorda-agent") continue;
    EXPECT_EQ(test::readText(e.path()).find("Wr1te-E2E-Secret"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace vorda
