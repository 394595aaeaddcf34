#pragma once
// The page's discovery, trap and SNMPv3 settings records, and how page input becomes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_config.h"
#include "common/error.h"
#include "common/json.h"
#include "dpapi/credentials.h"

namespace vorda::app {

struct DiscoverySettingsInput {
  int64_t PollIntervalSec = 5;
  std::string SnmpCommunities;  // comma-separated
  std::string SnmpTargets;      // comma-separated addresses or address:port
  bool EnableWmiHidFallback = true;
  bool SnmpAutoLan = true;
  bool TrapReceiverEnabled = true;
  int64_t TrapListenPort = 162;
  bool AutoCloudMibSync = true;
  std::optional<bool> AnonymousDiagnosticsEnabled;  // absent: unchanged
};

struct SnmpV3SettingsInput {
  bool Enabled = false;
  std::string SecLevel;
  std::string SecName;
  std::string AuthProtocol;
  std::string AuthPassword;  // the mask, or empty with one stored: keep the stored one
  std::string PrivProtocol;
  std::string PrivPassword;  // as above
};

// The page's record over the current settings: a key left out keeps what is configured; a key
// of the wrong type is refused with its name.
Result<DiscoverySettingsInput> discoverySettingsInputFromJson(const json::Json& j, const AgentConfig& current);
// A key left out is empty (false); a key of the wrong type is refused with its name.
Result<SnmpV3SettingsInput> snmpV3SettingsInputFromJson(const json::Json& j);

// The longest poll interval a save keeps, as the monitoring loop caps it.
inline constexpr int64_t kMaxPollIntervalSec = 24 * 3600;

// The settings a save stores: communities and targets split at commas, trimmed, empties
// dropped (no community left: "public"); poll interval 0 or less -> 5, 1..2 -> 3, above a day ->
// a day; a trap port outside 1..65535 -> 162.
struct NormalizedDiscoverySettings {
  int64_t pollIntervalSec = 5;
  std::vector<std::string> communities;
  std::vector<std::string> targets;
  int64_t trapPort = 162;
};
NormalizedDiscoverySettings normalizeDiscoverySettings(const DiscoverySettingsInput& in);

// Whether an SNMP write of this version has its credential stored: a v3 device writes as the
// SNMPv3 user (enabled, with a name), every other version with the write community. An empty
// version asks for the write community, as the Settings badge beside that field does. The one
// rule of the Settings badge, the masked settings and the device-control dialog.
bool snmpWriteCredentialStored(const dpapi::SnmpV3Credentials& stored, std::string_view snmpVersion);

// The record a save of the SNMPv3 settings stores over the stored one, or the page's sentence.
Result<dpapi::SnmpV3Credentials> resolveSnmpV3SettingsInput(const dpapi::SnmpV3Credentials& stored,
                                                            const SnmpV3SettingsInput& in);

// The masked view of the stored record: no pass phrase and no community, only whether each is set.
json::Json maskedSnmpV3Settings(const dpapi::SnmpV3Credentials& stored);

}  // namespace vorda::app
