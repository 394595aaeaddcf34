/*
 * Drives a live PageServer over loopback sockets and checks what comes back on the wire. The
 * fixture binds three methods, starts the server and signs in through a launch link, and good()
 * then supplies headers the server accepts. Ordinary requests go through HttpClient, while
 * oversized, partial or hand-framed ones go through dial() and exchange(). Probe counts its runs
 * in calls_, so a test can tell a refused request from one that ran and then failed. Event tests
 * read the stream on a second thread and wait for its first bytes before they emit or stop.
 */
#include "shell/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/unique_fd.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace vorda::shell {
namespace {

// A plain TCP connection to the server, for requests no HTTP client would send.
platform::UniqueFd dial(int port) {
  // The descriptor is owned from the start, so the early return on a failed connect also closes
  // it.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  // Ten seconds each way: a server that neither answers nor closes makes send or recv fail, so the
  // test goes on instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends what it can of `request`, then returns all that comes back until the server closes.
std::string exchange(int fd, std::string_view request) {
  while (!request.empty()) {
    // The server may close while we are still sending. Without MSG_NOSIGNAL that would raise
    // SIGPIPE and end the whole test process; with it, send just returns an error. It may also
    // take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string out;
  char buf[4096];
  // recv gives 0 on an orderly close and -1 on a reset or timeout. Either ends the loop, so the
  // result can be a partial answer or empty.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// True when the server closed the connection without sending a byte.
bool closedSilently(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A closed connection counts as readable, so poll returns 1 for data and for a close alike, and
  // recv below tells them apart. No activity within ten seconds means the connection was left
  // open, which is false here.
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// A started server with one counting method and a signed-in session.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeText(dir_ / "index.html", "<!doctype html><title>up</title>");
    // The copy is taken before the fixture's own settings, so a derived fixture can change the
    // other options through base_ but not the four set here.
    PageServerOptions o = base_;
    o.pagePath = dir_ / "index.html";
    o.iconPath = dir_ / "icon.svg";
    // Kept this small so that the event test can overflow the replay buffer with a handful of
    // events.
    o.replayCapacity = 4;
    server_ = std::make_unique<PageServer>(o);
    // The handler echoes its whole argument array, and the "echo" key marks an answer that came
    // from it. The counter is atomic so that the test may read it whichever thread the handler
    // runs on.
    ASSERT_TRUE(server_->bind("Probe", [this](const Json& args) -> Result<Json> {
      ++calls_;
      return Json{{"echo", args}};
    }));
    // Two ways to go wrong: this one returns an error, whose text the caller gets to see, and the
    // next one throws, and that text must stay inside.
    ASSERT_TRUE(server_->bind("Fails", [](const Json&) -> Result<Json> { return fail("device not found"); }));
    ASSERT_TRUE(server_->bind("Throws", [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(server_->start());
    // The port is read back after start(), and signIn() needs both host_ and origin_, so the order
    // of these lines matters.
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    origin_ = server_->origin();
    cookie_ = signIn();
    ASSERT_FALSE(cookie_.empty());
  }

  // Each call makes a new client, so two requests sent this way share no connection. Tests about
  // kept-alive connections hold on to one client instead.
  std::unique_ptr<test::HttpClient> client() { return std::make_unique<test::HttpClient>(server_->port()); }

  // Follows a fresh launch URL; returns "name=value" of the session cookie.
  std::string signIn() {
    // The launch URL is absolute. Cutting off the origin leaves the path, which is what the client
    // wants. Any failure here returns an empty string, which SetUp turns into a failed assertion.
    auto url = server_->newLaunchUrl();
    if (!url) return {};
    auto res = client()->get(url->substr(origin_.size()), {{"Host", host_}});
    if (!res || res->status != 200) return {};
    std::string set = res->header("Set-Cookie");
    // Only the part before the first semicolon goes back to the server: "name=value; HttpOnly"
    // becomes "name=value".
    return set.substr(0, set.find(';'));
  }

  // What a call needs to be let in; RefusedRequestsRunNothing shows the refusal when one of the
  // three is missing or wrong. Returned by value, so a test can append to its own copy.
  test::HttpHeaders good() const { return {{"Host", host_}, {"Origin", origin_}, {"Cookie", cookie_}}; }

  PageServerOptions base_;  // a derived fixture may change the limits
  test::TempDir dir_;
  std::unique_ptr<PageServer> server_;
  std::atomic<int> calls_{0};
  std::string host_, origin_, cookie_;
};

TEST_F(PageServerTest, LaunchCookieIsHttpOnlyStrictAndTheNonceWorksOnce) {
  auto url = server_->newLaunchUrl();
  ASSERT_TRUE(url);
  const std::string path = url->substr(origin_.size());
  auto first = client()->get(path, {{"Host", host_}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string cookie = first->header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  // The same path again: the first use spent the link, so a copy of it yields neither the page nor
  // a session cookie.
  auto replay = client()->get(path, {{"Host", host_}});
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 403);
  EXPECT_FALSE(replay->hasHeader("Set-Cookie"));

  auto made_up = client()->get("/launch/" + std::string(64, 'a'), {{"Host", host_}});
  ASSERT_TRUE(made_up);
  EXPECT_EQ(made_up->status, 403);
}

// The page runs only its own inline blocks: each is allowed by its hash, so neither an injected
// element nor an attribute handler runs, and it reaches nothing but its own origin.
TEST_F(PageServerTest, PageIsServedWithAPolicyThatAllowsOnlyItsOwnBlocks) {
  // The page is replaced while the server is running, so the policy can match only if it follows
  // the file's present content. The <scripts> element is a lookalike that must not be taken for a
  // script block, and the second real script holds nothing but a newline.
  test::writeText(dir_ / "index.html",
                  "<!doctype html><style>body{color:red}</style><scripts></scripts>"
                  "<script>alert(1)</script><script>\n</script><img src=x onerror=alert(2)>");
  // No Origin header here: loading the page takes only the right host and the session, unlike a
  // call.
  auto res = client()->get("/", {{"Host", host_}, {"Cookie", cookie_}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->header("Referrer-Policy"), "no-referrer");
  const std::string csp = res->header("Content-Security-Policy");
  EXPECT_EQ(csp, pageContentSecurityPolicy(test::readText(dir_ / "index.html")));
  // The order inside the parts matters too. The hash of alert(1) must come straight after
  // script-src, so <scripts> added none before it, and a second hash must follow for the newline
  // block. The semicolon after the style hash shows that it is the only one.
  for (const char* part : {"default-src 'none'", "frame-ancestors 'none'", "connect-src 'self'", "base-uri 'none'",
                           "form-action 'none'",
                           // sha256 of "alert(1)" and of "body{color:red}"
                           "script-src 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' 'sha256-",
                           "style-src 'sha256-FcQqt3aNlV7AZnGV4zkQRVeCeJOxbMPnQSx258L803E=';"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
  }
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;

  // A page with no blocks allows none; a block never closed is not hashed.
  EXPECT_NE(pageContentSecurityPolicy("<p>plain</p>").find("script-src 'none'; style-src 'none';"), std::string::npos);
  EXPECT_NE(pageContentSecurityPolicy("<script>alert(1)").find("script-src 'none'"), std::string::npos);
}

// The browser asks for /favicon.ico on every load: it gets the icon (with the session only),
// and a missing icon file is a plain 404.
TEST_F(PageServerTest, FaviconIsTheIconFile) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><circle r=\"8\"/></svg>";
  // The icon is written after the server started, so it has to be looked up when it is asked for.
  test::writeText(dir_ / "icon.svg", svg);
  auto res = client()->get("/favicon.ico", {{"Host", host_}, {"Cookie", cookie_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(res->header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(res->body, svg);

  auto stranger = client()->get("/favicon.ico", {{"Host", host_}});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);

  // The icon was served a moment ago, so a 404 now also shows that no old copy is handed out.
  std::filesystem::remove(dir_ / "icon.svg");
  auto gone = client()->get("/favicon.ico", {{"Host", host_}, {"Cookie", cookie_}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// Except for the preflight, each row takes an acceptable request and spoils one part of it, so the
// status tells which check refused it: 401 for the session, 403 for host or origin, 404 for the
// method name, 400 for the arguments and 405 for the verb.
TEST_F(PageServerTest, RefusedRequestsRunNothing) {
  struct Case {
    const char* name;
    const char* verb;
    std::string path;
    test::HttpHeaders headers;
    std::string body;
    int status;
  };
  const std::string wrongPort = "127.0.0.1:" + std::to_string(server_->port() + 1);
  // The made-up cookie keeps the real name up to the equals sign and swaps the value for 64 zeros,
  // so the server finds its cookie but knows no such session. The deeply nested row has 100000
  // open brackets, enough to exhaust the stack of a parser that recurses without a limit.
  const Case cases[] = {
      {"no cookie", "POST", "/api/call/Probe", {{"Host", host_}, {"Origin", origin_}}, "[]", 401},
      {"made-up cookie", "POST", "/api/call/Probe",
       {{"Host", host_}, {"Origin", origin_}, {"Cookie", cookie_.substr(0, cookie_.find('=') + 1) + std::string(64, '0')}},
       "[]", 401},
      {"page without cookie", "GET", "/", {{"Host", host_}}, "", 401},
      {"events without cookie", "GET", "/events", {{"Host", host_}}, "", 401},
      {"host localhost", "POST", "/api/call/Probe", {{"Host", "localhost:" + std::to_string(server_->port())}, {"Origin", origin_}, {"Cookie", cookie_}}, "[]", 403},
      {"host of another port", "POST", "/api/call/Probe", {{"Host", wrongPort}, {"Origin", origin_}, {"Cookie", cookie_}}, "[]", 403},
      {"page with wrong host", "GET", "/", {{"Host", "evil.example:80"}, {"Cookie", cookie_}}, "", 403},
      {"foreign origin", "POST", "/api/call/Probe", {{"Host", host_}, {"Origin", "http://evil.example"}, {"Cookie", cookie_}}, "[]", 403},
      {"origin of another port", "POST", "/api/call/Probe", {{"Host", host_}, {"Origin", "http://" + wrongPort}, {"Cookie", cookie_}}, "[]", 403},
      {"no origin", "POST", "/api/call/Probe", {{"Host", host_}, {"Cookie", cookie_}}, "[]", 403},
      {"cors preflight", "OPTIONS", "/api/call/Probe",
       {{"Host", host_}, {"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, "", 405},
      {"unknown method", "POST", "/api/call/NoSuchMethod", good(), "[]", 404},
      {"bad method name", "POST", "/api/call/Probe.x", good(), "[]", 404},
      {"arguments not json", "POST", "/api/call/Probe", good(), "not json", 400},
      {"arguments an object", "POST", "/api/call/Probe", good(), R"({"a":1})", 400},
      {"arguments empty", "POST", "/api/call/Probe", good(), "", 400},
      {"arguments nested too deeply", "POST", "/api/call/Probe", good(),
       std::string(100000, '[') + std::string(100000, ']'), 400},
      {"put", "PUT", "/api/call/Probe", good(), "[]", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    std::optional<std::string> body;
    // The string_view is needed to compare the text, since == on two char pointers compares
    // addresses. For POST and PUT an empty string is still passed as a body, which is what the
    // "arguments empty" row relies on.
    if (std::string_view(c.verb) != "GET" && std::string_view(c.verb) != "OPTIONS") body = c.body;
    auto res = client()->send(c.verb, c.path, headers, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Without this header a browser keeps the answer from scripts of another origin.
    EXPECT_FALSE(res->hasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(res->body.find("echo"), std::string::npos);
  }
  // A status alone would not show whether the handler ran before the refusal; the counter does.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(PageServerTest, CallsReturnResultsAndErrorsWithoutEscaping) {
  auto c = client();
  auto ok = c->post("/api/call/Probe", good(), R"([1,"two",null])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Compared as parsed JSON, so spacing and key order in the answer do not matter.
  EXPECT_EQ(json::parse(ok->body).value(), (Json{{"echo", Json::array({1, "two", nullptr})}}));
  EXPECT_EQ(calls_.load(), 1);

  auto failed = c->post("/api/call/Fails", good(), "[]");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(json::parse(failed->body).value()["error"], "device not found");

  auto thrown = c->post("/api/call/Throws", good(), "[]");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  // Unlike the returned error above, the text of an exception must not reach the page.
  EXPECT_EQ(thrown->body.find("boom"), std::string::npos);

  auto deep = c->post("/api/call/Probe", good(), std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  EXPECT_EQ(json::parse(deep->body).value()["error"], "the arguments are nested too deeply");

  // Still serving after the exception.
  auto again = c->post("/api/call/Probe", good(), "[]");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // A page's kept-alive connection stays usable after an unknown method or bad arguments.
  auto kept = client();
  // This opens the connection that the requests in the loop must then reuse.
  ASSERT_TRUE(kept->get("/", good()));
  // Each round ends with a malformed body, so the next round's call follows a 400 on the same
  // connection. The unknown method is sent with a body as well: if the server answered 404 and
  // left those bytes unread, they would be taken for the start of the next request.
  for (const char* path : {"/api/call/NoSuchMethod", "/api/call/Probe", "/api/call/Probe"}) {
    SCOPED_TRACE(path);
    auto res = kept->post(path, good(), R"([1])");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, std::string_view(path).ends_with("Probe") ? 200 : 404);
    EXPECT_EQ(kept->newConnections(), 0) << "the connection was kept";
    auto bad = kept->post("/api/call/Probe", good(), "{");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(kept->newConnections(), 0) << "the connection was kept";
  }

  auto page = c->get("/", good());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>up</title>"), std::string::npos);
}

// The refused cases are a name SetUp has already bound, an empty name, a name whose slash would
// split the /api/call/ path, and a BoundMethod that holds no function.
TEST_F(PageServerTest, BindingRules) {
  EXPECT_FALSE(server_->bind("Probe", [](const Json&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(server_->bind("", [](const Json&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(server_->bind("a/b", [](const Json&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(server_->bind("Empty", BoundMethod{}));
}

// Reads an event stream until `want` events arrived; returns the "id|event|data" lines.
std::vector<std::string> readEvents(int port, test::HttpHeaders headers, size_t want,
                                    std::promise<void>* connected = nullptr) {
  test::HttpClient c(port, std::chrono::seconds(60));
  // Data arrives in pieces of any size, so an event may be split across callbacks. The unfinished
  // tail stays here until its blank line arrives.
  std::string buf;
  std::vector<std::string> events;
  bool signalled = false;
  c.stream("/events", headers, [&](std::string_view data) {
    buf.append(data);
    // A promise can be set only once, hence the flag. Callers wait for this signal before they
    // emit, so it depends on the server sending something as soon as the stream opens.
    if (!signalled && connected != nullptr) {
      signalled = true;
      connected->set_value();
    }
    size_t end;
    // One event per block: "id: 4\nevent: tick\ndata: 0" becomes "4|tick|0". The block is cut
    // before its blank line, so its last line has no newline and the npos branches below handle
    // it.
    while ((end = buf.find("\n\n")) != std::string::npos) {
      std::string block = buf.substr(0, end);
      buf.erase(0, end + 2);
      std::string id, name, payload;
      size_t pos = 0;
      while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? block.size() : nl + 1;
        if (line.starts_with("id: ")) id = line.substr(4);
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) payload = line.substr(6);
      }
      // A block without an event name is skipped and does not count towards `want`.
      if (!name.empty()) events.push_back(id + "|" + name + "|" + payload);
    }
    // False ends the stream from our side. If the server ends it first, the caller gets the fewer
    // events read so far.
    return events.size() < want;
  });
  return events;
}

TEST_F(PageServerTest, EventsArriveInOrderAndAReconnectGetsWhatItMissed) {
  std::promise<void> connected;
  auto fut = connected.get_future();
  auto headers = good();
  headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
  auto reader = std::async(std::launch::async, [&] { return readEvents(server_->port(), headers, 3, &connected); });
  // A stream without Last-Event-ID begins with what is emitted from now on. An event sent before
  // the reader is connected would be missed, and the reader would wait in vain for its third.
  fut.wait();
  server_->emit("dashboard-fast-refresh", true);
  // The newline inside the value has to travel escaped. A raw one would break the data line in
  // two.
  server_->emit("device-added", Json{{"ups", "ups1"}, {"line", "a\nb"}});
  // The dropped event uses up no id, so the next one is number 3.
  server_->emit("bad name\n", 1);  // dropped
  server_->emit("app-shutting-down", nullptr);
  const std::vector<std::string> expected = {
      "1|dashboard-fast-refresh|true",
      R"(2|device-added|{"ups":"ups1","line":"a\nb"})",
      "3|app-shutting-down|null",
  };
  EXPECT_EQ(reader.get(), expected);

  auto replay = good();
  // The page has seen event 1, so 2 and 3 must come from the buffer; nothing new is emitted for
  // this reader.
  replay.emplace_back("Last-Event-ID", "1");
  EXPECT_EQ(readEvents(server_->port(), replay, 2), std::vector<std::string>(expected.begin() + 1, expected.end()));

  // The buffer keeps the newest events only: a page too far behind resumes at the oldest kept.
  for (int i = 0; i < 4; ++i) server_->emit("tick", i);
  // Three events came before, so the ticks took ids 4 to 7 and fill the buffer of four. Asking for
  // what follows 0 therefore starts at 4, and 1 to 3 are gone.
  auto behind = good();
  behind.emplace_back("Last-Event-ID", "0");
  auto kept = readEvents(server_->port(), behind, 4);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front(), "4|tick|0");
  EXPECT_EQ(kept.back(), "7|tick|3");

  // An id that is no number of ours starts the stream from now.
  std::promise<void> open;
  auto openFut = open.get_future();
  auto odd = good();
  // Twenty nines exceed the largest unsigned 64-bit number, 18446744073709551615. Had the server
  // replayed its buffer for this id, the first event read would be 4 and not 8.
  odd.emplace_back("Last-Event-ID", "99999999999999999999");
  auto fresh = std::async(std::launch::async, [&] { return readEvents(server_->port(), odd, 1, &open); });
  openFut.wait();
  server_->emit("tick", 4);
  EXPECT_EQ(fresh.get(), std::vector<std::string>{"8|tick|4"});
}

TEST_F(PageServerTest, StopEndsOpenStreams) {
  std::promise<void> connected;
  auto fut = connected.get_future();
  auto reader = std::async(std::launch::async, [&] { return readEvents(server_->port(), good(), 1, &connected); });
  // Stopping before the stream is open would say nothing about open streams. No event is emitted,
  // so the reader is left waiting for the stream to end.
  fut.wait();
  server_->stop();
  EXPECT_TRUE(reader.get().empty());
}

}  // namespace
}  // namespace vorda::shell

namespace vorda::shell {
namespace {

TEST_F(PageServerTest, HeadersBeyondTheirLimitsAreRefusedAndTheConnectionEnds) {
  // Left without its closing blank line so that each case can add headers. The session is valid,
  // so a refusal comes from the size and not from a missing sign-in.
  const std::string head = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie_ + "\r\n";
  std::string manyLines = head;
  for (int i = 0; i < 200; ++i) manyLines += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  manyLines += "\r\n";
  std::string bigLine = head + "X-Big: " + std::string(256u << 10, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {{"200 header lines", manyLines}, {"a 256 KiB header", bigLine}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = dial(server_->port());
    ASSERT_TRUE(fd);
    // The server may close before it has read everything. The reset that can follow may discard
    // its answer on our side, which is why an empty answer is accepted below.
    const std::string answer = exchange(fd.get(), c.request);
    // Refused with a 4xx (or cut off before the answer could be read), never served.
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 40);
    EXPECT_EQ(answer.find("<title>up</title>"), std::string::npos);
  }
  // The owner's next request is served as before.
  auto page = client()->get("/", good());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(PageServerBudget, OurOwnUserGetsAtMostItsBudgetOfConnections) {
  test::TempDir dir;
  test::writeText(dir / "index.html", "<!doctype html><title>up</title>");
  PageServerOptions o;
  o.pagePath = dir / "index.html";
  o.maxConnections = 2;
  PageServer server(o);
  ASSERT_TRUE(server.start());
  // Two idle connections take the budget; the third is closed before a byte is read.
  auto a = dial(server.port());
  auto b = dial(server.port());
  ASSERT_TRUE(a && b);
  // An unfinished request keeps this connection waiting for the rest, so it goes on holding its
  // place.
  ASSERT_EQ(::send(a.get(), "GET", 3, MSG_NOSIGNAL), 3);
  // The connect itself still succeeds, since the kernel completes the handshake before the server
  // accepts. The refusal shows only as the close that follows.
  auto c = dial(server.port());
  ASSERT_TRUE(c);
  EXPECT_TRUE(closedSilently(c.get()));
  // Once one of them goes, a new connection is served again.
  a.reset();
  // No session is needed: a 401 already proves that the server read the request and answered it.
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  EXPECT_TRUE(test::waitUntil(
      [&] {
        // The server notices the closed connection in its own time, so each try dials afresh until
        // one is answered.
        auto d = dial(server.port());
        return d && exchange(d.get(), request).starts_with("HTTP/1.1 401");
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vorda::shell

namespace vorda::shell {
namespace {

class PageServerSmallBody : public PageServerTest {
 protected:
  // Set in the constructor because SetUp runs after it and copies base_ into the server's options.
  PageServerSmallBody() { base_.maxBodyBytes = 16; }
};

TEST_F(PageServerSmallBody, BodiesOverTheLimitRunNothing) {
  auto c = client();
  // Ten digits, two quotes and two brackets make 14 bytes, within the limit of 16. The longer one
  // below has 20 digits and comes to 24.
  auto fits = c->post("/api/call/Probe", good(), R"(["0123456789"])");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  auto over = c->post("/api/call/Probe", good(), R"(["01234567890123456789"])");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  // Without a length the body is counted as it comes, and the connection dropped past the limit.
  auto fd = dial(server_->port());
  ASSERT_TRUE(fd);
  std::string request = "POST /api/call/Probe HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin_ +
                        "\r\nCookie: " + cookie_ + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = R"(["01234567890123456789"])";
  // Chunk sizes are written in hex, so the 24 bytes are announced as 18. The zero-sized chunk ends
  // the body, which makes the request complete.
  request += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", chunk.size(), chunk);
  EXPECT_EQ(exchange(fd.get(), request).find("HTTP/1.1 200"), std::string::npos);
  // The one call is the body that fitted; neither oversized request reached the handler.
  EXPECT_EQ(calls_.load(), 1);
}

}  // namespace
}  // namespace vorda::shell
