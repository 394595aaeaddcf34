/*
 * Drives PortalClient against a FakePortal, a real server on loopback that records the requests it
 * gets and answers through a handler. A test builds settings, sends a request, and compares both
 * sides: the answer the client returns and the request the portal saw. The fixture's portal speaks
 * HTTPS with its own test CA and plays two roles, the default base and, below /alt, an alternative
 * base that answers 404. Where nothing may be sent, the recorded requests are checked as well as
 * the error.
 */
#include "portal/portal.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/fake_portal.h"
#include "support/test_support.h"

namespace vorda::portal {
namespace {

using namespace std::chrono_literals;
using test::FakePortal;
using test::PortalReply;
using test::PortalRequest;

TEST(NormalizeServerBaseURL, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" / ", ""},
      {"portal.example.com", "https://portal.example.com"},
      {"portal.example.com///", "https://portal.example.com"},
      {"192.168.1.5:8080", "http://192.168.1.5:8080"},
      {"10.0.0.1", "http://10.0.0.1"},
      {"localhost", "http://localhost"},
      {"LOCALHOST:9000/", "http://LOCALHOST:9000"},
      {"HTTPS://Portal.Example.com/", "HTTPS://Portal.Example.com"},
      {"http://portal.example.com", "http://portal.example.com"},
      {"1.2.3.4.5", "https://1.2.3.4.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeServerBaseURL(c.in), c.want);
  }
}

TEST(LimitsOf, EachRequestHasItsOwn) {
  // These limits are per request kind: a lookup may return 2 MiB but has only 3.5 s, while pairing
  // has 12 s for at most 64 KiB.
  EXPECT_EQ(LimitsOf(Request::Pairing).timeout, 12s);
  EXPECT_EQ(LimitsOf(Request::Pairing).maxAnswerBytes, 64u * 1024);
  EXPECT_EQ(LimitsOf(Request::ProfileLookup).timeout, 3500ms);
  EXPECT_EQ(LimitsOf(Request::ProfileLookup).maxAnswerBytes, 2u * 1024 * 1024);
  EXPECT_EQ(LimitsOf(Request::DiagnosticsReport).timeout, 15s);
  EXPECT_EQ(LimitsOf(Request::AnonymousEvents).timeout, 5s);
}

// One portal on loopback HTTPS; the client trusts its test CA.
class PortalClientTest : public ::testing::Test {
 protected:
  PortalClientTest()
      : portal_(dir_ / "portal", [](const PortalRequest& r) {
          // Both roles live on one server and are told apart by path alone, so a single request
          // log shows the order in which the two bases were tried.
          if (r.path.starts_with("/alt/")) return PortalReply{404, R"({"message":"not here"})"};
          return PortalReply{200, R"({"ok":true,"path":")" + r.path + "\"}"};
        }) {}

  // Returns a new copy on each call, so a test can change its settings without touching another
  // client's. No alternative base is set, which leaves the fallback off.
  PortalSettings settings() const {
    PortalSettings s;
    s.defaultBaseURL = portal_.baseURL();
    s.caFile = portal_.pki().caFile;
    return s;
  }

  // Must stay above portal_: members are built in declaration order and portal_ needs the folder.
  // They are destroyed in reverse, so the portal is gone before its folder is.
  test::TempDir dir_;
  FakePortal portal_;
};

TEST_F(PortalClientTest, PostsJsonToEachEndpoint) {
  PortalClient client(settings());
  struct Case {
    Request request;
    const char* path;
  } cases[] = {
      {Request::Pairing, "/api/v1/agents/pair"},
      {Request::DiagnosticsReport, "/api/v1/diagnostics/report"},
      {Request::AnonymousEvents, "/api/v1/diagnostics/telemetry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The base is given with a trailing slash, which must not appear in the answer's base nor
    // double the slash in the URL.
    auto answer = client.Send(c.request, portal_.baseURL() + "/", R"({"a":1})");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->url, portal_.baseURL() + c.path);
    EXPECT_EQ(answer->base, portal_.baseURL());
    PortalRequest got = portal_.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body, R"({"a":1})");
    // Header names are looked up in lower case. A missing header would read as an empty text
    // through operator[] and fail the comparison.
    EXPECT_EQ(got.headers["content-type"], "application/json");
    EXPECT_EQ(got.headers["accept"], "application/json");
  }
}

