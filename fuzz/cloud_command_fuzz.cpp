// A cloud command message is outside text: decoding never throws or crashes, an issue time
// parses or not, and whatever command and parameter it carries either are refused or go onto
// the upsd line as one quoted value with nothing that could end the line or the quotes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_commands.h"
#include "common/text.h"
#include "nutmanager/nut_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = app::decodeInboundCloudCommand(text);
  (void)app::parseCommandIssuedTime(text);
  if (!env) return 0;
  (void)app::parseCommandIssuedTime(env->issued_at);
  const std::string command = trimSpace(env->command);
  if (nutmanager::isValidInstantCommandName(command) &&
      command.find_first_of(" \t\r\n\"\\") != std::string::npos)
    __builtin_trap();
  if (auto q = nutmanager::quoteNutCommandValue(trimSpace(env->param))) {
    if (q->size() < 2 || q->front() != '"' || q->back() != '"') __builtin_trap();
    // Inside the quotes every quote and backslash is escaped, and no control byte is left.
    for (size_t i = 1; i + 1 < q->size(); ++i) {
      const auto c = static_cast<unsigned char>((*q)[i]);
      if (c < 0x20 || c == 0x7f) __builtin_trap();
      if (c == '\\') {
        if (i + 2 >= q->size() || ((*q)[i + 1] != '\\' && (*q)[i + 1] != '"')) __builtin_trap();
        ++i;
      } else if (c == '"') {
        __builtin_trap();
      }
    }
  }
  (void)app::mapNutCommandsToOptions({command, env->instcmd});
  return 0;
}
