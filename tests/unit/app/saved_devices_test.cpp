/*
 * Checks how the list of UPS devices is cleaned, written to its JSON file, read back and cut down
 * at exit. Plain functions turn a DeviceList into text and back, and SavedDeviceList adds the
 * file, the text it last wrote and the hooks into the rest of the agent. Most tests give it a
 * fresh temporary root, plant or save a file, then compare the device names and the bytes on disk.
 * ExitFakes records the hook calls of the exit prune. The last group damages the file before the
 * first load, because that load decides what later saves and the exit may do to it.
 */
#include "common/paths.h"
#include "app/saved_devices.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_root.h"
#include "common/files.h"
#include "common/json.h"
#include "support/test_support.h"
#include "support/tmpfs_mount.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using nutmanager::makeOptions;
using nutmanager::OptionMap;
using nutmanager::optionValue;

// The defaults describe one serial device, so a test spells out just what it is about. The test of
// a null options pointer builds its descriptor by hand instead.
DeviceDescriptor dev(std::string name, OptionMap opts = {}, std::string source = "COM (COM3)",
                     std::string driver = "blazer_ser", std::string port = "COM3") {
  return DeviceDescriptor{std::move(name), std::move(source), std::move(driver), std::move(port),
                          makeOptions(std::move(opts))};
}

// Keeps the order of the list, so comparing the result checks count, order and names at once.
std::vector<std::string> names(const DeviceList& l) {
  std::vector<std::string> out;
  for (const auto& d : l) out.push_back(d.UpsName);
  return out;
}

fs::path fixture(const std::string& name) { return test::sourceDir() / "tests/fixtures/devices" / name; }

// The mask drops the file type bits and keeps the permission and set-id bits: 0100600 becomes
// 0600. A failed stat is reported and gives 0, because st starts zeroed.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the two fields these tests rely on, whether the device answered and the UID it reported;
// the rest keeps its defaults.
collector::TelemetrySnapshot snap(bool online, std::string uid = "") {
  collector::TelemetrySnapshot s;
  s.OnlineCommunication = online;
  s.DeviceUID = std::move(uid);
  return s;
}

// ---- the cleaned copy and the written form -------------------------------------------------

TEST(SavedDevices, SanitizeNames) {
  struct Case {
    const char* what;
    std::vector<std::string> in, want;
  };
  // Fresh numbers start above the highest slot in the whole list, including slots that come later:
  // with ups7 at the end, the leading blank becomes ups8 and the second ups2 becomes ups9. Names
  // outside the upsN form are kept but count for no number, so the repeated Office becomes ups4,
  // after ups3. With ups999999999 present there is no number above, so the blank takes ups2, as
  // ups1 is taken.
  const std::vector<Case> cases = {
      {"repeated regardless of case, and blank", {"ups1", "UPS1", ""}, {"ups1", "ups2", "ups3"}},
      {"blank after the highest", {"ups5", " "}, {"ups5", "ups6"}},
      {"trimmed, other forms allowed", {" ups3 ", "office", "Office"}, {"ups3", "office", "ups4"}},
      {"fresh numbers stay above every number of the list", {"", "ups2", "ups2", "ups7"},
       {"ups8", "ups2", "ups9", "ups7"}},
      {"no overflow at the largest slot", {"ups999999999", "", "ups1"}, {"ups999999999", "ups2", "ups1"}},
  };
  for (const auto& c : cases) {
    DeviceList in;
    for (const auto& n : c.in) in.push_back(dev(n));
    EXPECT_EQ(names(sanitizeDevicesForDisk(in)), c.want) << c.what;
  }
}

