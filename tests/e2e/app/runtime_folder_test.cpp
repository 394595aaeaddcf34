// Without XDG_RUNTIME_DIR the real program keeps its launch files in the user's own cache
// folder: a folder another user made first under the shared temporary folder cannot stop it.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

TEST(RuntimeFolder, AFolderAnotherUserPlantedInTmpDoesNotStopTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder as another user";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir root;
  fs::copy_file(agentBinary(), root / "vorda-agent");
  fs::permissions(root / "vorda-agent", fs::perms::owner_all);
  fs::create_directories(root / "nut-engine/sbin");
  test::writeText(root / "nut-engine/sbin/upsd", "");
  test::writeText(root / "agent_config.json", R"({"snmp_auto_lan": false})");

  // The shared temporary folder, where another user took the name the agent once used.
  fs::create_directories(root / "tmp");
  ASSERT_EQ(::chmod((root / "tmp").c_str(), 01777), 0);
  const fs::path planted = root / "tmp" / ("vorda-agent-" + std::to_string(::geteuid()));
  fs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), pw->pw_uid, pw->pw_gid), 0);
  fs::create_directories(root / "home");

  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""},
                                                  {"XDG_CACHE_HOME", ""},
                                                  {"HOME", (root / "home").string()},
                                                  {"TMPDIR", (root / "tmp").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"DISPLAY", ""}};
  auto child = test::Child::start({(root / "vorda-agent").string()}, root / "stdout.txt", root / "stderr.txt", env,
                                  root.path());
  const fs::path link = root / "home/.cache/vorda-agent/launch-url";
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(link); }, std::chrono::seconds(20)))
      << test::readText(root / "stderr.txt");
  EXPECT_TRUE(test::readText(link).starts_with("http://127.0.0.1:"));
  struct stat st {};
  ASSERT_EQ(::stat(link.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(planted));

  // A later launch finds the running agent in the same place and hands over.
  auto second = test::run({(root / "vorda-agent").string()}, std::chrono::seconds(20), env);
  EXPECT_EQ(second.exitCode, 0) << second.err;

  child.signal(SIGTERM);
  auto code = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace vorda
