#pragma once
// A small HTTP/1.1 client for tests of the page server (libcurl). One client keeps its
// connection between requests, like a page does.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorda::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;
  // First value of a header (name without regard to case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::seconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends exactly the given headers (besides Accept and, with a body, Content-Length); nullopt
  // when no answer came.
  std::optional<HttpResponse> send(std::string_view method, std::string_view path, const HttpHeaders& headers,
                                   std::optional<std::string> body = std::nullopt);
  std::optional<HttpResponse> get(std::string_view path, const HttpHeaders& headers) {
    return send("GET", path, headers);
  }
  std::optional<HttpResponse> post(std::string_view path, const HttpHeaders& headers, std::string body) {
    return send("POST", path, headers, std::move(body));
  }
  // GET that hands the body to onData as it arrives until it returns false or the stream ends.
  void stream(std::string_view path, const HttpHeaders& headers, const std::function<bool(std::string_view)>& onData);

  // New connections the last request had to make (0: it reused the kept one).
  long newConnections() const;

 private:
  void* curl_;
  int port_;
  std::chrono::seconds timeout_;
};

}  // namespace vorda::test
