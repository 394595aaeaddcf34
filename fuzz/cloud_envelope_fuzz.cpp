// The signed envelope of a cloud profile answer: any body either fails or yields a payload that
// is a slice of the body itself, and the signature check never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mibstore/cloud_envelope.h"
#include "mibstore/mib_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto env = vorda::mibstore::decodeCloudEnvelope(body);
  if (!env) return 0;
  if (body.find(env->Payload) == std::string_view::npos) std::abort();
  static const std::vector<uint8_t> key(32, 7);
  (void)vorda::mibstore::verifyEd25519Hex(key, env->SignatureEd25519, env->Payload);
  (void)vorda::mibstore::decodeCompiledModule(env->Payload);
  return 0;
}
