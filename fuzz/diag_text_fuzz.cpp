// The diagnostics sanitiser and tail cutters on arbitrary bytes: no crash, every output is valid
// UTF-8 that a strict JSON writer accepts, and the byte cutter and the model cut keep their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "diagnostics/anonymous.h"
#include "diagnostics/sanitize.h"

namespace {

void mustBeStrictJsonText(const std::string& s) {
  if (!vorda::isValidUtf8(s)) __builtin_trap();
  try {
    (void)nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long long n = static_cast<long long>(data[0]) * 4 + data[1] - 16;  // -16 .. 1019
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::string masked = vorda::diagnostics::SanitizeDiagnosticText(text);
  mustBeStrictJsonText(masked);
  mustBeStrictJsonText(vorda::diagnostics::TailAndSanitizeLines(text, static_cast<int>(n % 64)));

  const std::string cut = vorda::diagnostics::TruncateTailBytes(text, n);
  mustBeStrictJsonText(cut);
  if (n <= 0 && !cut.empty()) __builtin_trap();
  // The bound holds in bytes of the input; invalid input bytes may grow into U+FFFD.
  if (vorda::isValidUtf8(text) && n > 0 && cut.size() > static_cast<size_t>(n) + 17) __builtin_trap();

  const std::string model = vorda::diagnostics::sanitizeGenericModelForAnon(text);
  mustBeStrictJsonText(model);
  if (model.size() > vorda::diagnostics::kMaxAnonModelBytes) __builtin_trap();
  return 0;
}
