#pragma once
// SNMP hardware identity: the identity baseline an SNMP device keeps in its own options (keys
// beginning "fp_", saved with the device list, never written to ups.conf), what one "passport"
// read of the agent found, and the comparisons that tell another unit behind the same address.
// Also the three small identity helpers many places use: the normal form of a sysObjectID, the
// placeholder-model test and the display model of a device.
//
// Pure functions: no state, no locks, no I/O. The device records passed in belong to the caller;
// baseline keys are written into their options (a missing map is created), and a baseline value,
// once set, is never overwritten here.

#include <string>
#include <string_view>

#include "collector/telemetry.h"
#include "nutmanager/device_descriptor.h"
#include "snmp/library.h"

namespace vorda::app {

// What one passport read found; empty texts where nothing was read.
struct snmpPassportIdentity {
  bool Alive = false;     // the agent answered anything
  std::string SysOID;     // sysObjectID in normal form
  std::string SysDescr;   // trimmed
  std::string RfcMfr;     // upsIdentManufacturer, trimmed
  std::string RfcModel;   // upsIdentModel, cleaned; never a placeholder
  std::string RfcSerial;  // upsIdentName, cleaned
};

inline constexpr std::string_view kOidUpsIdentManufacturer = "1.3.6.1.2.1.33.1.1.1.0";
inline constexpr std::string_view kOidUpsIdentModel = "1.3.6.1.2.1.33.1.1.2.0";
inline constexpr std::string_view kOidUpsIdentName = "1.3.6.1.2.1.33.1.1.5.0";

// The baseline keys, in the order the table of them reads.
inline constexpr std::string_view kBaselineKeys[] = {"fp_sys_oid",   "fp_vendor",     "fp_model",
                                                     "fp_serial",    "fp_sys_descr",  "fp_rfc_mfr",
                                                     "fp_rfc_model", "fp_rfc_serial", "fp_rfc_seeded"};

// Only these two drivers take part in identity checks.
bool isSnmpIdentityDriver(std::string_view driver);

// Trimmed, dots cut from both ends, lower-cased.
std::string normalizeSysOIDToken(std::string_view oid);

// Empty after trimming, a generic name ("generic power device", "generic ups", "ups") or one of
// the names discovery makes up when a device names no model ("snmp ups (...", ...).
bool isGenericModelPlaceholder(std::string_view model);

struct MetricsIdentity {
  std::string manufacturer;
  std::string model;  // cleaned; empty when a placeholder
  std::string serial;
};
// The identity a reading's metrics carry (null metrics: three empty texts).
MetricsIdentity extractCleanMetricsIdentity(const collector::MetricMap* metrics);

// The model shown for a device: its vendor and model options, replaced by the reading's maker and
// model where the reading names them ("Generic Power Device" when nothing names one).
std::string resolveDeviceDisplayModel(const nutmanager::DeviceDescriptor& device,
                                      const collector::TelemetrySnapshot& snapshot);

// The passport from the two reads: the system group and the GET of the three upsIdent objects.
snmpPassportIdentity passportFromReads(const snmp::SystemPassport& system, const snmp::GetResult& ident);

// Fill empty baseline keys: from an online reading (and the sys_oid option), and from a live
// passport (which also sets fp_rfc_seeded).
void populateBaselineFromSnapshot(nutmanager::DeviceDescriptor& device, const collector::TelemetrySnapshot& snapshot);
void seedPassportBaselineIfEmpty(nutmanager::DeviceDescriptor& device, const snmpPassportIdentity& passport);

struct IdentityChange {
  bool changed = false;
  std::string reason;
};
// First difference wins. Only facts both the baseline and the reading have are compared.
IdentityChange compareSnapshotMetricsAgainstBaseline(const nutmanager::DeviceOptions& options,
                                                     const collector::MetricMap* metrics);
IdentityChange comparePassportAgainstBaseline(const nutmanager::DeviceOptions& options,
                                              const snmpPassportIdentity& passport);

}  // namespace vorda::app
