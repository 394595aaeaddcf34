#pragma once
// Anonymous compatibility events: hardware identifiers, driver names, a generic model text,
// outcomes and error codes, nothing else. No field holds a host name, an address or a serial
// number; the model text is masked, stripped of anything shaped like an address and cut to
// 80 bytes, and the identifier fields keep only their strict shapes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vorda::diagnostics {

inline constexpr std::string_view kAnonSchema = "vordaagent_anon_telemetry_v1";
inline constexpr size_t kMaxAnonModelBytes = 80;

struct AnonymousCompatibilityEvent {
  std::string event_type;
  std::string bus;
  std::string usb_vid_pid;
  std::string usb_kernel_driver;
  std::string serial_pnp_id;
  int win32_error_code = 0;
  std::string snmp_sys_object_id;
  std::string snmp_version;
  std::optional<bool> has_verified_mib;
  std::string matched_driver;
  std::string ups_generic_model;
  std::string outcome;
};

// Keys in their fixed order; empty texts, a zero code and an unset flag are left out.
json::Json toJson(const AnonymousCompatibilityEvent& e);

std::string computeAnonEventDedupeHash(const AnonymousCompatibilityEvent& e);

// Trimmed, masked, addresses removed, at most 80 bytes (never inside a character), trimmed.
std::string sanitizeGenericModelForAnon(std::string_view model);

// The event with every field in its allowed shape: identifiers that do not look like
// identifiers are dropped, the model is cleaned, an empty matched driver reads "none".
AnonymousCompatibilityEvent normaliseAnonEvent(AnonymousCompatibilityEvent e);

}  // namespace vorda::diagnostics
