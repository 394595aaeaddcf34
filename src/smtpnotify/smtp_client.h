#pragma once
// Outgoing mail: one plain-text message through the operator's SMTP server, in one connection
// (implicit TLS, STARTTLS or plain), with the first failure reported as one error whose text
// names the step that failed ("TCP connection to ... failed: ...", "SMTP RCPT TO <...> rejected:
// 550 ..."). TLS is 1.2 or newer and the server's certificate and name are always verified.
// Nothing here logs: neither the password nor the AUTH exchange ever reaches a log.
//
// Bounds: 10 s to open the connection (implicit TLS: with its handshake), then one deadline of
// 15 s for everything after; reply lines are capped at 4 KiB and replies at 100 lines.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dpapi/credentials.h"

namespace vorda::smtpnotify {

// The greeting name and message-identifier domain when the sender gives no usable domain, and
// the label put in front of the sender's domain to form the greeting name.
inline constexpr std::string_view kFallbackMailHost = "vorda-agent.localdomain";
inline constexpr std::string_view kHelloLabel = "vorda-agent";

struct SmtpTransportOptions {
  std::string caFile;  // PEM roots to verify the server against; empty: the system's trusted roots
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds exchangeTimeout{15'000};
};

// (credentials, subject, body) -> success or the failing step's error. Must tolerate concurrent calls.
using MailDispatchFunc =
    std::function<Status(const dpapi::SmtpCredentials&, const std::string& subject, const std::string& body)>;

Status SendEmailWithCredentials(const dpapi::SmtpCredentials& creds, std::string_view subject, std::string_view body,
                                const SmtpTransportOptions& options = {});

// The bare addresses of a recipient list ("," or ";" between entries, outside quotes and angle
// brackets), first spelling of each address kept, input order.
Result<std::vector<std::string>> ParseRecipientAddresses(std::string_view text);

// One address, bare or "display name <address>": the bare address. No control characters.
Result<std::string> parseMailAddress(std::string_view text);

std::string buildRFC5322Message(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                                std::string_view body);
std::string buildSmtpHelloDomain(std::string_view from);
// Every CR and LF replaced by a space, then trimmed: outside text can never start a header line.
std::string sanitizeHeaderLine(std::string_view text);

// The LOGIN mechanism: answers "Username:" and "Password:" challenges.
class loginAuth {
 public:
  loginAuth(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  std::string name() const { return "LOGIN"; }
  // The answer to a decoded challenge; nothing when the server is no longer asking.
  Result<std::string> next(std::string_view challenge, bool more) const;

 private:
  std::string username_;
  std::string password_;
};

}  // namespace vorda::smtpnotify
