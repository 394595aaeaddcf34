/*
 * Checks sealing at two levels: the functions that take a key directly, and DataProtector, which
 * keeps its key in a file. The first group seals and opens text, then damages the sealed bytes one
 * field at a time and expects each attempt to fail. The second group uses a new temporary folder
 * per test to follow the key file from creation on first use, through reuse and a race between
 * threads, to files that must be refused. The last test changes environment variables to check
 * where the key file is placed by default.
 */
#include "platform/data_protection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::platform {
namespace {
namespace fs = std::filesystem;

// Sealing and opening must be given the same entropy; the failure cases change only the case of
// its last letter.
constexpr std::string_view kEntropy = "0123456789abcdefghijklmnopqrstuvwx";

// Byte i is fill + i, so keyOf(7) and keyOf(8) differ at every position.
SealKey keyOf(std::uint8_t fill) {
  SealKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// Follows links and keeps the permission and special bits. A failed stat is recorded as a test
// failure, with the path, and does not stop the test.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was not set is removed again, since unset and empty are different states for
    // the code that reads it.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SealWithKey, RoundTripHidesPlainTextAndCarriesDescription) {
  const SealKey key = keyOf(1);
  const std::string plain = R"({"password":"hunter2-very-secret"})";
  for (const std::string_view desc : {std::string_view("VordaAgent SMTP Credentials"), std::string_view("")}) {
    auto sealed = sealWithKey(key, plain, desc, kEntropy);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
    // An empty description is replaced by the default one. Either way it stays readable in the
    // sealed bytes, unlike the plain text.
    const std::string_view wantDesc = desc.empty() ? kDefaultSealDescription : desc;
    EXPECT_NE(sealed->find(wantDesc), std::string::npos);
    auto back = unsealWithKey(key, *sealed, kEntropy);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // Empty input and a fresh nonce every time.
  auto a = sealWithKey(key, "", "d", kEntropy);
  // Identical inputs must still give different bytes. When the first is opened, value_or("x")
  // tells a failure apart from the empty text that was sealed.
  auto b = sealWithKey(key, "", "d", kEntropy);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(unsealWithKey(key, *a, kEntropy).value_or("x"), "");
}

// Opening has to fail for a wrong key, wrong entropy, a cut or lengthened blob, and one changed
// bit in any of the listed fields. The description is readable but protected too: changing its
// text is enough to make opening fail.
TEST(SealWithKey, UnsealFailures) {
  const SealKey key = keyOf(7);
  const std::string desc = "VordaAgent Cloud Credentials";
  const auto sealed = sealWithKey(key, R"({"mqtt_password":"pw"})", desc, kEntropy).value();
  // Offsets into the sealed bytes: 4 bytes of magic, the version at 4, the description length up
  // to 6, then the description, a 12-byte nonce, the ciphertext and the tag. With this
  // 28-character description the nonce starts at 35 and the ciphertext at 47. A change of format
  // has to be followed here, or the flips hit other fields than their names say.
  const size_t descAt = 7, nonceAt = descAt + desc.size(), cipherAt = nonceAt + 12;

  // Works on a copy and changes a single bit, so the cases do not affect each other.
  auto flip = [&](size_t at) {
    std::string s = sealed;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
    SealKey key;
    std::string entropy;
  };
  const std::string entropy(kEntropy);
  const std::vector<Case> cases = {
      {"other key", sealed, keyOf(8), entropy},
      {"other entropy", sealed, key, "0123456789abcdefghijklmnopqrstuvwX"},
      {"no entropy", sealed, key, ""},
      {"empty", "", key, entropy},
      {"magic only", sealed.substr(0, 4), key, entropy},
      {"cut in header", sealed.substr(0, cipherAt - 1), key, entropy},
      {"cut in tag", sealed.substr(0, sealed.size() - 1), key, entropy},
      {"extra byte", sealed + "x", key, entropy},
      {"wrong magic", flip(0), key, entropy},
      {"wrong version", flip(4), key, entropy},
      {"description length", flip(6), key, entropy},
      {"description text", flip(descAt), key, entropy},
      {"nonce", flip(nonceAt), key, entropy},
      {"ciphertext", flip(cipherAt), key, entropy},
      {"tag", flip(sealed.size() - 1), key, entropy},
  };
  for (const auto& c : cases) {
    auto r = unsealWithKey(c.key, c.bytes, c.entropy);
    EXPECT_FALSE(r) << c.name;
  }
  // The version is reported as such, not as damage.
  auto v = unsealWithKey(key, flip(4), entropy);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), testing::HasSubstr("version"));
}

