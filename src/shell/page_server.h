#pragma once
// The loopback page server: serves the page, runs bound methods and streams page events.
//
//   GET  /launch/<nonce>      one-time launch URL; sets the session cookie and moves on to /
//   GET  /                    the page file (read at every request)
//   GET  /favicon.ico         the agent's icon (an SVG file, read at every request); 404 without one
//   POST /api/call/<Method>   body: JSON array of arguments; answer: the method's JSON result
//   POST /api/runtime/<Name>  the same for the shell's own window actions (hide, open a link)
//   GET  /events              Server-Sent Events: "id", "event" (the event name), "data" (one
//                             JSON value); a reconnecting page sends Last-Event-ID and gets
//                             the events it missed from the replay buffer
//
// Access: every request needs a Host of exactly 127.0.0.1:<port> and the session cookie (only
// the launch URL itself goes without it); every POST needs Origin http://127.0.0.1:<port>.
// There is no CORS: preflights are refused and no Access-Control header is ever sent.
// Statuses: 403 bad Host, bad Origin, unknown or replayed nonce; 401 no valid cookie;
// 405 OPTIONS and other verbs; 404 unknown path or method; 400 arguments that are not a JSON
// array or are nested deeper than json::kMaxDepth; 413 a body over maxBodyBytes; 431 headers over their limits; 503 too many event
// streams; 500 {"error": text} when the method fails; 200 the method's result as JSON.
//
// Other local users reach 127.0.0.1 too. A connection is checked when it is accepted, before a
// byte of it is read: its socket must belong to our own user (else it is closed at once), and
// our user gets at most maxConnections at a time. Each connection's headers are bounded in
// count, in bytes (connectionMemoryBytes) and in time (headerTimeoutSeconds for all of them,
// idleTimeoutSeconds without progress).
// Each admitted connection has its own thread, so a slow method or an open event stream does
// not hold up the page's other requests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vorda::shell {

using Json = json::Json;

// A method the page may call. Gets the JSON array of arguments; an error becomes a rejected
// call on the page. Exceptions are caught by the server and never escape.
using BoundMethod = std::function<Result<Json>(const Json& args)>;

using LogFn = std::function<void(const std::string&)>;

struct PageServerOptions {
  std::filesystem::path pagePath;  // frontend/dist/index.html
  std::filesystem::path iconPath;  // SVG served as /favicon.ico; empty: none
  size_t replayCapacity = 1024;    // events kept for reconnecting pages
  size_t maxEventStreams = 8;      // concurrent /events streams; more get 503
  size_t maxBodyBytes = 32u << 20; // largest POST body (MIB files are sent as text)
  size_t maxConnections = 64;      // our own user's connections at a time; others get none
  size_t connectionMemoryBytes = 64u << 10;  // request line and headers of one request
  unsigned int idleTimeoutSeconds = 10;      // a connection that sends nothing this long is closed
  unsigned int headerTimeoutSeconds = 10;    // time for all headers of one request
  LogFn log;
  // Runs after a launch nonce was taken (never with the nonce itself).
  std::function<void()> onLaunchUsed;
};

// The Content-Security-Policy the page is served with: nothing but its own inline scripts and
// styles (each allowed by its SHA-256, so no attribute handler or injected element runs) and
// requests to its own origin.
std::string pageContentSecurityPolicy(std::string_view html);

class PageServer {
 public:
  explicit PageServer(PageServerOptions options);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Method names: letters, digits and '_', 1 to 64 characters; a name is bound once.
  // May be called before or after start().
  Status bind(std::string name, BoundMethod method);
  // The shell's own actions under /api/runtime/<name>, with the same rules.
  Status bindRuntime(std::string name, BoundMethod method);

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  Status start();
  // Ends every event stream, stops serving and joins. Idempotent.
  void stop();

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // A fresh one-time launch URL ("http://127.0.0.1:<port>/launch/<nonce>"). Secret: never log it.
  Result<std::string> newLaunchUrl();

  // Queues one page event for every open stream and the replay buffer. Names are limited to
  // letters, digits and "-_.:" (others are dropped and logged).
  void emit(std::string_view event, const Json& payload);
  // Id of the newest event (0 before the first).
  uint64_t lastEventId() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorda::shell
