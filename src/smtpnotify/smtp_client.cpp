/*
 * Sends one plain-text email over SMTP, on a TLS, STARTTLS or unencrypted connection. The send
 * function checks the addresses first, then dials, reads the greeting, says hello, logs in where
 * possible, names sender and recipients, and transmits the message. One connection object owns the
 * socket, the TLS session and the bytes received but not yet consumed, and the commands run
 * strictly one after another: each reply is read before the next line goes out. Sockets are
 * non-blocking, so reads and writes wait by polling against a deadline handed down by the caller.
 * Failures return as error values and end the send at the step where they occur.
 */
#include "smtpnotify/smtp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/text.h"
#include "platform/line_connection.h"
#include "platform/unique_fd.h"

namespace vorda::smtpnotify {
namespace {

using platform::Deadline;
using platform::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

// Tested while no newline is buffered, so it is a threshold, not an exact maximum: with 4096 bytes
// held, one more read of up to 4096 bytes still happens.
constexpr size_t kMaxReplyLine = 4096;
// Together with the line limit this bounds the memory a server can make one reply take up.
constexpr size_t kMaxReplyLines = 100;

// ---------- addresses ----------

bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in addresses (SMTPUTF8)
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero of the list, so a zero byte would count as a match
  // without the second test.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

// Accepts dot-separated runs of atext with no empty run: "a.b" passes, while "", ".a", "a." and
// "a..b" fail.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // Reading s[i + 1] stays in range because the last character was already shown not to be a
      // dot.
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!isAtext(c)) return false;
  }
  return true;
}

// Length of the quoted string at the start of s (both quotes included), or 0 when malformed.
size_t quotedLength(std::string_view s) {
  // Zero can serve as the failure value because the shortest valid quoted string, two quotes, has
  // length 2.
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isCtl(c) && c != '\t') return 0;
    if (c == '\\') {
      // The character after a backslash is skipped unread, so an escaped quote does not close the
      // string. For "a\"b" the backslash is at index 2, the escaped quote at 3 and the closing one
      // at 5, which gives 6.
      if (i + 1 >= s.size() || isCtl(static_cast<unsigned char>(s[i + 1]))) return 0;
      ++i;
      continue;
    }
    if (c == '"') return i + 1;
  }
  return 0;
}

// Checks a bare local@domain with no display name or angle brackets. It judges syntax alone and
// looks nothing up.
Status checkAddrSpec(std::string_view s) {
  size_t at;
  if (!s.empty() && s[0] == '"') {
    const size_t q = quotedLength(s);
    if (q == 0) return fail("mail: unclosed quoted local part");
    // quotedLength returns the index just past the closing quote, which is where the @ must stand.
    // An @ inside the quotes is therefore part of the local part.
    if (q >= s.size() || s[q] != '@') return fail("mail: missing @ in addr-spec");
    at = q;
  } else {
    // Splitting at the first @ is enough here: a second one ends up in the domain, where isDotAtom
    // rejects it because @ is not atext.
    at = s.find('@');
    if (at == std::string_view::npos) return fail("mail: missing @ in addr-spec");
    if (!isDotAtom(s.substr(0, at))) return fail("mail: invalid local part");
  }
  const std::string_view domain = s.substr(at + 1);
  // A bracketed domain is checked character by character and not parsed as an IP address.
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    for (char ch : domain.substr(1, domain.size() - 2)) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return fail("mail: invalid domain literal");
    }
    return {};
  }
  if (!isDotAtom(domain)) return fail("mail: invalid domain");
  return {};
}

Status checkDisplayName(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      const size_t q = quotedLength(s.substr(i));
      if (q == 0) return fail("mail: unclosed quoted display name");
      i += q;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '.' || isAtext(c)) {
      ++i;
      continue;
    }
    return fail("mail: invalid character in display name");
  }
  return {};
}

// Splits on "," and ";" outside quoted strings and angle brackets.
std::vector<std::string> splitRecipientList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuote = false, inAngle = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inQuote) {
      cur += c;
      if (c == '\\' && i + 1 < text.size()) {
        // An escaped character is copied together with its backslash, so \" leaves the quoted
        // state unchanged.
        cur += text[++i];
      } else if (c == '"') {
        inQuote = false;
      }
      continue;
    }
    if (c == '"' && !inAngle) inQuote = true;
    if (c == '<') inAngle = true;
    if (c == '>') inAngle = false;
    if ((c == ',' || c == ';') && !inAngle) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it must be emptied before the next piece
      // is collected.
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last piece has no separator after it. Empty input or a trailing comma therefore yields an
  // empty piece, which ParseRecipientAddresses skips.
  out.push_back(std::move(cur));
  return out;
}

