/*
 * Checks the MIB store against real index files in a temporary agent folder. Tests build modules
 * in memory, write them as JSON through indexText and then open a store, so the files have to be
 * in place before open() is called. Changes to a live store go the other way: hold its mutex, put
 * a module, rebuild the lookup tables if lookups follow, and save. Decoding the saved text or
 * opening a second store on the same folder then shows what reached the disk. Two further tests
 * cover the scale and subtree helpers and the message of an import that hit a cap.
 */
#include "mibstore/mib_store.h"

#include <gtest/gtest.h>

#include "common/paths.h"
#include "support/test_support.h"

namespace vorda::mibstore {
namespace {

namespace fs = std::filesystem;

MibObjectDef obj(const std::string& oid, const std::string& name) {
  MibObjectDef o;
  o.OID = oid;
  o.Name = name;
  return o;
}

// Objects are keyed by OID, so a repeated OID would leave one entry. The objects of a module share
// one name, such as UPS-MIBObj, so only the OID tells them apart.
CompiledMibModule module(const std::string& name, const std::string& source, std::vector<std::string> roots,
                         std::vector<std::string> objectOids) {
  CompiledMibModule m;
  m.ModuleName = name;
  m.FileName = name + ".mib";
  m.Source = source;
  m.EnterpriseRoots = std::move(roots);
  for (const auto& o : objectOids) m.Objects[o] = obj(o, name + "Obj");
  return m;
}

// Modules are keyed by name, so two of the same name in one call would collapse to the later one.
// That is why the test of clashing names writes them to separate files.
std::string indexText(const std::vector<CompiledMibModule>& modules) {
  CompiledIndexFile f;
  for (const auto& m : modules) f.Modules[m.ModuleName] = m;
  return json::dump(toJson(f), true);
}

// Members initialise in the order declared, so root has to stay first: the paths are built from
// it. Each open() builds a new store on the same folder, which lets a test reopen what an earlier
// store saved.
struct StoreFixture {
  test::TempDir root;
  fs::path mibs = agentStateDir(root.path()) / "mibs";
  fs::path user = mibs / "compiled_mib_index.json";
  fs::path cloud = mibs / "cloud_verified_profiles.json";

