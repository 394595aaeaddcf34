/*
 * Runs the cache against a fake loader over a temporary file and counts how often that loader is
 * called. The cache gets a path to watch and a callback; get() runs the callback when the file has
 * changed since the last read, or after invalidate(). A failed load leaves the last good record in
 * place and puts its message in lastError, with firstReport true once for a new failure. A missing
 * file is no failure: it gives the default record.
 */
#include "app/sealed_settings_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace vorda::app {
namespace {

namespace fs = std::filesystem;

struct Record {
  std::string host;
};

// A loader over a plain file: "good:<host>" is a record, anything else a failure, no file is
// nothing stored. It counts its loads.
struct FakeStore {
  fs::path file;
  int loads = 0;

  // The link test comes before exists(), which follows links: a link without a target would
  // otherwise count as nothing stored. A missing file sets both missing and a failed loaded, so
  // missing has to be looked at before the result is treated as an error.
  dpapi::Loaded<Record> load() {
    ++loads;
    dpapi::Loaded<Record> out;
    std::error_code ec;
    if (fs::is_symlink(file, ec)) {
      out.loaded = fail("refused: it is a symbolic link, not a file");
      return out;
    }
    if (!fs::exists(file, ec)) {
      out.missing = true;
      out.loaded = fail("no such file");
      return out;
    }
    std::string text = test::readText(file);
    if (!text.starts_with("good:")) {
      out.record.host = "half-decoded";  // what a decoder may leave behind
      out.loaded = fail("the unsealed record is not valid JSON");
      return out;
    }
    out.record.host = text.substr(5);
    return out;
  }
};

TEST(SealedSettingsCache, LoadsOnlyOnChangeAndKeepsTheLastGoodRecordThroughFailures) {
  test::TempDir dir;
  FakeStore store{dir.path() / "smtp_auth.dat"};
  SealedSettingsCache<Record> cache(store.file, [&] { return store.load(); });
  // Each step rewrites the file (or not) and reads once.
  struct Step {
    const char* what;
    std::string content;  // "" removes the file, "@link" makes it a link
    std::string host;
    bool failing;
    bool firstReport;
    int loads;  // loads so far
  };
  const std::vector<Step> steps = {
      {"nothing stored", "", "", false, false, 1},
      {"nothing stored, unchanged", "", "", false, false, 1},
      {"saved", "good:mail.example", "mail.example", false, false, 2},
      {"read again, unchanged", "=", "mail.example", false, false, 2},
      {"garbage", "garbage", "mail.example", true, true, 3},
      {"garbage again, written anew", "garbage!", "mail.example", true, false, 4},
      {"a link", "@link", "mail.example", true, true, 5},
      {"mended", "good:other.example", "other.example", false, false, 6},
      {"garbage once more", "junk", "other.example", true, true, 7},
      {"removed", "", "", false, false, 8},
  };
  // "garbage!" fails with the same message as "garbage", so it is loaded again but not reported
  // again. The link brings a different message and is reported. After the mended file the old JSON
  // message counts as new.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.content != "=") {
      std::error_code ec;
      fs::remove(store.file, ec);
      if (s.content == "@link") {
        // The link's target holds a valid record, so a loader that followed the link would show
        // its host instead of mail.example.
        test::writeText(dir.path() / "elsewhere", "good:attacker.example");
        fs::create_symlink(dir.path() / "elsewhere", store.file);
      } else if (!s.content.empty()) {
        test::writeText(store.file, s.content);
      }
    }
    const auto read = cache.get();
    EXPECT_EQ(read.record.host, s.host);
    EXPECT_EQ(!read.lastError.empty(), s.failing) << read.lastError;
    EXPECT_EQ(read.firstReport, s.firstReport);
    EXPECT_EQ(store.loads, s.loads);
  }
}

TEST(SealedSettingsCache, ASaveOfTheAppIsLoadedAgainWhateverTheFileLooksLike) {
  test::TempDir dir;
  FakeStore store{dir.path() / "snmp_v3_auth.dat"};
  test::writeText(store.file, "good:one");
  SealedSettingsCache<Record> cache(store.file, [&] { return store.load(); });
  EXPECT_EQ(cache.get().record.host, "one");
  EXPECT_EQ(cache.get().record.host, "one");
  EXPECT_EQ(store.loads, 1);
  // The file is untouched, so the second load can come from this call alone.
  cache.invalidate();
  EXPECT_EQ(cache.get().record.host, "one");
  EXPECT_EQ(store.loads, 2);
}

TEST(SealedSettingsCache, AFileUnreadableFromTheStartGivesTheDefaultsAndItsError) {
  test::TempDir dir;
  FakeStore store{dir.path() / "smtp_auth.dat"};
  test::writeText(store.file, "garbage");
  SealedSettingsCache<Record> cache(store.file, [&] { return store.load(); });
  const auto read = cache.get();
  EXPECT_EQ(read.record.host, "");  // never what a failed decode left behind
  EXPECT_TRUE(read.firstReport);
  EXPECT_NE(read.lastError.find("not valid JSON"), std::string::npos);
  EXPECT_FALSE(cache.get().firstReport);
}

}  // namespace
}  // namespace vorda::app