std::string domainAfterAt(std::string_view from) {
  // Searching from the end finds the separator even when a quoted local part contains an @ of its
  // own. Text with nothing before or after that @ gives an empty result.
  const size_t at = from.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= from.size()) return "";
  return std::string(from.substr(at + 1));
}

// ---------- connection ----------

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Reading the OpenSSL error queue also empties it, so call this once per failure; a second call
// would find nothing and return the generic text.
std::string opensslErrorText() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    if (!out.empty()) out += "; ";
    out += buf.data();
  }
  return out.empty() ? "TLS failure" : out;
}

Error timeoutError() { return Error("i/o timeout"); }

// Tries the resolved addresses in order and returns the first socket that connects. The deadline
// is shared by all attempts, and if every one fails the error describes the last. The socket stays
// non-blocking, which the read and write loops of SmtpConn depend on.
Result<UniqueFd> dial(const std::string& host, int port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0 || !res) return fail(gofmt("lookup %s: %s", host, gai_strerror(gai)));
  // Frees the address list on every return below, including those from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::string lastErr = "no address answered";
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      lastErr = errnoText();
      continue;
    }
    const int r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect; the attempt continues in the
    // background and its outcome is collected below.
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
      lastErr = errnoText();
      continue;
    }
    if (r != 0) {
      if (!platform::waitReady(fd.get(), POLLOUT, deadline)) {
        // Once the time is used up there is none left for the remaining addresses, so the whole
        // dial ends instead of moving on.
        if (platform::pollMsUntil(deadline) == 0) return fail(timeoutError());
        lastErr = "connect failed";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Becoming writable means only that the attempt has finished. SO_ERROR tells whether it
      // succeeded; without this check a refused connection would be returned as a good one.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        lastErr = errnoText(err);
        continue;
      }
    }
    return fd;
  }
  return fail(lastErr);
}

// A code of 0 means no line has been read yet. The lines hold the text after the code and its
// separator.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // Joins a multi-line reply into one line for error messages: code 550 with "No such" and "user"
  // becomes "550 No such user".
  std::string text() const {
    std::string out = fmt::format("{:03d}", code);
    for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? " " : " ") + lines[i];
    return out;
  }
};

bool codeMatches(int code, int expect) {
  if (expect == 0) return true;  // the caller looks at the code itself
  // The number of digits in expect sets how much must match: 2 takes 200 to 299, 25 takes 250 to
  // 259, and 354 takes just itself.
  return expect < 10 ? code / 100 == expect : expect < 100 ? code / 10 == expect : code == expect;
}

class SmtpConn {
 public:
  explicit SmtpConn(UniqueFd fd) : fd_(std::move(fd)) {}

  bool encrypted() const { return ssl_ != nullptr; }

