#pragma once
// The signed envelope of a cloud profile lookup answer, and its checks.
//
// The payload is signed as the exact bytes it has in the body, so the envelope is read twice:
// by the JSON parser for its fields and by a small scanner that finds where the top-level
// "payload" value starts and ends. Keys match regardless of letter case; of repeated keys the
// last one counts (as for the parser). The body is untrusted: nesting is bounded, and anything
// that does not read as one JSON object fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorda::mibstore {

struct CloudSignedBundleEnvelope {
  int64_t SchemaVersion = 0;
  std::string SHA256;            // optional hex digest of the payload bytes
  std::string SignatureEd25519;  // hex, 64 bytes
  std::string Payload;           // the payload's exact bytes in the body
};

Result<CloudSignedBundleEnvelope> decodeCloudEnvelope(std::string_view body);

// Plain Ed25519 (no pre-hash, no context) of message under a 32-byte public key; signatureHex,
// blanks trimmed, must decode to exactly 64 bytes.
bool verifyEd25519Hex(const std::vector<uint8_t>& publicKey, std::string_view signatureHex, std::string_view message);
// Lower-case hex SHA-256.
std::string sha256Hex(std::string_view bytes);

}  // namespace vorda::mibstore
