/*
 * Turns requests into SNMP message bytes and received datagrams back into values. Encoding runs
 * from the inside out: a content buffer is finished first and then wrapped in its tag and length,
 * because a BER length stands in front of what it measures. Decoding runs from the outside in:
 * readTLV cuts one element out of a view and reports where the next begins, parseHeader follows
 * that chain down to the varbind list, and parseResponse walks the list. Decoded views point into
 * the caller's datagram, which must stay alive while they are used. The atomic request counter is
 * the only state shared between calls.
 */
#include "snmp/ber.h"

#include <atomic>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace vorda::snmp {

namespace {

// The one request-id counter of the process.
std::atomic<std::int32_t> g_requestCounter{1000};

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trimBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Lengths below 128 take one byte; larger ones take a count byte and then the length, most
// significant byte first. A length of 300 (0x12C) is collected in tmp as 2C 01 and written as 82
// 01 2C.
void appendLength(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  std::uint8_t tmp[sizeof(std::size_t)];
  int n = 0;
  for (std::size_t v = len; v != 0; v >>= 8) tmp[n++] = static_cast<std::uint8_t>(v & 0xFF);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(tmp[--n]);
}

void appendElement(Bytes& out, std::uint8_t tag, const Bytes& content) {
  out.push_back(tag);
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes element(std::uint8_t tag, const Bytes& content) {
  Bytes out;
  // Room for the tag and a length of up to five bytes, which covers contents below 4 GiB.
  out.reserve(content.size() + 6);
  appendElement(out, tag, content);
  return out;
}

// Base 128, most significant group first, 0x80 on every byte but the last.
void appendSubidentifier(Bytes& out, std::uint64_t v) {
  // Ten groups of 7 bits hold any 64-bit value, and the do-while makes sure that 0 still produces
  // a byte. 311 is 2 * 128 + 55, so it is written as 82 37.
  std::uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}

// The whole part must be digits: from_chars skips no blanks, and the p != end test refuses
// trailing text. An empty part is a syntax error too. A minus sign is accepted only when T is
// signed.
template <typename T>
Result<T> parseDecimal(std::string_view part) {
  T v{};
  const auto* end = part.data() + part.size();
  const auto [p, ec] = std::from_chars(part.data(), end, v);
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("parsing \"{}\": value out of range", part));
  if (ec != std::errc() || p != end) return fail(fmt::format("parsing \"{}\": invalid syntax", part));
  return v;
}

// No bytes give 0. The bytes FF 38 first read as 65336; the sign extension then sets every bit
// above the low 16, which gives -200. The size test also keeps the shift count below 64.
std::int64_t signedValue(ByteView b) {
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  // Shorter than 8 bytes: extend the sign of the first byte; longer: the low 64 bits stand.
  if (!b.empty() && b.size() < 8 && (b[0] & 0x80) != 0) v |= ~std::uint64_t{0} << (8 * b.size());
  return static_cast<std::int64_t>(v);
}

// Takes the nine-byte form of a large counter as well: its leading 00 is shifted out at the top
// and the low 64 bits remain.
std::int64_t unsignedValue(ByteView b) {
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return static_cast<std::int64_t>(v);
}

void appendDecimal(std::string& out, std::uint64_t v) {
  // The longest 64-bit decimal has 20 characters, so to_chars cannot run out of room and its error
  // code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void setDecimal(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.assign(buf, r.ptr);
}

// What the datagram says before its bindings; the varbind list is left unread.
struct Header {
  std::int64_t requestId = 0;
  std::int64_t errorStatus = 0;
  ByteView varbinds;
};

// Fields are found by position: version, community, PDU, then request id, error status, error
// index and list inside the PDU. Each read is confined to its parent's value, so an inner length
// cannot reach beyond the element that holds it. Only the tags of the message, the PDU and the
// list are checked.
Result<Header> parseHeader(ByteView datagram) {
  const auto message = readTLV(datagram, 0);
  if (!message || message->tag != kTagSequence) return fail(std::string(kErrNotSnmpSequence));
  const ByteView body = message->value;
  const auto version = readTLV(body, 0);
  if (!version) return fail(version.error());
  const auto community = readTLV(body, version->next);
  if (!community) return fail(community.error());
  const auto pdu = readTLV(body, community->next);
  if (!pdu || pdu->tag != kPduGetResponse) return fail(std::string(kErrNotGetResponse));
  const ByteView fields = pdu->value;
  const auto requestId = readTLV(fields, 0);
  if (!requestId) return fail(requestId.error());
  const auto errorStatus = readTLV(fields, requestId->next);
  if (!errorStatus) return fail(errorStatus.error());
  // Read only to find where the varbind list starts; its value is not kept.
  const auto errorIndex = readTLV(fields, errorStatus->next);
  if (!errorIndex) return fail(errorIndex.error());
  const auto list = readTLV(fields, errorIndex->next);
  if (!list || list->tag != kTagSequence) return fail(std::string(kErrMissingVarbindList));
  return Header{signedValue(requestId->value), signedValue(errorStatus->value), list->value};
}

void fillValue(SnmpValue& v, std::uint8_t tag, ByteView content) {
  // The slot may still hold a value from an earlier reply, so every field but OID is set anew
  // here.
  v.Tag = tag;
  v.Int = 0;
  v.IsInt = false;
  switch (tag) {
    case kTagInteger:
      v.Int = signedValue(content);
      v.IsInt = true;
      setDecimal(v.Str, v.Int);
      break;
    case kTagObjectId:
      decodeOID(content, v.Str);
      break;
    case kTagIpAddress:
      // Cleared before the size test, so an address of the wrong size leaves empty text instead of
      // the slot's old one.
      v.Str.clear();
      if (content.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
          if (i != 0) v.Str.push_back('.');
          appendDecimal(v.Str, content[i]);
        }
      }
      break;
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
      v.Int = unsignedValue(content);
      v.IsInt = true;
      setDecimal(v.Str, v.Int);
      break;
    default: {
      const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
      v.Str.assign(trimBlanks(text));
      break;
    }
  }
}

}  // namespace