  // Runs the TLS handshake on the connected socket and checks the certificate chain and the peer's
  // name. The session is stored before the handshake finishes, so encrypted() is already true if
  // it fails; the caller must then give up the connection.
  Status startTls(const std::string& host, const std::string& caFile, Deadline deadline) {
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return fail(opensslErrorText());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // For a client, this makes the handshake fail when the certificate does not verify. OpenSSL's
    // client default is to carry on regardless.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // A given CA file is used in place of the system's default roots, not in addition to them.
    const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_.get())
                                      : SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr);
    if (loaded != 1) return fail("cannot load trusted root certificates: " + opensslErrorText());
    ssl_.reset(SSL_new(ctx_.get()));
    // SSL_set_fd does not take ownership of the descriptor; fd_ still closes it.
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) return fail(opensslErrorText());
    in6_addr a6{};
    in_addr a4{};
    // Server name indication carries host names and not IP addresses, and certificates list the
    // two kinds separately. An address literal is therefore matched against the certificate's IP
    // entries and sends no name.
    const bool isIp = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    if (isIp) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) return fail(opensslErrorText());
    } else {
      if (SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   static_cast<void*>(const_cast<char*>(host.c_str()))) != 1 || SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
        return fail(opensslErrorText());
      }
    }
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a leftover entry from an earlier
      // call could make a mere need to wait look like a failure.
      ERR_clear_error();
      const int r = SSL_connect(ssl_.get());
      if (r == 1) return {};
      const int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!platform::waitReady(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          return fail(timeoutError());
        }
        continue;
      }
      // The verification result is examined first because it names the actual cause, such as an
      // expired certificate, where the general error text is vaguer.
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        return fail(std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify));
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail("connection closed during TLS handshake");
      return fail("TLS handshake failed: " + opensslErrorText());
    }
  }

  // Succeeds only when all the data has been handed over; after a failure an unknown part of it
  // may already have gone out.
  Status writeAll(std::string_view data, Deadline deadline) {
    if (!ssl_) {
      if (!platform::sendAll(fd_.get(), data, deadline)) {
        return fail(platform::pollMsUntil(deadline) == 0 ? timeoutError() : Error("connection lost"));
      }
      return {};
    }
    while (!data.empty()) {
      ERR_clear_error();
      // 16 KiB is the largest payload of a TLS record, and the cap also keeps the length within
      // int. 40000 bytes go out as 16384, 16384 and 7232.
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), 16 * 1024));
      const int r = SSL_write(ssl_.get(), data.data(), chunk);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // A write may have to wait for incoming data, since TLS exchanges messages of its own.
        // OpenSSL requires the interrupted write to be repeated with the same arguments, which
        // holds because data shrinks only after success.
        if (!platform::waitReady(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          return fail(timeoutError());
        }
        continue;
      }
      return fail("connection lost");
    }
    return {};
  }

  // Collects lines until one marks the end: "250-SIZE" announces more, while "250 OK" or a bare
  // "250" closes the reply.
  Result<Reply> readReply(Deadline deadline) {
    Reply reply;
    for (;;) {
      auto line = readLine(deadline);
      if (!line) return fail(line.error());
      const std::string& l = *line;
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return fail(gofmt("short response: %s", l));
      }
      // The digit checks above guarantee that stoi has a number to parse and cannot throw.
      const int code = std::stoi(l.substr(0, 3));
      // All lines of one reply must carry the same code; a change means the two sides are out of
      // step.
      if (reply.code != 0 && code != reply.code) return fail(gofmt("unexpected multi-line response: %s", l));
      reply.code = code;
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : "");
      if (l.size() <= 3 || l[3] == ' ') return reply;
      if (reply.lines.size() >= kMaxReplyLines) return fail("reply has too many lines");
    }
  }

  // Sends one command line and reads its reply; a reply outside `expect` is an error carrying it.
  Result<Reply> cmd(std::string_view line, int expect, Deadline deadline) {
    std::string out(line);
    // The line ending is added here, so callers pass the command without one. A line break inside
    // the text would reach the server as a second command.
    out += "\r\n";
    if (auto st = writeAll(out, deadline); !st) return fail(st.error());
    return expectReply(expect, deadline);
  }

  Result<Reply> expectReply(int expect, Deadline deadline) {
    auto r = readReply(deadline);
    if (!r) return r;
    // The reply has been read in full before it is judged, so after an unwanted code the
    // connection is still in step and another command can follow. The HELO fallback relies on
    // this.
    if (!codeMatches(r->code, expect)) return fail(r->text());
    return r;
  }

 private:
  Result<std::string> readLine(Deadline deadline) {
    for (;;) {
      const size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        // One read can deliver several lines. Whatever follows the newline stays in buf_ for the
        // next call.
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxReplyLine) return fail("reply line too long");
      std::array<char, 4096> chunk{};
      auto n = readSome(chunk.data(), chunk.size(), deadline);
      if (!n) return fail(n.error());
      buf_.append(chunk.data(), *n);
    }
  }

  // Returns at least one byte or an error. End of stream counts as an error, so readLine cannot
  // loop without progress.
  Result<size_t> readSome(char* buf, size_t cap, Deadline deadline) {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        // Reading comes before waiting because OpenSSL may already hold decrypted bytes while the
        // socket has nothing new; polling first could then wait until the deadline.
        const int r = SSL_read(ssl_.get(), buf, static_cast<int>(cap));
        if (r > 0) return static_cast<size_t>(r);
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!platform::waitReady(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
            return fail(timeoutError());
          }
          continue;
        }
        return fail("connection closed by server");
      }
      const ssize_t r = ::recv(fd_.get(), buf, cap, MSG_DONTWAIT);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return fail("connection closed by server");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoText());
      if (!platform::waitReady(fd_.get(), POLLIN, deadline)) return fail(timeoutError());
    }
  }

  // Declared in this order so the TLS session goes before its context and the socket last.
  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Received bytes not yet handed out as lines. It outlives single replies, since a read may run
  // past the end of one.
  std::string buf_;
};

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes a terminating zero after the text, which the extra byte makes room for.
  // Five input bytes need 4 * 2 + 1 = 9 bytes, and the resize below leaves 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns nullopt when the trimmed length is not a multiple of four or a character is invalid.
