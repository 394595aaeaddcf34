#pragma once
// A scripted cloud portal on loopback HTTPS for tests, with its own test CA made by `openssl`.
// Every request is recorded; a handler decides each answer (status, body, delay, chunking).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorda::test {

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl program.
struct TestPki {
  std::filesystem::path caFile;      // the CA certificate (PEM): trust this one
  std::filesystem::path serverCert;  // for 127.0.0.1 (IP SAN), signed by the CA
  std::filesystem::path serverKey;
};
// Writes the files under `dir`; throws when openssl fails.
TestPki makeTestPki(const std::filesystem::path& dir);

struct PortalRequest {
  std::string method;
  std::string path;                            // without the query
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct PortalReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer (cut short when the portal stops)
  bool chunked = false;                // no Content-Length: the client learns the size only by reading
};

class FakePortal {
 public:
  using Handler = std::function<PortalReply(const PortalRequest&)>;

  // Starts at once on a free port of 127.0.0.1, with TLS from a fresh TestPki under `dir`
  // (or plain HTTP when `tls` is false). Throws when it cannot start.
  FakePortal(const std::filesystem::path& dir, Handler handler, bool tls = true);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  std::string baseURL() const;  // "https://127.0.0.1:<port>" (or http://)
  int port() const;
  const TestPki& pki() const;
  void setHandler(Handler handler);
  std::vector<PortalRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorda::test
