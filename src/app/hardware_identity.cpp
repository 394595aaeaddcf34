/*
 * Builds an SNMP device's identity from two sources, the metrics of a reading and a passport read
 * of the agent, and compares it with the baseline in the device's options. Both sources go through
 * the same trimming and model cleaning, and a fact that is unknown or a placeholder becomes an
 * empty text. That empty text drives the rest: fillEmptyKeys skips it when storing, and the
 * comparisons skip it when looking for a difference. Normally the baseline is filled first and
 * compared on later reads, since an empty baseline can report no change.
 */
#include "app/hardware_identity.h"

#include <utility>
#include <vector>

#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::app {

using collector::MetricMap;
using nutmanager::DeviceDescriptor;
using nutmanager::DeviceOptions;
using nutmanager::optionOr;

namespace {

// A missing metric and a blank one both give an empty text, so callers need one test for "not
// known".
std::string metricText(const MetricMap& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : trimSpace(collector::metricAsText(it->second));
}

// Falls back to b also when a is present but blank, not just when it is missing.
std::string firstMetric(const MetricMap& m, const char* a, const char* b) {
  std::string v = metricText(m, a);
  return v.empty() ? metricText(m, b) : v;
}

// Sets each empty key to its non-empty value; a value once set stays.
void fillEmptyKeys(DeviceDescriptor& device, const std::vector<std::pair<std::string_view, std::string>>& facts) {
  // The edit is made on a copy, which replaces the device's options only if something changed.
  // With no map at all, changed starts as true, so a map is created even when no fact is known.
  nutmanager::OptionMap opts = device.Options ? *device.Options : nutmanager::OptionMap{};
  bool changed = !device.Options;
  for (const auto& [key, value] : facts) {
    if (value.empty()) continue;
    // Indexing adds a missing key as an empty text. No blank key is left behind, because empty
    // values were skipped above and the assignment below then fills it.
    std::string& have = opts[std::string(key)];
    if (!have.empty()) continue;
    have = value;
    changed = true;
  }
  if (changed) device.Options = nutmanager::makeOptions(std::move(opts));
}

std::string baseline(const DeviceOptions& options, std::string_view key) {
  return trimSpace(optionOr(options, key));
}

// Both texts known and different, ignoring letter case.
bool bothDiffer(const std::string& was, const std::string& now) {
  return !was.empty() && !now.empty() && !equalFoldAscii(was, now);
}

// A placeholder on either side means the model was not really known then, so going from "Generic
// UPS" to a real name is no change of hardware.
bool bothModelsDiffer(const std::string& was, const std::string& now) {
  return bothDiffer(was, now) && !isGenericModelPlaceholder(was) && !isGenericModelPlaceholder(now);
}

IdentityChange change(std::string_view format, const std::string& was, const std::string& now) {
  return {true, gofmt(format, was, now)};
}

}  // namespace

bool isSnmpIdentityDriver(std::string_view driver) {
  return driver == "snmp-ups" || driver == nutmanager::kVirtualDriverRfc1628;
}

std::string normalizeSysOIDToken(std::string_view oid) {
  std::string s = trimSpace(oid);
  const size_t first = s.find_first_not_of('.');
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of('.');
  return toLowerAscii(std::string_view(s).substr(first, last - first + 1));
}

bool isGenericModelPlaceholder(std::string_view model) {
  const std::string m = toLowerAscii(trimSpace(model));
  if (m.empty() || m == "generic power device" || m == "generic ups" || m == "ups") return true;
  // The opening bracket is part of each prefix: "SNMP UPS (x)" is a placeholder, while a model
  // called "SNMP UPS 3000" is not.
  for (std::string_view p : {"snmp ups (", "standard rfc1628 ups (", "enterprise snmp ups (", "serial ups (", "usb ups ("}) {
    if (m.starts_with(p)) return true;
  }
  return false;
}

MetricsIdentity extractCleanMetricsIdentity(const MetricMap* metrics) {
  MetricsIdentity id;
  if (!metrics) return id;
  id.manufacturer = firstMetric(*metrics, "device.mfr", "ups.mfr");
  const std::string rawModel = firstMetric(*metrics, "device.model", "ups.model");
  if (!rawModel.empty()) {
    // The manufacturer must be read before this, because the cleaning takes it as input. The
    // placeholder test follows the cleaning, so it judges the name that would be stored.
    id.model = collector::SanitizeNutModelName(id.manufacturer, rawModel);
    if (isGenericModelPlaceholder(id.model)) id.model.clear();
  }
  id.serial = collector::ExtractCleanSerial(metrics);
  return id;
}

// Vendor and model are replaced independently, so a reading that names just the model is combined
// with the vendor from the options. Unlike extractCleanMetricsIdentity, a placeholder is kept
// here, since the result is for display.
std::string resolveDeviceDisplayModel(const DeviceDescriptor& device, const collector::TelemetrySnapshot& snapshot) {
  std::string vendor = trimSpace(optionOr(device.Options, "vendor"));
  std::string model = trimSpace(optionOr(device.Options, "model"));
  if (snapshot.Metrics) {
    if (std::string v = firstMetric(*snapshot.Metrics, "device.mfr", "ups.mfr"); !v.empty()) vendor = std::move(v);
    if (std::string m = firstMetric(*snapshot.Metrics, "device.model", "ups.model"); !m.empty()) model = std::move(m);
  }
  return collector::SanitizeNutModelName(vendor, model);
}

