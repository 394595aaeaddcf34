/*
 * Hashes the input with OpenSSL's one-shot digest call and spells the result out as hex text.
 */
#include "platform/digest.h"

#include <array>

#include <openssl/evp.h>

namespace vorda::platform {

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble goes first: 0x3c becomes "3c".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace vorda::platform