// Pins the exact bytes of the file. Pass phrases are dropped by exact key, so authPassword goes
// and AuthPassword stays. Options come out in byte order, capitals first, which keeps equal lists
// equal as text. The second device has a null options pointer and is written with an empty object.
TEST(SavedDevices, PassPhrasesNeverWrittenAndFormExact) {
  DeviceList in = {dev(" ups1 ",
                       {{"authPassword", "a-secret"},
                        {"privPassword", "p-secret"},
                        {"AuthPassword", "other-case"},
                        {"community", "public"},
                        {"Zeta", "z"}},
                       "SNMP (192.0.2.7)", "snmp-ups", "192.0.2.7"),
                   DeviceDescriptor{"ups2", "USB", "usbhid-ups", "auto", nullptr}};
  const std::string text = encodeSavedDevices(sanitizeDevicesForDisk(in));
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"ups_name\": \"ups1\",\n"
            "    \"source\": \"SNMP (192.0.2.7)\",\n"
            "    \"driver\": \"snmp-ups\",\n"
            "    \"port\": \"192.0.2.7\",\n"
            "    \"options\": {\n"
            "      \"AuthPassword\": \"other-case\",\n"
            "      \"Zeta\": \"z\",\n"
            "      \"community\": \"public\"\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"ups_name\": \"ups2\",\n"
            "    \"source\": \"USB\",\n"
            "    \"driver\": \"usbhid-ups\",\n"
            "    \"port\": \"auto\",\n"
            "    \"options\": {}\n"
            "  }\n"
            "]");
  // The caller's options are shared and immutable: the copy leaves them alone.
  EXPECT_EQ(optionValue(in[0].Options, "authPassword"), "a-secret");
}

// ---- loading ------------------------------------------------------------------------------

TEST(SavedDevices, LoadRejectsWholeFile) {
  // These inputs give an empty list as a whole, with no device rescued from a partly good file.
  // The decoder says nothing about it, unlike its refusal of single names, drivers or keys, which
  // it logs.
  for (const char* name : {"bad_syntax.json", "mistyped.json", "not_array.json", "null.json", "empty_list.json",
                           "does_not_exist.json"}) {
    std::vector<std::string> logged;
    auto text = readFile(fixture(name));
    // A file that cannot be read is passed on as empty text, so the missing fixture takes the same
    // path as the malformed ones.
    const DeviceList got = decodeSavedDevices(text ? *text : "", [&](const std::string& l) { logged.push_back(l); });
    EXPECT_TRUE(got.empty()) << name;
    EXPECT_TRUE(logged.empty()) << name;
  }
}

TEST(SavedDevices, LoadMatchesKeysAnyCaseAndDropsPassPhrases) {
  test::TempDir root;
  SavedDeviceList list(root.path(), {});
  // copy_file creates no folders, so the state folder must exist by the time the list hands out
  // this path.
  fs::copy_file(fixture("saved.json"), list.activeDevicesFilePath());
  const DeviceList got = list.loadSavedDevicesFromDisk();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UpsName, "ups2");
  EXPECT_EQ(got[0].Source, "SNMP (192.0.2.7)");
  EXPECT_EQ(got[0].Driver, "snmp-ups");
  EXPECT_EQ(got[0].Port, "192.0.2.7");
  // Compares the whole map, so an authPassword or privPassword that slipped through would fail
  // here as well as a lost key.
  EXPECT_EQ(*got[0].Options, (OptionMap{{"AuthPassword", "kept-other-case"},
                                        {"community", "public"},
                                        {"snmp_version", "v3"}}));
  EXPECT_EQ(got[1].UpsName, "ups5");
  EXPECT_EQ(got[1].Port, "\\\\.\\COM3");
  // Devices without options still get a map, not a null pointer; the assertion guards the
  // dereference below.
  ASSERT_TRUE(got[1].Options);
  EXPECT_TRUE(got[1].Options->empty());
}

TEST(SavedDevices, LoadGivesRepeatedAndBlankNamesFreshSlots) {
  auto text = readFile(fixture("duplicates.json"));
  ASSERT_TRUE(text);
  const DeviceList got = decodeSavedDevices(*text);
  // The highest kept slot is ups3, at the end, so the devices in second and third place become
  // ups4 and ups5. Devices keep their positions and only the names change.
  EXPECT_EQ(names(got), (std::vector<std::string>{"ups1", "ups4", "ups5", "ups3"}));
  // The cached UID shows that the renamed device kept its own options.
  EXPECT_EQ(optionValue(got[1].Options, "cached_uid"), "B");
  ASSERT_TRUE(got[2].Options);  // null options load as an empty map
}

