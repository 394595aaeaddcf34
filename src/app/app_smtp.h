#pragma once
// The page's e-mail settings record and how page input becomes SMTP settings.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "dpapi/credentials.h"

namespace vorda::app {

// The mask the page shows for, and sends back to keep, a stored password.
inline constexpr const char* kSecretMask = "********";

struct SmtpSettingsInput {
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  std::string security_mode;
  std::string username;
  std::string password;  // kSecretMask: the stored one
  std::string from_address;
  std::string to_addresses;
  bool alert_on_battery = true;
  int64_t on_battery_delay_sec = 30;
  bool alert_any_alarm = true;
  bool alert_low_battery = true;
  bool alert_os_shutdown = true;
  bool alert_restored = true;
};

// Reads the page's record: a key left out keeps its default; a record that is not an object or
// a key of the wrong type is refused with its name.
Result<SmtpSettingsInput> smtpSettingsInputFromJson(const json::Json& j);

// Page input as SMTP settings, with the stored password where the page sent the mask (or an
// empty password with the stored user name). With sameServerOnly, the stored password is kept
// only when host, port and user name are those stored: neither a test mail nor a save for
// another server carries the stored password there (it is empty until the user types one).
dpapi::SmtpCredentials resolveSmtpCredentialsInput(const std::filesystem::path& root, const SmtpSettingsInput& in,
                                                   bool sameServerOnly = false);

}  // namespace vorda::app
