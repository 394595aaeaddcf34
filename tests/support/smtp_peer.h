#pragma once
// A real SMTP server for tests (aiosmtpd through tests/fixtures/smtp/smtp_server.py) on a free
// loopback port, with a test CA made by openssl, stopped by pid when the peer goes.

#include <filesystem>
#include <string>
#include <vector>

#include <chrono>

#include "support/child_process.h"

namespace vorda::test {

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it, plus a second CA
// that signed nothing (for the bad-certificate cases), made once in dir.
struct TestCa {
  std::filesystem::path caFile, otherCaFile, certFile, keyFile;
  static TestCa make(const std::filesystem::path& dir);
};

struct SmtpPeerOptions {
  std::string mode = "plain";  // plain, starttls, tls, stall
  std::string host = "127.0.0.1";
  std::string user;  // empty: no AUTH offered
  std::string password;
  std::string onlyMech;  // "LOGIN" or "PLAIN": the only mechanism offered
  bool noStarttls = false;
};

struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> mailOptions;
  std::vector<std::string> rcptTos;
  std::string data;
  bool authenticated = false;
  bool tls = false;
};

struct AuthAttempt {
  std::string mechanism;
  bool ok = false;
};

class SmtpPeer {
 public:
  SmtpPeer(const std::filesystem::path& dir, const TestCa& ca, SmtpPeerOptions o);
  int port() const { return port_; }
  std::vector<ReceivedMail> mails() const;
  std::vector<AuthAttempt> authAttempts() const;
  // Waits up to the timeout for n mails.
  bool waitForMails(size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path out_;
  int port_ = 0;
  Child child_;
};

}  // namespace vorda::test
