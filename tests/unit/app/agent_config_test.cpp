/*
 * Checks how the agent's JSON settings are defaulted, normalised, saved and loaded again. Most
 * tests put a file in a fresh temporary folder, load it with a fixed host name and compare fields;
 * others encode or save a config and inspect the text. The later tests cover what surrounds the
 * content: file modes, and how a file that cannot be read is moved aside while the defaults take
 * over.
 */
#include "app/agent_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace vorda::app {
namespace {

// The lambda holds its own copy of the name, so it stays valid after this call returns. nullopt
// plays a host whose name cannot be read.
HostNameFn host(std::optional<std::string> name) {
  return [name] { return name; };
}

// A missing or blank name falls back to the fixed identifier. Blankness is tested on trimmed text,
// but a usable name is kept with its spaces.
TEST(AgentConfig, DefaultsAndGateway) {
  EXPECT_EQ(defaultAgentConfig(host("box")).GatewayID, "box");
  EXPECT_EQ(defaultAgentConfig(host("  ")).GatewayID, "WINDOWS-HOST");
  EXPECT_EQ(defaultAgentConfig(host(std::nullopt)).GatewayID, "WINDOWS-HOST");
  EXPECT_EQ(defaultAgentConfig(host(" box ")).GatewayID, " box ");  // not trimmed
}

// Each row gives a file and the values expected after the load. An interval below 3 becomes the
// default 5 and is not raised to 3: 2 gives 5, while 3 stays 3. Ports 0 and 70000 fall back to
// 162. Null communities get the default list, whereas null targets stay null. Key names match in
// any case.
TEST(AgentConfig, LoadNormalisesTable) {
  struct Case {
    std::string file;  // empty: no file
    int64_t poll;
    int64_t port;
    std::vector<std::string> communities;
    bool targetsNull;
    std::string gateway;
  };
  const Case cases[] = {
      {"", 5, 162, {"public"}, false, "box"},
      {R"({"poll_interval_sec":2})", 5, 162, {"public"}, false, "box"},
      {R"({"poll_interval_sec":3})", 3, 162, {"public"}, false, "box"},
      {R"({"poll_interval_sec":0})", 5, 162, {"public"}, false, "box"},
      {R"({"poll_interval_sec":-7})", 5, 162, {"public"}, false, "box"},
      {R"({"trap_listen_port":0})", 5, 162, {"public"}, false, "box"},
      {R"({"trap_listen_port":70000})", 5, 162, {"public"}, false, "box"},
      {R"({"trap_listen_port":65535})", 5, 65535, {"public"}, false, "box"},
      {R"({"snmp_communities":[]})", 5, 162, {"public"}, false, "box"},
      {R"({"snmp_communities":null,"snmp_targets":null})", 5, 162, {"public"}, true, "box"},
      {R"({"snmp_communities":["a","b"]})", 5, 162, {"a", "b"}, false, "box"},
      {R"({"gateway_id":""})", 5, 162, {"public"}, false, "box"},
      {R"({"gateway_id":"  "})", 5, 162, {"public"}, false, "  "},
      {R"({"Gateway_ID":"GW","POLL_INTERVAL_SEC":9})", 9, 162, {"public"}, false, "GW"},
      // Syntax error: nothing decoded, normalisation still runs.
      {R"({"poll_interval_sec":9,)", 5, 162, {"public"}, false, "box"},
      // Wrong type: that field keeps its default, the others are set.
      {R"({"poll_interval_sec":"9","trap_listen_port":1162})", 5, 1162, {"public"}, false, "box"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // A fresh folder for each row keeps one row's file from reaching the next.
    if (!c.file.empty()) test::writeText(dir / "agent_config.json", c.file);
    const AgentConfig cfg = loadAgentConfig(dir.path(), host("box"));
    EXPECT_EQ(cfg.PollIntervalSec, c.poll) << c.file;
    EXPECT_EQ(cfg.TrapListenPort, c.port) << c.file;
    // Must hold before the next line dereferences the optional.
    ASSERT_TRUE(cfg.SnmpCommunities) << c.file;
    EXPECT_EQ(*cfg.SnmpCommunities, c.communities) << c.file;
    EXPECT_EQ(!cfg.SnmpTargets.has_value(), c.targetsNull) << c.file;
    EXPECT_EQ(cfg.GatewayID, c.gateway) << c.file;
  }
}

TEST(AgentConfig, WrittenFormKeyOrderAndOptionalKeys) {
  AgentConfig cfg = defaultAgentConfig(host("box"));
  const std::string text = encodeAgentConfig(cfg);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"gateway_id\": \"box\",\n  \"poll_interval_sec\": 5,\n", 0), 0u);
  EXPECT_NE(text.find("\"snmp_targets\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"shutdown_battery_pct\": 20,"), std::string::npos);
  // These two switches are written only when true; the second half of the test turns them on.
  EXPECT_EQ(text.find("disable_auto_cloud_mib"), std::string::npos);
  EXPECT_EQ(text.find("suppress_cloud_tip"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("trap_listen_port"), text.find("auto_shutdown_enabled"));
  EXPECT_LT(text.find("smtp_alert_os_shutdown"), text.find("smtp_alert_restored"));

  cfg.DisableAutoCloudMib = true;
  cfg.SuppressCloudTip = true;
  // An absent list is written as null, distinct from the empty list seen above.
  cfg.SnmpTargets.reset();
  cfg.ShutdownRuntimeMin = 2.5;
  const std::string t2 = encodeAgentConfig(cfg);
  EXPECT_NE(t2.find("\"disable_auto_cloud_mib\": true"), std::string::npos);
  EXPECT_NE(t2.find("\"suppress_cloud_tip\": true"), std::string::npos);
  EXPECT_NE(t2.find("\"snmp_targets\": null"), std::string::npos);
  EXPECT_NE(t2.find("\"shutdown_runtime_min\": 2.5"), std::string::npos);
}

TEST(AgentConfig, RoundTripDropsUnknownKeys) {
  test::TempDir dir;
  test::writeText(dir / "agent_config.json", R"({"poll_interval_sec":7,"mystery":1,"auto_shutdown_enabled":true,"shutdown_delay_sec":120})");
  AgentConfig cfg = loadAgentConfig(dir.path(), host("box"));
  ASSERT_TRUE(writeAgentConfig(dir.path(), cfg));
  const std::string text = test::readText(dir / "agent_config.json");
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  // The source file had no gateway_id, so the first load took "box" from the host and the save
  // stored it. Loading with another host name proves that the stored value wins.
  const AgentConfig again = loadAgentConfig(dir.path(), host("other"));
  EXPECT_EQ(again.PollIntervalSec, 7);
  EXPECT_TRUE(again.AutoShutdownEnabled);
  EXPECT_EQ(again.ShutdownDelaySec, 120);
  EXPECT_EQ(again.GatewayID, "box");
}

TEST(AgentConfig, PollIntervalNeverOverflows) {
  EXPECT_EQ(effectivePollInterval(2), std::chrono::seconds(5));
  EXPECT_EQ(effectivePollInterval(3), std::chrono::seconds(3));
  EXPECT_EQ(effectivePollInterval(INT64_MAX), std::chrono::seconds(86400));
  EXPECT_EQ(effectivePollInterval(INT64_MIN), std::chrono::seconds(5));
  // The capped value converts to the finest duration the clock uses without overflow.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(effectivePollInterval(INT64_MAX)).count(), 0);
}

// Permission bits without the file type. lstat looks at a link itself and not at its target; a
// missing path gives 0, which matches no mode expected here.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AgentConfig, WrittenPrivateAndAnOpenFileIsNarrowed) {
  test::TempDir dir;
  ASSERT_TRUE(writeAgentConfig(dir.path(), defaultAgentConfig(host("box"))));
  EXPECT_EQ(modeOf(dir / "agent_config.json"), 0600u);
  // An older file readable by others holds communities: the load narrows it at once.
  test::writeText(dir / "agent_config.json", R"({"snmp_communities":["s3cret"]})");
  // Sets the mode explicitly, so the starting point does not depend on the umask.
  ASSERT_EQ(::chmod((dir / "agent_config.json").c_str(), 0644), 0);
  EXPECT_EQ(*loadAgentConfig(dir.path(), host("box")).SnmpCommunities, std::vector<std::string>{"s3cret"});
  EXPECT_EQ(modeOf(dir / "agent_config.json"), 0600u);
}