// The file is treated as outside input: its names, drivers and option keys are checked before they
// are used, and each refusal costs as little of the list as it can.
TEST(SavedDevices, LoadRefusesHostileNamesDriversAndKeys) {
  auto text = readFile(fixture("hostile.json"));
  ASSERT_TRUE(text);
  std::vector<std::string> logged;
  const DeviceList got = decodeSavedDevices(*text, [&](const std::string& l) { logged.push_back(l); });

  // Unusable drivers drop the device; unusable names get fresh slots above the kept ones.
  EXPECT_EQ(names(got), (std::vector<std::string>{"ups7", "ups8", "ups6", "ups9"}));
  // The cached UIDs serve as marks that tell which device of the file ended up under which fresh
  // name. ups6 was kept, so the replacements count on from ups7.
  EXPECT_EQ(optionValue(got[0].Options, "cached_uid"), "path");
  EXPECT_EQ(optionValue(got[1].Options, "cached_uid"), "section");
  EXPECT_EQ(optionValue(got[3].Options, "cached_uid"), "long");
  // Whole-map comparison: these two keys are what remains of this device's options, and the
  // refused ones are gone.
  EXPECT_EQ(*got[2].Options, (OptionMap{{"fp_serial", "S1"}, {"vendorid", "0463"}}));
  for (const auto& d : got) EXPECT_EQ(d.Driver.find_first_not_of("abcdefghijklmnopqrstuvwxyz_-"), std::string::npos);

  // One line per refusal, with the outside text escaped.
  EXPECT_EQ(logged.size(), 10u);
  // A raw line break from the file would let it forge a second log line.
  for (const auto& l : logged) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  // Searches the lines in whatever order they were logged, so the test does not depend on the
  // order of the checks.
  auto mentions = [&](const std::string& part) {
    for (const auto& l : logged)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(mentions("../../bin/sh"));
  // The expected text holds a backslash and the letter n, the escaped form of the line break.
  EXPECT_TRUE(mentions("\"x\\ny\""));
  EXPECT_TRUE(mentions("../../../etc/cron.d/x"));
}

// ---- writing ------------------------------------------------------------------------------

TEST(SavedDevices, FileAndFolderArePrivate) {
  test::TempDir root;
  SavedDeviceList list(root.path(), {});
  // The community string is written in clear, unlike the pass phrases, so the modes checked below
  // are what keeps it from other users.
  ASSERT_TRUE(list.writeSavedDevicesFile({dev("ups1", {{"community", "private-one"}})}));
  const fs::path file = list.activeDevicesFilePath();
  EXPECT_EQ(file, agentStateDir(root.path()) / "active_devices.json");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST(SavedDevices, SameTextIsWrittenOnce) {
  test::TempDir root;
  SavedDeviceList list(root.path(), {});
  const fs::path file = list.activeDevicesFilePath();
  const DeviceList a = {dev("ups1")};
  ASSERT_TRUE(list.writeSavedDevicesFile(a));
  // Changes the file behind the list's back. If the next save wrote again, the sentinel would be
  // gone, so its survival shows that the comparison is with the remembered text, not with the
  // file.
  test::writeText(file, "sentinel");
  ASSERT_TRUE(list.writeSavedDevicesFile(a));
  EXPECT_EQ(test::readText(file), "sentinel");  // skipped: the text had not changed
  // The same list spelled differently still gives the same text.
  ASSERT_TRUE(list.writeSavedDevicesFile({dev(" ups1 ", {{"authPassword", "x"}})}));
  // Trimming the name and dropping the pass phrase come before the comparison, so " ups1 " with an
  // authPassword counts as unchanged.
  EXPECT_EQ(test::readText(file), "sentinel");

  ASSERT_TRUE(list.writeSavedDevicesFile({dev("ups2")}));
  EXPECT_EQ(names(decodeSavedDevices(test::readText(file))), std::vector<std::string>{"ups2"});
}

TEST(SavedDevices, EmptyListIsWrittenAndNextSaveWritesAgain) {
  test::TempDir root;
  SavedDeviceList list(root.path(), {});
  const fs::path file = list.activeDevicesFilePath();
  const DeviceList a = {dev("ups1")};
  ASSERT_TRUE(list.writeSavedDevicesFile(a));
  ASSERT_TRUE(list.writeSavedDevicesFile({}));
  // Clearing the list leaves a real file with an empty array, not an empty or missing file.
  EXPECT_EQ(test::readText(file), "[]");
  EXPECT_TRUE(list.loadSavedDevicesFromDisk().empty());
  // The remembered text is now the empty array, so the first list counts as a change again and has
  // to reach the disk.
  ASSERT_TRUE(list.writeSavedDevicesFile(a));
  EXPECT_EQ(names(list.loadSavedDevicesFromDisk()), std::vector<std::string>{"ups1"});
}

TEST(SavedDevices, FailedWriteIsRetriedWithTheSameList) {
  test::TempDir root;
  SavedDeviceList list(root.path(), {});
  const fs::path file = list.activeDevicesFilePath();
  // A non-empty folder in the file's place makes the rename fail, even for root.
  fs::create_directories(file / "blocker");
  const DeviceList a = {dev("ups1")};
  EXPECT_FALSE(list.writeSavedDevicesFile(a));
  fs::remove_all(file);
  // The folder must be empty now: a failed save may not leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(file.parent_path())) ADD_FAILURE() << "left behind: " << e.path();

  // The same list as in the failed save. Had its text been remembered before the write succeeded,
  // this save would be skipped as unchanged and no file would appear.
  ASSERT_TRUE(list.writeSavedDevicesFile(a));
  EXPECT_EQ(names(list.loadSavedDevicesFromDisk()), std::vector<std::string>{"ups1"});
}

TEST(SavedDevices, ConcurrentSavesLeaveOneWholeList) {
  test::TempDir root;
  SavedDeviceList list(root.path(), {});
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    // Each save holds two distinct names, ups1 to ups8 by thread and ups100 to ups124 by round, so
    // no name is replaced and a whole list always has two devices.
    writers.emplace_back([&list, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(
            list.writeSavedDevicesFile({dev("ups" + std::to_string(t + 1)), dev("ups" + std::to_string(100 + i))}));
      }
    });
  }
  // Destroying a jthread joins it, so the 200 saves are finished before the file is read.
  writers.clear();
  const DeviceList got = list.loadSavedDevicesFromDisk();
  ASSERT_EQ(got.size(), 2u);
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(list.activeDevicesFilePath().parent_path())) entries.push_back(e.path());
  // The list's own file must be the single entry, so no temporary file survives the race.
  EXPECT_EQ(entries, std::vector<fs::path>{list.activeDevicesFilePath()});
}

