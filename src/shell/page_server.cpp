#include "shell/page_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <strings.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "shell/peer_uid.h"

namespace vorda::shell {

namespace {

constexpr size_t kMaxNameLen = 64;
constexpr size_t kMaxSessions = 8;
constexpr size_t kMaxPendingNonces = 32;
// A browser sends a dozen or two; the rest of the header room is for a long cookie.
constexpr size_t kMaxHeaderLines = 100;
// An idle stream gets a comment line this often, so a closed page is noticed.
constexpr auto kStreamHeartbeat = std::chrono::seconds(15);

bool validMethodName(std::string_view n) {
  if (n.empty() || n.size() > kMaxNameLen) return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validEventName(std::string_view n) {
  if (n.empty() || n.size() > 128) return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Without randomness there is no safe token; failing loudly beats a guessable one.
    throw std::runtime_error("no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Value of one cookie in a Cookie header ("a=1; b=2"), or empty.
std::string cookieValue(const std::string& header, std::string_view name) {
  std::string_view rest(header);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return {};
}

struct Event {
  uint64_t id;
  std::string name;
  std::string data;
};

// One open event stream: what it has seen and the bytes not yet handed to the server.
struct Stream {
  PageServer::Impl* im = nullptr;
  uint64_t pos = 0;
  bool first = true;
  std::string pending;
  size_t sent = 0;
};

// The headers of one request, looked up by name without regard to case.
class RequestHeaders {
 public:
  explicit RequestHeaders(MHD_Connection* c) : c_(c) {}
  // First value of `name`, or empty.
  std::string value(const char* name) const {
    const char* v = MHD_lookup_connection_value(c_, MHD_HEADER_KIND, name);
    return v == nullptr ? std::string() : std::string(v);
  }
  size_t count(const char* name) const {
    struct Count {
      const char* name;
      size_t n;
    } acc{name, 0};
    MHD_get_connection_values(
        c_, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
          auto* a = static_cast<Count*>(cls);
          if (key != nullptr && ::strcasecmp(key, a->name) == 0) ++a->n;
          return MHD_YES;
        },
        &acc);
    return acc.n;
  }
  size_t total() const { return static_cast<size_t>(MHD_get_connection_values(c_, MHD_HEADER_KIND, nullptr, nullptr)); }

 private:
  MHD_Connection* c_;
};

// A finished answer; queued on the connection as one response.
struct Reply {
  unsigned int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // A refusal before the body was read: the connection cannot carry another request.
  bool close = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply plain(unsigned int status, std::string_view text, bool close = false) {
  return Reply{status, "text/plain; charset=utf-8", std::string(text), close, {}};
}

Reply jsonReply(unsigned int status, const Json& j, bool close = false) {
  return Reply{status, "application/json; charset=utf-8", json::dump(j, false), close, {}};
}

Reply refuse(unsigned int status, std::string_view text) {
  if (status == 404) return jsonReply(status, Json{{"error", std::string(text)}}, true);
  return plain(status, text, true);
}

// What one request will get, decided from its headers and sent once its body was read. (The
// server closes a connection whose answer is queued before that, so only refusals are.)
struct RequestState {
  enum class Kind { Reply, Stream, Call } kind = Kind::Reply;
  std::optional<Reply> reply;     // Kind::Reply
  std::string lastEventId;        // Kind::Stream
  std::string api, name;          // Kind::Call
  std::string body;
  size_t received = 0;  // body bytes, kept or not
};

// Headers every answer carries.
void addCommonHeaders(MHD_Response* r) {
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
}

MHD_Result queue(MHD_Connection* c, const Reply& reply) {
  MHD_Response* r =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  addCommonHeaders(r);
  MHD_add_response_header(r, "Content-Type", reply.contentType.c_str());
  for (const auto& [k, v] : reply.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
  if (reply.close) MHD_add_response_header(r, "Connection", "close");
  const MHD_Result ret = MHD_queue_response(c, reply.status, r);
  MHD_destroy_response(r);
  return ret;
}

}  // namespace

namespace {

// "'sha256-<base64>'" of one inline block, as a policy source.
std::string hashSource(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "'sha256-" + b64 + "'";
}

// Hash sources of every <tag ...>body</tag> in the page, in order. Tag names are matched in
// lower case only, as the page writes them.
std::string inlineHashes(std::string_view html, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::string out;
  size_t pos = 0;
  while ((pos = html.find(open, pos)) != std::string_view::npos) {
    const size_t after = pos + open.size();
    // "<scripts" or "<style-x" is some other tag.
    if (after >= html.size() || (html[after] != '>' && html[after] != ' ')) {
      pos = after;
      continue;
    }
    const size_t start = html.find('>', after);
    if (start == std::string_view::npos) break;
    const size_t end = html.find(close, start + 1);
    if (end == std::string_view::npos) break;
    const std::string source = hashSource(html.substr(start + 1, end - start - 1));
    if (!source.empty()) out += " " + source;
    pos = end + close.size();
  }
  return out;
}

}  // namespace

std::string pageContentSecurityPolicy(std::string_view html) {
  const std::string scripts = inlineHashes(html, "script");
  const std::string styles = inlineHashes(html, "style");
  return "default-src 'none'; script-src" + (scripts.empty() ? std::string(" 'none'") : scripts) +
         "; style-src" + (styles.empty() ? std::string(" 'none'") : styles) +
         "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

struct PageServer::Impl {
  PageServerOptions opts;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  bool started = false;
  bool stopped = false;
  std::mutex lifeMu;

  // Connections of the owner that are open now (counted on the accepting thread, released on
  // the connection's own); other users get none.
  std::atomic<size_t> openConnections{0};

  // When each open connection must have sent the headers of its current request (none while a
  // request is being answered). The server's own time-out only measures silence, so a peer
  // that sends a byte now and then is ended here: its socket is shut down, which the server
  // takes as the peer leaving. An entry goes before the server closes the socket.
  struct HeaderDeadlines {
    std::mutex mu;
    std::condition_variable cv;
    struct Entry {
      int fd;
      std::optional<std::chrono::steady_clock::time_point> due;
    };
    std::map<const MHD_Connection*, Entry> open;
    bool stopping = false;
  } headers;
  std::jthread headerWatch;

  std::mutex methodsMu;
  std::map<std::string, std::shared_ptr<BoundMethod>, std::less<>> methods;
  std::map<std::string, std::shared_ptr<BoundMethod>, std::less<>> runtime;

  std::mutex authMu;
  std::deque<std::string> nonces;    // pending launch nonces, oldest first
  std::deque<std::string> sessions;  // session tokens, oldest first

  mutable std::mutex evMu;
  std::condition_variable evCv;
  std::deque<Event> events;
  uint64_t lastId = 0;
  size_t streams = 0;
  bool stopping = false;

  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }

  std::chrono::steady_clock::time_point headerDue() const {
    return std::chrono::steady_clock::now() + std::chrono::seconds(opts.headerTimeoutSeconds);
  }

  // Starts (due) or ends (nullopt) the header clock of a connection.
  void setHeaderDue(const MHD_Connection* c, std::optional<std::chrono::steady_clock::time_point> due) {
    std::lock_guard lk(headers.mu);
    auto it = headers.open.find(c);
    if (it != headers.open.end()) it->second.due = due;
  }

  void connectionOpened(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    std::lock_guard lk(headers.mu);
    headers.open[c] = {info->connect_fd, headerDue()};
  }

  void connectionClosed(const MHD_Connection* c) {
    std::lock_guard lk(headers.mu);
    headers.open.erase(c);
  }

  void watchHeaders() {
    std::unique_lock lk(headers.mu);
    while (!headers.stopping) {
      headers.cv.wait_for(lk, std::chrono::milliseconds(250));
      const auto now = std::chrono::steady_clock::now();
      for (auto& [c, e] : headers.open) {
        if (e.due && *e.due <= now) {
          (void)::shutdown(e.fd, SHUT_RDWR);
          e.due.reset();
        }
      }
    }
  }

  std::string hostValue() const { return fmt::format("127.0.0.1:{}", port); }
  std::string originValue() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string cookieName() const { return fmt::format("vorda_session_{}", port); }

  // Runs when a connection was accepted, before a byte of it is read. The session cookie
  // reaches every port of 127.0.0.1, so only our own user's sockets get in, and only as many
  // as the budget allows: another user can neither hold our threads nor send us headers.
  bool admit(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      return false;
    }
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return false;
    const auto peerUid = loopbackPeerUid(text, ntohs(in.sin_port), port);
    if (!peerUid || *peerUid != ::geteuid()) return false;
    return openConnections.load() < opts.maxConnections;
  }

  bool hasSession(const RequestHeaders& h) {
    const std::string token = cookieValue(h.value("Cookie"), cookieName());
    if (token.empty()) return false;
    std::lock_guard lk(authMu);
    for (const auto& s : sessions) {
      if (sameSecret(s, token)) return true;
    }
    return false;
  }

  // Takes a pending nonce (once); returns the new session token, or empty.
  std::string redeem(const std::string& nonce) {
    std::lock_guard lk(authMu);
    for (auto it = nonces.begin(); it != nonces.end(); ++it) {
      if (sameSecret(*it, nonce)) {
        nonces.erase(it);
        std::string token = randomHex(32);
        sessions.push_back(token);
        while (sessions.size() > kMaxSessions) sessions.pop_front();
        return token;
      }
    }
    return {};
  }

  std::shared_ptr<BoundMethod> lookup(std::string_view kind, std::string_view name) {
    std::lock_guard lk(methodsMu);
    auto& table = kind == "call" ? methods : runtime;
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
  }

  // Parses "/api/<kind>/<name>"; false for any other shape.
  static bool splitApiPath(std::string_view p, std::string_view& kind, std::string_view& name) {
    for (std::string_view k : {std::string_view("call"), std::string_view("runtime")}) {
      const std::string prefix = fmt::format("/api/{}/", k);
      if (p.starts_with(prefix)) {
        kind = k;
        name = p.substr(prefix.size());
        return validMethodName(name);
      }
    }
    return false;
  }

  // One request, called by the server: first with the headers only, then with each piece of
  // the body, then once more with none.
  MHD_Result handle(MHD_Connection* c, std::string_view path, std::string_view method, const char* upload,
                    size_t* uploadSize, void** state) {
    if (*state == nullptr) {
      setHeaderDue(c, std::nullopt);
      Reply refusal;
      auto next = admitRequest(RequestHeaders(c), path, method, refusal);
      if (!next) return queue(c, refusal);
      *state = next.release();
      return MHD_YES;
    }
    auto* st = static_cast<RequestState*>(*state);
    if (*uploadSize != 0) {
      // A body past the limit without a Content-Length: drop the connection.
      st->received += *uploadSize;
      if (st->received > opts.maxBodyBytes) return MHD_NO;
      if (st->kind == RequestState::Kind::Call) st->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    switch (st->kind) {
      case RequestState::Kind::Reply:
        return queue(c, *st->reply);
      case RequestState::Kind::Stream:
        if (auto refused = openStream(c, st->lastEventId)) return queue(c, *refused);
        return MHD_YES;
      case RequestState::Kind::Call:
        return queue(c, call(st->api, st->name, st->body));
    }
    return MHD_NO;
  }

  // The gate: every check that needs the headers only. Returns what the request gets once its
  // body was read, or nothing with the refusal to send at once (the connection then closes).
  std::unique_ptr<RequestState> admitRequest(const RequestHeaders& h, std::string_view path, std::string_view method,
                                             Reply& refusal) {
    auto answer = [](Reply r) {
      auto st = std::make_unique<RequestState>();
      st->reply = std::move(r);
      return st;
    };
    if (h.total() > kMaxHeaderLines) {
      refusal = plain(431, "too many header lines", true);
      return nullptr;
    }
    if (method == "OPTIONS") {
      refusal = refuse(405, "method not allowed");
      return nullptr;
    }
    if (h.count("Host") != 1 || h.value("Host") != hostValue()) {
      refusal = refuse(403, "forbidden");
      return nullptr;
    }
    const bool isGet = method == "GET" || method == "HEAD";
    // GET only: a HEAD from a link checker must not use up the nonce.
    if (method == "GET" && path.starts_with("/launch/")) return answer(launch(path));
    if (!hasSession(h)) {
      refusal = refuse(401, "unauthorized");
      return nullptr;
    }
    if (isGet) {
      if (path == "/") return answer(servePage());
      if (path == "/favicon.ico") return answer(serveIcon());
      if (path == "/events") {
        auto st = std::make_unique<RequestState>();
        st->kind = RequestState::Kind::Stream;
        st->lastEventId = h.value("Last-Event-ID");
        return st;
      }
      return answer(plain(404, "not found"));
    }
    if (method != "POST") {
      refusal = refuse(405, "method not allowed");
      return nullptr;
    }
    if (h.count("Origin") != 1 || h.value("Origin") != originValue()) {
      refusal = refuse(403, "forbidden");
      return nullptr;
    }
    std::string_view kind, name;
    if (!splitApiPath(path, kind, name)) {
      refusal = refuse(404, "unknown method");
      return nullptr;
    }
    const std::string length = h.value("Content-Length");
    if (!length.empty()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec != std::errc() || p != length.data() + length.size() || n > opts.maxBodyBytes) {
        refusal = plain(413, "the request body is too large", true);
        return nullptr;
      }
    }
    // The body is read, then answered (an unknown method too: a page's connection stays
    // usable after it).
    auto st = std::make_unique<RequestState>();
    st->kind = RequestState::Kind::Call;
    st->api = std::string(kind);
    st->name = std::string(name);
    return st;
  }

  Reply launch(std::string_view path) {
    const std::string nonce(path.substr(std::string_view("/launch/").size()));
    std::string token;
    if (nonce.size() == 64 && isLowerHex(nonce)) token = redeem(nonce);
    if (token.empty()) {
      log("[UI] Refused a launch link that is unknown or was already used");
      return plain(403, "this launch link is not valid (it may have been used already)");
    }
    // The page is reached by a navigation of our own origin, so the SameSite=Strict cookie
    // goes along even when the launch came from outside the browser.
    Reply r{200, "text/html; charset=utf-8",
            "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
            "<title>VordaAgent</title><a href=\"/\">Open VordaAgent</a>",
            false,
            {{"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName(), token)}}};
    if (opts.onLaunchUsed) {
      try {
        opts.onLaunchUsed();
      } catch (...) {
        log("[UI] launch-used hook failed");
      }
    }
    return r;
  }

  Reply servePage() {
    auto page = readFile(opts.pagePath);
    if (!page) {
      log(fmt::format("[UI] Cannot read the page: {}", page.error().message()));
      return plain(500, "the page file is missing");
    }
    std::string policy = pageContentSecurityPolicy(*page);
    return Reply{200,
                 "text/html; charset=utf-8",
                 std::move(*page),
                 false,
                 {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", std::move(policy)}}};
  }

  // The browser asks for it on every page load; a 404 would be a console error each time.
  Reply serveIcon() {
    if (opts.iconPath.empty()) return plain(404, "not found");
    auto icon = readFile(opts.iconPath);
    if (!icon) return plain(404, "not found");
    return Reply{200, "image/svg+xml", std::move(*icon), false, {{"Content-Security-Policy", "default-src 'none'"}}};
  }

  Reply call(std::string_view api, const std::string& name, const std::string& body) {
    auto fn = lookup(api, name);
    if (!fn) return jsonReply(404, Json{{"error", "unknown method"}});
    auto args = json::parse(body);
    if (!args && args.error().message().starts_with(json::kNestedTooDeeply))
      return jsonReply(400, Json{{"error", "the arguments are nested too deeply"}});
    if (!args || !args->is_array()) return jsonReply(400, Json{{"error", "arguments must be a JSON array"}});
    Result<Json> out = fail("no result");
    try {
      out = (*fn)(*args);
    } catch (const std::exception& e) {
      log(fmt::format("[UI] Method {} failed: {}", name, e.what()));
      out = fail(fmt::format("{} failed", name));
    } catch (...) {
      log(fmt::format("[UI] Method {} failed", name));
      out = fail(fmt::format("{} failed", name));
    }
    if (!out) return jsonReply(500, Json{{"error", out.error().message()}});
    return jsonReply(200, *out);
  }

  // Queues an event stream on the connection (empty result), or returns the refusal.
  std::optional<Reply> openStream(MHD_Connection* c, const std::string& last) {
    auto s = std::make_unique<Stream>();
    s->im = this;
    {
      std::lock_guard lk(evMu);
      if (stopping || streams >= opts.maxEventStreams) return plain(503, "too many event streams");
      s->pos = lastId;
      // Anything but a number we could have sent is ignored (the stream starts from now).
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
      if (!last.empty() && ec == std::errc() && end == last.data() + last.size() && v < s->pos) s->pos = v;
      ++streams;
    }
    Stream* raw = s.release();
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::readStream, raw,
                                                        &Impl::endStream);
    if (r == nullptr) {
      endStream(raw);
      return plain(500, "internal error");
    }
    addCommonHeaders(r);
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    // A stream is quiet between events by design; its heartbeat shows a closed page instead.
    (void)MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    const MHD_Result ok = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    if (ok != MHD_YES) return plain(500, "internal error");
    return std::nullopt;
  }

  static ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    if (s->sent >= s->pending.size()) {
      s->pending.clear();
      s->sent = 0;
      if (!s->im->pump(*s)) return MHD_CONTENT_READER_END_OF_STREAM;
    }
    const size_t n = std::min(max, s->pending.size() - s->sent);
    std::memcpy(buf, s->pending.data() + s->sent, n);
    s->sent += n;
    return static_cast<ssize_t>(n);
  }

  static void endStream(void* cls) {
    auto* s = static_cast<Stream*>(cls);
    {
      std::lock_guard lk(s->im->evMu);
      --s->im->streams;
    }
    delete s;
  }

  // Fills the stream's pending bytes with what it has not seen yet; blocks (on the stream's
  // own connection thread) until there is something. False ends the stream.
  bool pump(Stream& s) {
    std::unique_lock lk(evMu);
    if (s.first) {
      s.first = false;
      s.pending = "retry: 2000\n\n";
    } else {
      const bool woke = evCv.wait_for(lk, kStreamHeartbeat, [&] { return stopping || lastId > s.pos; });
      if (stopping) return false;
      if (!woke) s.pending = ": keep-alive\n\n";
    }
    if (!events.empty() && s.pos + 1 < events.front().id) s.pos = events.front().id - 1;  // fell behind
    for (const auto& e : events) {
      if (e.id <= s.pos) continue;
      s.pending += fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e.id, e.name, e.data);
      s.pos = e.id;
    }
    return true;
  }
};

PageServer::PageServer(PageServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  if (impl_->opts.replayCapacity == 0) impl_->opts.replayCapacity = 1;
}

PageServer::~PageServer() { stop(); }

Status PageServer::bind(std::string name, BoundMethod method) {
  if (!validMethodName(name)) return fail(fmt::format("invalid method name {:?}", name));
  if (!method) return fail(fmt::format("method {} has no function", name));
  std::lock_guard lk(impl_->methodsMu);
  auto [it, fresh] = impl_->methods.emplace(std::move(name), nullptr);
  if (!fresh) return fail(fmt::format("method {} is already bound", it->first));
  it->second = std::make_shared<BoundMethod>(std::move(method));
  return {};
}

Status PageServer::bindRuntime(std::string name, BoundMethod method) {
  if (!validMethodName(name)) return fail(fmt::format("invalid runtime action {:?}", name));
  if (!method) return fail(fmt::format("runtime action {} has no function", name));
  std::lock_guard lk(impl_->methodsMu);
  auto [it, fresh] = impl_->runtime.emplace(std::move(name), nullptr);
  if (!fresh) return fail(fmt::format("runtime action {} is already bound", it->first));
  it->second = std::make_shared<BoundMethod>(std::move(method));
  return {};
}

namespace {

MHD_Result onAccept(void* cls, const sockaddr* addr, socklen_t len) {
  try {
    return static_cast<PageServer::Impl*>(cls)->admit(addr, len) ? MHD_YES : MHD_NO;
  } catch (...) {
    return MHD_NO;
  }
}

void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto* im = static_cast<PageServer::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    ++im->openConnections;
    im->connectionOpened(c);
  }
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    im->connectionClosed(c);
    --im->openConnections;
  }
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** state) {
  auto* im = static_cast<PageServer::Impl*>(cls);
  try {
    return im->handle(c, url == nullptr ? "" : url, method == nullptr ? "" : method, upload, uploadSize, state);
  } catch (...) {
    // Nothing half-done is left to answer: the connection goes.
    return MHD_NO;
  }
}

void onCompleted(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
  delete static_cast<RequestState*>(*state);
  *state = nullptr;
  // A kept connection's next request starts its own clock.
  auto* im = static_cast<PageServer::Impl*>(cls);
  im->setHeaderDue(c, im->headerDue());
}

}  // namespace

Status PageServer::start() {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->started) return fail("page server already started");
  Impl* im = impl_.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // One thread per admitted connection: a bound method may take its time without holding up
  // the page's other requests, and only the owner's connections (within the budget) get one.
  const unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  im->daemon = MHD_start_daemon(
      flags, 0, &onAccept, im, &onRequest, im,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr),
      // A backstop only: admit() keeps to the budget before this is reached.
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(2 * im->opts.maxConnections + 8),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, im->opts.connectionMemoryBytes,
      MHD_OPTION_CONNECTION_TIMEOUT, im->opts.idleTimeoutSeconds,
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, im,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, im,
      MHD_OPTION_END);
  if (im->daemon == nullptr) return fail("page server: cannot serve on 127.0.0.1");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(im->daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (info == nullptr || info->port == 0) {
    MHD_stop_daemon(im->daemon);
    im->daemon = nullptr;
    return fail("page server: no port bound on 127.0.0.1");
  }
  im->port = info->port;
  im->headerWatch = std::jthread([im] { im->watchHeaders(); });
  im->started = true;
  return {};
}

void PageServer::stop() {
  std::lock_guard life(impl_->lifeMu);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard lk(impl_->evMu);
    impl_->stopping = true;
  }
  impl_->evCv.notify_all();
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
  {
    std::lock_guard lk(impl_->headers.mu);
    impl_->headers.stopping = true;
  }
  impl_->headers.cv.notify_all();
  if (impl_->headerWatch.joinable()) impl_->headerWatch.join();
}

int PageServer::port() const { return impl_->port; }

std::string PageServer::origin() const { return impl_->originValue(); }

Result<std::string> PageServer::newLaunchUrl() {
  std::string nonce;
  try {
    nonce = randomHex(32);
  } catch (const std::exception& e) {
    return fail(fmt::format("launch link: {}", e.what()));
  }
  {
    std::lock_guard lk(impl_->authMu);
    impl_->nonces.push_back(nonce);
    while (impl_->nonces.size() > kMaxPendingNonces) impl_->nonces.pop_front();
  }
  return fmt::format("{}/launch/{}", impl_->originValue(), nonce);
}

void PageServer::emit(std::string_view event, const Json& payload) {
  if (!validEventName(event)) {
    impl_->log(fmt::format("[UI] Dropped a page event with an invalid name ({} bytes)", event.size()));
    return;
  }
  std::string data = json::dump(payload, false);
  {
    std::lock_guard lk(impl_->evMu);
    impl_->events.push_back(Event{++impl_->lastId, std::string(event), std::move(data)});
    while (impl_->events.size() > impl_->opts.replayCapacity) impl_->events.pop_front();
  }
  impl_->evCv.notify_all();
}

uint64_t PageServer::lastEventId() const {
  std::lock_guard lk(impl_->evMu);
  return impl_->lastId;
}

}  // namespace vorda::shell