Bytes encodeInteger(std::int64_t value) {
  std::uint8_t be[8];
  auto u = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i, u >>= 8) be[i] = static_cast<std::uint8_t>(u & 0xFF);
  // Drop a leading byte while the next one still carries the same sign.
  int start = 0;
  // 128 ends in 00 80 and keeps the 00, since 80 alone would read as -128; it becomes 02 02 00 80.
  // -1 shrinks to a single FF. Stopping at 7 leaves one byte for 0.
  while (start < 7 && ((be[start] == 0x00 && (be[start + 1] & 0x80) == 0) ||
                       (be[start] == 0xFF && (be[start + 1] & 0x80) != 0))) {
    ++start;
  }
  Bytes out;
  out.reserve(2 + 8 - start);
  out.push_back(kTagInteger);
  out.push_back(static_cast<std::uint8_t>(8 - start));
  out.insert(out.end(), be + start, be + 8);
  return out;
}

Result<Bytes> encodeOID(std::string_view oid) {
  std::string_view text = trimBlanks(oid);
  if (text.starts_with('.')) text.remove_prefix(1);
  std::vector<std::string_view> parts;
  // Empty parts are kept, so "1..3" or a trailing dot fails later in parseDecimal instead of being
  // silently joined.
  for (std::size_t pos = 0;;) {
    const auto dot = text.find('.', pos);
    parts.push_back(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() < 2) return fail(std::string(kErrInvalidOid));
  const auto first = parseDecimal<std::int64_t>(parts[0]);
  if (!first) return fail(first.error());
  const auto second = parseDecimal<std::int64_t>(parts[1]);
  if (!second) return fail(second.error());
  // The first two arcs share one sub-identifier: 1.3 becomes 40 * 1 + 3 = 43, the byte 2B.
  Bytes content;
  content.reserve(parts.size() + 4);
  // Unsigned arithmetic: odd first arcs give odd sub-identifiers, never undefined behaviour.
  appendSubidentifier(content, 40 * static_cast<std::uint64_t>(*first) + static_cast<std::uint64_t>(*second));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const auto arc = parseDecimal<std::uint64_t>(parts[i]);
    if (!arc) return fail(arc.error());
    appendSubidentifier(content, *arc);
  }
  return element(kTagObjectId, content);
}

std::int32_t nextRequestId() {
  // Atomic integers wrap on overflow; the mask keeps every id non-negative.
  const std::int32_t v = g_requestCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return v & 0x7FFFFFFF;
}

