#pragma once
// SHA-256 as lower-case hex, for the places that name or check content by its digest.

#include <string>
#include <string_view>

namespace vorda::platform {

// Empty only if the digest itself fails.
std::string sha256Hex(std::string_view data);

}  // namespace vorda::platform
