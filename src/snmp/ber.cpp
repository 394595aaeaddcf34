#include "snmp/ber.h"

#include <atomic>

namespace vorda::snmp {

namespace {
std::atomic<std::int32_t> g_requestCounter{1000};
}

Bytes encodeInteger(std::int64_t) { return {}; }
Result<Bytes> encodeOID(std::string_view) { return fail(std::string(kErrInvalidOid)); }

std::int32_t nextRequestId() {
  const std::int32_t v = g_requestCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return v & 0x7FFFFFFF;
}

Result<Packet> buildPacket(int, std::string_view, std::uint8_t, std::span<const std::string>) {
  return fail(std::string(kErrInvalidOid));
}
Result<Tlv> readTLV(ByteView, std::size_t) { return fail(std::string(kErrUnexpectedEof)); }
std::string decodeOID(ByteView) { return {}; }
void decodeOID(ByteView, std::string& out) { out.clear(); }
Result<Response> parseResponse(ByteView) { return fail(std::string(kErrNotSnmpSequence)); }
Status parseResponse(ByteView, Response&) { return fail(std::string(kErrNotSnmpSequence)); }

}  // namespace vorda::snmp
