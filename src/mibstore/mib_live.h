#pragma once
// Live MIB values: one object instance read from a device, how its raw value is shown, and the
// canonical NUT metrics derived from a device's values by word tests on names, units and
// descriptions. Pure functions; the reads themselves are MibStore's.

#include <string>
#include <string_view>
#include <vector>

#include "collector/telemetry.h"
#include "mibstore/mib_module.h"
#include "snmp/ber.h"

namespace vorda::mibstore {

struct MibLiveHit {
  std::string oid;        // instance OID, no surrounding dots
  std::string idxSuffix;  // arcs after the object's OID: "" exact, "0" scalar, "1", "3.2" rows
  MibObjectDef obj;
  snmp::SnmpValue val;
};

// Integers that devices send for a missing sensor.
bool isSentinelMibInt(int64_t v);
// The raw value of a hit: enumeration label "%s (%d)", "N/A (Sensor Disconnected)" for a
// sentinel, the scaled value as a float with the decimals the scale gives, else the integer.
collector::MetricValue formatMibValue(const snmp::SnmpValue& val, const MibObjectDef& obj);
// A maker or serial text that is neither blank nor a placeholder ("n/a", "unknown", "000", ...).
bool isCleanMibIdentityText(std::string_view text, size_t minLength);
// Canonical NUT keys only (battery.charge, input.voltage, device.mfr, ...): first hit wins.
collector::MetricMap synthesizeCanonicalNutMetrics(const std::vector<MibLiveHit>& hits);
// "mib.<name>" (scalars) or "mib.<name>.<suffix>" for every hit, plus the canonical keys.
collector::MetricMap buildSupplementalMapFromHits(const std::vector<MibLiveHit>& hits);

}  // namespace vorda::mibstore
