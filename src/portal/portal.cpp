#include "portal/portal.h"

#include <re2/re2.h>

#include "common/text.h"

namespace vorda::portal {

std::string NormalizeServerBaseURL(std::string_view text) {
  std::string s(trimSpace(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return s;
  const std::string lower = toLowerAscii(s);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return s;
  static const RE2 kLocal(R"(^(\d{1,3}\.){3}\d{1,3}(:\d+)?$|^localhost(:\d+)?$)");
  return (RE2::FullMatch(lower, kLocal) ? "http://" : "https://") + s;
}

RequestLimits LimitsOf(Request request) {
  using std::chrono::milliseconds;
  switch (request) {
    case Request::Pairing: return {milliseconds(12000), 64 * 1024};
    case Request::ProfileLookup: return {milliseconds(3500), 2 * 1024 * 1024};
    case Request::DiagnosticsReport: return {milliseconds(15000), 64 * 1024};
    case Request::AnonymousEvents: return {milliseconds(5000), 64 * 1024};
  }
  return {milliseconds(5000), 64 * 1024};
}

// Least form until the HTTPS client lands: nothing is sent.
Result<Answer> PortalClient::Send(Request, std::string_view, std::string_view) {
  return std::unexpected(Error("the cloud portal client is not available in this build"));
}

Result<Answer> PortalClient::LookupProfile(std::string_view base, std::string_view sysOid) {
  (void)sysOid;
  return Send(Request::ProfileLookup, base, {});
}

}  // namespace vorda::portal
