/*
 * Creates throwaway certificates with the openssl command and runs a Python mail server as a child
 * process, whose results come back through files. The certificates come first, since the server
 * gets their paths on its command line. The constructor returns only once the ready file exists.
 * After that, mails() and authAttempts() parse the JSON-lines files anew at each call, so they
 * show what has been written so far, and waitForMails() simply polls mails().
 */
#include "support/smtp_peer.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace vorda::test {
namespace fs = std::filesystem;

namespace {
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run(argv, std::chrono::seconds(60));
  if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.err);
}

std::vector<nlohmann::json> readLines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // A missing file counts as no entries, so polling may start before the server has written
  // anything.
  if (!fs::exists(p, ec)) return out;
  std::istringstream in(readText(p));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A line still being written is skipped; the next read sees it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    // With exceptions turned off, parse marks bad JSON as discarded instead of throwing.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}
}  // namespace

TestCa TestCa::make(const fs::path& dir) {
  TestCa ca{dir / "ca.pem", dir / "other-ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  // -nodes leaves the key unencrypted, so no later command stops to ask for a passphrase.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", ca.caFile.string(),
           "-days", "2", "-subj", "/CN=Vorda Test CA"});
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/other-ca.key", "-out",
           ca.otherCaFile.string(), "-days", "2", "-subj", "/CN=Vorda Other CA"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.keyFile.string(), "-out", d + "/server.csr", "-subj",
           "/CN=localhost"});
  // The request carries only the CN. The names that clients check are added from this file when
  // the CA signs.
  writeText(dir / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", ca.caFile.string(), "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", ca.certFile.string(), "-days", "2", "-extfile", d + "/server.ext"});
  return ca;
}

SmtpPeer::SmtpPeer(const fs::path& dir, const TestCa& ca, SmtpPeerOptions o) {
  // Counts peers across the process, so several can share one dir: the second uses mail-2.jsonl,
  // ready-2 and server-2.log.
  static int serial = 0;
  const std::string tag = std::to_string(++serial);
  out_ = dir / ("mail-" + tag + ".jsonl");
  const fs::path ready = dir / ("ready-" + tag);
  port_ = freeTcpPort();
  std::vector<std::string> argv{"/usr/bin/python3",
                                (sourceDir() / "tests/fixtures/smtp/smtp_server.py").string(),
                                "--port", std::to_string(port_), "--host", o.host, "--mode", o.mode,
                                "--out", out_.string(), "--ready", ready.string(),
                                "--cert", ca.certFile.string(), "--key", ca.keyFile.string()};
  if (!o.user.empty()) {
    argv.insert(argv.end(), {"--user", o.user});
  }
  if (!o.onlyMech.empty()) argv.insert(argv.end(), {"--only-mech", o.onlyMech});
  if (o.noStarttls) argv.push_back("--no-starttls");
  // The password goes through the environment and not argv. Both output paths name one log, which
  // the error below quotes.
  child_ = Child::start(argv, dir / ("server-" + tag + ".log"), dir / ("server-" + tag + ".log"),
                        {{"SMTP_TEST_PASSWORD", o.password}});
  if (!waitUntil([&] { return fs::exists(ready); }, std::chrono::seconds(20))) {
    throw std::runtime_error("SMTP test server did not start: " + readText(dir / ("server-" + tag + ".log")));
  }
}

std::vector<ReceivedMail> SmtpPeer::mails() const {
  std::vector<ReceivedMail> out;
  for (const auto& j : readLines(out_)) {
    ReceivedMail m;
    // value() falls back to the default when a key is absent, so an incomplete entry still yields
    // a mail; a key of the wrong type throws.
    m.mailFrom = j.value("mail_from", "");
    m.mailOptions = j.value("mail_options", std::vector<std::string>{});
    m.rcptTos = j.value("rcpt_tos", std::vector<std::string>{});
    m.data = j.value("data", "");
    m.authenticated = j.value("authenticated", false);
    m.tls = j.value("tls", false);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<AuthAttempt> SmtpPeer::authAttempts() const {
  std::vector<AuthAttempt> out;
  // Sign-in attempts have a file of their own beside the mails, such as mail-1.jsonl.auth.
  for (const auto& j : readLines(fs::path(out_.string() + ".auth"))) {
    out.push_back({j.value("mechanism", ""), j.value("ok", false)});
  }
  return out;
}

bool SmtpPeer::waitForMails(size_t n, std::chrono::milliseconds timeout) const {
  // More than n also ends the wait, so a test that needs an exact count must check mails() itself.
  return waitUntil([&] { return mails().size() >= n; }, timeout);
}

}  // namespace vorda::test
