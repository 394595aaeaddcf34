#include "shell/page_server.h"

#include <httplib.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "shell/peer_uid.h"

namespace vorda::shell {

namespace {

constexpr size_t kMaxNameLen = 64;
constexpr size_t kMaxSessions = 8;
constexpr size_t kMaxPendingNonces = 32;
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

void setPlain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

void setJson(httplib::Response& res, int status, const Json& j) {
  res.status = status;
  res.set_content(json::dump(j, false), "application/json; charset=utf-8");
}

// A refusal before the body was read: the connection cannot carry another request.
void refuse(httplib::Response& res, int status, std::string_view text) {
  if (status == 404) {
    setJson(res, status, Json{{"error", std::string(text)}});
  } else {
    setPlain(res, status, text);
  }
  res.set_header("Connection", "close");
}

struct Event {
  uint64_t id;
  std::string name;
  std::string data;
};

}  // namespace

struct PageServer::Impl {
  PageServerOptions opts;
  httplib::Server svr;
  std::jthread thread;
  int port = 0;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> listenEnded{false};
  std::mutex lifeMu;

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

  std::string hostValue() const { return fmt::format("127.0.0.1:{}", port); }
  std::string originValue() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string cookieName() const { return fmt::format("vorda_session_{}", port); }

  bool hasSession(const httplib::Request& req) {
    const std::string token = cookieValue(req.get_header_value("Cookie"), cookieName());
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
  static bool splitApiPath(const std::string& path, std::string_view& kind, std::string_view& name) {
    std::string_view p(path);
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

  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    // The session cookie reaches every port of 127.0.0.1; only our own user's sockets get in.
    const auto peerUid = loopbackPeerUid(req.remote_addr, req.remote_port, port);
    if (!peerUid || *peerUid != ::geteuid()) {
      refuse(res, 403, "forbidden");
      return HR::Handled;
    }
    if (req.method == "OPTIONS") {
      refuse(res, 405, "method not allowed");
      return HR::Handled;
    }
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != hostValue()) {
      refuse(res, 403, "forbidden");
      return HR::Handled;
    }
    const bool isGet = req.method == "GET" || req.method == "HEAD";
    // GET only: a HEAD from a link checker must not use up the nonce.
    if (req.method == "GET" && req.path.starts_with("/launch/")) {
      launch(req, res);
      return HR::Handled;
    }
    if (!hasSession(req)) {
      refuse(res, 401, "unauthorized");
      return HR::Handled;
    }
    if (isGet) {
      if (req.path == "/") {
        servePage(res);
      } else if (req.path == "/events") {
        openStream(req, res);
      } else {
        setPlain(res, 404, "not found");
      }
      return HR::Handled;
    }
    if (req.method != "POST") {
      refuse(res, 405, "method not allowed");
      return HR::Handled;
    }
    if (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != originValue()) {
      refuse(res, 403, "forbidden");
      return HR::Handled;
    }
    std::string_view kind, name;
    if (!splitApiPath(req.path, kind, name)) {
      refuse(res, 404, "unknown method");
      return HR::Handled;
    }
    // The route reads the body, then answers (an unknown method too: a page's connection
    // stays usable after it).
    return HR::Unhandled;
  }