  StoreFixture() { fs::create_directories(mibs); }
  std::unique_ptr<MibStore> open() { return MibStore::NewMibStore(root.path()); }
};

TEST(MibStore, EmptyWithoutFilesAndMakesItsFolders) {
  StoreFixture f;
  auto s = f.open();
  // The fixture made only the mibs folder, so this one must come from opening the store.
  EXPECT_TRUE(fs::is_directory(f.mibs / "imported"));
  EXPECT_FALSE(s->ProfileInfoForSysOID("1.3.6.1.2.1.33").found);
  EXPECT_EQ(s->SummaryStats()["modules"], 0);
  EXPECT_EQ(s->cloudPubKey().size(), 32u);
}

TEST(MibStore, LookupsTrimAndFindInstances) {
  StoreFixture f;
  auto ups = module("UPS-MIB", "user_import", {"1.3.6.1.2.1.33"}, {"1.3.6.1.2.1.33.1.2.1", "1.3.6.1.2"});
  MibTrapDef v1;
  v1.OID = "1.3.6.1.4.1.318.0.5";
  v1.AltOID = "1.3.6.1.4.1.318.5";
  v1.Name = "lowBattery";
  ups.Traps[v1.OID] = v1;
  test::writeText(f.user, indexText({ups}));
  auto s = f.open();

  struct Case {
    std::string oid;
    bool found;
    std::string suffix;
  };
  // The longer object has 10 arcs. A lookup may drop up to six trailing arcs to reach it and
  // returns them as the suffix, so an OID of 16 arcs still matches and one of 17 does not.
  const std::vector<Case> cases = {
      {" .1.3.6.1.2.1.33.1.2.1. ", true, ""},
      {"1.3.6.1.2.1.33.1.2.1.0", true, "0"},
      {"1.3.6.1.2.1.33.1.2.1.5.7", true, "5.7"},
      {"1.3.6.1.2.1.33.1.2.1.1.2.3.4.5.6", true, "1.2.3.4.5.6"},
      {"1.3.6.1.2.1.33.1.2.1.1.2.3.4.5.6.7", false, ""},
      {"1.3.6.1.2", true, ""},
      {"1.3.6.1.2.5", false, ""},  // fewer than 7 arcs: exact only
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    const auto r = s->LookupObject(c.oid);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.instanceSuffix, c.suffix);
  }
  ASSERT_TRUE(s->LookupTrap(" .1.3.6.1.4.1.318.0.5"));
  ASSERT_TRUE(s->LookupTrap("1.3.6.1.4.1.318.5"));
  // Both OIDs lead to the same definition, so the count stays 1 although two lookups succeed.
  EXPECT_EQ(s->SummaryStats()["traps"], 1);
  EXPECT_EQ(s->SummaryStats()["module_names"][0], "UPS-MIB (2 vars, 1 traps)");
}

TEST(MibStore, CoverBySysOid) {
  StoreFixture f;
  auto apc = module("APC-MIB", "user_import", {"1.3.6.1.4.1.318"}, {"1.3.6.1.4.1.318.1.1.1.1", "1.3.6.1.4.1.318.1.1.2.1"});
  auto ups = module("UPS-MIB", "cloud_signed", {"1.3.6.1.2.1.33"}, {});
  test::writeText(f.user, indexText({apc}));
  test::writeText(f.cloud, indexText({ups}));
  auto s = f.open();

  const auto partial = s->ProfileInfoForSysOID("1.3.6.1.4.1.318.1.3.27");
  EXPECT_TRUE(partial.found);
  EXPECT_EQ(partial.moduleName, "APC-MIB");
  EXPECT_FALSE(s->HasProfileForSysOID("1.3.6.1.4.1.318.1.3.27"));
  EXPECT_TRUE(s->HasProfileForSysOID("1.3.6.1.2.1.33.9"));
  EXPECT_EQ(s->ProfileInfoForSysOID(".1.3.6.1.2.1.33").source, "cloud_signed");
  EXPECT_FALSE(s->ProfileInfoForSysOID("1.3.6.1.4.1.9").found);

  {
    // The Locked methods are called with the mutex held, and the block releases it before the next
    // public query.
    MutexLock lk(s->mutex());
    apc.VerifiedSysOIDs = {"1.3.6.1.4.1.318.1.3.27"};
    s->putModuleLocked(apc);
    s->rebuildLookupTablesLocked();
  }
  EXPECT_TRUE(s->HasProfileForSysOID("1.3.6.1.4.1.318.1.3.27"));
}

TEST(MibStore, UserIndexWinsAndBackupsStandIn) {
  StoreFixture f;
  // The two modules share a name but differ in source, so the source shows which one won. The user
  // copy does, even when it comes from the backup, and the list holds one entry, not two.
  auto inUser = module("SAME-MIB", "user_import", {"1.3.6.1.4.1.1"}, {"1.3.6.1.4.1.1.1.1"});
  auto inCloud = module("SAME-MIB", "cloud_signed", {"1.3.6.1.4.1.2"}, {});
  test::writeText(f.cloud, indexText({inCloud}));
  // Missing user index: its backup is read.
  test::writeText(fs::path(f.user.string() + ".bak"), indexText({inUser}));
  auto s = f.open();
  EXPECT_EQ(s->ProfileInfoForSysOID("1.3.6.1.4.1.1").source, "user_import");
  EXPECT_EQ(s->ListLoadedMibs().size(), 1u);
}

// The store starts with GOOD-MIB from the backup. Its first save must not rotate the broken file
// into the backup, which would destroy the last readable copy. That save writes GOOD-MIB and
// NEW-MIB together, so the reopened store knows both roots.
TEST(MibStore, UndecodableIndexFallsBackAndKeepsItsBackupUntilAGoodSave) {
  StoreFixture f;
  const auto good = module("GOOD-MIB", "user_import", {"1.3.6.1.4.1.7"}, {"1.3.6.1.4.1.7.1.1"});
  const fs::path bak(f.user.string() + ".bak");
  test::writeText(bak, indexText({good}));
  test::writeText(f.user, "{\"modules\": {\"X\": ");  // torn write
  auto s = f.open();
  EXPECT_TRUE(s->ProfileInfoForSysOID("1.3.6.1.4.1.7").found);

  {
    MutexLock lk(s->mutex());
    s->putModuleLocked(module("NEW-MIB", "user_import", {"1.3.6.1.4.1.8"}, {"1.3.6.1.4.1.8.1.1"}));
    s->rebuildLookupTablesLocked();
    ASSERT_TRUE(s->saveIndexLocked(false));
  }
  // The good backup survived the save that replaced the broken file.
  auto backup = decodeIndexFile(test::readText(bak));
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->Modules.contains("GOOD-MIB"));
  EXPECT_FALSE(fs::exists(f.user.string() + ".tmp"));

  auto reopened = f.open();
  EXPECT_TRUE(reopened->ProfileInfoForSysOID("1.3.6.1.4.1.8").found);
  EXPECT_TRUE(reopened->ProfileInfoForSysOID("1.3.6.1.4.1.7").found);
  // From now on the file is good: the next save rotates it into the backup as usual.
  {
    MutexLock lk(reopened->mutex());
    ASSERT_TRUE(reopened->saveIndexLocked(false));
  }
  backup = decodeIndexFile(test::readText(bak));
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->Modules.contains("NEW-MIB"));
  // Only the user file is written by a user save.
  EXPECT_FALSE(fs::exists(f.cloud));
}

