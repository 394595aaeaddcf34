#pragma once
// BER encoding and decoding of SNMPv1/v2c messages: the few types a manager needs, definite
// lengths only.
//
// Every length and tag is checked against the bytes that remain, so a truncated, over-long or
// malformed datagram gives one of the errors below and never reads outside its buffer. Nothing
// here recurses: the message is read at fixed depths (message, PDU, varbind list, binding), so a
// deeply nested datagram costs no more than a flat one. Decoding allocates nothing beyond the
// texts of the values, and nothing at all when a `Response` is reused (parseResponse's second
// form keeps the capacity of its vector and strings).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorda::snmp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Tags of the elements a manager sends and reads.
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagObjectId = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagIpAddress = 0x40;
inline constexpr std::uint8_t kTagCounter32 = 0x41;
inline constexpr std::uint8_t kTagGauge32 = 0x42;
inline constexpr std::uint8_t kTagTimeTicks = 0x43;
inline constexpr std::uint8_t kTagCounter64 = 0x46;
inline constexpr std::uint8_t kTagNoSuchObject = 0x80;
inline constexpr std::uint8_t kTagNoSuchInstance = 0x81;
inline constexpr std::uint8_t kTagEndOfMibView = 0x82;

// PDU tags.
inline constexpr std::uint8_t kPduGetRequest = 0xA0;
inline constexpr std::uint8_t kPduGetNextRequest = 0xA1;
inline constexpr std::uint8_t kPduGetResponse = 0xA2;

// Version numbers on the wire.
inline constexpr int kVersion1 = 0;
inline constexpr int kVersion2c = 1;

// Error texts of the codec.
inline constexpr std::string_view kErrInvalidOid = "invalid OID";
inline constexpr std::string_view kErrUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kErrUnexpectedEofAtLength = "unexpected EOF at length";
inline constexpr std::string_view kErrInvalidBerLength = "invalid BER length";
inline constexpr std::string_view kErrValueExceedsPacket = "value exceeds packet";
inline constexpr std::string_view kErrNotSnmpSequence = "not SNMP sequence";
inline constexpr std::string_view kErrNotGetResponse = "not GetResponse PDU";
inline constexpr std::string_view kErrMissingVarbindList = "missing varbind list";

// One variable binding of a reply.
//   Tag 0x02 INTEGER:              Int = signed value, IsInt, Str = decimal of Int
//   Tag 0x06 OBJECT IDENTIFIER:    Str = dotted text (no leading dot)
//   Tag 0x40 IpAddress:            Str = "a.b.c.d" for exactly 4 bytes, else empty
//   Tags 0x41/0x42/0x43/0x46:      Int = unsigned value (low 64 bits), IsInt, Str = decimal of Int
//   any other (OCTET STRING, ...): Str = the bytes with surrounding blanks removed
struct SnmpValue {
  std::string OID;  // dotted decimal, no leading dot
  std::uint8_t Tag = 0;
  std::int64_t Int = 0;
  std::string Str;
  bool IsInt = false;

  friend bool operator==(const SnmpValue&, const SnmpValue&) = default;
};

// The whole INTEGER element: shortest two's complement form.
Bytes encodeInteger(std::int64_t value);

// The whole OBJECT IDENTIFIER element of a dotted text (blanks trimmed, one leading "." dropped).
// Fewer than two arcs: kErrInvalidOid; an arc that is not a decimal number: a parse error.
Result<Bytes> encodeOID(std::string_view oid);

// A request packet and the request id it carries.
struct Packet {
  Bytes bytes;
  std::int32_t requestId = 0;
};

// The next request id of the process: one counter from 1000, +1 per packet, masked to 31 bits.
std::int32_t nextRequestId();

// A request message: version, community (as given), PDU tag and one NULL-valued binding per OID.
// The request id is taken before any OID is encoded; the first OID that fails ends the build.
Result<Packet> buildPacket(int version, std::string_view community, std::uint8_t pduTag,
                           std::span<const std::string> oids);

// One tag-length-value element at pos. value views into buf.
struct Tlv {
  std::uint8_t tag = 0;
  ByteView value;
  std::size_t next = 0;  // position just behind the value
};
// Errors: kErrUnexpectedEof, kErrUnexpectedEofAtLength, kErrInvalidBerLength (indefinite form,
// more than 4 length bytes, length bytes past the buffer), kErrValueExceedsPacket.
Result<Tlv> readTLV(ByteView buf, std::size_t pos);

// Dotted text of an OBJECT IDENTIFIER's content (empty for no bytes). Arcs are unsigned 64-bit;
// an unfinished last sub-identifier is dropped.
std::string decodeOID(ByteView content);
// The same, replacing out's text (keeps its capacity).
void decodeOID(ByteView content, std::string& out);

// Fills v's Tag, Int, IsInt and Str from one binding's value element, as described at SnmpValue
// (v.OID is left alone; v.Str's storage is reused).
void decodeValue(SnmpValue& v, std::uint8_t tag, ByteView content);

// A decoded GetResponse.
struct Response {
  std::int64_t requestId = 0;
  std::int64_t errorStatus = 0;
  std::vector<SnmpValue> values;  // in the order of the reply; NULL and the exceptions dropped
};

// Reads one received datagram. Errors: kErrNotSnmpSequence, kErrNotGetResponse,
// kErrMissingVarbindList, and the readTLV errors of the version, community and PDU header.
// A binding that does not read ends the list; the values read so far stay.
Result<Response> parseResponse(ByteView datagram);
// The same into out, reusing the storage it already holds (no allocation once it has grown to
// the reply's size). On error out's contents are unspecified.
Status parseResponse(ByteView datagram, Response& out);

// The request id of a datagram that parseResponse reads without error (the same checks, the
// bindings left unread); parseResponse's error otherwise.
Result<std::int64_t> peekResponseId(ByteView datagram);

}  // namespace vorda::snmp
