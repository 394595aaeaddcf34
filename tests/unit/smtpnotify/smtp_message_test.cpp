// Recipient parsing, greeting names, the message bytes and the LOGIN answers.

#include <gtest/gtest.h>

#include "smtpnotify/smtp_client.h"

namespace vorda::smtpnotify {
namespace {

TEST(ParseRecipientAddresses, ParsesBeforeSplitting) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
    const char* error;
  };
  const Case cases[] = {
      {"a@x.com; ,B@Y.org, , \"Doe, John\" <john@x.com>, b@y.ORG", {"a@x.com", "B@Y.org", "john@x.com"}, nullptr},
      {"Ops Team <ops@x.com>;ops@X.com", {"ops@x.com"}, nullptr},
      {"\"quoted;semi\" <q@x.com>", {"q@x.com"}, nullptr},
      {" ;, ,; ", {}, "at least one recipient email address is required"},
      {"good@x.com, not an address", {}, "invalid email address \"not an address\""},
      {"Doe, John <john@x.com>", {}, "invalid email address \"Doe\""},
      // A line break can never reach an RCPT command or a header.
      {"a@x.com\r\nRCPT TO:<evil@y.com>", {}, "invalid email address"},
      {"<a@x.com>\nBcc: evil@y.com", {}, "invalid email address"},
      {"a@@x.com", {}, "invalid email address \"a@@x.com\""},
      {"a@x..com", {}, "invalid email address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRecipientAddresses(c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      // Compares only the start of the message, since some cases give just the part before the
      // quoted address.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(BuildSmtpHelloDomain, UsesTheSenderDomainOnlyWhenItIsAHostName) {
  // A usable domain is lowercased and put after "vorda-agent.". The fallback is used for a name
  // without a dot, an underscore, an empty label at either end, an empty part on either side of
  // the @, and line breaks, which would otherwise end the greeting command early.
  const std::pair<const char*, std::string> cases[] = {
      {"me@Mail.Example.COM", "vorda-agent.mail.example.com"},
      {"me@localhost", std::string(kFallbackMailHost)},
      {"me@exa_mple.com", std::string(kFallbackMailHost)},
      {"me@.example.com", std::string(kFallbackMailHost)},
      {"me@example.com.", std::string(kFallbackMailHost)},
      {"@example.com", std::string(kFallbackMailHost)},
      {"me@", std::string(kFallbackMailHost)},
      {"me@ex\r\nample.com", std::string(kFallbackMailHost)},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(buildSmtpHelloDomain(in), want);
  }
  // A single label of 177 letters is well over the 63 that DNS allows, so it also gives the
  // fallback.
  EXPECT_EQ(buildSmtpHelloDomain("me@" + std::string(177, 'a') + ".com"), std::string(kFallbackMailHost));
}

TEST(BuildRFC5322Message, HostileHeaderTextStaysOnItsLineAndTheBodyEndsInCrLf) {
  // The subject tries to start two headers of its own. Each CR and each LF becomes one space, so
  // CR LF leaves two spaces before "Bcc:" and the lone LF leaves one before "X-Injected:".
  const std::string msg = buildRFC5322Message("a@x.com", {"b@y.com", "c@z.com"},
                                              "Model X\r\nBcc: evil@y.com\nX-Injected: 1", "one\ntwo\r\nthree");
  const size_t split = msg.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Keeps the CR LF of the last header but not the blank line, so the searches below can require a
  // full line ending on whichever header comes last.
  const std::string head = msg.substr(0, split + 2);
  EXPECT_NE(head.find("Subject: Model X  Bcc: evil@y.com X-Injected: 1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(head.find("\r\nX-Injected:"), std::string::npos);
  EXPECT_NE(head.find("To: b@y.com, c@z.com\r\n"), std::string::npos);
  EXPECT_NE(head.find("Message-ID: <"), std::string::npos);
  EXPECT_NE(head.find("@x.com>\r\n"), std::string::npos);
  // The lone LF after "one" becomes CR LF, the pair after "two" is not doubled, and the missing
  // final line ending is added.
  EXPECT_EQ(msg.substr(split + 4), "one\r\ntwo\r\nthree\r\n");
  // Already ends in CR LF: no second one.
  const std::string m2 = buildRFC5322Message("a@x.com", {"b@y.com"}, "s", "done\r\n");
  // Eight bytes cover the end of the blank line, the four letters and one line ending. A second CR
  // LF at the end would push the first one out of this window.
  EXPECT_EQ(m2.substr(m2.size() - 8), "\r\ndone\r\n");
  EXPECT_EQ(sanitizeHeaderLine(" \r\n a\rb\nc \n"), "a b c");
}

TEST(LoginAuth, AnswersTheChallengeItRecognises) {
  // The challenge text decides the answer, not the order of the calls. It is matched after
  // trimming and without regard to case, so " PASSWORD: " gets the password.
  const loginAuth auth("user@x.com", "pw");
  EXPECT_EQ(auth.name(), "LOGIN");
  EXPECT_EQ(auth.next("Username:", true).value(), "user@x.com");
  EXPECT_EQ(auth.next(" PASSWORD: ", true).value(), "pw");
  // With false as the second argument the challenge is not examined and the answer is empty.
  EXPECT_EQ(auth.next("anything", false).value(), "");
  auto bad = auth.next("Token?", true);
  ASSERT_FALSE(bad);
  // The challenge is quoted in its lowercased form, the one used for matching.
  EXPECT_EQ(bad.error().message(), "unexpected SMTP LOGIN challenge: token?");
}

TEST(SendEmailWithCredentials, ChecksItsInputBeforeDialling) {
  dpapi::SmtpCredentials c;
  // Each step fills in just enough to pass the previous check, which fixes the order: host, then
  // presence of the sender, then its syntax. A host of blanks counts as empty.
  c.Host = "  ";
  c.ToAddresses = "a@x.com";
  EXPECT_EQ(SendEmailWithCredentials(c, "s", "b").error().message(), "SMTP server host is empty");
  c.Host = "127.0.0.1";
  EXPECT_EQ(SendEmailWithCredentials(c, "s", "b").error().message(), "sender email address (From) is required");
  c.FromAddress = "not an address";
  EXPECT_EQ(SendEmailWithCredentials(c, "s", "b").error().message(),
            "invalid sender email address \"not an address\"");
}

}  // namespace
}  // namespace vorda::smtpnotify
