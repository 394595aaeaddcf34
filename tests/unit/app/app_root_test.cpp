/*
 * Checks how the agent finds its root folder and how state left under build/bin is moved into the
 * root's own state folder. The root tests build small trees in which marker files under nut-engine
 * decide whether a folder counts. The migration tests share a fixture that places stray files, run
 * the migration once and then look at both sides: what arrived, what was kept and what was
 * removed.
 */
#include "common/paths.h"
#include "app/app_root.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "x") { test::writeText(p, text); }

// Sets access and modification time in seconds since the epoch. A failed assertion here leaves
// only this helper, not the calling test.
void setMtime(const fs::path& p, time_t t) {
  utimbuf b{t, t};
  ASSERT_EQ(::utime(p.c_str(), &b), 0);
}

TEST(AppRoot, ValidRootMarkers) {
  test::TempDir d;
  EXPECT_FALSE(isValidNutEngineRoot(""));
  EXPECT_FALSE(isValidNutEngineRoot(d.path().string()));
  fs::create_directories(d / "nut-engine/sbin/upsd");  // a folder does not count
  EXPECT_FALSE(isValidNutEngineRoot(d.path().string()));
  touch(d / "nut-engine/bin/wdi-simple");
  EXPECT_TRUE(isValidNutEngineRoot(d.path().string()));

  test::TempDir linked;
  fs::create_directories(linked / "nut-engine/bin");
  // A link counts when it leads to an existing file; the dangling one below does not.
  fs::create_symlink(d / "nut-engine/bin/wdi-simple", linked / "nut-engine/bin/usbhid-ups");
  EXPECT_TRUE(isValidNutEngineRoot(linked.path().string()));
  test::TempDir dangling;
  fs::create_directories(dangling / "nut-engine/sbin");
  fs::create_symlink(dangling / "missing", dangling / "nut-engine/sbin/upsd");
  EXPECT_FALSE(isValidNutEngineRoot(dangling.path().string()));
}

TEST(AppRoot, ResolveOrder) {
  test::TempDir d;
  const fs::path root = d / "root";
  const fs::path exe = root / "build" / "bin" / "vorda-agent";
  // Only the folder is created: the resolver works from the executable's path, and the file itself
  // need not exist.
  fs::create_directories(exe.parent_path());
  const fs::path wd = d / "wd" / "a" / "b";
  fs::create_directories(wd);

  struct Case {
    const char* what;
    std::function<void()> setup;
    std::optional<fs::path> exe, wd;
    fs::path want;
  };
  // No root anywhere: the executable's folder, else the working folder, else ".".
  EXPECT_EQ(resolveAppRootFrom(exe, wd), exe.parent_path().string());
  EXPECT_EQ(resolveAppRootFrom(std::nullopt, wd), wd.string());
  EXPECT_EQ(resolveAppRootFrom(std::nullopt, fs::path()), ".");
  // The executable's grandparent beats the working folder.
  touch(root / "nut-engine/sbin/upsd");
  touch(d / "wd/a/b/nut-engine/sbin/upsd");
  EXPECT_EQ(resolveAppRootFrom(exe, wd), root.string());
  // Without an executable path the working folder's candidates are used.
  EXPECT_EQ(resolveAppRootFrom(std::nullopt, wd), wd.string());
  // With the nearest engine gone, the search from wd/a/b reaches wd, two levels up.
  fs::remove_all(d / "wd/a/b/nut-engine");
  touch(d / "wd/nut-engine/bin/usbhid-ups");
  EXPECT_EQ(resolveAppRootFrom(std::nullopt, wd), (d / "wd").string());
}

// Each test gets its own root. The stray folder lies under build/bin, and the target is computed
// by the same function the application uses.
class Migration : public ::testing::Test {
 protected:
  test::TempDir d;
  fs::path root() const { return d.path(); }
  fs::path stray() const { return d / "build/bin/nut-engine/var/state/ups"; }
  fs::path target() const { return agentStateDir(d.path()); }
};

TEST_F(Migration, CopiesNewerKeepsOlderAndRemovesStray) {
  touch(stray() / "active_devices.json", "stray-devices");
  touch(stray() / "cloud_auth.dat", "sealed");
  touch(stray() / "smtp_auth.dat", "");  // empty: skipped
  touch(stray() / "mibs/imported/a.mib", "mib");
  touch(stray() / "snmp_v3_auth.dat", "old-stray");
  touch(d / "build/bin/agent_config.json");
  touch(d / "build/bin/usb_debug_trace.txt");
  touch(target() / "snmp_v3_auth.dat", "kept");
  // Both files were written moments apart, so explicit times decide which is newer: 1000 for the
  // stray against 2000 for the target, so the target's text must survive.
  setMtime(stray() / "snmp_v3_auth.dat", 1000);
  setMtime(target() / "snmp_v3_auth.dat", 2000);

  migrateStrayBuildBinState(root().string());

  EXPECT_EQ(test::readText(target() / "active_devices.json"), "stray-devices");
  EXPECT_EQ(test::readText(target() / "cloud_auth.dat"), "sealed");
  EXPECT_EQ(test::readText(target() / "snmp_v3_auth.dat"), "kept");
  EXPECT_EQ(test::readText(target() / "mibs/imported/a.mib"), "mib");
  EXPECT_FALSE(fs::exists(target() / "smtp_auth.dat"));
  struct stat st{};
  ASSERT_EQ(::stat((target() / "cloud_auth.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole stray tree goes, including the older file and the empty one that were not copied.
  EXPECT_FALSE(fs::exists(d / "build/bin/nut-engine"));
  EXPECT_FALSE(fs::exists(d / "build/bin/agent_config.json"));
  EXPECT_FALSE(fs::exists(d / "build/bin/usb_debug_trace.txt"));
}

// The upsd program marks build/bin as a complete engine of its own, so its state is not stray and
// nothing moves.
TEST_F(Migration, FullEngineInBuildBinIsLeftAlone) {
  touch(stray() / "active_devices.json", "x");
  touch(d / "build/bin/nut-engine/sbin/upsd");
  migrateStrayBuildBinState(root().string());
  EXPECT_TRUE(fs::exists(stray() / "active_devices.json"));
  EXPECT_FALSE(fs::exists(target() / "active_devices.json"));
}

TEST_F(Migration, FailedCopyKeepsOriginals) {
  touch(stray() / "cloud_auth.dat", "sealed");
  // The target's state folder cannot be written: a file stands where the folder should be.
  fs::create_directories(target().parent_path());
  // A file in the folder's place stops the copy even when the tests run as root, which permission
  // bits would not.
  touch(target(), "not a folder");
  migrateStrayBuildBinState(root().string());
  EXPECT_EQ(test::readText(stray() / "cloud_auth.dat"), "sealed");
}

// A config file in build/bin is removed only together with stray engine state; alone it stays.
TEST_F(Migration, NoStrayStateDoesNothing) {
  touch(d / "build/bin/agent_config.json");
  migrateStrayBuildBinState(root().string());
  EXPECT_TRUE(fs::exists(d / "build/bin/agent_config.json"));
}

}  // namespace
}  // namespace vorda::app
