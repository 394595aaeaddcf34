// The recipient-list parser and the header cleaner on arbitrary text: no crash, and nothing that
// comes out can hold a line break (it would become an SMTP command or a header line).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "smtpnotify/smtp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = vorda::smtpnotify::ParseRecipientAddresses(text)) {
    if (list->empty()) __builtin_trap();
    for (const auto& a : *list) {
      if (a.empty() || a.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
  }
  if (vorda::smtpnotify::sanitizeHeaderLine(text).find_first_of("\r\n") != std::string::npos) __builtin_trap();
  (void)vorda::smtpnotify::buildSmtpHelloDomain(text);
  return 0;
}