snmpPassportIdentity passportFromReads(const snmp::SystemPassport& system, const snmp::GetResult& ident) {
  snmpPassportIdentity p;
  p.SysOID = normalizeSysOIDToken(system.sysObjectID);
  p.SysDescr = trimSpace(system.sysDescr);
  // sysName is not kept in the passport, but an agent that filled in nothing else still counts as
  // having answered.
  p.Alive = !system.sysObjectID.empty() || !system.sysDescr.empty() || !system.sysName.empty();
  // A failed or empty GET leaves the three Rfc texts empty and does not take back an Alive set by
  // the system group.
  if (!ident.error && !ident.values.empty()) {
    auto text = [&](std::string_view oid) {
      auto it = ident.values.find(std::string(oid));
      return it == ident.values.end() ? std::string() : trimSpace(it->second.Str);
    };
    p.RfcMfr = text(kOidUpsIdentManufacturer);
    const std::string model = text(kOidUpsIdentModel);
    if (!model.empty()) {
      p.RfcModel = collector::SanitizeNutModelName(p.RfcMfr, model);
      if (isGenericModelPlaceholder(p.RfcModel)) p.RfcModel.clear();
    }
    p.RfcSerial = collector::CleanHardwareSerial(text(kOidUpsIdentName));
    // One returned value is enough to prove an answer, even if the system group came back empty.
    p.Alive = true;
  }
  return p;
}

// An offline reading is ignored, as its metrics may not describe the unit now connected. The OID
// comes from the sys_oid option, because a reading's metrics identity holds none.
void populateBaselineFromSnapshot(DeviceDescriptor& device, const collector::TelemetrySnapshot& snapshot) {
  if (!snapshot.OnlineCommunication) return;
  const MetricsIdentity id = extractCleanMetricsIdentity(snapshot.Metrics.get());
  fillEmptyKeys(device, {{"fp_sys_oid", normalizeSysOIDToken(optionOr(device.Options, "sys_oid"))},
                         {"fp_vendor", id.manufacturer},
                         {"fp_model", id.model},
                         {"fp_serial", id.serial}});
}

void seedPassportBaselineIfEmpty(DeviceDescriptor& device, const snmpPassportIdentity& passport) {
  if (!passport.Alive) return;
  fillEmptyKeys(device, {{"fp_sys_oid", passport.SysOID},
                         {"fp_sys_descr", passport.SysDescr},
                         {"fp_rfc_mfr", passport.RfcMfr},
                         {"fp_rfc_model", passport.RfcModel},
                         {"fp_rfc_serial", passport.RfcSerial}});
  // Set after any live passport, even one without a single Rfc text, so the flag records that
  // seeding ran and not that it found something.
  if (optionOr(device.Options, "fp_rfc_seeded") != "true")
    device.Options = nutmanager::withOption(device.Options, "fp_rfc_seeded", "true");
}

// The serial is compared first, so when serial and model both differ the reason names the serial.
// Reasons quote the trimmed baseline and the new value.
IdentityChange compareSnapshotMetricsAgainstBaseline(const DeviceOptions& options, const MetricMap* metrics) {
  if (!options || !metrics) return {};
  const MetricsIdentity now = extractCleanMetricsIdentity(metrics);
  if (const std::string was = baseline(options, "fp_serial"); bothDiffer(was, now.serial))
    return change("hardware serial changed (%s -> %s)", was, now.serial);
  if (const std::string was = baseline(options, "fp_vendor"); bothDiffer(was, now.manufacturer))
    return change("manufacturer changed (%s -> %s)", was, now.manufacturer);
  if (const std::string was = baseline(options, "fp_model"); bothModelsDiffer(was, now.model))
    return change("UPS model changed (%s -> %s)", was, now.model);
  return {};
}

IdentityChange comparePassportAgainstBaseline(const DeviceOptions& options, const snmpPassportIdentity& passport) {
  if (!passport.Alive) return {};
  std::string baseOid = normalizeSysOIDToken(optionOr(options, "fp_sys_oid"));
  // A device without a stored baseline OID is compared with its sys_oid option instead, in the
  // same normal form.
  if (baseOid.empty()) baseOid = normalizeSysOIDToken(optionOr(options, "sys_oid"));
  const std::string now = trimSpace(passport.SysOID);
  if (!baseOid.empty() && !now.empty() && baseOid != normalizeSysOIDToken(now))
    return change("sysObjectID changed (%s -> %s)", baseOid, normalizeSysOIDToken(now));
  if (const std::string was = baseline(options, "fp_rfc_serial"); bothDiffer(was, trimSpace(passport.RfcSerial)))
    return change("RFC 1628 serial changed (%s -> %s)", was, trimSpace(passport.RfcSerial));
  if (const std::string was = baseline(options, "fp_rfc_mfr"); bothDiffer(was, trimSpace(passport.RfcMfr)))
    return change("RFC 1628 manufacturer changed (%s -> %s)", was, trimSpace(passport.RfcMfr));
  const std::string baseRfcModel = baseline(options, "fp_rfc_model");
  if (bothModelsDiffer(baseRfcModel, trimSpace(passport.RfcModel)))
    return change("RFC 1628 model changed (%s -> %s)", baseRfcModel, trimSpace(passport.RfcModel));
  // The description is a last resort, used when the baseline holds neither an OID nor an RFC
  // model. Where one of those exists, a new description alone, for instance after a firmware
  // update, is not reported.
  if (baseOid.empty() && baseRfcModel.empty()) {
    if (const std::string was = baseline(options, "fp_sys_descr"); bothDiffer(was, trimSpace(passport.SysDescr)))
      return change("system description changed (%s -> %s)", was, trimSpace(passport.SysDescr));
  }
  return {};
}

}  // namespace vorda::app