TEST_F(PortalClientTest, PairingBaseHoldingApiIsTheEndpoint) {
  PortalClient client(settings());
  // A pairing base whose path already holds an "api" part, in either letter case, is posted to as
  // it is, with no endpoint path added.
  auto answer = client.Send(Request::Pairing, portal_.baseURL() + "/custom/API/pair-here", "{}");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(portal_.requests().back().path, "/custom/API/pair-here");
  // Only pairing takes the base as its endpoint.
  ASSERT_TRUE(client.Send(Request::AnonymousEvents, portal_.baseURL() + "/x/api/y", "{}"));
  EXPECT_EQ(portal_.requests().back().path, "/x/api/y/api/v1/diagnostics/telemetry");
}

TEST_F(PortalClientTest, ProfileLookupGetsWithTheEscapedObjectId) {
  PortalClient client(settings());
  // Holds a space, an ampersand, an equals sign and a hash. Unescaped, the ampersand would begin a
  // second parameter and the hash would cut off the rest; one parameter with the full value proves
  // that the escaping worked.
  const std::string oid = "1.3.6.1.4.1.318 &sys_oid=2#x";
  auto answer = client.LookupProfile(portal_.baseURL(), oid);
  ASSERT_TRUE(answer) << answer.error().message();
  PortalRequest got = portal_.requests().back();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/api/v1/mib-profiles/lookup");
  ASSERT_EQ(got.query.size(), 1u);
  EXPECT_EQ(got.query["sys_oid"], oid);
  EXPECT_EQ(got.headers["accept"], "application/json");
  EXPECT_EQ(got.body, "");
}

TEST_F(PortalClientTest, EmptyBaseUsesTheDefaultButTheLookupSendsNothing) {
  PortalClient client(settings());
  // Two spaces normalise to nothing, so this counts as an empty base and goes to the default.
  auto answer = client.Send(Request::DiagnosticsReport, "  ", "{}");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->base, portal_.baseURL());
  // The count is taken first so that the lookup can be shown to have failed before anything
  // reached the portal.
  const size_t before = portal_.requests().size();
  EXPECT_FALSE(client.LookupProfile("", "1.3.6.1"));
  EXPECT_EQ(portal_.requests().size(), before);

  PortalSettings none = settings();
  none.defaultBaseURL.clear();
  // With neither a base nor a default there is no address to send to, and the result is an error.
  EXPECT_FALSE(PortalClient(none).Send(Request::Pairing, "", "{}"));
}

TEST_F(PortalClientTest, NotFoundFromAnAlternativeBaseFallsBackToTheDefault) {
  PortalSettings s = settings();
  const std::string alt = portal_.baseURL() + "/alt";
  // Written with spaces and a trailing slash although the request uses the plain form, so the two
  // match only if the configured entry is normalised before the comparison.
  s.alternativeBases = {"  " + alt + "/ "};
  PortalClient client(s);

  for (Request r : {Request::Pairing, Request::DiagnosticsReport, Request::AnonymousEvents}) {
    auto answer = client.Send(r, alt, R"({"n":2})");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->base, portal_.baseURL());
    EXPECT_EQ(answer->url, portal_.baseURL() + std::string(PathOf(r)));
    const auto reqs = portal_.requests();
    ASSERT_GE(reqs.size(), 2u);
    // For pairing the log ends with /alt/api/v1/agents/pair and then /api/v1/agents/pair. The
    // second request must carry the same body as the first, and the answer must name the default
    // as its base. The size check above keeps the index from wrapping below zero.
    EXPECT_EQ(reqs[reqs.size() - 2].path, "/alt" + std::string(PathOf(r)));
    EXPECT_EQ(reqs.back().body, R"({"n":2})");
  }

  // The lookup never falls back, nor does a base that is not an alternative.
  auto lookup = client.LookupProfile(alt, "1.3");
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->status, 404);
  PortalSettings noAlt = settings();
  // The same address without an entry in alternativeBases is an ordinary base, so its 404 goes
  // straight back to the caller with its body.
  auto plain = PortalClient(noAlt).Send(Request::Pairing, alt, "{}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->body, R"({"message":"not here"})");
  EXPECT_EQ(plain->base, alt);
}

