// One received SNMP datagram: the reply reader, its header-only form, the element reader walked
// over the whole buffer, and OID decoding of every element's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "snmp/ber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::snmp;
  const ByteView wire(data, size);

  const auto fresh = parseResponse(wire);
  const auto peek = peekResponseId(wire);
  // The exchange trusts the header-only form to accept exactly what the full reader accepts.
  if (fresh.has_value() != peek.has_value()) std::abort();
  if (fresh && fresh->requestId != *peek) std::abort();

  // A reused response must read the same as a fresh one.
  static Response reused;
  const auto again = parseResponse(wire, reused);
  if (fresh.has_value() != again.has_value()) std::abort();
  if (fresh && reused.values != fresh->values) std::abort();

  // Flat element walk; every element stays inside the buffer and the walk always advances.
  for (size_t pos = 0; pos < size;) {
    const auto tlv = readTLV(wire, pos);
    if (!tlv) break;
    if (tlv->next <= pos || tlv->next > size) std::abort();
    if (tlv->value.data() < data || tlv->value.data() + tlv->value.size() > data + size) std::abort();
    (void)decodeOID(tlv->value);  // only checked for staying in bounds
    pos = tlv->next;
  }
  (void)decodeOID(wire);  // the whole buffer as OID content
  return 0;
}