// Empty input is not an error and decodes to an empty string.
std::optional<std::string> unbase64(std::string_view in) {
  std::string t = trimSpace(in);
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out(3 * t.size() / 4 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = t.size(); i > 0 && t[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

struct Hello {
  std::map<std::string, std::string> ext;  // upper-case keyword -> parameters
};

// Falls back to HELO when EHLO fails. The extension map is then empty, so later steps see neither
// STARTTLS nor AUTH.
Result<Hello> hello(SmtpConn& c, const std::string& name, Deadline deadline) {
  auto r = c.cmd("EHLO " + name, 250, deadline);
  Hello h;
  if (!r) {
    auto helo = c.cmd("HELO " + name, 250, deadline);
    if (!helo) return fail(helo.error());
    return h;
  }
  // The first line is the server's greeting text, so extensions start at index 1. "AUTH PLAIN
  // LOGIN" is stored under AUTH with the value "PLAIN LOGIN"; a keyword without parameters gets an
  // empty value, and a repeated one overwrites the earlier entry.
  for (size_t i = 1; i < r->lines.size(); ++i) {
    const std::string& l = r->lines[i];
    const size_t sp = l.find(' ');
    h.ext[toUpperAscii(l.substr(0, sp))] = sp == std::string::npos ? "" : l.substr(sp + 1);
  }
  return h;
}

// Compares exact text without resolving anything, so other spellings of the local host do not
// count.
bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Status authenticate(SmtpConn& c, const Hello& h, const std::string& host, const std::string& user,
                    const std::string& password, Deadline deadline) {
  // The caller must have checked that AUTH is present, since at() throws when it is missing.
  const std::string params = toUpperAscii(h.ext.at("AUTH"));
  // PLAIN is used when it is offered, and also when neither name appears; LOGIN is chosen only
  // when it is listed and PLAIN is not.
  const bool useLogin = params.find("PLAIN") == std::string::npos && params.find("LOGIN") != std::string::npos;
  // This must come before the first AUTH command, because base64 is merely an encoding and PLAIN
  // sends the password in that command. Loopback is exempt because the traffic stays on the
  // machine.
  if (!c.encrypted() && !isLoopbackName(host)) return fail("unencrypted connection");
  Result<Reply> r = useLogin ? c.cmd("AUTH LOGIN", 0, deadline)
                             : c.cmd("AUTH PLAIN " + base64(std::string("\0", 1) + user + std::string("\0", 1) + password),
                                     0, deadline);
  if (!r) return fail(r.error());
  const loginAuth login(user, password);
  // A usual LOGIN run sees 334 for the user name, 334 for the password and then 235. The cap stops
  // a server that keeps asking. The commands expect 0, so any code gets this far and is sorted out
  // here.
  for (int round = 0; round < 10; ++round) {
    if (r->code == 235) return {};
    if (r->code != 334) return fail(r->text());
    if (!useLogin) {
      // PLAIN sent everything at once; a further challenge is not ours to answer.
      (void)c.cmd("*", 0, deadline);  // the cancel's reply changes nothing: the login failed
      return fail("unexpected server challenge");
    }
    const auto challenge = unbase64(r->lines.empty() ? "" : r->lines[0]);
    if (!challenge) {
      (void)c.cmd("*", 0, deadline);  // as above
      return fail("malformed server challenge");
    }
    auto answer = login.next(*challenge, true);
    if (!answer) {
      (void)c.cmd("*", 0, deadline);  // as above
      return fail(answer.error());
    }
    r = c.cmd(base64(*answer), 0, deadline);
    if (!r) return fail(r.error());
  }
  return fail("too many authentication challenges");
}

// Dot-stuffing: a line that starts with "." gets a second one.
std::string dotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 16);
  // Starting as true covers the very first line. Without stuffing, a line holding a single dot
  // would end the message early: ".\r\n" is sent as "..\r\n", and the server removes the extra
  // dot.
  bool lineStart = true;
  for (char c : msg) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace

// Keeps a value on one header line. "Hi\r\nBcc: x" becomes "Hi  Bcc: x", one space for each
// replaced character, so the text cannot begin a header of its own.
std::string sanitizeHeaderLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return trimSpace(s);
}

// Accepts either a bare address or a display name followed by <address>, and returns the address
// without the name.
Result<std::string> parseMailAddress(std::string_view text) {
  const std::string t = trimSpace(text);
  if (t.empty()) return fail("mail: no address");
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (isCtl(c) && c != '\t') return fail("mail: control character in address");
  }
  std::string_view addr = t;
  if (t.back() == '>') {
    // The '<' that opens the angle address: the first one outside a quoted display name.
    size_t lt = std::string::npos;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '"') {
        const size_t q = quotedLength(std::string_view(t).substr(i));
        if (q == 0) return fail("mail: unclosed quoted display name");
        // The loop adds one itself, so this lands just past the closing quote. A < inside a quoted
        // name is thereby passed over.
        i += q - 1;
        continue;
      }
      if (t[i] == '<') {
        lt = i;
        break;
      }
    }
    if (lt == std::string::npos) return fail("mail: missing <");
    if (auto st = checkDisplayName(trimSpace(std::string_view(t).substr(0, lt))); !st) return fail(st.error());
    addr = std::string_view(t).substr(lt + 1, t.size() - lt - 2);
  }
  if (auto st = checkAddrSpec(addr); !st) return fail(st.error());
  return std::string(addr);
}

