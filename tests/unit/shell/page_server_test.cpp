#include "shell/page_server.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/test_support.h"

namespace vorda::shell {
namespace {

// A started server with one counting method and a signed-in session.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeText(dir_ / "index.html", "<!doctype html><title>up</title>");
    PageServerOptions o;
    o.pagePath = dir_ / "index.html";
    o.replayCapacity = 4;
    server_ = std::make_unique<PageServer>(o);
    ASSERT_TRUE(server_->bind("Probe", [this](const Json& args) -> Result<Json> {
      ++calls_;
      return Json{{"echo", args}};
    }));
    ASSERT_TRUE(server_->bind("Fails", [](const Json&) -> Result<Json> { return fail("device not found"); }));
    ASSERT_TRUE(server_->bind("Throws", [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(server_->start());
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    origin_ = server_->origin();
    cookie_ = signIn();
    ASSERT_FALSE(cookie_.empty());
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(30, 0);
    return c;
  }

  // Follows a fresh launch URL; returns "name=value" of the session cookie.
  std::string signIn() {
    auto url = server_->newLaunchUrl();
    if (!url) return {};
    auto res = client().Get(url->substr(origin_.size()).c_str(), httplib::Headers{{"Host", host_}});
    if (!res || res->status != 200) return {};
    std::string set = res->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  httplib::Headers good() const { return {{"Host", host_}, {"Origin", origin_}, {"Cookie", cookie_}}; }

  test::TempDir dir_;
  std::unique_ptr<PageServer> server_;
  std::atomic<int> calls_{0};
  std::string host_, origin_, cookie_;
};

TEST_F(PageServerTest, LaunchCookieIsHttpOnlyStrictAndTheNonceWorksOnce) {
  auto url = server_->newLaunchUrl();
  ASSERT_TRUE(url);
  const std::string path = url->substr(origin_.size());
  auto first = client().Get(path.c_str(), httplib::Headers{{"Host", host_}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto replay = client().Get(path.c_str(), httplib::Headers{{"Host", host_}});
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 403);
  EXPECT_FALSE(replay->has_header("Set-Cookie"));

  auto made_up = client().Get(("/launch/" + std::string(64, 'a')).c_str(), httplib::Headers{{"Host", host_}});
  ASSERT_TRUE(made_up);
  EXPECT_EQ(made_up->status, 403);
}

TEST_F(PageServerTest, RefusedRequestsRunNothing) {
  struct Case {
    const char* name;
    const char* verb;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const std::string wrongPort = "127.0.0.1:" + std::to_string(server_->port() + 1);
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
      {"put", "PUT", "/api/call/Probe", good(), "[]", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.verb;
    req.path = c.path;
    req.headers = c.headers;
    req.body = c.body;
    if (!c.body.empty()) req.set_header("Content-Type", "application/json");
    auto cl = client();
    auto res = cl.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(res->body.find("echo"), std::string::npos);
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(PageServerTest, CallsReturnResultsAndErrorsWithoutEscaping) {
  auto c = client();
  auto ok = c.Post("/api/call/Probe", good(), R"([1,"two",null])", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body).value(), (Json{{"echo", Json::array({1, "two", nullptr})}}));
  EXPECT_EQ(calls_.load(), 1);

  auto failed = c.Post("/api/call/Fails", good(), "[]", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(json::parse(failed->body).value()["error"], "device not found");

  auto thrown = c.Post("/api/call/Throws", good(), "[]", "application/json");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(thrown->body.find("boom"), std::string::npos);

  // Still serving after the exception.
  auto again = c.Post("/api/call/Probe", good(), "[]", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // A page's kept-alive connection stays usable after an unknown method or bad arguments.
  auto kept = client();
  kept.set_keep_alive(true);
  for (const char* path : {"/api/call/NoSuchMethod", "/api/call/Probe", "/api/call/Probe"}) {
    SCOPED_TRACE(path);
    auto res = kept.Post(path, good(), R"([1])", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, std::string_view(path).ends_with("Probe") ? 200 : 404);
    auto bad = kept.Post("/api/call/Probe", good(), "{", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
  }

  auto page = c.Get("/", good());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>up</title>"), std::string::npos);
}

TEST_F(PageServerTest, BindingRules) {
  EXPECT_FALSE(server_->bind("Probe", [](const Json&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(server_->bind("", [](const Json&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(server_->bind("a/b", [](const Json&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(server_->bind("Empty", BoundMethod{}));
}

// Reads an event stream until `want` events arrived; returns the "id|event|data" lines.
std::vector<std::string> readEvents(int port, httplib::Headers headers, size_t want,
                                    std::promise<void>* connected = nullptr) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  std::string buf;
  std::vector<std::string> events;
  bool signalled = false;
  c.Get("/events", headers, [&](const char* data, size_t len) {
    buf.append(data, len);
    if (!signalled && connected != nullptr) {
      signalled = true;
      connected->set_value();
    }
    size_t end;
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
      if (!name.empty()) events.push_back(id + "|" + name + "|" + payload);
    }
    return events.size() < want;
  });
  return events;
}

TEST_F(PageServerTest, EventsArriveInOrderAndAReconnectGetsWhatItMissed) {
  std::promise<void> connected;
  auto fut = connected.get_future();
  auto headers = good();
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  auto reader = std::async(std::launch::async, [&] { return readEvents(server_->port(), headers, 3, &connected); });
  fut.wait();
  server_->emit("dashboard-fast-refresh", true);
  server_->emit("device-added", Json{{"ups", "ups1"}, {"line", "a\nb"}});
  server_->emit("bad name\n", 1);  // dropped
  server_->emit("app-shutting-down", nullptr);
  const std::vector<std::string> expected = {
      "1|dashboard-fast-refresh|true",
      R"(2|device-added|{"ups":"ups1","line":"a\nb"})",
      "3|app-shutting-down|null",
  };
  EXPECT_EQ(reader.get(), expected);

  auto replay = good();
  replay.emplace("Last-Event-ID", "1");
  EXPECT_EQ(readEvents(server_->port(), replay, 2), std::vector<std::string>(expected.begin() + 1, expected.end()));

  // The buffer keeps the newest events only: a page too far behind resumes at the oldest kept.
  for (int i = 0; i < 4; ++i) server_->emit("tick", i);
  auto behind = good();
  behind.emplace("Last-Event-ID", "0");
  auto kept = readEvents(server_->port(), behind, 4);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front(), "4|tick|0");
  EXPECT_EQ(kept.back(), "7|tick|3");
}

TEST_F(PageServerTest, StopEndsOpenStreams) {
  std::promise<void> connected;
  auto fut = connected.get_future();
  auto reader = std::async(std::launch::async, [&] { return readEvents(server_->port(), good(), 1, &connected); });
  fut.wait();
  server_->stop();
  EXPECT_TRUE(reader.get().empty());
}

}  // namespace
}  // namespace vorda::shell
