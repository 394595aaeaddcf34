#pragma once
// The cloud portal's HTTPS interface: the base address and the four requests the agent makes.
// Callers build and read the JSON bodies; this layer only sends, bounds and falls back.
//
// Contract of Send:
// - https:// only, the peer's certificate and host name always verified (against the system's
//   roots plus PortalSettings::caFile when set); no redirect is followed.
// - http:// only to an IPv4 address in 127.0.0.0/8 and only with allowPlainHttpLoopback (tests);
//   any other http:// or scheme is refused before a byte is sent.
// - Each exchange (connection, request and answer) ends within LimitsOf(request).timeout.
// - An answer body over LimitsOf(request).maxAnswerBytes is an Error; nothing of it is returned.
// - Any HTTP status is an Answer; the caller judges it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorda::portal {

// Trims blanks and trailing "/", then adds "http://" to a bare IPv4 address or localhost
// (optional port) and "https://" to anything else without a scheme; empty stays empty.
std::string NormalizeServerBaseURL(std::string_view text);

enum class Request {
  Pairing,          // POST /api/v1/agents/pair
  ProfileLookup,    // GET  /api/v1/mib-profiles/lookup?sys_oid=<escaped>
  DiagnosticsReport,  // POST /api/v1/diagnostics/report
  AnonymousEvents,  // POST /api/v1/diagnostics/telemetry
};

// Fixed per request: path, time-out and the most of an answer that is read.
struct RequestLimits {
  std::chrono::milliseconds timeout;
  std::size_t maxAnswerBytes;
};
RequestLimits LimitsOf(Request request);

// The request's path on the portal ("/api/v1/agents/pair", ...); the lookup's without its query.
std::string_view PathOf(Request request);

// Deployment settings (none of them is a secret).
struct PortalSettings {
  std::string defaultBaseURL;                // used when the given base is empty
  std::vector<std::string> alternativeBases;  // a 404 from one of these is retried once at the default
  std::filesystem::path caFile;              // extra trust anchor (tests); empty: the system's
  bool allowPlainHttpLoopback = false;       // http:// only to 127.0.0.0/8 and only when set (tests)
  std::chrono::milliseconds timeoutCeiling{0};  // when set, no exchange waits longer (tests)
};

struct Answer {
  long status = 0;      // HTTP status
  std::string body;     // at most LimitsOf(request).maxAnswerBytes
  std::string url;      // the address that gave this answer (after any fallback)
  std::string base;     // the normalised base that gave it: the given one, or the default after a fallback
};

// Virtual so that callers' tests can stand in a scripted portal.
class PortalClient {
 public:
  explicit PortalClient(PortalSettings settings) : settings_(std::move(settings)) {}
  virtual ~PortalClient() = default;

  // `base` is the operator's address (pairing) or the paired server URL; it is normalised
  // here. An empty base uses the default portal, except for the profile lookup, which then
  // sends nothing and returns an Error. A transport failure, a refused address, an answer
  // over the size limit or a time-out is an Error; any HTTP status is an Answer.
  // `payload` is the JSON body of the three POST requests; for ProfileLookup it is the
  // sysObjectID, escaped into the query. A pairing base whose path already holds "/api/" is
  // the endpoint itself. Pairing and the uploads that get a 404 from one of the alternative
  // bases are sent once more to the default base; an answer to that replaces the first one.
  virtual Result<Answer> Send(Request request, std::string_view base, std::string_view payload);
  Result<Answer> LookupProfile(std::string_view base, std::string_view sysOid);

  const PortalSettings& settings() const { return settings_; }

 private:
  PortalSettings settings_;
};

}  // namespace vorda::portal
