// The page's settings records are outside input: reading them never throws or crashes, what a
// save would store is always in range, and the masked SNMPv3 view never carries a secret.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/app_settings.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(input);
  if (!parsed) return 0;
  if (auto in = app::discoverySettingsInputFromJson(*parsed, app::AgentConfig{})) {
    const auto n = app::normalizeDiscoverySettings(*in);
    if (n.pollIntervalSec < 3 || n.pollIntervalSec > app::kMaxPollIntervalSec) __builtin_trap();
    if (n.trapPort < 1 || n.trapPort > 65535) __builtin_trap();
    if (n.communities.empty()) __builtin_trap();
    for (const auto& c : n.communities) {
      if (c.empty() || c.find(',') != std::string::npos) __builtin_trap();
    }
  }
  if (auto in = app::snmpV3SettingsInputFromJson(*parsed)) {
    dpapi::SnmpV3Credentials stored;
    stored.AuthPassword = "stored-auth-secret";
    stored.PrivPassword = "stored-priv-secret";
    stored.WriteCommunity = "stored-write-secret";
    if (auto next = app::resolveSnmpV3SettingsInput(stored, *in)) {
      if (next->WriteCommunity != stored.WriteCommunity) __builtin_trap();
      if (next->AuthPassword.empty() || next->PrivPassword.empty()) __builtin_trap();  // never erased
      const std::string masked = json::dump(app::maskedSnmpV3Settings(*next), false);
      for (std::string_view secret : {"stored-auth-secret", "stored-priv-secret", "stored-write-secret"}) {
        // A record may carry the same text in a field that is no secret (a user name).
        if (input.find(secret) != std::string_view::npos) continue;
        if (masked.find(secret) != std::string::npos) __builtin_trap();
      }
    }
  }
  return 0;
}
