#pragma once
// Text helpers shared by every component: UTF-8 handling and ASCII case rules.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorda {

bool isValidUtf8(std::string_view s);
// Replaces every invalid byte sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view s);
// Trims leading and trailing white space (ASCII and Unicode white space, as Go's TrimSpace).
std::string trimSpace(std::string_view s);
// The same bounds as trimSpace, without a copy.
std::string_view trimSpaceView(std::string_view s);
// At most maxBytes bytes of s, cut at a character boundary (never inside a UTF-8 sequence).
std::string cutUtf8(std::string_view s, size_t maxBytes);
// At most maxChars characters of s (invalid bytes count as one character each).
std::string truncateChars(std::string_view s, size_t maxChars);

std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool hasPrefixFold(std::string_view s, std::string_view prefix);
std::vector<std::string> splitFields(std::string_view s);  // split on runs of ASCII white space

}  // namespace vorda
