/*
 * Reads SNMP messages straight from the datagram bytes and turns an inform into its reply. The
 * readers walk a message with readTLV, where `next` of one element is the position of the
 * following one, so fields are read in wire order even when their values are not kept.
 * peekSnmpEnvelope stops at the header and reports through ok, while parseTrapMessage goes on to
 * the bindings and fails with a text. The views point into the caller's datagram, which must stay
 * unchanged during a call.
 */
#include "trapreceiver/trap_packet.h"

#include "common/gofmt.h"

namespace vorda::trapreceiver {
namespace {

using snmp::ByteView;
using snmp::readTLV;

// Big-endian and without sign: the bytes 01 02 give 1 * 256 + 2 = 258, and a lone FF gives 255,
// not -1. Callers pass one or two bytes, so the shift cannot overflow.
std::int64_t unsignedSmall(ByteView b) {
  std::int64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

// The tag is passed on as INTEGER whatever the element carried, so callers check the real tag
// first.
std::int64_t signedValue(ByteView b) {
  snmp::SnmpValue v;
  snmp::decodeValue(v, snmp::kTagInteger, b);
  return v.Int;
}

std::string asText(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Reads the bindings of a varbind list into out; a binding that does not read ends the list.
Status readBindings(ByteView list, std::vector<snmp::SnmpValue>& out) {
  // pos moves on once the binding's own frame has been read, so a `continue` below skips just that
  // binding. A broken frame gives no position for the next one and ends the loop; the bindings
  // read so far are kept and the result is still success.
  for (std::size_t pos = 0; pos < list.size();) {
    const auto binding = readTLV(list, pos);
    if (!binding || binding->tag != snmp::kTagSequence) break;
    pos = binding->next;
    const auto name = readTLV(binding->value, 0);
    if (!name || name->tag != snmp::kTagObjectId) continue;
    const auto value = readTLV(binding->value, name->next);
    if (!value) continue;
    // Checked before the append: the 256th readable binding is stored, a 257th fails the whole
    // message. Skipped bindings do not count.
    if (out.size() >= kMaxTrapBindings) return fail("too many variable bindings");
    snmp::SnmpValue& v = out.emplace_back();
    snmp::decodeOID(name->value, v.OID);
    snmp::decodeValue(v, value->tag, value->value);
    // Numbers of every kind read as integers, like the library's conversion.
    if (v.IsInt) v.Tag = snmp::kTagInteger;
  }
  return {};
}

}  // namespace

SnmpEnvelope peekSnmpEnvelope(ByteView datagram) {
  SnmpEnvelope env;
  const auto message = readTLV(datagram, 0);
  if (!message || message->tag != snmp::kTagSequence) return env;
  const auto version = readTLV(message->value, 0);
  if (!version || version->tag != snmp::kTagInteger || version->value.empty() || version->value.size() > 2) {
    return env;
  }
  env.version = static_cast<int>(unsignedSmall(version->value));
  // Other versions need nothing more from the envelope, so even a version such as 2 comes back
  // with ok true and the caller has to sort it out.
  if (env.version != 3) {
    env.ok = true;
    return env;
  }
  const auto header = readTLV(message->value, version->next);
  if (!header || header->tag != snmp::kTagSequence) return env;
  const auto secParams = readTLV(message->value, header->next);
  if (!secParams || secParams->tag != snmp::kTagOctetString) return env;
  const auto inner = readTLV(secParams->value, 0);
  if (!inner || inner->tag != snmp::kTagSequence) return env;
  const auto engine = readTLV(inner->value, 0);
  if (!engine || engine->tag != snmp::kTagOctetString) return env;
  // An empty engine identifier is accepted and differs from a missing one, which returned above
  // with ok false. From here on, fields that do not read leave ok true and userName empty.
  env.engineId = asText(engine->value);
  env.ok = true;
  const auto boots = readTLV(inner->value, engine->next);
  if (!boots) return env;
  const auto time = readTLV(inner->value, boots->next);
  if (!time) return env;
  const auto user = readTLV(inner->value, time->next);
  if (!user || user->tag != snmp::kTagOctetString) return env;
  env.userName = asText(user->value);
  return env;
}

Result<TrapMessage> parseTrapMessage(ByteView datagram) {
  const auto message = readTLV(datagram, 0);
  if (!message || message->tag != snmp::kTagSequence) return fail(std::string(snmp::kErrNotSnmpSequence));
  const ByteView body = message->value;
  const auto version = readTLV(body, 0);
  if (!version) return fail(version.error());
  if (version->tag != snmp::kTagInteger || version->value.empty() || version->value.size() > 2) {
    return fail("invalid SNMP version");
  }
  TrapMessage out;
  out.pdu.version = static_cast<int>(unsignedSmall(version->value));
  // Version 3 is refused here; processDatagram hands it to the snmp component instead.
  if (out.pdu.version != snmp::kVersion1 && out.pdu.version != snmp::kVersion2c) {
    return fail(gofmt("unsupported SNMP version %d", out.pdu.version));
  }
  const auto community = readTLV(body, version->next);
  if (!community) return fail(community.error());
  if (community->tag != snmp::kTagOctetString) return fail("missing community");
  out.community = asText(community->value);
  const auto pdu = readTLV(body, community->next);
  if (!pdu) return fail(pdu.error());
  out.pduType = pdu->tag;
  const ByteView fields = pdu->value;
  ByteView list;
  if (pdu->tag == kPduTrapV1) {
    if (out.pdu.version != snmp::kVersion1) return fail("SNMPv1 Trap PDU in an SNMPv2c message");
    const auto enterprise = readTLV(fields, 0);
    if (!enterprise) return fail(enterprise.error());
    if (enterprise->tag != snmp::kTagObjectId) return fail("missing enterprise OID");
    out.pdu.enterprise = snmp::decodeOID(enterprise->value);
    // The agent address is read only to find where the generic number starts; its content is not
    // looked at. The time stamp below is stepped over in the same way.
    const auto agentAddr = readTLV(fields, enterprise->next);
    if (!agentAddr) return fail(agentAddr.error());
    const auto generic = readTLV(fields, agentAddr->next);
    if (!generic) return fail(generic.error());
    const auto specific = readTLV(fields, generic->next);
    if (!specific) return fail(specific.error());
    if (generic->tag != snmp::kTagInteger || specific->tag != snmp::kTagInteger) {
      return fail("invalid generic or specific trap number");
    }
    out.pdu.genericTrap = signedValue(generic->value);
    out.pdu.specificTrap = signedValue(specific->value);
    const auto stamp = readTLV(fields, specific->next);
    if (!stamp) return fail(stamp.error());
    const auto bindings = readTLV(fields, stamp->next);
    if (!bindings || bindings->tag != snmp::kTagSequence) return fail(std::string(snmp::kErrMissingVarbindList));
    list = bindings->value;
  } else if (pdu->tag == kPduTrapV2 || pdu->tag == kPduInform) {
    // PDU type and message version must agree in both directions: a v2 trap or inform in a version
    // 1 message fails here, a v1 trap in a v2c message failed above.
    if (out.pdu.version != snmp::kVersion2c) return fail("SNMPv2 PDU in an SNMPv1 message");
    const auto requestId = readTLV(fields, 0);
    if (!requestId) return fail(requestId.error());
    const auto errorStatus = readTLV(fields, requestId->next);
    if (!errorStatus) return fail(errorStatus.error());
    const auto errorIndex = readTLV(fields, errorStatus->next);
    if (!errorIndex) return fail(errorIndex.error());
    if (requestId->tag != snmp::kTagInteger || errorStatus->tag != snmp::kTagInteger ||
        errorIndex->tag != snmp::kTagInteger) {
      return fail("invalid request id or error fields");
    }
    out.requestId = signedValue(requestId->value);
    const auto bindings = readTLV(fields, errorIndex->next);
    if (!bindings || bindings->tag != snmp::kTagSequence) return fail(std::string(snmp::kErrMissingVarbindList));
    list = bindings->value;
  } else {
    return fail(gofmt("not a trap PDU (0x%02X)", static_cast<unsigned>(pdu->tag)));
  }
  if (auto st = readBindings(list, out.pdu.varbinds); !st) return fail(st.error());
  return out;
}

Result<snmp::Bytes> informResponse(ByteView datagram) {
  const auto message = readTLV(datagram, 0);
  if (!message || message->tag != snmp::kTagSequence) return fail(std::string(snmp::kErrNotSnmpSequence));
  const ByteView body = message->value;
  const auto version = readTLV(body, 0);
  if (!version) return fail(version.error());
  const auto community = readTLV(body, version->next);
  if (!community) return fail(community.error());
  const auto pdu = readTLV(body, community->next);
  if (!pdu) return fail(pdu.error());
  if (pdu->tag != kPduInform) return fail("not an InformRequest");
  const auto requestId = readTLV(pdu->value, 0);
  if (!requestId) return fail(requestId.error());
  const auto errorStatus = readTLV(pdu->value, requestId->next);
  if (!errorStatus || errorStatus->tag != snmp::kTagInteger) return fail("invalid error status");
  const auto errorIndex = readTLV(pdu->value, errorStatus->next);
  if (!errorIndex || errorIndex->tag != snmp::kTagInteger) return fail("invalid error index");

  // Offsets into the datagram: every view above points into it.
  snmp::Bytes out(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(message->next));
  // Works only for views into datagram. out is a copy from the same first byte, so one offset
  // serves both.
  const auto offset = [&](ByteView v) { return static_cast<std::size_t>(v.data() - datagram.data()); };
  // The PDU's tag sits right before its length bytes; find it from the start of its content.
  const std::size_t pduStart = offset(body) + community->next;
  // With a two-byte message header, a three-byte version and the community `public` (2 + 6 bytes),
  // the body starts at 2 and community->next is 11, so the tag is at 13.
  out[pduStart] = snmp::kPduGetResponse;
  // The contents are zeroed at their old length: 00 05 becomes 00 00, which still reads as zero.
  // Shortening a field would mean rewriting each enclosing length.
  for (const ByteView v : {errorStatus->value, errorIndex->value}) {
    const std::size_t at = offset(v);
    for (std::size_t i = 0; i < v.size(); ++i) out[at + i] = 0;
  }
  return out;
}

}  // namespace vorda::trapreceiver
