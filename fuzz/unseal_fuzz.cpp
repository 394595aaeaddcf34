// Unsealing of bytes read from a sealed file: any input fails cleanly or opens, and whatever is
// sealed opens again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/data_protection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::platform;
  SealKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view entropy = "0123456789012345678901234567890123";
  (void)unsealWithKey(key, bytes, entropy);
  auto sealed = sealWithKey(key, bytes, "fuzz", entropy);
  if (!sealed) __builtin_trap();
  auto opened = unsealWithKey(key, *sealed, entropy);
  if (!opened || *opened != bytes) __builtin_trap();
  return 0;
}