class DataProtectorTest : public testing::Test {
 protected:
  test::TempDir tmp;
  // Neither folder above the key exists at the start, so creating the key has to create them as
  // well.
  fs::path keyPath = tmp.path() / "cfg" / "vorda-agent" / "seal.key";
};

TEST_F(DataProtectorTest, CreatesPrivateKeyOnFirstUseAndReusesIt) {
  DataProtector dp(keyPath);
  EXPECT_FALSE(dp.unprotect("anything", kEntropy));
  EXPECT_FALSE(fs::exists(keyPath)) << "unsealing must not create a key";

  auto sealed = dp.protect("secret-text", "desc", kEntropy);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(fs::file_size(keyPath), 32u);
  EXPECT_EQ(modeOf(keyPath), 0600u);
  EXPECT_EQ(modeOf(keyPath.parent_path()), 0700u);

  // A later process (a fresh protector on the same path) opens it; another key does not.
  EXPECT_EQ(DataProtector(keyPath).unprotect(*sealed, kEntropy).value_or(""), "secret-text");
  // A key opened to others is made private again before it is used.
  fs::permissions(keyPath, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  EXPECT_EQ(DataProtector(keyPath).unprotect(*sealed, kEntropy).value_or(""), "secret-text");
  EXPECT_EQ(modeOf(keyPath), 0600u);
  DataProtector other(tmp.path() / "other" / "seal.key");
  // Sealing gives this protector a key of its own. Without one, the refusal below would only show
  // that the key was missing, not that it was wrong.
  ASSERT_TRUE(other.protect("x", "d", kEntropy));
  EXPECT_FALSE(other.unprotect(*sealed, kEntropy));
  EXPECT_FALSE(dp.unprotect(*sealed, "other entropy"));
}

// Eight threads ask for a key that does not exist yet. Whichever creates it, all must return the
// same bytes; otherwise data sealed with a losing key could not be opened later.
TEST_F(DataProtectorTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::optional<SealKey>> keys(8);
  {
    // The jthreads join at the end of this block, so the results are complete before they are
    // read. Each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < keys.size(); ++i)
      threads.emplace_back([&, i] {
        auto k = loadOrCreateSealKey(keyPath);
        if (k) keys[i] = *k;
      });
  }
  for (const auto& k : keys) {
    // A thread that failed leaves its slot empty. The first round checks keys[0] before it is
    // dereferenced for the comparison.
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, *keys[0]);
  }
  // No leftovers beside the key.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(keyPath.parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"seal.key"});
}

// Replacing a damaged key would make everything sealed with it unreadable for good, so protect has
// to fail and leave the five bytes in place.
TEST_F(DataProtectorTest, RejectsUnusableKeyFiles) {
  fs::create_directories(keyPath.parent_path());
  test::writeText(keyPath, "short");
  EXPECT_FALSE(loadSealKey(keyPath));
  EXPECT_FALSE(DataProtector(keyPath).protect("x", "d", kEntropy)) << "a damaged key is never replaced silently";
  EXPECT_EQ(test::readText(keyPath), "short");

  const fs::path target = tmp.path() / "real.key";
  test::writeText(target, std::string(32, 'k'));
  const fs::path link = tmp.path() / "link.key";
  fs::create_symlink(target, link);
  // The link is refused for being a link: its target holds 32 bytes and loads when named directly.
  EXPECT_FALSE(loadSealKey(link));
  EXPECT_TRUE(loadSealKey(target));
}

TEST(DefaultSealKeyPath, FollowsXdgThenHome) {
  // The guards must save the old values before the first setenv; they also restore them if an
  // assertion ends the test early.
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  ::setenv("HOME", "/h/me", 1);
  EXPECT_EQ(defaultSealKeyPath().value(), fs::path("/x/cfg/vorda-agent/seal.key"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(defaultSealKeyPath().value(), fs::path("/h/me/.config/vorda-agent/seal.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  // The protector for the current user has to resolve to the same default path.
  EXPECT_EQ(DataProtector::forCurrentUser().keyPath(), fs::path("/h/me/.config/vorda-agent/seal.key"));
}

}  // namespace
}  // namespace vorda::platform
