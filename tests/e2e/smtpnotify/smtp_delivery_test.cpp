// SendEmailWithCredentials against a real SMTP server (aiosmtpd) on loopback: plain, STARTTLS
// and implicit TLS with a CA made here, AUTH LOGIN and PLAIN checked by the server, the received
// message read back, and each failing step's error.

#include <gtest/gtest.h>

#include <map>

#include "smtpnotify/smtp_client.h"
#include "support/smtp_peer.h"
#include "support/test_support.h"

namespace vorda::smtpnotify {
namespace {

using test::SmtpPeer;
using test::SmtpPeerOptions;

// Sends mail through SendEmailWithCredentials to SmtpPeer servers and compares what each peer
// recorded, or the error that came back, with fixed expectations. The suite makes one temporary
// folder and one CA, and every peer is built from these two plus the options put together here. A
// peer's port goes into creds(), while transport() picks the CA file the client trusts. The
// delivery test checks envelope, login and message text, the last through parseMail. The failure
// test compares error texts, then looks at the peers again to see that nothing got through.
SmtpPeerOptions opts(std::string mode, std::string user, std::string password, std::string onlyMech,
                     std::string host) {
  SmtpPeerOptions o;
  o.mode = std::move(mode);
  o.user = std::move(user);
  o.password = std::move(password);
  o.onlyMech = std::move(onlyMech);
  o.host = std::move(host);
  return o;
}

class SmtpDeliveryTest : public ::testing::Test {
 protected:
  // The CA is made inside the folder, so the folder has to exist first; teardown deletes the two
  // in the opposite order.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ca_ = new test::TestCa(test::TestCa::make(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  // With trustOurCa false the client gets another CA's file while the peer stays the same, so a
  // handshake fails on the client's trust alone.
  SmtpTransportOptions transport(bool trustOurCa = true) const {
    SmtpTransportOptions t;
    t.caFile = (trustOurCa ? ca_->caFile : ca_->otherCaFile).string();
    t.connectTimeout = std::chrono::seconds(3);
    t.exchangeTimeout = std::chrono::seconds(3);
    return t;
  }
  // Username and Password are left unset here; a case that logs in fills them in on its own copy.
  static dpapi::SmtpCredentials creds(const std::string& host, int port, const std::string& mode) {
    dpapi::SmtpCredentials c;
    c.Enabled = true;
    c.Host = host;
    c.Port = port;
    c.SecurityMode = mode;
    // The display name is not carried over: the tests expect the bare address in the envelope and
    // "VordaAgent" as the name in the From header.
    c.FromAddress = "Agent Sender <alerts@example.com>";
    c.ToAddresses = "\"Doe, John\" <john@example.com>; ops@example.com, OPS@example.com";
    return c;
  }

