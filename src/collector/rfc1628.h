#pragma once
// Reading an SNMP agent that implements the standard UPS MIB (RFC 1628, 1.3.6.1.2.1.33.1):
// the whole reader of an "ietf-snmp" device, the alarm vocabulary shared with the other SNMP
// paths (the alarm table, descriptor walk and decoding, the one token merge), the alarm
// enrichment of a device read through the NUT snmp-ups driver, and the short live probe that
// trap handling runs.
//
// Contract:
//   - Nothing here keeps state between calls, writes log lines or fails: every failure of the
//     reader is a snapshot with the error kSnmpTimeoutError (and, when an SNMPv3 agent refused
//     the credentials, the detail kSnmpV3AuthFailedDetail); the enrichment leaves the snapshot as
//     it was; the probe returns what it could read (possibly nothing).
//   - Every value from the agent is outside input: integers are range-checked before they
//     become metrics, texts are kept as received (the written JSON form replaces bad UTF-8).
//   - Table rows are taken in the numeric order of their index (row 2 before row 10), and so are
//     the alarm descriptors.
//   - Version and community: an empty version means "v2c"; an empty community means "public"
//     unless the version is exactly "v3". The probe applies the same defaults as the reader, and
//     builds its status tokens the same way, so a probe and a full read of an unchanged device
//     report the same status text.
//   - Every request carries its own time-out and every walk a step limit, so a read is bounded.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/reading_codes.h"
#include "collector/telemetry.h"
#include "common/error.h"
#include "dpapi/credentials.h"
#include "snmp/client.h"

namespace vorda::collector {

inline constexpr std::string_view kRfc1628DriverName = "ietf-snmp (RFC 1628)";

// The SNMP reads these paths make (the universal GET and walk, bound to the SNMPv3 settings);
// tests give fakes.
struct SnmpReads {
  std::function<Result<snmp::ValueMap>(const std::string& target, const std::string& version,
                                       const std::string& community, const std::vector<std::string>& oids,
                                       std::chrono::milliseconds timeout)>
      get;
  std::function<snmp::WalkResult(const std::string& target, const std::string& version,
                                 const std::string& community, const std::string& root, int maxSteps,
                                 std::chrono::milliseconds timeout)>
      walk;
};
SnmpReads universalSnmpReads(const dpapi::SnmpV3Credentials& v3);

// ---- alarm vocabulary ----

struct rfc1628AlarmMapping {
  std::vector<std::string> tokens;
  std::string label;  // empty for alarms that only set a token
};
// The 24 well-known alarms (upsWellKnownAlarms), keyed by OID text without a leading dot.
const std::map<std::string, rfc1628AlarmMapping>& rfc1628AlarmMap();

// base, then each non-empty text of extra not yet present (letter case ignored).
std::vector<std::string> mergeStatusTokens(const std::vector<std::string>& base,
                                           const std::vector<std::string>& extra);

struct DecodedAlarms {
  std::vector<std::string> tokens;
  std::vector<std::string> labels;
};
// Known alarms map through the table; others give "ALARM" and "UPS Alarm (<oid>)". On battery,
// upsAlarmInputBad is expected and skipped.
DecodedAlarms DecodeRfc1628AlarmOIDs(const std::vector<std::string>& descrs, bool onBattery);

// The descriptor OIDs of the alarms the agent reports (upsAlarmDescr, at most 16 rows), in
// row order; empty when nothing was read.
std::vector<std::string> walkRfc1628AlarmDescrs(const SnmpReads& reads, const std::string& host,
                                                const std::string& version, const std::string& community,
                                                std::chrono::milliseconds timeout);
std::vector<std::string> walkRfc1628AlarmDescrs(const std::string& host, const std::string& version,
                                                const std::string& community, std::chrono::milliseconds timeout,
                                                const dpapi::SnmpV3Credentials& v3);

// Adds the RFC 1628 alarms to an online snapshot of a device read through snmp-ups: ups.alarms,
// ups.alarm, and the alarm tokens in ups.status and Status. Copies of the snapshot made before
// keep their metric map and status.
void EnrichWithRfc1628Alarms(const SnmpReads& reads, const std::string& host, const std::string& version,
                             const std::string& community, TelemetrySnapshot& snap);
void EnrichWithRfc1628Alarms(const std::string& host, const std::string& version, const std::string& community,
                             TelemetrySnapshot& snap, const dpapi::SnmpV3Credentials& v3);

// The device's live state in a few short requests: ups.status, ups.alarms, ups.alarm,
// battery.charge, input.voltage, output.voltage as far as read.
MetricMap FastProbeSnmpDirect(const SnmpReads& reads, const std::string& host, const std::string& version,
                              const std::string& community);
MetricMap FastProbeSnmpDirect(const std::string& host, const std::string& version, const std::string& community,
                              const dpapi::SnmpV3Credentials& v3);

// ---- the reader ----

TelemetrySnapshot CollectIetfSnmpUniversal(const SnmpReads& reads, const std::string& gatewayID,
                                           const std::string& upsName, const std::string& host,
                                           const std::string& community, const std::string& version,
                                           const std::string& description);
TelemetrySnapshot CollectIetfSnmpUniversal(const std::string& gatewayID, const std::string& upsName,
                                           const std::string& host, const std::string& community,
                                           const std::string& version, const dpapi::SnmpV3Credentials& v3,
                                           const std::string& description);

}  // namespace vorda::collector