// Returns bare addresses in order of first appearance. One invalid entry fails the whole list,
// while empty entries from stray separators are ignored.
Result<std::vector<std::string>> ParseRecipientAddresses(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& raw : splitRecipientList(text)) {
    const std::string entry = trimSpace(raw);
    if (entry.empty()) continue;
    auto addr = parseMailAddress(entry);
    if (!addr || addr->empty()) return fail(gofmt("invalid email address %q", entry));
    const std::string bare = trimSpace(*addr);
    const std::string key = toLowerAscii(bare);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(bare);
  }
  if (out.empty()) return fail("at least one recipient email address is required");
  return out;
}

// Derives the name announced in EHLO from the sender's domain, with a label in front. The fallback
// host is used for domains that have no dot, are too long, or contain anything beyond ASCII
// letters, digits, hyphens and dots, which includes bracketed addresses and UTF-8 names.
std::string buildSmtpHelloDomain(std::string_view from) {
  const size_t at = from.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= from.size()) return std::string(kFallbackMailHost);
  const std::string domain = toLowerAscii(trimSpace(from.substr(at + 1)));
  bool usable = !domain.empty() && domain.size() <= 180 && domain.find('.') != std::string::npos &&
                domain.front() != '.' && domain.back() != '.';
  for (char c : domain) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) usable = false;
  }
  if (!usable) return std::string(kFallbackMailHost);
  return std::string(kHelloLabel) + "." + domain;
}

// Builds the complete message with CRLF line endings and a final CRLF. Dot-stuffing is left to the
// caller because it belongs to the transfer, not to the message.
std::string buildRFC5322Message(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                                std::string_view body) {
  std::string domain = sanitizeHeaderLine(domainAfterAt(from));
  if (domain.empty()) domain = kFallbackMailHost;
  std::array<unsigned char, 8> rnd{};
  if (RAND_bytes(rnd.data(), static_cast<int>(rnd.size())) != 1) {
    // No random source: the time alone still makes the identifier unique enough for one agent.
    rnd.fill(0);
  }
  std::string hex;
  for (unsigned char b : rnd) hex += fmt::format("{:02x}", b);
  const auto now = std::chrono::system_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The time and the random part together make the identifier differ between messages, even for
  // two built at the same clock reading.
  const std::string msgID = fmt::format("<{}.{}@{}>", nanos, hex, domain);

  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Mail dates use English names whatever the locale, so they come from fixed tables instead of
  // strftime.
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long off = tm.tm_gmtoff;
  // The sign is printed separately, so hours and minutes are taken from the absolute value. An
  // offset of -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes, written -0330.
  const long offAbs = off < 0 ? -off : off;
  const std::string date = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday % 7],
                                       tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                       tm.tm_sec, off < 0 ? '-' : '+', offAbs / 3600, (offAbs % 3600) / 60);

  std::string toLine;
  for (const auto& r : to) toLine += (toLine.empty() ? "" : ", ") + sanitizeHeaderLine(r);
  std::string msg;
  msg += "From: VordaAgent <" + sanitizeHeaderLine(from) + ">\r\n";
  msg += "To: " + toLine + "\r\n";
  msg += "Subject: " + sanitizeHeaderLine(subject) + "\r\n";
  msg += "Date: " + date + "\r\n";
  msg += "Message-ID: " + msgID + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: 8bit\r\n";
  msg += "\r\n";
  std::string lf;
  lf.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // Line endings are first reduced to LF and then expanded to CRLF. Without the first pass an
    // existing CRLF would turn into CR CR LF. A CR that is not followed by LF is kept.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    lf += body[i];
  }
  std::string text;
  for (char c : lf) {
    if (c == '\n') text += "\r\n";
    else text += c;
  }
  // The body must end in CRLF so that the closing dot stands on its own line; an empty body
  // becomes one empty line. The size test keeps size() - 2 from wrapping around.
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
  msg += text;
  return msg;
}