  static test::TempDir* dir_;
  static test::TestCa* ca_;
};
test::TempDir* SmtpDeliveryTest::dir_ = nullptr;
test::TestCa* SmtpDeliveryTest::ca_ = nullptr;

// The map keeps one value for each name, so a repeated header shows only in headerNames, which
// also keeps the order.
struct ParsedMail {
  std::map<std::string, std::string> headers;
  std::vector<std::string> headerNames;
  std::string body;
};

// Splits at the first empty line. The checks are EXPECT because ASSERT needs a function that
// returns void.
ParsedMail parseMail(const std::string& data) {
  ParsedMail m;
  const size_t split = data.find("\r\n\r\n");
  EXPECT_NE(split, std::string::npos) << data;
  std::string head = data.substr(0, split);
  m.body = data.substr(split + 4);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    // The last header has no line end of its own, since the head was cut just before it. Taking
    // head.size() here moves pos past the end and stops the loop.
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(pos, eol - pos);
    const size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << "not a header line: " << line;
    if (colon != std::string::npos) {
      m.headerNames.push_back(line.substr(0, colon));
      m.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    pos = eol + 2;
  }
  return m;
}

// Checks the shape only: letters, digits and separators must be in the right places, but the day
// and month names are not looked up.
bool isDateHeader(const std::string& d) {
  // "Mon, 02 Jan 2006 15:04:05 -0700"
  if (d.size() != 31) return false;
  const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 +0000";
  for (size_t i = 0; i < d.size(); ++i) {
    const char s = shape[i], c = d[i];
    // The cast matters because isalpha and isdigit are undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    if (s == 'A' && !std::isalpha(static_cast<unsigned char>(c))) return false;
    if (s == '0' && !std::isdigit(static_cast<unsigned char>(c))) return false;
    if (s == '+' && c != '+' && c != '-') return false;
    if ((s == ',' || s == ' ' || s == ':') && c != s) return false;
  }
  return true;
}

TEST_F(SmtpDeliveryTest, DeliversOverEachSecurityModeWithTheCheckedLogin) {
  struct Case {
    const char* name;
    SmtpPeerOptions peer;
    const char* host;
    const char* mode;
    const char* user;
    bool tls;
    const char* mechanism;  // expected at the server; empty: no AUTH
  };
  // The STARTTLS row gives its mode with spaces and capitals, so mode matching has to ignore both.
  // Where the peer is not limited to one mechanism, PLAIN is the expected choice.
  const Case cases[] = {
      {"plain, no auth", opts("plain", "", "", "", "127.0.0.1"), "127.0.0.1", "none", "", false, ""},
      {"plain to localhost, PLAIN", opts("plain", "mailer", "s3cret-Pw", "", "127.0.0.1"), "localhost", "none",
       "mailer", false, "PLAIN"},
      {"starttls, LOGIN only",
       opts("starttls", "mailer", "s3cret-Pw", "LOGIN", "127.0.0.1"),
       "localhost", " STARTTLS ", "mailer", true, "LOGIN"},
      {"implicit tls, PLAIN", opts("tls", "mailer", "s3cret-Pw", "", "127.0.0.1"), "127.0.0.1", "TLS",
       "mailer", true, "PLAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case means its mail and login lists start empty, so index 0 below is
    // this case's message.
    SmtpPeer peer(dir_->path(), *ca_, c.peer);
    auto cr = creds(c.host, peer.port(), c.mode);
    cr.Username = c.user;
    cr.Password = c.peer.password;
    // Holds a UTF-8 dash and a line break followed by a forged header. CR and LF each become one
    // space, hence the two spaces in the expected subject.
    const std::string subject = "UPS \xE2\x80\x94 Alarm\r\nBcc: victim@evil.test";
    // Mixes LF and CRLF and starts a line with a dot. The received body must have CRLF throughout
    // and still just one dot, so dot-stuffing has to be right on the wire.
    const std::string body = "first line\nsecond line\r\n.starts with a dot\n";
    const Status st = SendEmailWithCredentials(cr, subject, body, transport());
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(peer.waitForMails(1, std::chrono::seconds(5)));
    const auto mail = peer.mails().at(0);
    EXPECT_EQ(mail.mailFrom, "alerts@example.com");
    EXPECT_EQ(mail.rcptTos, (std::vector<std::string>{"john@example.com", "ops@example.com"}));
    EXPECT_EQ(mail.tls, c.tls);
    EXPECT_EQ(mail.authenticated, *c.mechanism != '\0');
    const auto auth = peer.authAttempts();
    if (*c.mechanism) {
      // One attempt means the client chose the right mechanism at once, without failing on another
      // first.
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0].mechanism, c.mechanism);
      EXPECT_TRUE(auth[0].ok);
    } else {
      EXPECT_TRUE(auth.empty());
    }

    const ParsedMail m = parseMail(mail.data);
    // Comparing the whole list fixes the order and also rules out extra or repeated headers.
    EXPECT_EQ(m.headerNames, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                                        "Content-Type", "Content-Transfer-Encoding"}));
    EXPECT_EQ(m.headers.at("From"), "VordaAgent <alerts@example.com>");
    EXPECT_EQ(m.headers.at("To"), "john@example.com, ops@example.com");
    // The injected line stays inside the subject: no Bcc header reaches the server.
    EXPECT_EQ(m.headers.at("Subject"), "UPS \xE2\x80\x94 Alarm  Bcc: victim@evil.test");
    EXPECT_EQ(m.headers.count("Bcc"), 0u);
    EXPECT_TRUE(isDateHeader(m.headers.at("Date"))) << m.headers.at("Date");
    const std::string id = m.headers.at("Message-ID");
    const size_t dot = id.find('.');
    ASSERT_NE(dot, std::string::npos) << id;
    EXPECT_EQ(id.front(), '<');
    // Skips the dot and the 16 characters after it; what is left must be the sender's domain and
    // the closing bracket.
    EXPECT_EQ(id.substr(dot + 17), "@example.com>") << id;
    EXPECT_EQ(m.headers.at("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(m.body, "first line\r\nsecond line\r\n.starts with a dot\r\n");
  }
}

TEST_F(SmtpDeliveryTest, EachFailingStepIsNamed) {
  const int closedPort = test::freeTcpPort();
  SmtpPeer plain(dir_->path(), *ca_, opts("plain", "", "", "", "127.0.0.1"));
  SmtpPeer tls(dir_->path(), *ca_, opts("tls", "", "", "", "127.0.0.1"));
  SmtpPeer starttls(dir_->path(), *ca_, opts("starttls", "", "", "", "127.0.0.1"));
  SmtpPeer authed(dir_->path(), *ca_, opts("starttls", "mailer", "right-one", "", "127.0.0.1"));
  // This peer accepts the connection but sends no greeting, so both stall cases end at the
  // client's time limit.
  SmtpPeer stall(dir_->path(), *ca_, opts("stall", "", "", "", "127.0.0.1"));
  SmtpPeer remoteAuth(dir_->path(), *ca_, opts("plain", "mailer", "pw", "", "127.0.0.2"));

  struct Case {
    const char* name;
    dpapi::SmtpCredentials creds;
    bool trustOurCa;
    // errorStart must open the message; errorHas may be anywhere in it and is skipped when empty,
    // for wording that comes from a lower layer.
    std::string errorStart;
    std::string errorHas;
  };
  auto withUser = [](dpapi::SmtpCredentials c, const char* user, const char* pw) {
    c.Username = user;
    c.Password = pw;
    return c;
  };
  auto withTo = [](dpapi::SmtpCredentials c, const char* to) {
    c.ToAddresses = to;
    return c;
  };
  const auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  // In the RCPT row a good address stands before and after the rejected one. One refusal must give
  // up the whole message, which the empty mailbox check at the end relies on.
  const Case cases[] = {
      {"refused", creds("127.0.0.1", closedPort, "none"), true, "TCP connection to " + addr(closedPort) + " failed: ",
       "refused"},
      {"refused, tls", creds("127.0.0.1", closedPort, "tls"), true,
       "TLS connection to " + addr(closedPort) + " failed: ", "refused"},
      {"bad certificate, tls", creds("127.0.0.1", tls.port(), "tls"), false,
       "TLS connection to " + addr(tls.port()) + " failed: ", "certificate"},
      {"wrong name, tls", creds("127.0.0.2", tls.port(), "tls"), true, "TLS connection to 127.0.0.2:", ""},
      {"bad certificate, starttls", creds("localhost", starttls.port(), "starttls"), false,
       "STARTTLS negotiation with localhost:" + std::to_string(starttls.port()) + " failed: ", "certificate"},
      {"no starttls offered", creds("127.0.0.1", plain.port(), "starttls"), true,
       "SMTP server " + addr(plain.port()) +
           " does not advertise STARTTLS (change Security Mode if using a plain LAN relay)",
       ""},
      {"wrong password", withUser(creds("localhost", authed.port(), "starttls"), "mailer", "wrong-one"), true,
       "SMTP authentication failed: 535", ""},
      {"credentials over plain text to a remote name",
       withUser(creds("127.0.0.2", remoteAuth.port(), "none"), "mailer", "pw"), true,
       "SMTP authentication failed: unencrypted connection", ""},
      {"stalling server", creds("127.0.0.1", stall.port(), "none"), true,
       "SMTP greeting from " + addr(stall.port()) + " failed: i/o timeout", ""},
      {"stalling server, tls", creds("127.0.0.1", stall.port(), "tls"), true,
       "TLS connection to " + addr(stall.port()) + " failed: i/o timeout", ""},
      {"5xx at the second RCPT",
       withTo(creds("127.0.0.1", plain.port(), "none"), "a@example.com, reject-me@example.com, c@example.com"), true,
       "SMTP RCPT TO <reject-me@example.com> rejected: 550 5.1.1", ""},
      {"no recipients", withTo(creds("127.0.0.1", plain.port(), "none"), " ;, "), true,
       "at least one recipient email address is required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = SendEmailWithCredentials(c.creds, "subject", "body", transport(c.trustOurCa));
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind(c.errorStart, 0), 0u) << msg;
    if (!c.errorHas.empty()) {
      EXPECT_NE(msg.find(c.errorHas), std::string::npos) << msg;
    }
  }
  // Nothing reached a mailbox, and the remote name never saw the credentials.
  EXPECT_TRUE(plain.mails().empty());
  EXPECT_TRUE(remoteAuth.authAttempts().empty());
  // The wrong password was tried once: after the 535 the client did not try again.
  EXPECT_EQ(authed.authAttempts().size(), 1u);
}

}  // namespace
}  // namespace vorda::smtpnotify
