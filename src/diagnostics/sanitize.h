#pragma once
// Masking of secrets in every free text that leaves the agent for support (the diagnostics
// report and the anonymous compatibility events), and the two tail cutters of the report.
//
// The sanitiser replaces with "[REDACTED]": passwords in URLs, bearer tokens, pairing codes,
// community lists, the values of driver options and of keys named like a secret (also with a
// prefix: `smtp_password`, `x-auth-token`, `snmp_communities`), the argument of " -c " and the
// word after NUT's PASSWORD command. JSON members keep their key and get the mask in double
// quotes, so JSON stays JSON.
//
// The cutters never split a UTF-8 character, and what they return is valid UTF-8 (invalid
// bytes of the input become U+FFFD), so the report's JSON writer always accepts it.
// All three keep no state and may run on any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorda::diagnostics {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kTruncatedMarker = "...[truncated]...";

std::string SanitizeDiagnosticText(std::string_view text);

// The last n lines of text (CR LF read as LF, trailing line breaks dropped), masked.
std::string TailAndSanitizeLines(std::string_view text, int n);

// The last n bytes of text, cut at a line boundary: a partial first line is dropped and the
// marker and a line break go in front (so the result may exceed n by up to 17 bytes). The
// cut point moves forward to the next character boundary when it falls inside a character.
std::string TruncateTailBytes(std::string_view text, long long n);

}  // namespace vorda::diagnostics
