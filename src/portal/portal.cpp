/*
 * Sends one request at a time to the cloud portal and returns the status and body of the answer.
 * Send settles the base address, endpoint builds the full URL, and exchange checks that URL before
 * libcurl opens a connection, then runs the transfer within the limits of the request kind. An
 * HTTP error status is a normal answer; a Result fails when no complete answer was obtained or the
 * request was not sent. That difference matters to Send, which reacts to a 404 from a configured
 * alternative base by trying the default base once.
 */
#include "portal/portal.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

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
  // Reached only by a value outside the enumerators; it still gets a finite time and size.
  return {milliseconds(5000), 64 * 1024};
}

std::string_view PathOf(Request request) {
  switch (request) {
    case Request::Pairing: return "/api/v1/agents/pair";
    case Request::ProfileLookup: return "/api/v1/mib-profiles/lookup";
    case Request::DiagnosticsReport: return "/api/v1/diagnostics/report";
    case Request::AnonymousEvents: return "/api/v1/diagnostics/telemetry";
  }
  return "/";
}

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The global set-up of libcurl must come before the first easy handle, and call_once keeps threads
// that arrive together from running it twice.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Query escaping of a value: unreserved characters stay, everything else is %XX.
std::string escapeQueryValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xE9 gives the indexes 14 and 9, hence "%E9", where
  // a negative char would index outside the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool isLoopbackIPv4(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// The scheme allowed for this address, read with libcurl's own parser so that what is checked
// is what is dialled.
Result<std::string> checkedScheme(const std::string& url, const PortalSettings& settings, bool& loopback) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("invalid cloud portal address {}", url));
  }
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  (void)curl_url_get(u.get(), CURLUPART_SCHEME, &rawScheme, 0);  // absent parts stay null
  (void)curl_url_get(u.get(), CURLUPART_HOST, &rawHost, 0);
  // libcurl allocated both texts, so they must go back through curl_free on each return below.
  std::unique_ptr<char, CurlTextDeleter> scheme(rawScheme), host(rawHost);
  const std::string s = scheme ? toLowerAscii(scheme.get()) : "";
  const std::string h = host ? host.get() : "";
  if (h.empty()) return fail(fmt::format("invalid cloud portal address {}", url));
  // Names under "invalid" never resolve (RFC 6761); they are not even asked of the resolver, so a
  // build left with a placeholder address sends nothing anywhere.
  const std::string lowerHost = toLowerAscii(h);
  // The leading dot keeps a name such as "notinvalid" out of this test.
  if (lowerHost == "invalid" || lowerHost.ends_with(".invalid") || lowerHost.ends_with(".invalid.")) {
    return fail(fmt::format("the cloud portal address {} is a placeholder, not a real address", url));
  }
  // Set before the scheme is judged, because exchange also needs it to bypass a proxy. The earlier
  // returns leave the caller's value untouched.
  loopback = isLoopbackIPv4(h);
  if (s == "https") return s;
  if (s == "http") {
    if (settings.allowPlainHttpLoopback && loopback) return s;
    return fail(fmt::format("refusing plain http:// to the cloud portal ({}): only https:// is allowed", url));
  }
  return fail(fmt::format("unsupported cloud portal address {}: only https:// is allowed", url));
}

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool over = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The body never grows past the cap, so the subtraction cannot wrap. With a cap of 65536 and
  // 60000 bytes held, 5536 remain and a piece of 6000 is refused whole.
  if (n > sink->cap - sink->body.size()) {
    sink->over = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// Adds the extra trust anchor to the roots libcurl already loaded (instead of replacing them).
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Performs a single transfer with a fresh handle. The payload is the body of a POST; for a lookup
// it is already part of the URL and is not sent again.
Result<Answer> exchange(const PortalSettings& settings, Request request, const std::string& url,
                        std::string_view payload) {
  const bool post = request != Request::ProfileLookup;
  const char* method = post ? "POST" : "GET";
  RequestLimits limits = LimitsOf(request);
  // The ceiling can only shorten a timeout: 2000 ms cuts 15000 ms to 2000 ms but leaves 1500 ms
  // alone. Zero or less means no ceiling.
  if (settings.timeoutCeiling.count() > 0) limits.timeout = std::min(limits.timeout, settings.timeoutCeiling);
  auto what = [&](std::string_view why) { return Error(fmt::format("{} {}: {}", method, url, why)); };

  bool loopback = false;
  auto scheme = checkedScheme(url, settings, loopback);
  if (!scheme) return fail(scheme.error());
  const std::string caFile = settings.caFile.string();
  if (!caFile.empty()) {
    std::error_code ec;
    // Tested up front so that a wrong path is reported by name, not as a failure of the TLS
    // set-up.
    if (!std::filesystem::is_regular_file(settings.caFile, ec)) {
      return fail(what(fmt::format("cannot read the trust anchor file {}", caFile)));
    }
  }

  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(what("cannot create an HTTP client"));
  CURL* c = easy.get();
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto addHeader = [&](const char* h) {
    // On failure the append returns null and leaves the old list intact, so ownership changes
    // hands only on success.
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (next != nullptr) {
      (void)headers.release();  // now owned by `next`
      headers.reset(next);
    }
  };
  addHeader("Accept: application/json");
  if (post) {
    addHeader("Content-Type: application/json");
    addHeader("Expect:");  // no 100-continue round trip
  }

  Sink sink;
  sink.cap = limits.maxAnswerBytes;
  char errorText[CURL_ERROR_SIZE] = {};
  const long timeoutMs = static_cast<long>(limits.timeout.count());

  // The chain stops at the first option refused, and nothing is sent then. Limiting the protocols
  // to the checked scheme and leaving redirects off keep the transfer on the address that was
  // checked; a 3xx comes back as an ordinary status. The URL text is copied by libcurl, but the
  // header list, the sink and the error buffer are used in place and must live through the
  // transfer.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme->c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxAnswerBytes)) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, "VordaAgent/1.0") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (ok && post) {
    // A string_view need not end in a zero byte, so the length is given explicitly. libcurl does
    // not copy the body: the caller's bytes must stay valid until the transfer ends.
    ok = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data()) == CURLE_OK;
  }
  // A proxy from the environment never sees a loopback exchange.
  if (ok && loopback) ok = curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK;
  if (ok && !caFile.empty()) {
    // The callback receives the address of the local caFile, which outlives the transfer below.
    ok = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile) == CURLE_OK;
  }
  if (!ok) return fail(what("the HTTP client refused its settings"));

  const CURLcode rc = curl_easy_perform(c);
  // Both paths mean too large: a declared length over the limit is stopped by libcurl, an
  // undeclared one by onBody. This comes before the general test, which would report only a write
  // error for the second.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(what(fmt::format("the answer is larger than {} bytes", limits.maxAnswerBytes)));
  }
  if (rc != CURLE_OK) return fail(what(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
  Answer answer;
  (void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);  // stays 0 when unknown
  answer.body = std::move(sink.body);
  answer.url = url;
  return answer;
}

// A pairing base that already contains "/api/" is taken as the complete address. Otherwise the
// path is appended, and a lookup adds its escaped value: "1.3.6" gives "?sys_oid=1.3.6", since
// dots stay as they are.
std::string endpoint(Request request, const std::string& base, std::string_view payload) {
  if (request == Request::Pairing && toLowerAscii(base).find("/api/") != std::string::npos) return base;
  std::string url = base + std::string(PathOf(request));
  if (request == Request::ProfileLookup) url += "?sys_oid=" + escapeQueryValue(payload);
  return url;
}

}  // namespace