TEST(MibStore, SavedModulesRoundTrip) {
  StoreFixture f;
  auto s = f.open();
  auto m = module("RT-MIB", "user_import", {}, {"1.3.6.1.4.1.9.1.1.1"});
  // IsTabular, Scale and ObjectSubtrees are left unset here, so the values checked below are
  // derived on the way from the put to the decoded file. The subtree is the object's OID without
  // its last arc.
  m.Objects.begin()->second.Enums = {{"1", "on"}};
  m.Objects.begin()->second.Units = "0.1 Volt";
  m.Symbols = {{"rtTable", "1.3.6.1.4.1.9.1"}};
  {
    MutexLock lk(s->mutex());
    s->putModuleLocked(m);
    ASSERT_TRUE(s->saveIndexLocked(false));
  }
  const auto text = test::readText(f.user);
  // An empty root list is written as null, not as an empty array.
  EXPECT_NE(text.find("\"enterprise_roots\": null"), std::string::npos);
  auto back = decodeIndexFile(text);
  ASSERT_TRUE(back);
  const auto& o = back->Modules.at("RT-MIB").Objects.at("1.3.6.1.4.1.9.1.1.1");
  EXPECT_TRUE(o.IsTabular);  // under a symbol ending in "table"
  EXPECT_EQ(o.Scale, 0.1);
  EXPECT_EQ(back->Modules.at("RT-MIB").ObjectSubtrees, std::vector<std::string>{"1.3.6.1.4.1.9.1.1"});
  EXPECT_EQ(s->collectKnownModuleSymbols().at("rtTable"), "1.3.6.1.4.1.9.1");
}

TEST(MibModule, ScaleAndSubtrees) {
  struct Case {
    std::string units, desc;
    double scale;
  };
  // 1 means that no factor was found. Words that merely begin like a prefix, such as decimal or
  // Centigrade, must not count, and a bare 0.1 in a description is not a scale either, while
  // "hundredths" there is.
  const std::vector<Case> cases = {
      {"0.1 Volt DC", "", 0.1},       {"degrees Centigrade", "", 1},    {"centivolts", "", 0.01},
      {"", "in hundredths of a percent", 0.01}, {"", "firmware version 0.1", 1}, {"", "decimal digits", 1},
      {"deci-volts", "", 0.1},        {"0.01 Hz", "", 0.01},            {"1/10 amps", "", 0.1},
      {"volts", "value 0.15", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units + "|" + c.desc);
    EXPECT_EQ(inferScaleFromUnitsDesc(c.units, c.desc), c.scale);
  }
  std::map<std::string, MibObjectDef> objects = {{"1.3.6.1.4.1.674.1.1", {}}, {"1.3.6.1.4.1.674.1.5.1.2", {}}};
  EXPECT_EQ(computeObjectSubtrees(objects), std::vector<std::string>{"1.3.6.1.4.1.674.1"});
  for (int i = 0; i < 20; ++i) objects["1.3.6.1.4.1.674.1." + std::to_string(100 + i)] = {};
  EXPECT_EQ(computeObjectSubtrees(objects),
            (std::vector<std::string>{"1.3.6.1.4.1.674.1", "1.3.6.1.4.1.674.1.5.1"}));
}

}  // namespace
}  // namespace vorda::mibstore

namespace vorda::mibstore {
namespace {

// An import that a cap cut short says how much was left out, while the rest is still staged.
TEST(MibStore, ImportSaysWhatACapLeftOut) {
  StoreFixture f;
  auto store = f.open();
  std::string text = "DEEP-MIB DEFINITIONS ::= BEGIN\nn0 OBJECT IDENTIFIER ::= { enterprises 4242 }\n";
  // n0 has 7 arcs and each link adds one, so n121 has exactly 128 and n122 is the first one too
  // long. n122 to n200 are the 79 definitions in the message.
  for (int i = 1; i <= 200; ++i)
    text += "n" + std::to_string(i) + " OBJECT IDENTIFIER ::= { n" + std::to_string(i - 1) + " 1 }\n";
  // v hangs off n0, so it resolves whatever happens further down the chain.
  text += "v OBJECT-TYPE\nSYNTAX INTEGER\nMAX-ACCESS read-only\n::= { n0 2 }\nEND\n";
  const auto r = store->ImportAndVerifyMibFile("DEEP-MIB.txt", text, {}, {});
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_NE(r.Message.find("79 definitions were left out ('n122': OID longer than 128 arcs)."), std::string::npos)
      << r.Message;
}

}  // namespace
}  // namespace vorda::mibstore
