#include "support/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <stdexcept>

namespace vorda::test {
namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

CURL* handle(void* p) { return static_cast<CURL*>(p); }

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Gets one header line per call, without a terminating zero; a line with no colon, such as the
// final blank one, adds nothing. "X-A:  b \r\n" is stored as "X-A" and "b".
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) out->clear();  // a 100 Continue before the answer
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    out->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t streamBody(char* data, size_t size, size_t n, void* user) {
  const auto& fn = *static_cast<const std::function<bool(std::string_view)>*>(user);
  // Any count other than the one received makes curl abort the transfer, so 0 is how onData ends a
  // stream.
  return fn(std::string_view(data, size * n)) ? size * n : 0;
}

// The header list as curl wants it; "Name:" with nothing after it drops one curl would add.
curl_slist* headerList(const HttpHeaders& headers, bool hasBody) {
  curl_slist* list = nullptr;
  bool contentType = false;
  for (const auto& [k, v] : headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
    if (strcasecmp(k.c_str(), "Content-Type") == 0) contentType = true;
  }
  // Without this, curl would label the body application/x-www-form-urlencoded when the caller
  // names no type.
  if (hasBody && !contentType) list = curl_slist_append(list, "Content-Type:");
  // Keeps curl from announcing a large body with "Expect: 100-continue" and holding it back for an
  // interim answer.
  list = curl_slist_append(list, "Expect:");
  return list;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes must match first, or a search for "Content" would find "Content-Type".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return {};
}

// Tells a header with an empty value from a missing one, which header() returns alike.
bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

HttpClient::HttpClient(int port, std::chrono::seconds timeout) : port_(port), timeout_(timeout) {
  // A function-local static, so curl's global setup runs once, before the first handle is made,
  // even with clients on several threads.
  static GlobalInit once;
  curl_ = curl_easy_init();
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::~HttpClient() { curl_easy_cleanup(handle(curl_)); }

std::optional<HttpResponse> HttpClient::send(std::string_view method, std::string_view path,
                                             const HttpHeaders& headers, std::optional<std::string> body) {
  CURL* c = handle(curl_);
  HttpResponse res;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  curl_slist* list = headerList(headers, body.has_value());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  // Set both ways because a HEAD would otherwise leave the option on for the next request. With it
  // on, curl does not wait for the body that Content-Length announces.
  curl_easy_setopt(c, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  if (body) {
    // The explicit size lets a body contain zero bytes. curl does not copy the data, so `body`
    // must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  } else if (method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const std::string verb(method);
  // This replaces just the verb's text: a PUT with a body is a POST transfer under another name.
  // nullptr clears a verb left by an earlier request.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, (verb == "GET" || verb == "POST" || verb == "HEAD") ? nullptr : verb.c_str());
  const CURLcode rc = curl_easy_perform(c);
  // The handle would otherwise keep pointers to a list and a body that end with this call.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

void HttpClient::stream(std::string_view path, const HttpHeaders& headers,
                        const std::function<bool(std::string_view)>& onData) {
  CURL* c = handle(curl_);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  curl_slist* list = headerList(headers, false);
  HttpHeaders got;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // The limit covers the whole transfer, so an endless stream is cut off after timeout_ even while
  // data still arrives.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &streamBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &onData);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &got);
  (void)curl_easy_perform(c);  // ends with a write error when onData stops it
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
}

long HttpClient::newConnections() const {
  // Stays -1 if curl cannot report the count.
  long n = -1;
  curl_easy_getinfo(handle(curl_), CURLINFO_NUM_CONNECTS, &n);
  return n;
}

}  // namespace vorda::test
