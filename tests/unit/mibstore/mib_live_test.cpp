// Live MIB reads with a scripted SNMP peer: the supplemental metrics, the live-OID cache, the
// writable control actions, and the value formatting and synthesis rules.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/clock.h"
#include "mibstore/mib_store.h"
#include "snmp/client.h"
#include "support/test_support.h"

namespace vorda::mibstore {
namespace {

using collector::MetricMap;
using collector::MetricValue;

// Fills both the number and its text form; tag 2 is the BER tag of INTEGER.
snmp::SnmpValue intVal(int64_t v) {
  snmp::SnmpValue s;
  s.Int = v;
  s.Str = std::to_string(v);
  s.IsInt = true;
  s.Tag = 2;
  return s;
}
// Leaves IsInt untouched; tag 4 is the BER tag of OCTET STRING.
snmp::SnmpValue textVal(std::string t) {
  snmp::SnmpValue s;
  s.Str = std::move(t);
  s.Tag = 4;
  return s;
}

// The objects made here share one OID, so hits built from them are told apart by name and row
// suffix. A scale of 0 means that the integer is passed on unscaled.
MibObjectDef def(std::string name, std::string units = "", double scale = 0, std::string access = "read-only") {
  MibObjectDef o;
  o.OID = "1.3.6.1.4.1.55555.9.9";
  o.Name = std::move(name);
  o.Units = std::move(units);
  o.Scale = scale;
  o.Access = std::move(access);
  return o;
}

MibLiveHit hit(MibObjectDef o, snmp::SnmpValue v, std::string suffix = "0") {
  // Braced initialisers are evaluated from left to right, so the joined OID is built before suffix
  // and o are moved from. Reordering these fields would read moved-from strings.
  return MibLiveHit{o.OID + "." + suffix, std::move(suffix), std::move(o), std::move(v)};
}

// ---- formatting and synthesis ----

TEST(MibValues, RawValuesKeepTheirPrecisionAndMarkSentinels) {
  MibObjectDef tenth = def("acmeInputVoltage", "0.1 Volt", 0.1);
  MibObjectDef hundredth = def("acmeInputFrequency", "0.01 Hertz", 0.01);
  MibObjectDef plain = def("acmeCounter");
  MibObjectDef en = def("acmeBatteryCondition");
  // 65535 is also a sentinel for a disconnected sensor; a label defined for it must win.
  en.Enums = {{"3", "onBattery"}, {"65535", "absent"}};
  struct Case {
    const char* name;
    MibObjectDef obj;
    snmp::SnmpValue val;
    // Scaled readings are doubles, unscaled ones stay int64_t, and labels and sentinels are text.
    // For example 2305 * 0.1 gives 230.5, and 4998 * 0.01 gives 49.98 rather than 50.0.
    MetricValue want;
  } cases[] = {
      {"tenths", tenth, intVal(2305), 230.5},
      {"hundredths keep two decimals", hundredth, intVal(4998), 49.98},
      {"hundredths half away from zero", hundredth, intVal(-5), -0.05},
      {"sentinel", tenth, intVal(65535), std::string("N/A (Sensor Disconnected)")},
      {"sentinel at the int32 edge", plain, intVal(2147483647), std::string("N/A (Sensor Disconnected)")},
      {"plain integer", plain, intVal(42), int64_t{42}},
      {"enumeration before sentinel", en, intVal(65535), std::string("absent (65535)")},
      {"enumeration", en, intVal(3), std::string("onBattery (3)")},
      {"text unchanged", plain, textVal(" Acme "), std::string(" Acme ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatMibValue(c.val, c.obj), c.want);
  }
}

TEST(MibValues, CanonicalMetricsFollowTheWordRules) {
  MibObjectDef rw = def("upsBatteryCapacity", "percent", 0, "read-write");
  MibObjectDef column = def("acmeInputVoltage", "0.1 Volt", 0.1);
  // The order of the list matters, because the first usable hit claims a canonical name: 87
  // becomes battery.charge and the later 10 does not replace it.
  std::vector<MibLiveHit> hits = {
      hit(def("upsBatteryCapacityHigh", "percent"), intVal(99)),  // "high" is skipped
      hit(rw, intVal(50)),                                         // writable: never synthesised
      hit(def("acmeBatteryCapacity", "percent"), intVal(87)),
      hit(def("acmeBatteryCapacity2", "percent"), intVal(10)),  // the first one won
      hit(def("envProbeTemperature", "degrees Fahrenheit"), intVal(77)),
      hit(def("upsInternalTemp", "Celsius inside the UPS"), intVal(0)),  // zero: nothing
      hit(def("upsInternalTemp", "Celsius"), intVal(31)),
      hit(column, intVal(2301), "2"),  // a second row: raw only
      hit(column, intVal(2299), "1"),  // the first row feeds input.voltage
      hit(def("acmeOutputLoad", "percent"), intVal(250)),  // out of range
      hit(def("acmeUpsManufacturer"), textVal("Unknown")),
      hit(def("acmeUpsManufacturer"), textVal(" Acme Power ")),
      hit(def("agentSerialNumber"), textVal("CARD-0001")),
      hit(def("upsIdentSerialNumber"), textVal("UPS-12345")),
      hit(def("batterySerialNumber"), textVal("BATT-777")),
  };
  const MetricMap m = buildSupplementalMapFromHits(hits);
  EXPECT_EQ(m.at("battery.charge"), MetricValue(87.0));
  // The unit says Fahrenheit, so 77 becomes (77 - 32) * 5 / 9 = 25.
  EXPECT_EQ(m.at("ambient.temperature"), MetricValue(25.0));
  EXPECT_EQ(m.at("ups.temperature"), MetricValue(31.0));
  // Row 2 comes first in the list, yet row 1 is chosen: 2299 * 0.1 = 229.9.
  EXPECT_EQ(m.at("input.voltage"), MetricValue(229.9));
  // A load of 250 percent is dropped, not cut down to 100.
  EXPECT_FALSE(m.contains("ups.load"));
  // "Unknown" is no usable identity, so the next hit supplies the name, trimmed, for both keys.
  EXPECT_EQ(m.at("device.mfr"), MetricValue(std::string("Acme Power")));
  EXPECT_EQ(m.at("ups.mfr"), MetricValue(std::string("Acme Power")));
  // The serials of the management card and the battery are passed over, even though the card's
  // comes first in the list.
  EXPECT_EQ(m.at("device.serial"), MetricValue(std::string("UPS-12345")));
  // A raw key carries the row suffix; an instance ending in 0 goes by the bare object name, as in
  // the next line.
  EXPECT_EQ(m.at("mib.acmeInputVoltage.2"), MetricValue(230.1));
  EXPECT_EQ(m.at("mib.acmeBatteryCapacity"), MetricValue(int64_t{87}));
  // Being writable keeps an object out of the canonical names, but its raw value is still
  // reported.
  EXPECT_EQ(m.at("mib.upsBatteryCapacity"), MetricValue(int64_t{50}));
}

TEST(MibValues, IdentityTexts) {
  // Placeholders are recognised with dashes or underscores around them, and "x" falls below the
  // minimum of 2.
  for (const char* bad : {"", " ", "n/a", "N/A", "--unknown--", "000", "_000_", "x", "none"})
    EXPECT_FALSE(isCleanMibIdentityText(bad, 2)) << bad;
  EXPECT_TRUE(isCleanMibIdentityText("Acme", 2));
  // The second argument is the minimum length, so three letters fail against 4. The next line
  // tests the upper end.
  EXPECT_FALSE(isCleanMibIdentityText("ABC", 4));
  EXPECT_FALSE(isCleanMibIdentityText(std::string(97, 'a'), 2));
}

// ---- live reads through a scripted peer ----

// Serves a fixed table of instances; counts requests; can fail like a dead device.
struct ScriptedPeer {
  // Guards values inside the callbacks. Tests change the table directly, between calls into the
  // store.
  std::mutex mu;
  std::map<std::string, snmp::SnmpValue> values;
  std::atomic<int> gets{0}, walks{0}, maxBatch{0};
  std::atomic<bool> dead{false};

  // The callbacks capture this, so the peer must stay in place for as long as a store uses the
  // returned object.
  MibSnmpIo io() {
    MibSnmpIo io;
    io.get = [this](const std::string&, const std::string&, const std::string&, const std::vector<std::string>& oids,
                    const dpapi::SnmpV3Credentials&, std::chrono::milliseconds) {
      // Counted before the dead check, so failed attempts show in the counters too; walk does the
      // same.
      ++gets;
      maxBatch = std::max<int>(maxBatch, static_cast<int>(oids.size()));
      snmp::GetResult r;
      if (dead) {
        r.error = snmp::transportError("i/o timeout");
        return r;
      }
      std::lock_guard lk(mu);
      // An unknown OID is simply missing from the result and is not reported as an error.
      for (const auto& o : oids)
        if (auto it = values.find(o); it != values.end()) r.values[o] = it->second;
      return r;
    };
    io.walk = [this](const std::string&, const std::string&, const std::string&, const std::string& root, int maxRows,
                     const dpapi::SnmpV3Credentials&, std::chrono::milliseconds) {
      ++walks;
      snmp::WalkResult r;
      if (dead) {
        r.transportFailure = true;
        return r;
      }
      std::lock_guard lk(mu);
      for (const auto& [oid, v] : values) {
        // The added dot keeps a root ending in .1 from also matching .10 or .11.
        if (!oid.starts_with(root + ".")) continue;
        // The map is sorted as text, so .10 comes before .2 and a cut at maxRows follows that
        // order.
        if (static_cast<int>(r.values.size()) >= maxRows) break;
        r.values[oid] = v;
      }
      return r;
    };
    io.passport = [](const std::string&, const std::string&, const std::string&, const dpapi::SnmpV3Credentials&) {
      return snmp::SystemPassport{};
    };
    return io;
  }
};

CompiledMibModule acmeModule() {
  auto text = test::readText(test::sourceDir() / "tests/fixtures/mibs/ACME-UPS-MIB.txt");
  auto m = ParseMibContent("ACME-UPS-MIB.txt", text, "user_import", {});
  // On a parse error the test is marked as failed and gets an empty module, so no caller
  // dereferences a missing result.
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : CompiledMibModule{};
}

struct LiveFixture {
  test::TempDir root;
  FakeClock clock;
  ScriptedPeer peer;
  // Declared last so that it is destroyed first: it holds a pointer to clock and callbacks into
  // peer.
  std::unique_ptr<MibStore> store;

  LiveFixture() {
    MibStoreOptions o;
    o.clock = &clock;
    o.io = peer.io();
    store = MibStore::NewMibStore(root.path(), std::move(o));
    const std::string b = "1.3.6.1.4.1.55555.1.";
    // Ten scalar instances ending in .0 and one alarm row. The cache test relies on this count for
    // its number of GET batches.
    peer.values = {{b + "1.1.0", textVal("Acme Power")},  {b + "1.2.0", textVal("AC-0042")},
                   {b + "2.1.0", intVal(93)},             {b + "2.2.0", intVal(545)},
                   {b + "2.3.0", intVal(1)},              {b + "3.1.0", intVal(2301)},
                   {b + "3.2.0", intVal(4998)},           {b + "4.1.0", intVal(1)},
                   {b + "4.2.0", intVal(1)},              {b + "4.3.0", intVal(1)},
                   {b + "5.1.1.2.1", textVal("Fan failure")}};
  }
  void install(CompiledMibModule m) {
    // Both Locked calls run under the store's mutex. The lookup tables must be rebuilt after a
    // module is put in, or they would not reflect it.
    MutexLock lk(store->mutex());
    store->putModuleLocked(std::move(m));
    store->rebuildLookupTablesLocked();
  }
};

// Lies under 1.3.6.1.4.1.55555.1, the branch that also holds the peer's instances.
constexpr const char* kSysOID = "1.3.6.1.4.1.55555.1.9";

TEST(MibLiveRead, CollectsRawAndCanonicalValuesThenReadsFromTheCache) {
  LiveFixture f;
  f.install(acmeModule());
  const MetricMap first = f.store->CollectSupplementalMetrics("h", "v2c", "c", {}, kSysOID);
  EXPECT_EQ(first.at("battery.charge"), MetricValue(93.0));
  EXPECT_EQ(first.at("battery.voltage"), MetricValue(54.5));
  EXPECT_EQ(first.at("input.voltage"), MetricValue(230.1));
  // The canonical frequency is rounded to one decimal, 49.98 to 50.0, while the raw value below
  // keeps both decimals.
  EXPECT_EQ(first.at("input.frequency"), MetricValue(50.0));
  EXPECT_EQ(first.at("mib.acmeInputFrequency"), MetricValue(49.98));
  EXPECT_EQ(first.at("mib.acmeBatteryCondition"), MetricValue(std::string("normal (1)")));
  EXPECT_EQ(first.at("mib.acmeAlarmDescr.1"), MetricValue(std::string("Fan failure")));
  EXPECT_EQ(first.at("device.serial"), MetricValue(std::string("AC-0042")));
  // Discovery works by walking alone, so the exact GETs counted later belong to cached reads.
  EXPECT_EQ(f.peer.gets, 0);
  const int discoveryWalks = f.peer.walks;
  EXPECT_GT(discoveryWalks, 0);

  // Within 600 s: exact GETs of at most 6 OIDs, plus a walk of the alarm table only.
  f.clock.advance(std::chrono::seconds(599));
  // A row that appears while the cache is valid can be found only because the alarm table is
  // walked again.
  f.peer.values["1.3.6.1.4.1.55555.1.5.1.1.2.2"] = textVal("Overload");
  const MetricMap second = f.store->CollectSupplementalMetrics("h", "v2c", "c", {}, kSysOID);
  EXPECT_EQ(second.at("mib.acmeAlarmDescr.2"), MetricValue(std::string("Overload")));
  // Ten OIDs at six per request make one batch of 6 and one of 4.
  EXPECT_EQ(f.peer.gets, 2);  // 10 static instances in batches of 6
  EXPECT_EQ(f.peer.maxBatch, 6);
  EXPECT_EQ(f.peer.walks, discoveryWalks + 1);

  // Expired: the whole module is walked again.
  f.clock.advance(std::chrono::seconds(2));
  (void)f.store->CollectSupplementalMetrics("h", "v2c", "c", {}, kSysOID);
  // The clock is now at 599 + 2 = 601 s. The read at 599 s did not renew the entry: its age counts
  // from the discovery, so this call walks again and sends no GETs.
  EXPECT_EQ(f.peer.gets, 2);
  EXPECT_EQ(f.peer.walks, 2 * discoveryWalks + 1);
}

TEST(MibLiveRead, DeadDeviceAbortsAfterOneFailureAndCachesNothing) {
  LiveFixture f;
  auto a = acmeModule();
  auto b = acmeModule();
  // A new name makes this a second module for the same device instead of a replacement of the
  // first.
  b.ModuleName = "ACME-UPS-MIB-COPY";
  f.install(a);
  f.install(b);
  f.peer.dead = true;
  EXPECT_TRUE(f.store->CollectSupplementalMetrics("h", "v2c", "c", {}, kSysOID).empty());
  EXPECT_EQ(f.peer.walks, 1);  // the second module is not read
  // The cache key is the host and the module name. An entry left by a failed read would have the
  // next one trust an empty list.
  EXPECT_FALSE(f.store->hasLiveCacheEntry("h|ACME-UPS-MIB"));
}

TEST(MibLiveRead, NoCoverNoModuleObjectsOrNoSysOidReadNothing) {
  LiveFixture f;
  CompiledMibModule trapsOnly = acmeModule();
  // The module still comes from the ACME file, but without objects and subtrees it leaves nothing
  // to read.
  trapsOnly.Objects.clear();
  trapsOnly.ObjectSubtrees.clear();
  f.install(trapsOnly);
  EXPECT_TRUE(f.store->CollectSupplementalMetrics("h", "v2c", "c", {}, kSysOID).empty());
  // A sysOID of dots and blanks counts as none at all.
  EXPECT_TRUE(f.store->CollectSupplementalMetrics("h", "v2c", "c", {}, " . ").empty());
  EXPECT_EQ(f.peer.walks + f.peer.gets, 0);
}

// ---- writable control actions ----

TEST(MibControlActions, EnumLabelsClassifyWithWholeWordAck) {
  // Labels are split into words where the letter case changes, and the object's name adds context.
  // alarmAck contains the word ack, but backupMode, rackAlarm and feedbackAlarm just have those
  // letters inside a longer word. In the same way eco matches and economy does not.
  MibObjectDef alarm = def("acmeAlarmControl", "", 0, "read-write");
  MibObjectDef test = def("acmeBatteryTestCommand", "", 0, "read-write");
  MibObjectDef beeper = def("acmeUpsBeeper", "", 0, "read-write");
  MibObjectDef mode = def("acmeUpsMode", "", 0, "read-write");
  struct Case {
    MibObjectDef obj;
    const char* label;
    const char* want;  // "" nothing
  } cases[] = {
      {alarm, "alarmAck", "alarm.acknowledge"},         {alarm, "ackAll", "alarm.acknowledge"},
      {alarm, "acknowledge", "alarm.acknowledge"},      {alarm, "resetAlarms", "alarm.acknowledge"},
      {alarm, "backupMode", ""},                        {alarm, "rackAlarm", ""},
      {alarm, "feedbackAlarm", ""},                     {alarm, "none", ""},
      {mode, "standbyOn", "ups.standby.enable"},        {mode, "standbyDisable", "ups.standby.disable"},
      {test, "quickTest", "battery.test.quick"},        {test, "deepCalibration", "battery.test.deep"},
      {test, "abortTest", "battery.test.stop"},         {beeper, "mute", "beeper.mute"},
      {mode, "eco", "mode.eco"},                        {mode, "economy", ""},
      {mode, "ecoMode", "mode.eco"},                    {mode, "onBypass", "mode.bypass"},
      {mode, "onInverter", "mode.inverter"},            {mode, "normalMode", "mode.normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.obj.Name) + "/" + c.label);
    auto a = classifyMibEnumAction(2, c.label, c.obj);
    // No action compares as an empty text, which is how the table marks labels that must stay
    // unclassified.
    EXPECT_EQ(a ? a->CommandID : "", c.want);
    if (a) {
      EXPECT_EQ(a->SetInt, 2);
      EXPECT_EQ(a->EnumLabel, c.label);
    }
  }
  // Names of configuration objects are matched after trimming. Such objects are writable too, so
  // without this check a trap address or nominal voltage could be taken for a control.
  EXPECT_TRUE(isAdminOrScheduleWritableObject(" acmeTrapReceiverAddr "));
  EXPECT_TRUE(isAdminOrScheduleWritableObject("upsNominalVoltage"));
  EXPECT_FALSE(isAdminOrScheduleWritableObject("acmeUpsBeeper"));
}

TEST(MibControlActions, ModuleActionsRemoteFlagAndCache) {
  LiveFixture f;
  f.install(acmeModule());
  // The last argument forces a fresh read past the cache.
  auto d = f.store->DiscoverSnmpControlActions("h", "v2c", "c", kSysOID, {}, false);
  // An ASSERT, since the lines below index three entries.
  ASSERT_EQ(d.actions.size(), 3u);
  EXPECT_EQ(d.actions[0].CommandID, "beeper.mute");  // diagnostics first
  // The action addresses the scalar's instance, so .0 follows the object's OID.
  EXPECT_EQ(d.actions[0].OID, "1.3.6.1.4.1.55555.1.4.1.0");
  EXPECT_EQ(d.actions[0].SetInt, 2);
  EXPECT_EQ(d.actions[1].CommandID, "ups.standby.enable");
  EXPECT_EQ(d.actions[1].SetInt, 2);
  EXPECT_TRUE(d.actions[1].Dangerous);
  EXPECT_EQ(d.actions[1].ConfirmLevel, "danger");
  EXPECT_EQ(d.actions[2].CommandID, "ups.standby.disable");
  EXPECT_EQ(d.actions[2].SetInt, 3);
  // The flag is optional: no value means that the device did not tell, which differs from a plain
  // false.
  ASSERT_TRUE(d.remoteControlEnabled.has_value());
  EXPECT_TRUE(*d.remoteControlEnabled);

  // An uncached discovery costs one GET here, so this counter shows which of the following calls
  // reach the peer.
  const int gets = f.peer.gets;
  EXPECT_EQ(f.store->DiscoverSnmpControlActions("h", "v2c", "c", kSysOID, {}, false).actions, d.actions);
  EXPECT_EQ(f.peer.gets, gets);  // cached
  (void)f.store->DiscoverSnmpControlActions("h", "v2c", "c", kSysOID, {}, true);
  EXPECT_EQ(f.peer.gets, gets + 1);  // forced
  f.install(acmeModule());           // a rebuild empties the cache
  (void)f.store->DiscoverSnmpControlActions("h", "v2c", "c", kSysOID, {}, false);
  EXPECT_EQ(f.peer.gets, gets + 2);
  // A blank host gives an empty list.
  EXPECT_TRUE(f.store->DiscoverSnmpControlActions(" ", "v2c", "c", kSysOID, {}, false).actions.empty());
}

TEST(MibControlActions, StandardUpsMibFallbackInItsOrder) {
  LiveFixture f;
  // No module is installed, so the store falls back to the standard UPS-MIB under 1.3.6.1.2.1.33.
  // Four answering instances lead to eight actions, since one object can take several commands.
  f.peer.values = {{"1.3.6.1.2.1.33.1.7.1.0", intVal(0)},
                   {"1.3.6.1.2.1.33.1.9.8.0", intVal(2)},
                   {"1.3.6.1.2.1.33.1.8.2.0", intVal(-1)},
                   {"1.3.6.1.2.1.33.1.8.3.0", intVal(-1)}};
  auto d = f.store->DiscoverSnmpControlActions("h", "v2c", "c", "1.3.6.1.4.1.1", {}, false);
  std::vector<std::string> ids;
  for (const auto& a : d.actions) ids.push_back(a.CommandID);
  EXPECT_EQ(ids, (std::vector<std::string>{"battery.test.quick", "battery.test.deep", "battery.test.stop",
                                           "beeper.mute", "beeper.enable", "beeper.disable", "ups.standby.enable",
                                           "ups.standby.disable"}));
  // Type 6 is the BER tag of OBJECT IDENTIFIER: the quick test is started by writing the OID in
  // the next line, not a number.
  EXPECT_EQ(d.actions[0].SetType, 6);
  EXPECT_EQ(d.actions[0].SetOID, ".1.3.6.1.2.1.33.1.7.7.4");
  EXPECT_EQ(d.actions[3].Description, "Temporarily silences the active audible alarm.");
  // These four instances include no remote-control flag, so its state stays unknown.
  EXPECT_FALSE(d.remoteControlEnabled.has_value());
}

}  // namespace
}  // namespace vorda::mibstore