TEST(AgentConfig, UnreadableFileIsMovedAsideWithANoteAndDefaultsAreUsed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::string text;
    const char* link = "";
  };
  // The garbage text is split after \x7f because E is a hex digit and would otherwise join the
  // escape. The last row is 2 MiB of spaces inside braces: its syntax is valid, so only its size
  // can be the reason for refusal.
  const Case cases[] = {
      {"truncated", R"({"snmp_auto_lan": false, "snmp_communities": ["s3cret-comm)"},
      {"garbage", "\x7f" "ELF\x02 s3cret-comm \xff"},
      {"link to /dev/zero", "", "/dev/zero"},
      {"number out of range", R"({"snmp_auto_lan": false, "snmp_communities": ["s3cret-comm"], "poll_interval_sec": 1e999})"},
      {"not an object", R"(["s3cret-comm"])"},
      {"too large", "{" + std::string(2u << 20, ' ') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path file = dir / "agent_config.json";
    if (*c.link) {
      fs::create_symlink(c.link, file);
    } else {
      test::writeText(file, c.text);
      // Only for regular files: chmod follows links and would act on the device. 0640 differs from
      // the 0600 of a saved config, so the check below shows that the file was moved with its mode
      // and not written anew.
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    const LoadedAgentConfig got = loadAgentConfigFile(dir.path(), host("box"));
    EXPECT_TRUE(got.cfg.SnmpAutoLan);  // the defaults, as for a missing file
    EXPECT_EQ(got.cfg.PollIntervalSec, 5);
    // symlink_status does not follow the link, so a link left behind would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

    fs::path aside;
    // The folder held just the config, so the entry found is the renamed file.
    for (const auto& e : fs::directory_iterator(dir.path())) aside = e.path();
    ASSERT_TRUE(aside.filename().string().starts_with("agent_config.json.unreadable-")) << aside;
    if (*c.link) {
      // Compares the link's target, since reading through it would never reach an end.
      EXPECT_EQ(fs::read_symlink(aside), c.link);
    } else {
      EXPECT_EQ(test::readText(aside), c.text);
      EXPECT_EQ(modeOf(aside), 0640u);
    }
    ASSERT_EQ(got.notes.size(), 1u);
    EXPECT_TRUE(got.notes[0].starts_with("[Config] agent_config.json cannot be read (")) << got.notes[0];
    EXPECT_NE(got.notes[0].find(aside.filename().string()), std::string::npos) << got.notes[0];
    // The note may name the reason and the new file name but must not quote content; several rows
    // carry this text to catch that.
    EXPECT_EQ(got.notes[0].find("s3cret"), std::string::npos) << got.notes[0];

    // The next save writes the defaults in the file's place; the damaged one stays beside.
    ASSERT_TRUE(writeAgentConfig(dir.path(), got.cfg));
    EXPECT_TRUE(fs::exists(aside));
  }
}

}  // namespace
}  // namespace vorda::app