TEST_F(PortalClientTest, FailedFallbackLeavesTheFirstAnswer) {
  PortalSettings s = settings();
  const std::string alt = portal_.baseURL() + "/alt";
  s.alternativeBases = {alt};
  // The retry cannot connect. The caller must then get the 404 that did arrive, with its own base,
  // and not the connection error of the second try.
  s.defaultBaseURL = "https://127.0.0.1:" + std::to_string(test::freeTcpPort());  // nobody listens
  auto answer = PortalClient(s).Send(Request::Pairing, alt, "{}");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->base, alt);
}

TEST_F(PortalClientTest, ServerErrorsAreAnswers) {
  portal_.setHandler([](const PortalRequest&) { return PortalReply{503, R"({"error":"busy"})"}; });
  // An HTTP error status is still a value with status and body. The error side is for requests
  // that got no usable answer, such as a time-out or an oversized body.
  auto answer = PortalClient(settings()).Send(Request::Pairing, portal_.baseURL(), "{}");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"({"error":"busy"})");
}

TEST_F(PortalClientTest, SlowAnswerTimesOut) {
  portal_.setHandler([](const PortalRequest&) {
    PortalReply r{200, "{}"};
    r.delay = 20s;  // cut short when the portal stops
    return r;
  });
  PortalSettings s = settings();
  // The ceiling lowers the 12 s of a pairing request to 400 ms, so the test does not have to sit
  // through the real limit.
  s.timeoutCeiling = 400ms;
  auto answer = PortalClient(s).Send(Request::Pairing, portal_.baseURL(), "{}");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("timed out"), std::string::npos) << answer.error().message();
  // The message names the method and the URL, so a log line tells which request failed.
  EXPECT_NE(answer.error().message().find("POST " + portal_.baseURL()), std::string::npos);
}

TEST_F(PortalClientTest, TheLookupsOwnTimeOutHolds) {
  portal_.setHandler([](const PortalRequest&) {
    PortalReply r{200, "{}"};
    r.delay = 20s;
    return r;
  });
  // No ceiling is set here, so the lookup's own 3.5 s has to end the wait, well before the
  // portal's 20 s delay. The test therefore takes about that long.
  auto answer = PortalClient(settings()).LookupProfile(portal_.baseURL(), "1.3.6");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("timed out"), std::string::npos) << answer.error().message();
}

