/*
 * Cleans compatibility events, writes them as JSON and derives a hash for spotting repeats.
 * normaliseAnonEvent forces the text fields into their allowed shapes, with keepIf or a full
 * pattern match for identifiers and sanitizeGenericModelForAnon for the free model text. toJson
 * and computeAnonEventDedupeHash do not call it, so an event has to be normalised before it is
 * written out.
 */
#include "diagnostics/anonymous.h"

#include <re2/re2.h>

#include <openssl/evp.h>

#include <array>

#include "common/gofmt.h"
#include "common/text.h"
#include "diagnostics/sanitize.h"
#include "platform/digest.h"

namespace vorda::diagnostics {

namespace {

using platform::sha256Hex;

std::string lowerTrim(std::string_view s) { return toLowerAscii(trimSpace(s)); }

// Addresses a device may write into its model text: IPv4, IPv6, MAC, e-mail, and what follows
// a serial-number label.
const RE2& addressShapes() {
  // Compiled once, on first use, and kept for the life of the process, so no destructor runs at
  // exit while another thread may still match.
  static const RE2* re = new RE2(
      R"((?i)\b(?:\d{1,3}\.){3}\d{1,3}\b)"
      R"(|\b[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,7}\b)"
      R"(|\b(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b)"
      R"(|[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+)"
      R"(|\b(?:s/n|sn)\s*[:#=]\s*[A-Za-z0-9-]{4,})"
      R"(|\bserial(?:\s*(?:no\.?|number|#))?\s*[:#=]?\s*[A-Za-z0-9-]{4,})");
  return *re;
}

bool shaped(std::string_view s, std::string_view extra, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Drops the whole value instead of removing the bad characters: "usb hid" with extra "_-" becomes
// empty because of the space.
std::string keepIf(std::string s, std::string_view extra, size_t max) {
  s = trimSpace(s);
  return shaped(s, extra, max) ? s : std::string();
}

}  // namespace

json::Json toJson(const AnonymousCompatibilityEvent& e) {
  json::Json j = json::Json::object();
  j["event_type"] = e.event_type;
  j["bus"] = e.bus;
  if (!e.usb_vid_pid.empty()) j["usb_vid_pid"] = e.usb_vid_pid;
  if (!e.usb_kernel_driver.empty()) j["usb_kernel_driver"] = e.usb_kernel_driver;
  if (!e.serial_pnp_id.empty()) j["serial_pnp_id"] = e.serial_pnp_id;
  if (e.win32_error_code != 0) j["win32_error_code"] = e.win32_error_code;
  if (!e.snmp_sys_object_id.empty()) j["snmp_sys_object_id"] = e.snmp_sys_object_id;
  if (!e.snmp_version.empty()) j["snmp_version"] = e.snmp_version;
  // Tests whether the flag is set, not its value, so a known false is still written.
  if (e.has_verified_mib) j["has_verified_mib"] = *e.has_verified_mib;
  j["matched_driver"] = e.matched_driver;
  if (!e.ups_generic_model.empty()) j["ups_generic_model"] = e.ups_generic_model;
  j["outcome"] = e.outcome;
  return j;
}

std::string computeAnonEventDedupeHash(const AnonymousCompatibilityEvent& e) {
  // The first non-empty identifier stands for the device: USB, then serial, then SNMP.
  std::string key = trimSpace(e.usb_vid_pid);
  if (key.empty()) key = trimSpace(e.serial_pnp_id);
  if (key.empty()) key = trimSpace(e.snmp_sys_object_id);
  key = toLowerAscii(key);
  // Case and outer white space do not count, and events that differ only in model text, kernel
  // driver or SNMP version share a hash. An empty matched_driver hashes differently once
  // normaliseAnonEvent has made it "none".
  const std::string text = gofmt("%s|%s|%s|%d|%s|%s", lowerTrim(e.event_type), lowerTrim(e.bus), key,
                                 e.win32_error_code, lowerTrim(e.matched_driver), lowerTrim(e.outcome));
  return sha256Hex(text);
}

std::string sanitizeGenericModelForAnon(std::string_view model) {
  std::string s = SanitizeDiagnosticText(trimSpace(model));
  // Runs before the cut: an address split at the 80-byte limit might no longer match and part of
  // it would stay.
  RE2::GlobalReplace(&s, addressShapes(), "");
  s = trimSpace(s);
  // The cut can leave a space at the end, hence the second trim.
  if (s.size() > kMaxAnonModelBytes) s = trimSpace(cutUtf8(s, kMaxAnonModelBytes));
  return s;
}

AnonymousCompatibilityEvent normaliseAnonEvent(AnonymousCompatibilityEvent e) {
  e.event_type = keepIf(e.event_type, "_", 64);
  e.bus = keepIf(e.bus, "", 16);
  e.usb_vid_pid = toLowerAscii(trimSpace(e.usb_vid_pid));
  // Lower-cased first, so "12AB:00FF" is kept as "12ab:00ff", while "12ab" alone is cleared.
  if (!RE2::FullMatch(e.usb_vid_pid, R"([0-9a-f]{4}:[0-9a-f]{4})")) e.usb_vid_pid.clear();
  e.usb_kernel_driver = keepIf(e.usb_kernel_driver, "_-", 32);
  e.serial_pnp_id = keepIf(e.serial_pnp_id, "\\&_:.*-", 128);
  e.snmp_sys_object_id = trimSpace(e.snmp_sys_object_id);
  // Accepts 1 to 128 dotted numbers with an optional leading dot.
  if (!RE2::FullMatch(e.snmp_sys_object_id, R"(\.?[0-9]+(\.[0-9]+){0,127})")) e.snmp_sys_object_id.clear();
  e.snmp_version = keepIf(e.snmp_version, "", 8);
  e.matched_driver = keepIf(e.matched_driver, "_.-", 64);
  // Also covers a name that keepIf has just refused, not only one that came in empty.
  if (e.matched_driver.empty()) e.matched_driver = "none";
  e.ups_generic_model = sanitizeGenericModelForAnon(e.ups_generic_model);
  e.outcome = keepIf(e.outcome, "_", 64);
  return e;
}

}  // namespace vorda::diagnostics
