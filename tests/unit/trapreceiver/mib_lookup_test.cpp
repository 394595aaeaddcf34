// Vendor traps through the real MIB store: its trap table (SMIv1 alternative OIDs included) and
// its object table with instance suffixes and enumeration labels.

#include "trapreceiver/mib_lookup.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::trapreceiver {
namespace {

TEST(MibStoreTrapLookup, VendorTrapsAndObjectsComeFromTheStore) {
  test::TempDir dir;
  auto store = mibstore::MibStore::NewMibStore(dir.path());
  {
    // Both calls ending in Locked below run under this mutex. The block ends before the first
    // lookup, which releases it.
    MutexLock lk(store->mutex());
    mibstore::CompiledMibModule m;
    m.ModuleName = "ACME-UPS-MIB";
    m.Source = "user_import";
    m.EnterpriseRoots = {"1.3.6.1.4.1.4242"};
    mibstore::MibObjectDef state;
    state.OID = "1.3.6.1.4.1.4242.1.1.1";
    state.Name = "acmeBatteryState";
    state.Module = "ACME-UPS-MIB";
    state.Enums = {{"1", "normal"}, {"2", "batteryLow"}};
    // The map key repeats the definition's own OID, so the two must be kept equal.
    m.Objects[state.OID] = state;
    mibstore::MibTrapDef trap;
    trap.OID = "1.3.6.1.4.1.4242.0.7";
    trap.AltOID = "1.3.6.1.4.1.4242.7";
    trap.Name = "acmeOnBattery";
    trap.Module = "ACME-UPS-MIB";
    trap.Severity = "warning";
    trap.Summary = "Acme UPS on battery";
    m.Traps[trap.OID] = trap;
    store->putModuleLocked(m);
    // Runs after the module is put in, so that the rebuilt tables include its trap and its object.
    store->rebuildLookupTablesLocked();
  }
  const MibStoreTrapLookup lookup(*store);

  // A v1 trap carries no trap OID. Generic type 6 marks it as enterprise specific, and the decoder
  // joins enterprise, a 0 arc and the specific number: 1.3.6.1.4.1.4242 with 7 gives
  // 1.3.6.1.4.1.4242.0.7, the main OID stored above.
  TrapPdu v1;
  v1.version = 0;
  v1.enterprise = "1.3.6.1.4.1.4242";
  v1.genericTrap = 6;
  v1.specificTrap = 7;
  snmp::SnmpValue st;
  st.OID = "1.3.6.1.4.1.4242.1.1.1.0";
  st.Tag = snmp::kTagInteger;
  st.Int = 2;
  st.Str = "2";
  st.IsInt = true;
  v1.varbinds.push_back(st);
  const DecodedTrap d = DecodeSnmpTrap(v1, &lookup);
  EXPECT_EQ(d.TrapOID, "1.3.6.1.4.1.4242.0.7");
  EXPECT_EQ(d.TrapName, "acmeOnBattery");
  EXPECT_EQ(d.MibModule, "ACME-UPS-MIB");
  EXPECT_EQ(d.Severity, "warning");
  EXPECT_EQ(d.Summary, "Acme UPS on battery \u2014 acmeBatteryState: batteryLow");
  // The instance .0 is dropped from the key, and the value 2 is shown as its label with the number
  // behind it.
  EXPECT_EQ(d.VarBinds.at("acmeBatteryState"), VarBindValue(std::string("batteryLow (2)")));

  // The alternative OID (no 0 arc) finds the same definition; an unknown one falls through.
  EXPECT_EQ(lookup.LookupTrap("1.3.6.1.4.1.4242.7")->Name, "acmeOnBattery");
  EXPECT_FALSE(lookup.LookupTrap("1.3.6.1.4.1.4242.0.8"));
  // An instance other than the scalar .0: the lookup finds the object by its prefix and hands back
  // the rest, "5".
  const auto obj = lookup.LookupObject("1.3.6.1.4.1.4242.1.1.1.5");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->InstanceSuffix, "5");
}

}  // namespace
}  // namespace vorda::trapreceiver