  void launch(const httplib::Request& req, httplib::Response& res) {
    const std::string nonce = req.path.substr(std::string_view("/launch/").size());
    std::string token;
    if (nonce.size() == 64 && isLowerHex(nonce)) token = redeem(nonce);
    if (token.empty()) {
      log("[UI] Refused a launch link that is unknown or was already used");
      setPlain(res, 403, "this launch link is not valid (it may have been used already)");
      return;
    }
    res.status = 200;
    res.set_header("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName(), token));
    // The page is reached by a navigation of our own origin, so the SameSite=Strict cookie
    // goes along even when the launch came from outside the browser.
    res.set_content(
        "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
        "<title>VordaAgent</title><a href=\"/\">Open VordaAgent</a>",
        "text/html; charset=utf-8");
    if (opts.onLaunchUsed) {
      try {
        opts.onLaunchUsed();
      } catch (...) {
        log("[UI] launch-used hook failed");
      }
    }
  }

  void servePage(httplib::Response& res) {
    auto page = readFile(opts.pagePath);
    if (!page) {
      log(fmt::format("[UI] Cannot read the page: {}", page.error().message()));
      setPlain(res, 500, "the page file is missing");
      return;
    }
    res.status = 200;
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_content(std::move(*page), "text/html; charset=utf-8");
  }

  void call(const httplib::Request& req, httplib::Response& res) {
    std::string_view kind, name;
    std::shared_ptr<BoundMethod> fn;
    if (!splitApiPath(req.path, kind, name) || !(fn = lookup(kind, name))) {
      setJson(res, 404, Json{{"error", "unknown method"}});
      return;
    }
    auto args = json::parse(req.body);
    if (!args || !args->is_array()) {
      setJson(res, 400, Json{{"error", "arguments must be a JSON array"}});
      return;
    }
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
    if (!out) {
      setJson(res, 500, Json{{"error", out.error().message()}});
      return;
    }
    setJson(res, 200, *out);
  }

  void openStream(const httplib::Request& req, httplib::Response& res) {
    uint64_t cursor = 0;
    {
      std::lock_guard lk(evMu);
      if (stopping || streams >= opts.maxEventStreams) {
        setPlain(res, 503, "too many event streams");
        return;
      }
      ++streams;
      cursor = lastId;
      const std::string last = req.get_header_value("Last-Event-ID");
      if (!last.empty() && last.size() <= 20 && last.find_first_not_of("0123456789") == std::string::npos) {
        uint64_t v = std::stoull(last);
        if (v < cursor) cursor = v;
      }
    }
    auto pos = std::make_shared<uint64_t>(cursor);
    auto first = std::make_shared<bool>(true);
    res.status = 200;
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, pos, first](size_t, httplib::DataSink& sink) { return pump(*pos, *first, sink); },
        [this](bool) {
          std::lock_guard lk(evMu);
          --streams;
        });
  }

  // Writes what the stream has not seen yet; blocks until there is something. False ends it.
  bool pump(uint64_t& pos, bool& first, httplib::DataSink& sink) {
    std::string chunk;
    {
      std::unique_lock lk(evMu);
      if (first) {
        first = false;
        chunk = "retry: 2000\n\n";
      } else {
        const bool woke = evCv.wait_for(lk, kStreamHeartbeat, [&] { return stopping || lastId > pos; });
        if (stopping) return false;
        if (!woke) chunk = ": keep-alive\n\n";
      }
      if (!events.empty() && pos + 1 < events.front().id) pos = events.front().id - 1;  // fell behind
      for (const auto& e : events) {
        if (e.id <= pos) continue;
        chunk += fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e.id, e.name, e.data);
        pos = e.id;
      }
    }
    return sink.write(chunk.data(), chunk.size());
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

Status PageServer::start() {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->started) return fail("page server already started");
  Impl* im = impl_.get();
  auto& svr = im->svr;
  // Event streams hold a worker each; keep room for calls beside them.
  const size_t workers = im->opts.maxEventStreams + 8;
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  svr.set_payload_max_length(im->opts.maxBodyBytes);
  svr.set_read_timeout(10, 0);
  svr.set_write_timeout(10, 0);
  svr.set_keep_alive_timeout(5);
  svr.set_pre_routing_handler([im](const httplib::Request& req, httplib::Response& res) {
    try {
      return im->gate(req, res);
    } catch (...) {
      setPlain(res, 500, "internal error");
      return httplib::Server::HandlerResponse::Handled;
    }
  });
  // Only paths that the gate checked (short, fixed shape) reach this route.
  svr.Post("/api/(call|runtime)/[A-Za-z0-9_]+", [im](const httplib::Request& req, httplib::Response& res) {
    try {
      im->call(req, res);
    } catch (...) {
      setJson(res, 500, Json{{"error", "internal error"}});
    }
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    setPlain(res, 500, "internal error");
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content("error", "text/plain; charset=utf-8");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("page server: cannot bind 127.0.0.1");
  im->port = port;
  im->started = true;
  im->listenEnded = false;
  im->thread = std::jthread([im] {
    im->svr.listen_after_bind();
    im->listenEnded = true;
  });
  // httplib's stop() is lost if it comes before the loop runs; wait for the loop (it starts
  // at once, this only closes that gap).
  while (!svr.is_running() && !im->listenEnded.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.is_running()) {
    im->thread.join();
    im->stopped = true;
    return fail("page server: the listener ended at once");
  }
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
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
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
