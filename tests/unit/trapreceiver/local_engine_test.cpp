// The receiver's own SNMP engine: made once, kept with its boot count, replaced when its file is
// not what the agent wrote.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/json.h"
#include "support/test_support.h"
#include "trapreceiver/local_engine.h"

namespace vorda::trapreceiver {
namespace {

namespace fs = std::filesystem;

// A parse failure is recorded without stopping the test, and an empty document is returned so that
// callers can still index it.
json::Json stored(const fs::path& file) {
  auto doc = json::parse(test::readText(file));
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : json::Json();
}

// Loading has a side effect: it raises the boot count and writes it back. The file is therefore
// read after each load, and the second load must return the same id with 2 boots.
TEST(LocalEngine, MadeOnceThenKeptWithOneMoreBootPerLoad) {
  test::TempDir dir;
  const fs::path file = dir / "snmp_engine.json";
  const LocalEngineLoad first = LoadOrCreateLocalEngine(file);
  ASSERT_FALSE(first.error);
  ASSERT_EQ(first.engine.engineId.size(), 17u);
  // The explicit length of 5 is needed because the second byte is zero and would end a plain C
  // string. The other 12 of the 17 bytes are not compared.
  EXPECT_EQ(first.engine.engineId.substr(0, 5), std::string("\x80\x00\x1f\x88\x05", 5));
  EXPECT_EQ(first.engine.boots, 1u);
  EXPECT_EQ(stored(file)["engine_boots"], 1);

  const LocalEngineLoad second = LoadOrCreateLocalEngine(file);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.engine.engineId, first.engine.engineId);
  EXPECT_EQ(second.engine.boots, 2u);
  EXPECT_EQ(stored(file)["engine_boots"], 2);

  // Another agent (or a run without a file) makes its own.
  EXPECT_NE(LoadOrCreateLocalEngine(dir / "other.json").engine.engineId, first.engine.engineId);
  // An empty path means there is no file to keep the engine in; that is not an error, and a full
  // id is still made.
  const LocalEngineLoad unstored = LoadOrCreateLocalEngine({});
  EXPECT_FALSE(unstored.error);
  EXPECT_EQ(unstored.engine.engineId.size(), 17u);
}

TEST(LocalEngine, AFileNotInTheAgentsFormGivesAFreshEngine) {
  // 18 hex digits, or 9 bytes, and acceptable as an id: the rows with bad boots fail on the boots
  // alone, and the last check below keeps this same id.
  const std::string id = "800000000504030201";
  struct Case {
    std::string name;
    std::string text;
  };
  // The odd row has 19 digits, the short id 4 bytes and the long one 33. 2147483646 is already too
  // high, since one more boot would reach 2147483647, the maximum SNMPv3 allows. The oversized row
  // is well formed and differs only by its padding.
  const std::vector<Case> cases = {
      {"not JSON", "engine"},
      {"not an object", "[1]"},
      {"odd hex", R"({"engine_id": "8000000005040302010", "engine_boots": 3})"},
      {"not hex", R"({"engine_id": "zz00000005040302", "engine_boots": 3})"},
      {"too short", R"({"engine_id": "80000000", "engine_boots": 3})"},
      {"too long", R"({"engine_id": ")" + std::string(66, 'a') + R"(", "engine_boots": 3})"},
      {"boots zero", R"({"engine_id": ")" + id + R"(", "engine_boots": 0})"},
      {"boots negative", R"({"engine_id": ")" + id + R"(", "engine_boots": -4})"},
      {"boots as text", R"({"engine_id": ")" + id + R"(", "engine_boots": "3"})"},
      {"boots at the limit", R"({"engine_id": ")" + id + R"(", "engine_boots": 2147483646})"},
      {"oversized", R"({"engine_id": ")" + id + R"(", "engine_boots": 3, "pad": ")" + std::string(8000, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "snmp_engine.json";
    test::writeText(file, c.text);
    const LocalEngineLoad load = LoadOrCreateLocalEngine(file);
    // A bad file is replaced, not reported: the load succeeds and the file then holds a first
    // boot.
    EXPECT_FALSE(load.error);
    EXPECT_EQ(load.engine.engineId.size(), 17u);
    EXPECT_EQ(load.engine.boots, 1u);
    EXPECT_EQ(stored(file)["engine_boots"], 1);
  }
  // The agent's own form is kept.
  test::TempDir dir;
  test::writeText(dir / "snmp_engine.json", R"({"engine_id": ")" + id + R"(", "engine_boots": 3})");
  const LocalEngineLoad load = LoadOrCreateLocalEngine(dir / "snmp_engine.json");
  // The hex pairs become bytes in the same order, and the stored 3 boots become 4.
  EXPECT_EQ(load.engine.engineId, std::string("\x80\x00\x00\x00\x05\x04\x03\x02\x01", 9));
  EXPECT_EQ(load.engine.boots, 4u);
}

TEST(LocalEngine, AnEngineThatCannotBeStoredStillServesThisRun) {
  test::TempDir dir;
  // The parent folder is never made, so storing fails. The error comes along with a usable engine,
  // so a caller must not treat it as having none.
  const fs::path file = dir / "missing-folder" / "snmp_engine.json";
  const LocalEngineLoad load = LoadOrCreateLocalEngine(file);
  ASSERT_TRUE(load.error);
  EXPECT_NE(load.error->message().find("the SNMP engine could not be stored"), std::string::npos);
  EXPECT_EQ(load.engine.engineId.size(), 17u);
  EXPECT_EQ(load.engine.boots, 1u);
}

}  // namespace
}  // namespace vorda::trapreceiver