TEST_F(PortalClientTest, AnswerOverTheCapIsAnError) {
  struct Case {
    const char* name;
    Request request;
    size_t size;
    // With chunked encoding no length is announced, so the client has to count bytes as they
    // arrive. With a known length it can refuse from the header.
    bool chunked;
    bool ok;
  } cases[] = {
      {"pairing at the cap", Request::Pairing, 64 * 1024, false, true},
      {"pairing over, length known", Request::Pairing, 64 * 1024 + 1, false, false},
      {"pairing over, chunked", Request::Pairing, 64 * 1024 + 1, true, false},
      {"events far over, chunked", Request::AnonymousEvents, 1024 * 1024, true, false},
      {"lookup at the cap, chunked", Request::ProfileLookup, 2 * 1024 * 1024, true, true},
      {"lookup over", Request::ProfileLookup, 2 * 1024 * 1024 + 1, false, false},
  };
  PortalClient client(settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds the current row by reference, which works because it is replaced in each
    // round before the next request. One client serves all rows, so a refused answer must not
    // spoil the request after it.
    portal_.setHandler([&](const PortalRequest&) {
      PortalReply r{200, std::string(c.size, 'x')};
      r.chunked = c.chunked;
      return r;
    });
    // The lookup is a GET with an object id and has a method of its own, so it cannot go through
    // Send here.
    auto answer = c.request == Request::ProfileLookup ? client.LookupProfile(portal_.baseURL(), "1.3")
                                                      : client.Send(c.request, portal_.baseURL(), "{}");
    if (c.ok) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->body.size(), c.size);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().message().find("larger than"), std::string::npos) << answer.error().message();
    }
  }
}

TEST_F(PortalClientTest, CertificateFromAnotherAuthorityIsRefused) {
  // A second authority that did not sign the portal's certificate.
  const test::TestPki other = test::makeTestPki(dir_ / "other");
  PortalSettings wrongCa = settings();
  wrongCa.caFile = other.caFile;
  PortalSettings systemRoots = settings();
  systemRoots.caFile.clear();
  PortalSettings missingCa = settings();
  missingCa.caFile = dir_ / "absent.pem";
  // An empty caFile means the system's roots, which do not know the test CA, so it fails like the
  // wrong CA does. A file that is absent fails earlier, while the trust anchors are loaded, and
  // must not fall back to the system's roots.
  const std::pair<PortalSettings, const char*> cases[] = {
      {wrongCa, "certificate"}, {systemRoots, "certificate"}, {missingCa, "trust anchor"}};
  for (const auto& [s, why] : cases) {
    SCOPED_TRACE(s.caFile.string());
    auto answer = PortalClient(s).Send(Request::Pairing, portal_.baseURL(), R"({"pairing_code":"x"})");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message().find(why), std::string::npos) << answer.error().message();
  }
  EXPECT_TRUE(portal_.requests().empty());  // no request got through
}

TEST(PortalClientPlainHttp, OnlyToLoopbackAndOnlyWhenAllowed) {
  test::TempDir dir;
  // This portal speaks plain HTTP, so a request that passes the client's address rules is answered
  // and shows up in its log.
  FakePortal plain(dir / "plain", [](const PortalRequest&) { return PortalReply{200, "{}"}; }, /*tls=*/false);
  const std::string port = std::to_string(plain.port());
  // Plain HTTP needs both the allow flag and a literal loopback address. The localhost row uses
  // the live port, so a client that resolved the name would get through and be noticed.
  struct Case {
    std::string base;
    bool allow;
    bool ok;
  } cases[] = {
      {plain.baseURL(), true, true},
      {"127.0.0.1:" + port, true, true},  // a bare address is made http:// by the normalisation
      {plain.baseURL(), false, false},
      {"http://localhost:" + port, true, false},  // a name could resolve anywhere
      {"http://10.0.0.1:" + port, true, false},   // refused before any packet
      {"ftp://127.0.0.1:" + port, true, false},
      {"file:///etc/passwd", true, false},
      {"https://portal.vordacloud.invalid", true, false},  // a placeholder: not even looked up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    PortalSettings s;
    s.allowPlainHttpLoopback = c.allow;
    s.timeoutCeiling = 2s;
    const size_t before = plain.requests().size();
    auto answer = PortalClient(s).Send(Request::AnonymousEvents, c.base, "{}");
    EXPECT_EQ(answer.has_value(), c.ok) << (answer ? "" : answer.error().message());
    // One more request for a permitted row and none for a refused one; the error alone would not
    // show that nothing was sent.
    EXPECT_EQ(plain.requests().size(), before + (c.ok ? 1 : 0));
  }
}

}  // namespace
}  // namespace vorda::portal