Result<Answer> PortalClient::Send(Request request, std::string_view base, std::string_view payload) {
  std::string b = NormalizeServerBaseURL(base);
  if (b.empty()) {
    // A lookup without an address fails here, while the other requests fall back to the default
    // base.
    if (request == Request::ProfileLookup) return fail("no cloud portal address: the profile lookup is not sent");
    b = NormalizeServerBaseURL(settings_.defaultBaseURL);
    if (b.empty()) return fail("the cloud portal address is empty");
  }
  auto answer = exchange(settings_, request, endpoint(request, b, payload), payload);
  if (answer) answer->base = b;
  // Only a 404 to something other than a lookup goes on to the second attempt; failed transfers
  // and other statuses are returned as they are.
  if (request == Request::ProfileLookup || !answer || answer->status != 404) return answer;

  const std::string lower = toLowerAscii(b);
  bool alternative = false;
  for (const auto& alt : settings_.alternativeBases) {
    if (!trimSpace(alt).empty() && lower == toLowerAscii(NormalizeServerBaseURL(alt))) alternative = true;
  }
  const std::string fallback = NormalizeServerBaseURL(settings_.defaultBaseURL);
  // Asking the default again would repeat the same request when it equals the base just tried.
  if (!alternative || fallback.empty() || toLowerAscii(fallback) == lower) return answer;
  auto second = exchange(settings_, request, fallback + std::string(PathOf(request)), payload);
  if (!second) return answer;  // the first answer stands
  // Tells the caller which base answered. The second answer replaces the first whatever its
  // status, even if it is another 404.
  second->base = fallback;
  return second;
}

// The identifier travels in the payload argument, which endpoint escapes into the query. An empty
// base gives an error without any network traffic.
Result<Answer> PortalClient::LookupProfile(std::string_view base, std::string_view sysOid) {
  return Send(Request::ProfileLookup, base, sysOid);
}

}  // namespace vorda::portal