TEST(SavedDevices, RuntimeSaveKeepsDevicesThatAnsweredOrAreVerified) {
  struct Case {
    const char* what;
    DeviceList devices;
    SnapshotMap snapshots;
    std::optional<std::vector<std::string>> written;  // nullopt: the file stays as it was
  };
  // In the first row ups1 answered and ups2 is marked verified. ups3 has a snapshot but is
  // offline, and ups4 fails because the mark must be exactly "true". In the other rows no device
  // qualifies, and a save that would leave nothing is not made.
  const std::vector<Case> cases = {
      {"answered, verified, neither",
       {dev("ups1"), dev("ups2", {{"verified_online", "true"}}), dev("ups3"), dev("ups4", {{"verified_online", "TRUE"}})},
       {{"ups1", snap(true)}, {"ups3", snap(false)}},
       std::vector<std::string>{"ups1", "ups2"}},
      {"a snapshot under another slot does not count", {dev("ups1"), dev("ups2")}, {{"ups9", snap(true)}}, std::nullopt},
      {"nothing answered: file untouched", {dev("ups1"), dev("ups2")}, {{"ups1", snap(false)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    SavedDeviceList list(root.path(), {});
    const fs::path file = list.activeDevicesFilePath();
    // Stands for the list of an earlier run. It must survive a poll in which nothing answered, or
    // one bad start would forget the devices.
    test::writeText(file, "sentinel");
    list.saveActiveDevicesRuntime(c.devices, c.snapshots);
    if (c.written) {
      EXPECT_EQ(names(decodeSavedDevices(test::readText(file))), *c.written) << c.what;
    } else {
      EXPECT_EQ(test::readText(file), "sentinel") << c.what;
    }
  }
}

TEST(SavedDevices, RuntimeSaveStopsWhileShuttingDown) {
  test::TempDir root;
  bool shutting = true;
  SavedDeviceHooks hooks;
  // Reads the variable by reference, so the same list sees the change further down.
  hooks.shuttingDown = [&] { return shutting; };
  SavedDeviceList list(root.path(), hooks);
  const DeviceList devices = {dev("ups1")};
  const SnapshotMap snapshots = {{"ups1", snap(true)}};
  list.saveActiveDevicesRuntime(devices, snapshots);
  EXPECT_FALSE(fs::exists(list.activeDevicesFilePath()));
  shutting = false;
  // Same arguments as before; the hook's answer is the one difference, so it alone held back the
  // first save.
  list.saveActiveDevicesRuntime(devices, snapshots);
  EXPECT_TRUE(fs::exists(list.activeDevicesFilePath()));
}

// ---- the prune at exit --------------------------------------------------------------------

struct ExitFakes {
  // One entry per hook call, so the size tells how often a hook ran and the entry what it was
  // given.
  std::vector<DeviceList> configs;
  std::vector<std::set<std::string>> keptUids;
  std::vector<DeviceList> published;
  std::vector<std::string> logged;
  // Counted by the test's own copy function, not by a hook.
  int copies = 0;

  // The hooks hold a pointer to this object, so it must outlive the list; the tests declare it
  // first. shuttingDown always says true, as during teardown.
  SavedDeviceHooks hooks(bool withHistory = true) {
    SavedDeviceHooks h;
    h.shuttingDown = [] { return true; };
    h.writeConfigs = [this](DeviceList& l) -> Status {
      configs.push_back(l);
      return {};
    };
    // Left unset, this hook stands for an agent without a history store, and the prune must then
    // skip that step.
    if (withHistory) {
      h.keepOnlyActiveUIDs = [this](const std::map<std::string, bool>& active) -> Status {
        std::set<std::string> s;
        // Keeps the UIDs mapped to true, so an entry mapped to false does not pass for a kept one.
        for (const auto& [uid, on] : active)
          if (on) s.insert(uid);
        keptUids.push_back(s);
        return {};
      };
    }
    h.publishRemainingWhenConnected = [this](const DeviceList& l, const SnapshotMap& s) {
      published.push_back(l);
      // Devices are handed over together with their snapshots; one without a snapshot would have
      // nothing to publish.
      for (const auto& d : l) EXPECT_TRUE(s.contains(d.UpsName)) << "snapshot handed over for " << d.UpsName;
    };
    h.log = [this](const std::string& l) { logged.push_back(l); };
    return h;
  }
};

TEST(SavedDevices, ExitKeepsOnlyTheDevicesThatAnswered) {
  test::TempDir root;
  ExitFakes fakes;
  SavedDeviceList list(root.path(), fakes.hooks());
  // Starts with three devices on disk, so the prune has to shrink the file.
  ASSERT_TRUE(list.writeSavedDevicesFile({dev("ups1"), dev("ups2"), dev("ups3")}));
  // ups1 answered and reports another UID than its cached one. ups2 has a snapshot but is offline,
  // and ups3 has no snapshot, so one device is kept and two are pruned.
  RegistryCopy reg{{dev("ups1", {{"cached_uid", "old-uid"}}), dev("ups2", {{"cached_uid", "U2"}}), dev("ups3")},
                   {{"ups1", snap(true, "UID-1")}, {"ups2", snap(false, "U2")}}};
  auto copy = [&] {
    ++fakes.copies;
    return reg;
  };

  const PruneResult r = list.pruneAndPersistOnExit(copy);
  EXPECT_EQ(r.persisted, 1);
  EXPECT_EQ(r.pruned, 2);
  EXPECT_EQ(names(list.loadSavedDevicesFromDisk()), std::vector<std::string>{"ups1"});
  ASSERT_EQ(fakes.configs.size(), 1u);
  EXPECT_EQ(names(fakes.configs[0]), std::vector<std::string>{"ups1"});
  ASSERT_EQ(fakes.keptUids.size(), 1u);
  // The UID reported in this session wins over the cached old-uid, and the history of the offline
  // U2 is not kept.
  EXPECT_EQ(fakes.keptUids[0], std::set<std::string>{"UID-1"});
  ASSERT_EQ(fakes.published.size(), 1u);
  EXPECT_EQ(names(fakes.published[0]), std::vector<std::string>{"ups1"});
  EXPECT_EQ(fakes.logged,
            std::vector<std::string>{"Session shutdown: persisted 1 active UPS device(s), pruned 2 inactive device(s)."});

  // Once per process: both teardown paths may call it.
  const PruneResult again = list.pruneAndPersistOnExit(copy);
  // The second call returns the result of the first without asking for another registry copy,
  // writing the configuration or logging again.
  EXPECT_EQ(again.persisted, 1);
  EXPECT_EQ(fakes.copies, 1);
  EXPECT_EQ(fakes.configs.size(), 1u);
  EXPECT_EQ(fakes.logged.size(), 1u);
}

TEST(SavedDevices, ExitCases) {
  struct Case {
    const char* what;
    RegistryCopy reg;
    bool withHistory;
    std::vector<std::string> file;
    std::optional<std::set<std::string>> uids;  // nullopt: history left alone
    bool published;
    std::string line;
  };
  // In the first row ups1 reports an empty UID and has no cached one, so it adds none, while ups2
  // is kept as verified and falls back to its cached C2. An empty UID set and no call at all are
  // different results: the second row clears the history, the third leaves it alone because the
  // registry held no device. Publishing is not expected where nothing was pruned or nothing
  // remains.
  const std::vector<Case> cases = {
      {"all online: nothing published",
       {{dev("ups1"), dev("ups2", {{"verified_online", "true"}, {"cached_uid", "C2"}})},
        {{"ups1", snap(true, "")}}},
       true, {"ups1", "ups2"}, std::set<std::string>{"C2"}, false,
       "Session shutdown: persisted 2 active UPS device(s), pruned 0 inactive device(s)."},
      {"none answered: the empty list is written and all history goes",
       {{dev("ups1", {{"cached_uid", "C1"}}), dev("ups2")}, {{"ups1", snap(false, "C1")}}},
       true, {}, std::set<std::string>{}, false,
       "Session shutdown: persisted 0 active UPS device(s), pruned 2 inactive device(s)."},
      {"empty registry leaves the history alone", {}, true, {}, std::nullopt, false,
       "Session shutdown: persisted 0 active UPS device(s), pruned 0 inactive device(s)."},
      {"no history store", {{dev("ups1")}, {{"ups1", snap(true, "U")}}}, false, {"ups1"}, std::nullopt, false,
       "Session shutdown: persisted 1 active UPS device(s), pruned 0 inactive device(s)."},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    ExitFakes fakes;
    SavedDeviceList list(root.path(), fakes.hooks(c.withHistory));
    // ups7 appears in no row's registry, so it would show up if the old file were left in place.
    ASSERT_TRUE(list.writeSavedDevicesFile({dev("ups1"), dev("ups2"), dev("ups7")}));
    // A save that raced the start of teardown changes nothing.
    list.saveActiveDevicesRuntime({dev("ups9")}, {{"ups9", snap(true)}});

    list.pruneAndPersistOnExit([&] { return c.reg; });
    EXPECT_EQ(names(list.loadSavedDevicesFromDisk()), c.file) << c.what;
    // Reading back an empty file also gives an empty list, so this tells a properly written empty
    // array from a file that was just cut to nothing.
    EXPECT_EQ(test::readText(list.activeDevicesFilePath()).empty(), false) << c.what;
    // The configuration is rewritten exactly once, also when no device remains.
    ASSERT_EQ(fakes.configs.size(), 1u) << c.what;
    EXPECT_EQ(names(fakes.configs[0]), c.file) << c.what;
    if (c.uids) {
      ASSERT_EQ(fakes.keptUids.size(), 1u) << c.what;
      EXPECT_EQ(fakes.keptUids[0], *c.uids) << c.what;
    } else {
      EXPECT_TRUE(fakes.keptUids.empty()) << c.what;
    }
    EXPECT_EQ(!fakes.published.empty(), c.published) << c.what;
    EXPECT_EQ(fakes.logged, std::vector<std::string>{c.line}) << c.what;
  }
}

// ---- a damaged file -------------------------------------------------------------------------

// The file as a crash, a disk error or another program may leave it.
struct Damage {
  const char* what;
  std::string text;       // the file's bytes (unless link)
  const char* link = "";  // non-empty: the file is a link to this path
};

// Each entry defeats a different step of reading. /dev/zero never ends, so the read needs a bound.
// 1e999 is beyond the range of a double. The last text is a valid empty list of 5 * 1048576 + 2 =
// 5242882 bytes, so it is refused for its size alone. The garbage literal is split after \x7f
// because E is a hex digit and would join the escape.
std::vector<Damage> damagedLists() {
  return {
      {"truncated", R"x([{"ups_name": "ups1", "source": "COM (COM3)", "driver": "blazer_ser", "options": {"commun)x"},
      {"garbage", "\x7f" "ELF\x02\x01 not a list \xff\xfe"},
      {"link to /dev/zero", "", "/dev/zero"},
      {"number out of range", R"([{"ups_name": "ups1", "driver": "blazer_ser", "port": 1e999}])"},
      {"mistyped", R"([{"ups_name": "ups1", "driver": "blazer_ser", "options": {"community": 7}}])"},
      {"too large", "[" + std::string(5u << 20, ' ') + "]"},
  };
}

void plant(const fs::path& file, const Damage& d) {
  if (*d.link) {
    fs::create_symlink(d.link, file);
  } else {
    test::writeText(file, d.text);
    // Differs from the 0600 the list gives its own files, so a file that was moved can be told
    // from one written anew. The assertion returns from this helper, not from the calling test.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  }
}

// The one file beside `file` that holds what was there, or empty.
fs::path movedAside(const fs::path& file) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    // Matches on the prefix, as the rest of the name is chosen by the code under test.
    if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) {
      // A second match is a failure: one damaged file must give one copy.
      EXPECT_TRUE(found.empty()) << "two copies: " << found << " " << e.path();
      found = e.path();
    }
  }
  return found;
}

// An unreadable file may still hold devices that someone can recover, so the load renames it and
// the exit must not treat the empty result as a real empty list.
TEST(SavedDevices, DamagedFileIsMovedAsideLoggedAndNeverReplacedByAnEmptyList) {
  for (const auto& d : damagedLists()) {
    SCOPED_TRACE(d.what);
    test::TempDir root;
    ExitFakes fakes;
    SavedDeviceList list(root.path(), fakes.hooks());
    const fs::path file = list.activeDevicesFilePath();
    plant(file, d);

    EXPECT_TRUE(list.loadSavedDevicesFromDisk().empty());
    const fs::path aside = movedAside(file);
    ASSERT_FALSE(aside.empty());
    // For the link the target path is compared and not the content, since reading /dev/zero would
    // not end. For a plain file both bytes and mode must be unchanged.
    auto keptWhole = [&] {
      if (*d.link) return fs::read_symlink(aside) == d.link;
      return test::readText(aside) == d.text && modeOf(aside) == 0640u;
    };
    EXPECT_TRUE(keptWhole());
    // The log line comes from loading the file; the decoder on its own stays silent about text it
    // rejects as a whole.
    ASSERT_EQ(fakes.logged.size(), 1u);
    const std::string& line = fakes.logged[0];
    EXPECT_TRUE(line.starts_with("[Devices] active_devices.json cannot be read (")) << line;
    EXPECT_NE(line.find(aside.filename().string()), std::string::npos) << line;
    // "commun" is the cut-off end of the truncated sample. The file can hold community strings, so
    // the reason given may not repeat its text.
    EXPECT_EQ(line.find("commun"), std::string::npos) << "quotes the file: " << line;

    // A clean stop with nothing found in this run writes neither an empty list nor ups.conf.
    list.pruneAndPersistOnExit([] { return RegistryCopy{}; });
    // symlink_status looks at the entry itself, so a link left in place would be noticed even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_TRUE(fakes.configs.empty());
    // The second line comes from the exit, which still logs although it writes nothing.
    EXPECT_EQ(fakes.logged.size(), 2u);
    EXPECT_TRUE(keptWhole());
  }
}

TEST(SavedDevices, DevicesFoundAfterADamagedFileAreSavedBesideIt) {
  test::TempDir root;
  ExitFakes fakes;
  SavedDeviceList list(root.path(), fakes.hooks());
  const fs::path file = list.activeDevicesFilePath();
  test::writeText(file, "[{");
  EXPECT_TRUE(list.loadSavedDevicesFromDisk().empty());
  list.pruneAndPersistOnExit([] { return RegistryCopy{{dev("ups3")}, {{"ups3", snap(true)}}}; });
  // A device that answered makes the new list worth writing, and the name is free because the
  // damaged file was moved away.
  EXPECT_EQ(names(decodeSavedDevices(test::readText(file))), std::vector<std::string>{"ups3"});
  // Unlike the exit with an empty registry, this one writes the configuration as well.
  ASSERT_EQ(fakes.configs.size(), 1u);
  EXPECT_EQ(test::readText(movedAside(file)), "[{");
}

TEST(SavedDevices, ADamagedFileThatCannotBeMovedIsNeverWrittenOver) {
  test::TmpfsMount disk(512 << 10);
  // Mounting may not be possible where the tests run; the test is then skipped with the reason.
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  ExitFakes fakes;
  SavedDeviceList list(disk.path(), fakes.hooks());
  // Taken while the disk is still writable, because the state folder has to exist before the file
  // is planted.
  const fs::path file = list.activeDevicesFilePath();
  test::writeText(file, "[{\"ups_name\": \"ups1\"");
  // A read-only mount makes the rename fail even for root, which permission bits would not.
  ASSERT_TRUE(disk.setReadOnly(true));
  EXPECT_TRUE(list.loadSavedDevicesFromDisk().empty());
  // Writable again, so the refusals below come from what the list remembers of the failed load and
  // not from the disk.
  ASSERT_TRUE(disk.setReadOnly(false));
  ASSERT_EQ(fakes.logged.size(), 1u);
  EXPECT_NE(fakes.logged[0].find("nor moved aside"), std::string::npos) << fakes.logged[0];

  // Room again: still no save replaces it in this run, not even at exit.
  EXPECT_FALSE(list.writeSavedDevicesFile({dev("ups2")}));
  list.saveActiveDevicesRuntime({dev("ups2")}, {{"ups2", snap(true)}});
  list.pruneAndPersistOnExit([] { return RegistryCopy{}; });
  // Neither the direct save, nor the runtime save, nor the exit changed a byte of the damaged
  // file.
  EXPECT_EQ(test::readText(file), "[{\"ups_name\": \"ups1\"");
  EXPECT_TRUE(fakes.configs.empty());
}

}  // namespace
}  // namespace vorda::app
