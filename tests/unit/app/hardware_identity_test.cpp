// The identity helpers and the baseline comparisons, as tables.

#include "app/hardware_identity.h"

#include <gtest/gtest.h>

#include "app/app_device_refresh.h"

namespace vorda::app {
namespace {

using collector::MetricMap;
using collector::TelemetrySnapshot;
using nutmanager::DeviceDescriptor;
using nutmanager::makeOptions;
using nutmanager::OptionMap;
using nutmanager::optionOr;

DeviceDescriptor snmpDev(OptionMap opts, std::string driver = "ietf-snmp") {
  return DeviceDescriptor{"ups1", "SNMP (10.0.0.5)", std::move(driver), "10.0.0.5", makeOptions(std::move(opts))};
}

// Metrics is non-null even for an empty map, which differs from a reading whose Metrics was never
// set. Passing false for online gives the same values on a reading that did not reach the device.
TelemetrySnapshot reading(MetricMap m, bool online = true) {
  TelemetrySnapshot s;
  s.UpsName = "ups1";
  s.OnlineCommunication = online;
  s.Metrics = std::make_shared<MetricMap>(std::move(m));
  return s;
}

TEST(HardwareIdentity, NormalizeSysOIDToken) {
  // Blanks go first, then dots at both ends: " .1.3.6.1.4.1.318. " loses its spaces, then the
  // outer dots. Dots inside stay as they are, even doubled ("1..2"), and letters become lower
  // case. Input made only of blanks and dots ends as the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"1.3.6.1.4.1.318", "1.3.6.1.4.1.318"}, {" .1.3.6.1.4.1.318. ", "1.3.6.1.4.1.318"},
      {"..1.3.6..", "1.3.6"},                 {"ABC.Def", "abc.def"},
      {"", ""},                               {" ... ", ""},
      {".", ""},                              {"1..2", "1..2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeSysOIDToken(in), want) << "[" << in << "]";
}

TEST(HardwareIdentity, GenericModelPlaceholders) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"Generic Power Device", true},
      {" generic ups ", true},
      {"UPS", true},
      {"SNMP UPS (10.0.0.5)", true},
      {"Standard RFC1628 UPS (x)", true},
      {"enterprise snmp ups (1.3.6)", true},
      {"Serial UPS (ttyS0)", true},
      {"USB UPS (0463:FFFF)", true},
      {"UPS 1500", false},
      {"Smart-UPS 1500", false},
      {"Generic UPS Pro", false},
      {"snmp ups", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isGenericModelPlaceholder(in), want) << "[" << in << "]";
}

TEST(HardwareIdentity, DisplayModel) {
  // An empty metrics map and no map at all are different inputs, so hasMetrics says which one the
  // case means. With false the snapshot keeps a null Metrics.
  struct Case {
    OptionMap opts;
    MetricMap metrics;
    bool hasMetrics;
    std::string want;
  } cases[] = {
      {{}, {}, false, "Generic Power Device"},
      {{{"vendor", " Acme "}, {"model", " Rack 1500 "}}, {}, false, "Acme Rack 1500"},
      {{{"vendor", "Acme"}, {"model", "Acme Rack"}}, {}, false, "Acme Rack"},
      {{{"vendor", "Old"}, {"model", "Old 1"}}, {{"device.mfr", std::string("New")}, {"device.model", std::string("New 2")}},
       true, "New 2"},
      {{{"vendor", "Acme"}, {"model", "Rack"}}, {{"device.mfr", std::string(" ")}, {"ups.mfr", std::string("Beta")}},
       true, "Beta Rack"},
      {{{"vendor", "Acme"}, {"model", "Rack"}}, {{"device.model", std::string("")}, {"ups.model", std::string("Tower")}},
       true, "Acme Tower"},
      {{{"vendor", "Acme"}}, {}, true, "Acme"},
  };
  for (const auto& c : cases) {
    TelemetrySnapshot s;
    if (c.hasMetrics) s.Metrics = std::make_shared<MetricMap>(c.metrics);
    // Maker and model are chosen separately, the reading before the options, and a blank device.*
    // value gives way to ups.*. So a blank device.mfr, ups.mfr "Beta" and the option model "Rack"
    // give "Beta Rack". The maker is not put in front of a model that already carries it: "Acme"
    // with "Acme Rack" stays "Acme Rack".
    EXPECT_EQ(resolveDeviceDisplayModel(snmpDev(c.opts), s), c.want);
  }
}

TEST(HardwareIdentity, MetricsComparisonComparesOnlyWhatBothSidesHave) {
  // The fp_ options are the stored baseline. fp_model holds the full display form with the maker
  // in it, while a reading may give the two apart.
  const OptionMap base = {{"fp_serial", "SN-1"}, {"fp_vendor", "Acme"}, {"fp_model", "Acme Rack 1500"}};
  struct Case {
    const char* name;
    OptionMap opts;
    MetricMap metrics;
    std::string reason;  // empty: no change
  } cases[] = {
      {"same", base,
       {{"device.mfr", std::string("ACME")}, {"device.model", std::string("rack 1500")}, {"device.serial", std::string("sn-1")}},
       ""},
      {"new serial", base, {{"device.serial", std::string("SN-2")}}, "hardware serial changed (SN-1 -> SN-2)"},
      {"serial to placeholder", base, {{"device.serial", std::string("N/A")}}, ""},
      {"no maker in the reading", base, {{"device.model", std::string("Acme Rack 1500")}}, ""},
      {"no maker in the baseline", {{"fp_model", "Acme Rack 1500"}}, {{"device.mfr", std::string("Beta")}}, ""},
      {"new maker", base, {{"ups.mfr", std::string("Beta")}}, "manufacturer changed (Acme -> Beta)"},
      {"new model", base, {{"device.mfr", std::string("Acme")}, {"device.model", std::string("Rack 3000")}},
       "UPS model changed (Acme Rack 1500 -> Acme Rack 3000)"},
      {"placeholder model", base, {{"device.model", std::string("Generic UPS")}}, ""},
      {"serial first", base, {{"device.serial", std::string("SN-2")}, {"device.mfr", std::string("Beta")}},
       "hardware serial changed (SN-1 -> SN-2)"},
      {"no baseline", {}, {{"device.serial", std::string("SN-2")}}, ""},
  };
  for (const auto& c : cases) {
    // A reading's model is joined with its maker before the comparison, and case is ignored:
    // "ACME" and "rack 1500" match the stored "Acme Rack 1500". A value that is absent or a
    // placeholder on either side is no evidence of a change. The serial is judged before the
    // maker, so when both differ the reason names the serial.
    const IdentityChange got = compareSnapshotMetricsAgainstBaseline(makeOptions(c.opts), &c.metrics);
    EXPECT_EQ(got.changed, !c.reason.empty()) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
  // These metrics report a new serial against the full baseline, so a result of no change can only
  // come from the null options.
  EXPECT_FALSE(compareSnapshotMetricsAgainstBaseline(nullptr, &cases[1].metrics).changed);
  EXPECT_FALSE(compareSnapshotMetricsAgainstBaseline(makeOptions(base), nullptr).changed);
}

TEST(HardwareIdentity, PassportComparison) {
  // A passport that agrees with the baseline below in each field. The cases start from it and
  // alter only what they are about.
  snmpPassportIdentity live;
  live.Alive = true;
  live.SysOID = "1.3.6.1.4.1.99.1";
  live.SysDescr = "Rack card";
  live.RfcMfr = "Acme";
  live.RfcModel = "Acme Rack 1500";
  live.RfcSerial = "SN-1";
  // Takes a copy before applying the change, so live stays intact for the cases that follow in the
  // table.
  auto with = [&](auto change) {
    snmpPassportIdentity p = live;
    change(p);
    return p;
  };
  // Holds the same values as live, so a case built on both fails only through the field it alters.
  const OptionMap base = {{"fp_sys_oid", "1.3.6.1.4.1.99.1"},
                          {"fp_rfc_serial", "SN-1"},
                          {"fp_rfc_mfr", "Acme"},
                          {"fp_rfc_model", "Acme Rack 1500"},
                          {"fp_sys_descr", "Rack card"}};
  struct Case {
    const char* name;
    OptionMap opts;
    snmpPassportIdentity passport;
    std::string reason;
  } cases[] = {
      {"same", base, live, ""},
      {"dead agent", base, snmpPassportIdentity{}, ""},
      {"new oid", base, with([](auto& p) { p.SysOID = "1.3.6.1.4.1.77"; }),
       "sysObjectID changed (1.3.6.1.4.1.99.1 -> 1.3.6.1.4.1.77)"},
      {"sys_oid option in odd form", {{"sys_oid", " .1.3.6.1.4.1.99.1. "}}, live, ""},
      {"sys_oid option differs", {{"sys_oid", ".1.3.6.1.4.1.98."}}, live,
       "sysObjectID changed (1.3.6.1.4.1.98 -> 1.3.6.1.4.1.99.1)"},
      {"new serial", base, with([](auto& p) { p.RfcSerial = "SN-9"; }), "RFC 1628 serial changed (SN-1 -> SN-9)"},
      {"serial case only", base, with([](auto& p) { p.RfcSerial = "sn-1"; }), ""},
      {"new maker", base, with([](auto& p) { p.RfcMfr = "Beta"; }), "RFC 1628 manufacturer changed (Acme -> Beta)"},
      {"maker unread", base, with([](auto& p) { p.RfcMfr = ""; }), ""},
      {"new model", base, with([](auto& p) { p.RfcModel = "Acme Rack 3000"; }),
       "RFC 1628 model changed (Acme Rack 1500 -> Acme Rack 3000)"},
      {"description ignored with an oid", base, with([](auto& p) { p.SysDescr = "Other"; }), ""},
      {"description compared alone", {{"fp_sys_descr", "Rack card"}},
       with([](auto& p) {
         // With the OID gone, and no OID or RFC model in this baseline, the description is the
         // only thing left to compare.
         p.SysOID = "";
         p.SysDescr = "Other card";
       }),
       "system description changed (Rack card -> Other card)"},
      {"description ignored with an RFC model", {{"fp_sys_descr", "Rack card"}, {"fp_rfc_model", "Acme Rack 1500"}},
       with([](auto& p) {
         // The OID is cleared here too, but the baseline has an RFC model that the passport still
         // matches. That stronger fact is enough to leave the differing description out.
         p.SysOID = "";
         p.SysDescr = "Other card";
       }),
       ""},
  };
  for (const auto& c : cases) {
    // Where fp_sys_oid is missing, the sys_oid option serves as the baseline and is normalized
    // first, so " .1.3.6.1.4.1.99.1. " equals the live OID. The normalized form is also what the
    // reason text shows.
    const IdentityChange got = comparePassportAgainstBaseline(makeOptions(c.opts), c.passport);
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(got.changed, !c.reason.empty()) << c.name;
  }
}

TEST(HardwareIdentity, BaselineKeysAreWrittenOnceAndOnlyWithValues) {
  // The OID is given with outer dots to show that the baseline stores the normalized form.
  // fp_model is already present and must outlive both writers used below.
  DeviceDescriptor d = snmpDev({{"sys_oid", ".1.3.6.1.4.1.99.1."}, {"fp_model", "Kept Model"}});
  populateBaselineFromSnapshot(d, reading({{"device.serial", std::string("N/A")}}, false));
  EXPECT_FALSE(d.Options->contains("fp_sys_oid"));  // offline readings give no baseline

  populateBaselineFromSnapshot(d, reading({{"device.mfr", std::string("Acme")},
                                           {"device.model", std::string("Rack 1500")},
                                           {"device.serial", std::string("N/A")}}));
  // The reading carries no OID; the value comes from the device's own sys_oid option, with its
  // outer dots removed.
  EXPECT_EQ(optionOr(d.Options, "fp_sys_oid"), "1.3.6.1.4.1.99.1");
  EXPECT_EQ(optionOr(d.Options, "fp_vendor"), "Acme");
  // The reading offered "Rack 1500", but a baseline key that already has a value is not
  // overwritten. Otherwise swapped hardware would quietly become its own baseline.
  EXPECT_EQ(optionOr(d.Options, "fp_model"), "Kept Model");
  // "N/A" is a placeholder, so the key is left out altogether. It stays free for a later reading
  // that has a real serial.
  EXPECT_FALSE(d.Options->contains("fp_serial"));

  snmpPassportIdentity p;
  p.SysOID = "1.3.6.1.4.1.77";
  p.RfcModel = "Acme Rack 1500";
  seedPassportBaselineIfEmpty(d, p);  // not alive: nothing
  EXPECT_FALSE(d.Options->contains("fp_rfc_seeded"));
  p.Alive = true;
  seedPassportBaselineIfEmpty(d, p);
  // The passport says 1.3.6.1.4.1.77, yet the OID stored from the first reading stands.
  EXPECT_EQ(optionOr(d.Options, "fp_sys_oid"), "1.3.6.1.4.1.99.1");
  EXPECT_EQ(optionOr(d.Options, "fp_rfc_model"), "Acme Rack 1500");
  EXPECT_FALSE(d.Options->contains("fp_rfc_serial"));
  // The mark is set although the passport had no serial: it records that seeding took place, not
  // that each field was found.
  EXPECT_EQ(optionOr(d.Options, "fp_rfc_seeded"), "true");

  // Options is null here, so the seeding has to create the map before it can store anything.
  DeviceDescriptor bare{"ups2", "SNMP (x)", "ietf-snmp", "x", nullptr};
  seedPassportBaselineIfEmpty(bare, p);
  ASSERT_TRUE(bare.Options);
  EXPECT_EQ(optionOr(bare.Options, "fp_sys_oid"), "1.3.6.1.4.1.77");
}

TEST(HardwareIdentity, PassportFromTheTwoReads) {
  snmp::SystemPassport sys{".1.3.6.1.4.1.99.1", "  Rack card ", "rack-a"};
  snmp::GetResult ident;
  // Indexing the map creates the entry, so each of these lines adds one answered object to the
  // result.
  ident.values[std::string(kOidUpsIdentManufacturer)].Str = " Acme ";
  ident.values[std::string(kOidUpsIdentModel)].Str = "Rack 1500";
  ident.values[std::string(kOidUpsIdentName)].Str = "unknown";
  snmpPassportIdentity p = passportFromReads(sys, ident);
  EXPECT_TRUE(p.Alive);
  EXPECT_EQ(p.SysOID, "1.3.6.1.4.1.99.1");
  EXPECT_EQ(p.SysDescr, "Rack card");
  EXPECT_EQ(p.RfcMfr, "Acme");
  // The maker is put in front of the model, the same form the baseline comparison expects in
  // fp_rfc_model.
  EXPECT_EQ(p.RfcModel, "Acme Rack 1500");
  EXPECT_EQ(p.RfcSerial, "");

  // With no maker, and a model that is a placeholder once trimmed, nothing usable is left. The
  // model must come out empty and not as " UPS ".
  ident.values[std::string(kOidUpsIdentManufacturer)].Str = "";
  ident.values[std::string(kOidUpsIdentModel)].Str = " UPS ";  // a placeholder
  EXPECT_EQ(passportFromReads(sys, ident).RfcModel, "");

  // Only the name answered: alive. An error: the RFC part is not used.
  EXPECT_TRUE(passportFromReads({"", "", "name"}, {}).Alive);
  snmp::GetResult failed;
  failed.values = ident.values;
  failed.error = Error("timeout");
  const snmpPassportIdentity dead = passportFromReads({}, failed);
  EXPECT_FALSE(dead.Alive);
  EXPECT_EQ(dead.RfcMfr, "");
}

TEST(HardwareIdentity, DriversOfTheSameSnmpUnit) {
  // The two SNMP drivers are interchangeable in either order. For the rest the names must be
  // equal, ignoring case; sharing a bus is not enough, as usbhid-ups and nutdrv_qx show.
  EXPECT_TRUE(sameSnmpUnitDrivers("ietf-snmp", "snmp-ups"));
  EXPECT_TRUE(sameSnmpUnitDrivers("snmp-ups", "ietf-snmp"));
  EXPECT_TRUE(sameSnmpUnitDrivers("usbhid-ups", "USBHID-UPS"));
  EXPECT_FALSE(sameSnmpUnitDrivers("usbhid-ups", "nutdrv_qx"));
  EXPECT_FALSE(sameSnmpUnitDrivers("netxml-ups", "snmp-ups"));
}

TEST(HardwareIdentity, UsbRescanPick) {
  // Ids that are empty are left out of the options instead of being stored as empty strings, so a
  // device without ids really lacks the keys. Freshly found devices are passed with an empty slot
  // name.
  auto usb = [](std::string slot, std::string vid, std::string pid, std::string port = "auto") {
    OptionMap o;
    if (!vid.empty()) o["vendorid"] = vid;
    if (!pid.empty()) o["productid"] = pid;
    return DeviceDescriptor{std::move(slot), "USB (" + vid + ":" + pid + ")", "usbhid-ups", std::move(port),
                            makeOptions(o)};
  };
  // The device being looked for is itself in the registry list passed to each call. Its own entry
  // must not count as another slot holding the device.
  const DeviceDescriptor old = usb("ups1", "0463", "ffff");
  // By ids, ignoring case.
  auto got = pickUsbDevice({usb("", "051d", "0002"), usb("", "0463", "FFFF")}, old, {old});
  ASSERT_TRUE(got);
  EXPECT_EQ(optionOr(got->Options, "vendorid"), "0463");
  // The only device found, with other ids.
  got = pickUsbDevice({usb("", "051d", "0002")}, old, {old});
  ASSERT_TRUE(got);
  EXPECT_EQ(optionOr(got->Options, "productid"), "0002");
  // Two others: none.
  EXPECT_FALSE(pickUsbDevice({usb("", "051d", "0002"), usb("", "09ae", "0001")}, old, {old}));
  // The only one found is already registered in another slot: kept there, not registered twice.
  EXPECT_FALSE(pickUsbDevice({usb("", "051D", "0002")}, old, {old, usb("ups2", "051d", "0002")}));
  // Without ids, the port tells whether the device is taken: /dev/hidraw3 already belongs to ups2,
  // so ups1 gets nothing.
  EXPECT_FALSE(pickUsbDevice({usb("", "", "", "/dev/hidraw3")}, old, {old, usb("ups2", "", "", "/dev/hidraw3")}));
}

}  // namespace
}  // namespace vorda::app
