// The portal's pairing answer and error answers: any body is read or refused cleanly; a refusal
// never quotes the body, the operator's message stays one bounded line, and a code is normalised
// to a stable form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dpapi/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::dpapi;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto creds = parsePairingAnswer(body, "UPS-ABCD-EFG", "https://portal.example");
  if (creds && (creds->MqttHost.empty() || creds->MqttPort < 1)) __builtin_trap();
  const std::string message = extractServerErrorMessage(500, body);
  if (message.empty() || message.size() > 320 || message.find('\n') != std::string::npos) __builtin_trap();
  const std::string code = NormalizePairingCode(body);
  if (NormalizePairingCode(code) != code) __builtin_trap();
  (void)maskPairingCode(body, body.substr(0, 12));
  return 0;
}
