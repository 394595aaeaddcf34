// The firewall layer's reading of `ufw status verbose` on arbitrary text: no crash, and a port
// outside every rule is only let in by a default of allow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host_firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int port = (data[0] << 8 | data[1]) % 65536;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)vorda::platform::HostFirewall::ufwStatusAllowsUdp(text, port);
  (void)vorda::platform::HostFirewall::ufwStatusAllowsUdp(text, 162);
  // No rule line at all: only the default policy can let it in.
  if (text.find_first_of("0123456789AaLRD") == std::string::npos &&
      vorda::platform::HostFirewall::ufwStatusAllowsUdp(text, port)) {
    __builtin_trap();
  }
  return 0;
}