Result<Packet> buildPacket(int version, std::string_view community, std::uint8_t pduTag,
                           std::span<const std::string> oids) {
  Packet packet;
  packet.requestId = nextRequestId();
  Bytes list;
  list.reserve(oids.size() * 20);
  for (const std::string& oid : oids) {
    auto name = encodeOID(oid);
    if (!name) return fail(name.error());
    // The NULL value goes behind the encoded name in the same buffer, which then is the complete
    // content of one binding.
    name->push_back(kTagNull);
    name->push_back(0x00);
    appendElement(list, kTagSequence, *name);
  }
  Bytes pdu = encodeInteger(packet.requestId);
  const Bytes zero = encodeInteger(0);
  pdu.insert(pdu.end(), zero.begin(), zero.end());  // error-status
  pdu.insert(pdu.end(), zero.begin(), zero.end());  // error-index
  appendElement(pdu, kTagSequence, list);
  Bytes message = encodeInteger(version);
  message.push_back(kTagOctetString);
  appendLength(message, community.size());
  message.insert(message.end(), community.begin(), community.end());
  appendElement(message, pduTag, pdu);
  packet.bytes = element(kTagSequence, message);
  return packet;
}

Result<Tlv> readTLV(ByteView buf, std::size_t pos) {
  if (pos >= buf.size()) return fail(std::string(kErrUnexpectedEof));
  const std::uint8_t tag = buf[pos];
  if (pos + 1 >= buf.size()) return fail(std::string(kErrUnexpectedEofAtLength));
  const std::uint8_t first = buf[pos + 1];
  std::size_t p = pos + 2;
  std::uint64_t len = first;
  if (first >= 0x80) {
    const std::size_t count = first & 0x7F;
    // p is at most buf.size() here, because the length byte was found just before it, so the
    // subtraction cannot wrap.
    if (count == 0 || count > 4 || count > buf.size() - p) return fail(std::string(kErrInvalidBerLength));
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | buf[p + i];
    p += count;
  }
  // Compared with the bytes left instead of adding len to p, so a huge length cannot overflow the
  // test.
  if (len > buf.size() - p) return fail(std::string(kErrValueExceedsPacket));
  return Tlv{tag, buf.subspan(p, static_cast<std::size_t>(len)), p + static_cast<std::size_t>(len)};
}

void decodeOID(ByteView content, std::string& out) {
  out.clear();
  bool first = true;
  std::uint64_t v = 0;
  for (std::uint8_t b : content) {
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) != 0) continue;
    if (first) {
      // Only root arc 2 may have a second arc above 39, so the quotient is capped at 2. 43 gives
      // 1.3, while 1079 gives 2.999 and not 26.39.
      const std::uint64_t arc1 = v / 40 > 2 ? 2 : v / 40;
      appendDecimal(out, arc1);
      out.push_back('.');
      appendDecimal(out, v - 40 * arc1);
      first = false;
    } else {
      out.push_back('.');
      appendDecimal(out, v);
    }
    v = 0;
  }
}

void decodeValue(SnmpValue& v, std::uint8_t tag, ByteView content) { fillValue(v, tag, content); }

std::string decodeOID(ByteView content) {
  std::string out;
  decodeOID(content, out);
  return out;
}

// A non-zero error status is still a successful parse; callers must look at errorStatus
// themselves.
Status parseResponse(ByteView datagram, Response& out) {
  const auto header = parseHeader(datagram);
  if (!header) return fail(header.error());
  out.requestId = header->requestId;
  out.errorStatus = header->errorStatus;
  std::size_t count = 0;
  const ByteView list = header->varbinds;
  for (std::size_t pos = 0; pos < list.size();) {
    const auto binding = readTLV(list, pos);
    if (!binding || binding->tag != kTagSequence) break;
    // Advanced before the name and value are read, so a binding skipped by a continue below cannot
    // be read again.
    pos = binding->next;
    const auto name = readTLV(binding->value, 0);
    if (!name || name->tag != kTagObjectId) continue;
    const auto value = readTLV(binding->value, name->next);
    if (!value) continue;
    switch (value->tag) {
      case kTagNull:
      case kTagNoSuchObject:
      case kTagNoSuchInstance:
      case kTagEndOfMibView:
        continue;
      default:
        break;
    }
    // Reuse the slots (and their strings' storage) the response already holds.
    if (count == out.values.size()) out.values.emplace_back();
    SnmpValue& v = out.values[count++];
    decodeOID(name->value, v.OID);
    fillValue(v, value->tag, value->value);
  }
  // Drops slots left over from an earlier, longer reply.
  out.values.resize(count);
  return {};
}

Result<Response> parseResponse(ByteView datagram) {
  Response out;
  if (auto st = parseResponse(datagram, out); !st) return fail(st.error());
  return out;
}

// Lets sendUDP match a reply to its request before any value is decoded.
Result<std::int64_t> peekResponseId(ByteView datagram) {
  const auto header = parseHeader(datagram);
  if (!header) return fail(header.error());
  return header->requestId;
}

}  // namespace vorda::snmp
