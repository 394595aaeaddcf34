#pragma once
// SNMPv3 traps and informs unpacked with the library's user-based security model.
//
// Contract:
//   - The datagram is authenticated and decrypted for exactly one user: the given name, keys
//     localised to the given authoritative engine identifier (the sender's, for a trap). The
//     library's cached users of that name and engine are dropped before and after, so no key
//     outlives the call and a changed pass phrase counts at once.
//   - All library calls hold the one library lock.
//   - Only an SNMPv2-Trap or an InformRequest PDU is returned; any other PDU is an error.
//   - `level` is the level the message really carried, checked by the library (a message with
//     the authentication flag passed its HMAC, one with the privacy flag was decrypted). The
//     caller compares it with the level it requires.
//   - Nothing here logs, and no error text holds a pass phrase.

#include <cstdint>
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

}  // namespace vorda::snmp
