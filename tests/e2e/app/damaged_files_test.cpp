// The real program over damaged state files: each unreadable file is reported in the trace log,
// kept whole (moved aside, or left in place for sealed files) and never replaced by an empty
// list, an empty ups.conf or a copy of /dev/zero.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

constexpr const char* kSecret = "s3cret-comm";

struct Damage {
  const char* what;
  // The damaged bytes for a file kind, given the file's good bytes; empty with link set: a link.
  std::function<std::string(const std::string& good)> bytes;
  const char* link = "";
};

// What a file of each kind holds when it is whole.
std::string goodConfig() { return std::string(R"({"snmp_auto_lan": false, "snmp_communities": [")") + kSecret + R"("]})"; }
std::string goodList() {
  return std::string(R"x([{"ups_name": "ups1", "source": "SNMP (127.0.0.9)", "driver": "snmp-ups", "port": "127.0.0.9",)x") +
         R"x( "options": {"community": ")x" + kSecret + R"x("}}])x";
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

fs::path asideOf(const fs::path& file) {
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) return e.path();
  }
  return {};
}

// The file is there as planted: the same link, or the same bytes and mode.
void expectKept(const fs::path& file, const std::string& bytes, const char* link) {
  ASSERT_FALSE(file.empty());
  if (*link) {
    EXPECT_EQ(fs::read_symlink(file), link) << file;
  } else {
    EXPECT_EQ(test::readText(file), bytes) << file;
    EXPECT_EQ(modeOf(file), 0640u) << file;
  }
}

TEST(DamagedFiles, EachFileKindIsReportedAndKeptWhole) {
  const Damage damages[] = {
      {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
      {"garbage", [](const std::string&) { return std::string("\x7f" "ELF\x02\x01\x01 garbage \xff\xfe\x00 end", 24); }},
      {"link to /dev/zero", nullptr, "/dev/zero"},
      {"number out of range", [](const std::string&) { return std::string("1e999"); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    test::TempDir root;
    fs::copy_file(agentBinary(), root / "vorda-agent");
    fs::permissions(root / "vorda-agent", fs::perms::owner_all);
    fs::create_directories(root / "nut-engine/sbin");
    test::writeText(root / "nut-engine/sbin/upsd", "");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path state = root / "nut-engine/var/state/ups";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);

    // Sealed files are sealed with the key the agent will use.
    const platform::DataProtector protector(root / "config/vorda-agent/seal.key");
    auto sealed = protector.protect(std::string(R"({"enabled":true,"sec_name":"op","auth_password":")") + kSecret + "\"}",
                                    "VordaAgent SNMPv3 USM Credentials", "VordaAgent/sealed-store/entropy-01");
    ASSERT_TRUE(sealed);

    struct Planted {
      fs::path file;
      std::string bytes;
    };
    std::vector<Planted> planted;
    auto plant = [&](const fs::path& file, const std::string& good) {
      std::string bytes;
      if (*d.link) {
        fs::create_symlink(d.link, file);
      } else {
        bytes = d.bytes(good);
        test::writeText(file, bytes);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      }
      planted.push_back({file, bytes});
    };
    plant(root / "agent_config.json", goodConfig());
    plant(state / "active_devices.json", goodList());
    for (const char* name : {"cloud_auth.dat", "snmp_v3_auth.dat", "smtp_auth.dat"}) plant(state / name, *sealed);
    // The NUT configuration of the devices the list held.
    fs::create_directories(root / "nut-engine/etc");
    const std::string upsConf = "[ups1]\n    driver = \"snmp-ups\"\n    port = \"127.0.0.9\"\n";
    test::writeText(root / "nut-engine/etc/ups.conf", upsConf);

    // No --console: nothing is scanned, although the default settings would allow a LAN scan.
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                                    {"XDG_CONFIG_HOME", (root / "config").string()},
                                                    {"DISPLAY", ""}};
    auto child = test::Child::start({(root / "vorda-agent").string()}, root / "stdout.txt", root / "stderr.txt", env,
                                    root.path());
    const fs::path trace = root / "usb_debug_trace.txt";
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::readText(trace).find("(Powered by NUT Driver) initialized at") != std::string::npos; },
        std::chrono::seconds(20)))
        << test::readText(root / "stderr.txt");
    child.signal(SIGTERM);
    auto code = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);

    const std::string log = test::readText(trace);
    // One line per damaged file.
    EXPECT_EQ(count(log, "[Config] agent_config.json cannot be read ("), 1u) << log;
    EXPECT_EQ(count(log, "[Devices] active_devices.json cannot be read ("), 1u) << log;
    for (const char* name : {"cloud_auth.dat", "snmp_v3_auth.dat", "smtp_auth.dat"}) {
      EXPECT_EQ(count(log, std::string("[Security] Sealed file ") + name + ": "), 1u) << name << "\n" << log;
    }
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    EXPECT_EQ(test::readText(root / "stdout.txt").find(kSecret), std::string::npos);

    // Nothing lost: the configuration and the list were moved aside whole, the sealed files stay.
    expectKept(asideOf(planted[0].file), planted[0].bytes, d.link);
    expectKept(asideOf(planted[1].file), planted[1].bytes, d.link);
    for (size_t i = 2; i < planted.size(); ++i) expectKept(planted[i].file, planted[i].bytes, d.link);
    // The defaults took the configuration's place, private; no empty list and no empty ups.conf
    // replaced the devices that could not be read.
    EXPECT_NE(test::readText(root / "agent_config.json").find("\"poll_interval_sec\": 5"), std::string::npos);
    EXPECT_EQ(modeOf(root / "agent_config.json"), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(state / "active_devices.json")));
    EXPECT_EQ(test::readText(root / "nut-engine/etc/ups.conf"), upsConf);
  }
}

}  // namespace
}  // namespace vorda
