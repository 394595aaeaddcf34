#pragma once
// Turns one unpacked SNMP trap (any version) into a DecodedTrap: the trap's OID, an event type,
// a severity, a one-line summary, the trap's name and module where one is known, and its
// variable bindings under readable names.
//
// Contract:
//   - Never fails: bindings that do not convert are skipped, unknown OIDs fall through to the
//     MIB lookups and then to generic summaries. An absent lookup only loses the vendor names.
//   - Keeps no state; the built-in tables are read-only.
//   - Words in free text (severity, test traps) are matched from the start of a word, so
//     "Abnormal" does not read as "normal" nor "latest" as "test"; our own "UPS Notification: "
//     prefix never makes a trap a test trap.
//   - Control characters of a device's text become spaces before it reaches a summary.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "snmp/ber.h"

namespace vorda::trapreceiver {

inline constexpr std::string_view kEventTrapReceived = "SNMP_TRAP_RECEIVED";
inline constexpr std::string_view kEventTestTrap = "SNMP_TEST_TRAP";

// What the MIB store knows of a trap OID.
struct MibTrapInfo {
  std::string Name;
  std::string Module;
  std::string Severity;
  std::string Summary;
};

// What the MIB store knows of an object OID (found exactly or by a shorter registered prefix).
struct MibObjectInfo {
  std::string Name;
  std::string Module;
  std::string Description;
  std::map<std::string, std::string> Enums;  // value as written -> label
  std::string InstanceSuffix;                // arcs after the registered OID; empty for an exact hit
};

// The MIB store as the decoder uses it. Implementations take their own read lock.
class TrapMibLookup {
 public:
  virtual ~TrapMibLookup() = default;
  virtual std::optional<MibTrapInfo> LookupTrap(std::string_view oid) const = 0;
  virtual std::optional<MibObjectInfo> LookupObject(std::string_view oid) const = 0;
};

// The trap as unpacked from the datagram.
struct TrapPdu {
  int version = 1;          // 0 SNMPv1, 1 SNMPv2c, 3 SNMPv3
  std::string enterprise;   // SNMPv1 only
  std::int64_t genericTrap = 0;
  std::int64_t specificTrap = 0;
  std::vector<snmp::SnmpValue> varbinds;  // in packet order
};

using VarBindValue = std::variant<std::int64_t, std::string>;

struct DecodedTrap {
  std::string TrapOID;
  std::string EventType{kEventTrapReceived};
  std::string Severity = "info";
  std::string Summary;
  std::string MibModule;
  std::string TrapName;
  std::map<std::string, VarBindValue> VarBinds;

  friend bool operator==(const DecodedTrap&, const DecodedTrap&) = default;
};

DecodedTrap DecodeSnmpTrap(const TrapPdu& pdu, const TrapMibLookup* store);

// Helpers, exposed for tests.
bool isHumanReadableText(std::string_view text);
std::string inferTextSeverity(std::string_view text);
std::string humanizeCamelIdentifier(std::string_view identifier);
void classifyTestTrap(DecodedTrap& trap, const std::vector<std::string>& texts);
// True when phrase (lower case) occurs in text (lower case) starting at the start of a word.
bool containsWordFrom(std::string_view text, std::string_view phrase);

}  // namespace vorda::trapreceiver