// Answers by what the server asks for and not by a fixed order: "Username:" gets the user name,
// "Password:" the password. A prompt containing both words counts as a request for the user name.
Result<std::string> loginAuth::next(std::string_view challenge, bool more) const {
  if (!more) return std::string();
  const std::string c = toLowerAscii(trimSpace(challenge));
  if (c.find("user") != std::string::npos) return username_;
  if (c.find("pass") != std::string::npos) return password_;
  return fail(gofmt("unexpected SMTP LOGIN challenge: %s", c));
}

// Succeeds once the server has accepted the message for all recipients. Addresses are checked
// before any network access, so bad settings fail without a connection.
Status SendEmailWithCredentials(const dpapi::SmtpCredentials& creds, std::string_view subject, std::string_view body,
                                const SmtpTransportOptions& options) {
  const std::string host = trimSpace(creds.Host);
  if (host.empty()) return fail("SMTP server host is empty");
  auto recipients = ParseRecipientAddresses(creds.ToAddresses);
  if (!recipients) return fail(recipients.error());
  std::string senderText = trimSpace(creds.FromAddress);
  if (senderText.empty()) senderText = trimSpace(creds.Username);
  if (senderText.empty()) return fail("sender email address (From) is required");
  auto sender = parseMailAddress(senderText);
  if (!sender || sender->empty()) return fail(gofmt("invalid sender email address %q", senderText));
  const std::string from = *sender;
  const std::string helloName = buildSmtpHelloDomain(from);
  // A port outside 1 to 65535, including an unset 0, falls back to 587, the standard mail
  // submission port.
  const int port = creds.Port >= 1 && creds.Port <= 65535 ? static_cast<int>(creds.Port) : 587;
  const std::string server = platform::joinHostPort(host, port);
  // "tls" encrypts from the first byte and "none" stays in plain text. Any other value, including
  // an empty one, requires STARTTLS.
  const std::string mode = toLowerAscii(trimSpace(creds.SecurityMode));

  const Deadline connectBy = SteadyClock::now() + options.connectTimeout;
  // The result is examined inside each branch, so the error text can say whether a TLS or a plain
  // TCP connection was wanted.
  auto fd = dial(host, port, connectBy);
  std::optional<SmtpConn> conn;
  Hello hi;
  Deadline deadline;
  if (mode == "tls") {
    if (!fd) return fail(Error(gofmt("TLS connection to %s failed: %w", server, fd.error()), fd.error()));
    conn.emplace(std::move(*fd));
    if (auto st = conn->startTls(host, options.caFile, connectBy); !st) {
      return fail(Error(gofmt("TLS connection to %s failed: %w", server, st.error()), st.error()));
    }
    // From here one time budget covers the whole exchange, not each command. In this mode the TLS
    // handshake was still charged to the connect time; with STARTTLS it counts against the
    // exchange.
    deadline = SteadyClock::now() + options.exchangeTimeout;
    if (auto g = conn->expectReply(220, deadline); !g) {
      return fail(Error(gofmt("SMTP handshake with %s failed: %w", server, g.error()), g.error()));
    }
    auto h = hello(*conn, helloName, deadline);
    if (!h) return fail(Error(gofmt("SMTP EHLO/HELO rejected by %s: %w", server, h.error()), h.error()));
    hi = std::move(*h);
  } else {
    if (!fd) return fail(Error(gofmt("TCP connection to %s failed: %w", server, fd.error()), fd.error()));
    conn.emplace(std::move(*fd));
    deadline = SteadyClock::now() + options.exchangeTimeout;
    if (auto g = conn->expectReply(220, deadline); !g) {
      return fail(Error(gofmt("SMTP greeting from %s failed: %w", server, g.error()), g.error()));
    }
    auto h = hello(*conn, helloName, deadline);
    if (!h) return fail(Error(gofmt("SMTP EHLO/HELO rejected by %s: %w", server, h.error()), h.error()));
    hi = std::move(*h);
    if (mode != "none") {
      // A missing STARTTLS ends the send instead of continuing unencrypted, so the mail does not
      // go out in the clear unless the mode is "none".
      if (!hi.ext.contains("STARTTLS")) {
        return fail(gofmt("SMTP server %s does not advertise STARTTLS (change Security Mode if using a plain LAN relay)",
                          server));
      }
      // Each step runs only if the one before succeeded, and the first error is what gets
      // reported.
      Status st;
      if (auto r = conn->cmd("STARTTLS", 220, deadline); !r) st = fail(r.error());
      if (st) st = conn->startTls(host, options.caFile, deadline);
      if (st) {
        // What the server announced before encryption no longer counts, and it may offer different
        // extensions now, AUTH in particular, so hello is repeated and its answer replaces the old
        // one.
        auto h2 = hello(*conn, helloName, deadline);
        if (h2) hi = std::move(*h2);
        else st = fail(h2.error());
      }
      if (!st) return fail(Error(gofmt("STARTTLS negotiation with %s failed: %w", server, st.error()), st.error()));
    }
  }
  // From here on the connection closes on every way out (SmtpConn's destructor).

  const std::string user = trimSpace(creds.Username);
  // Without a user name, a password or an advertised AUTH, the mail is sent without logging in and
  // the server decides whether to accept it. The password is passed on untrimmed, since blanks may
  // belong to it.
  if (!user.empty() && !creds.Password.empty() && hi.ext.contains("AUTH")) {
    if (auto st = authenticate(*conn, hi, host, user, creds.Password, deadline); !st) {
      return fail(Error(gofmt("SMTP authentication failed: %w", st.error()), st.error()));
    }
  }

  std::string mail = "MAIL FROM:<" + from + ">";
  // These parameters may be sent only if the server announced the extension; others may reject the
  // command. BODY=8BITMIME matches the 8bit encoding declared in the message headers.
  if (hi.ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (hi.ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = conn->cmd(mail, 250, deadline); !r) {
    return fail(Error(gofmt("SMTP MAIL FROM rejected: %w", r.error()), r.error()));
  }
  for (const auto& rcpt : *recipients) {
    // 25 also accepts 251 and 252, which servers use for forwarded or unverified recipients. A
    // single refusal ends the send before DATA, so no recipient gets the mail.
    if (auto r = conn->cmd("RCPT TO:<" + rcpt + ">", 25, deadline); !r) {
      return fail(Error(gofmt("SMTP RCPT TO <%s> rejected: %w", rcpt, r.error()), r.error()));
    }
  }
  // 354 invites the message text. After it the server treats everything as content until the
  // closing dot, so no command can be sent in between.
  if (auto r = conn->cmd("DATA", 354, deadline); !r) {
    return fail(Error(gofmt("SMTP DATA command failed: %w", r.error()), r.error()));
  }
  const std::string msg = dotStuff(buildRFC5322Message(from, *recipients, subject, body));
  if (auto st = conn->writeAll(msg, deadline); !st) {
    return fail(Error(gofmt("failed writing email body: %w", st.error()), st.error()));
  }
  // The message already ends in CRLF and cmd adds another after the dot, which completes the end
  // marker. The server takes responsibility with this reply; if it is lost or times out, the mail
  // may have been accepted even though an error is returned.
  if (auto r = conn->cmd(".", 250, deadline); !r) {
    return fail(Error(gofmt("SMTP message acceptance failed: %w", r.error()), r.error()));
  }
  // The mail is accepted; how the server takes our goodbye changes nothing.
  (void)conn->cmd("QUIT", 221, deadline);
  return {};
}

}  // namespace vorda::smtpnotify
