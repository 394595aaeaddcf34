#pragma once
// The wire side of a trap datagram, read with the snmp component's BER reader:
//   - peekSnmpEnvelope: the version and, for SNMPv3, the authoritative engine identifier and the
//     user name, read before anything is unpacked;
//   - parseTrapMessage: an SNMPv1 Trap, SNMPv2-Trap or InformRequest message with its community;
//   - informResponse: the Response that acknowledges an InformRequest.
// Every length is checked against the bytes that remain; a hostile datagram gives an error,
// never a read outside it. Nothing recurses.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "snmp/ber.h"
#include "trapreceiver/trap_decoder.h"

namespace vorda::trapreceiver {

inline constexpr std::uint8_t kPduTrapV1 = 0xA4;
inline constexpr std::uint8_t kPduInform = 0xA6;
inline constexpr std::uint8_t kPduTrapV2 = 0xA7;
inline constexpr std::size_t kMaxTrapBindings = 256;

struct SnmpEnvelope {
  bool ok = false;
  int version = -1;
  std::string engineId;  // raw octets, SNMPv3 only
  std::string userName;  // SNMPv3 only; empty when the security parameters do not hold one
};
SnmpEnvelope peekSnmpEnvelope(snmp::ByteView datagram);

struct TrapMessage {
  std::string community;
  std::uint8_t pduType = 0;  // kPduTrapV1, kPduTrapV2 or kPduInform
  std::int64_t requestId = 0;
  TrapPdu pdu;
};
// Errors: the readTLV errors, "not SNMP sequence", "unsupported SNMP version %d", "not a trap PDU
// (0x%02X)", "SNMPv1 Trap PDU in an SNMPv2c message" (and the reverse), "missing varbind list",
// "too many variable bindings".
Result<TrapMessage> parseTrapMessage(snmp::ByteView datagram);

// The acknowledgement of an InformRequest datagram that parseTrapMessage read: the same message
// with the PDU tag set to Response and error-status and error-index zero (same lengths).
Result<snmp::Bytes> informResponse(snmp::ByteView datagram);

}  // namespace vorda::trapreceiver
