#pragma once
// SNMPv3 traps and informs unpacked with the library's user-based security model.
//
// Contract:
//   - The datagram is authenticated and decrypted for exactly one user: the given name, keys
//     localised to the given authoritative engine identifier (the sender's for a trap, the local
//     engine's for an inform). The library's cached users of that name and engine are dropped
//     before and after, so no key outlives the call and a changed pass phrase counts at once.
//   - All library calls hold the one library lock.
//   - Only an SNMPv2-Trap or an InformRequest PDU is returned; any other PDU is an error.
//   - `level` is the level the message really carried, checked by the library (a message with
//     the authentication flag passed its HMAC, one with the privacy flag was decrypted). The
//     caller compares it with the level it requires.
//   - Nothing here logs, and no error text holds a pass phrase.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "snmp/ber.h"
#include "snmp/library.h"

namespace vorda::snmp {

inline constexpr std::uint8_t kPduInformRequest = 0xA6;
inline constexpr std::uint8_t kPduSnmpV2Trap = 0xA7;

struct V3TrapMessage {
  SecurityLevel level = SecurityLevel::NoAuthNoPriv;
  std::uint8_t pduType = 0;
  std::vector<SnmpValue> bindings;  // NULL values and the exceptions left out
};

Result<V3TrapMessage> UnpackV3Trap(ByteView datagram, const UsmSecurityParams& usm);

// This agent's own SNMP engine: the authoritative engine of the informs sent to it (RFC 3414).
// Its time counts from the library's start in this process.
struct LocalEngine {
  std::string engineId;      // raw octets, 5 to 32
  std::uint32_t boots = 1;   // 1 to 2147483646
};
inline constexpr std::uint32_t kMaxEngineBoots = 2147483646;

// A fresh engine identifier in the RFC 3411 form: the enterprise number of the SNMP library with
// the high bit set, format 5 (octets, administratively assigned) and 12 random octets. Error when
// no random bytes could be had.
Result<std::string> NewLocalEngineId();

// What an SNMPv3 message addressed to the local engine asks for.
struct LocalEngineAnswer {
  std::vector<std::uint8_t> reply;       // to send back; empty when nothing is due
  std::optional<V3TrapMessage> message;  // the unpacked trap or inform, when it passed
};

// Handles an SNMPv3 message whose authoritative engine is `engine`, or the discovery probe of a
// sender that does not know it yet (an empty engine identifier). `usm` holds the configured user
// and level; its engine identifier is ignored.
//   - Discovery: a Report of usmStatsUnknownEngineIDs carrying the local engine's identifier,
//     boots and time; no message.
//   - A message outside the time window: a Report of usmStatsNotInTimeWindows with the engine's
//     boots and time; no message.
//   - A message that authenticates and decrypts: the message; for an InformRequest at or above
//     `usm.level` also its Response (same request identifier and bindings, same user and level).
//     One below the level gets no Response: the caller refuses it.
//   - Anything else: an error, and nothing is sent back.
Result<LocalEngineAnswer> AnswerV3ForLocalEngine(ByteView datagram, const UsmSecurityParams& usm,
                                                 const LocalEngine& engine);

}  // namespace vorda::snmp
