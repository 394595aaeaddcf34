#include "shell/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::shell {
namespace {
namespace fs = std::filesystem;

// An XDG_RUNTIME_DIR that does not exist, so the test never depends on the environment.
constexpr const char* kNoRuntimeDir = "/nonexistent-runtime-dir";

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(RuntimeDir, PrivateFolderRules) {
  test::TempDir dir;
  // A usable XDG_RUNTIME_DIR is used as it is.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  auto a = userRuntimeDir(dir.path().string(), dir / "cache");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, dir / "vorda-agent");
  EXPECT_EQ(modeOf(*a), 0700u);

  // One open to others, a relative one and none at all are passed over for a private folder in
  // the user's cache folder, made when missing.
  fs::create_directories(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  for (const std::string& xdg : {(dir / "open").string(), std::string("relative/path"), std::string()}) {
    SCOPED_TRACE(xdg);
    test::TempDir home;
    auto b = userRuntimeDir(xdg.empty() ? std::string(kNoRuntimeDir) : xdg, home / ".cache");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*b, home / ".cache" / "vorda-agent");
    EXPECT_EQ(modeOf(*b), 0700u);
    EXPECT_EQ(modeOf(home / ".cache"), 0700u);
  }

  // A cache folder others may write to could have its content swapped: refused.
  test::TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  auto c = userRuntimeDir(kNoRuntimeDir, shared.path());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("can be written by other users"), std::string::npos) << c.error().message();
}

TEST(RuntimeDir, FoldersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir home;
  // Another user's cache folder, and our folder inside our own cache taken by another user.
  fs::create_directories(home / "theirs");
  ASSERT_EQ(::chown((home / "theirs").c_str(), pw->pw_uid, pw->pw_gid), 0);
  EXPECT_FALSE(userRuntimeDir(kNoRuntimeDir, home / "theirs"));
  fs::create_directories(home / "mine" / "vorda-agent");
  ASSERT_EQ(::chmod((home / "mine").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((home / "mine" / "vorda-agent").c_str(), 0700), 0);
  ASSERT_EQ(::chown((home / "mine" / "vorda-agent").c_str(), pw->pw_uid, pw->pw_gid), 0);
  auto r = userRuntimeDir(kNoRuntimeDir, home / "mine");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("belongs to another user"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace vorda::shell
