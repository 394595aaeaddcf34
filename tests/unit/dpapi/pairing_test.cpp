/*
 * Checks the pairing step that turns an operator's code and a portal's HTTP answer into a filled
 * credentials record. The table tests feed text straight into the normalising, masking,
 * error-reading and answer-parsing functions. The fixture tests then run the whole activation
 * against a fake portal on loopback, so the request body, the fallback to another base URL and the
 * reading of failures are seen together. They share one portal whose handler a test may replace
 * before it calls the client. A failed activation must hand back an emptied record and a message
 * without the code.
 */
#include "dpapi/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/fake_portal.h"
#include "support/test_support.h"

namespace vorda::dpapi {
namespace {
using namespace std::chrono_literals;
using test::FakePortal;
using test::PortalReply;
using test::PortalRequest;
using testing::HasSubstr;
using testing::Not;

// Separators are dropped before the length is judged: "UPS_AB.CD/E-F-G" leaves UPSABCDEFG, ten
// characters beginning with UPS, which is regrouped 3-4-3 as UPS-ABCD-EFG. Text that does not fit
// this shape is trimmed and upper-cased.
TEST(NormalizePairingCode, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ups-abcd-efg", "UPS-ABCD-EFG"},
      {"  ups abcd efg  ", "UPS-ABCD-EFG"},
      {"UPS_AB.CD/E-F-G", "UPS-ABCD-EFG"},
      {"upsabcd123", "UPS-ABCD-123"},
      {"ups-abcd-efgh", "UPS-ABCD-EFGH"},  // another length: upper-cased, separators kept
      {"abc-defg-hij", "ABC-DEFG-HIJ"},    // not beginning with UPS
      {" x y ", "X Y"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePairingCode(c.in), c.want);
  }
}

// The rows fix the order of sources: error.message, then error as plain text, then the top-level
// message. A blank one falls through to the next. Without a usable message, a short plain body is
// quoted after the status, while an HTML, empty or 250-character body gives the generic sentence.
TEST(ExtractServerErrorMessage, Table) {
  struct Case {
    // Appears in the fallback texts only; a message found in the envelope is returned without it.
    long status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, R"({"error":{"code":"bad_code","message":"  Pairing code expired "}})", "Pairing code expired"},
      {400, R"({"error":"  code unknown ","message":"ignored"})", "code unknown"},
      {400, R"({"error":{"code":"x"},"message":"top level"})", "top level"},
      {400, R"({"error":"  ","message":" top "})", "top"},
      {400, R"({"Message":"letter case is ignored"})", "letter case is ignored"},
      {404, R"({"message":5})", R"(HTTP 404: {"message":5})"},  // not the envelope: the short body
      {500, "  internal failure \n", "HTTP 500: internal failure"},
      {502, "<html><body>Bad gateway</body></html>", "Cloud server returned HTTP 502"},
      {503, "", "Cloud server returned HTTP 503"},
      {500, std::string(250, 'x'), "Cloud server returned HTTP 500"},
      {500, R"({"other":1})", R"(HTTP 500: {"other":1})"},
      {400, "{\"message\":\"line one\\nline two\\u0007\"}", "line one line two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(extractServerErrorMessage(c.status, c.body), c.want);
  }
  // A message of any length reaches the operator as one bounded line.
  const std::string longMessage = R"({"message":")" + std::string(5000, 'm') + "\"}";
  // The bound is in bytes and is an upper limit, so the exact point of the cut is not fixed here.
  EXPECT_LE(extractServerErrorMessage(400, longMessage).size(), 310u);
}

// The portal may echo the code as it was typed or as it was sent, so one call has to hide both
// spellings, here "ups abcd efg" and UPS-ABCD-EFG.
TEST(MaskPairingCode, TypedAndNormalisedFormsAreHidden) {
  EXPECT_EQ(maskPairingCode("code UPS-ABCD-EFG is not valid (ups abcd efg)", "ups abcd efg"),
            "code *** is not valid (***)");
  EXPECT_EQ(maskPairingCode("nothing here", "UPS-ABCD-EFG"), "nothing here");
  // Empty text would match at every position, so an empty code must leave the message as it is.
  EXPECT_EQ(maskPairingCode("x", ""), "x");
}

// Values inside the nested mqtt object win over the top-level ones, and key names match in any
// letter case. Where a row gives neither TLS nor port, TLS is on and the port is 8883.
TEST(ParsePairingAnswer, BrokerSettingsAreResolved) {
  struct Case {
    const char* name;
    const char* body;
    const char* host;
    // A port of 0 counts as absent: with broker_port 0 and mqtt_port 1999 the result is 1999. With
    // no port at all the TLS choice decides, 8883 with it and 1883 without.
    int64_t port;
    bool tls;
    const char* user;
    // Kept with its spaces, " p " staying " p ", whereas the user name " u " is trimmed to "u".
    const char* password;
    const char* clientID;
    // Built from the prefix without its outer slashes, the gateway id and "telemetry", so
    // "/tenant/a/" and " gw-1 " give tenant/a/gw-1/telemetry. Without a gateway id or an explicit
    // topic it stays empty.
    const char* publish;
    const char* command;
  } cases[] = {
      {"nested host wins", R"({"broker_host":"top","mqtt":{"host":" nested ","port":8884}})", "nested", 8884, true,
       "", "", "", "", ""},
      {"TLS off, no port", R"({"mqtt_host":"h","use_tls":false})", "h", 1883, false, "", "", "", "", ""},
      {"no TLS field, no port", R"({"broker_host":"h"})", "h", 8883, true, "", "", "", "", ""},
      {"nested TLS beats the top", R"({"broker_host":"h","use_tls":false,"mqtt":{"use_tls":true}})", "h", 8883,
       true, "", "", "", "", ""},
      {"ports in order", R"({"broker_host":"h","broker_port":0,"mqtt_port":1999})", "h", 1999, true, "", "", "", "",
       ""},
      {"gateway fills client and topic",
       R"({"broker_host":"h","gateway_id":" gw-1 ","mqtt_topic_prefix":"/tenant/a/"})", "h", 8883, true, "", "",
       "gw-1", "tenant/a/gw-1/telemetry", ""},
      {"logins", R"({"broker_host":"h","mqtt_username":" top ","mqtt_password":" p ","mqtt":{"mqtt_username":" u "}})",
       "h", 8883, true, "u", " p ", "", "", ""},
      {"nested password as sent", R"({"broker_host":"h","mqtt_password":"top","mqtt":{"password":" n "}})", "h",
       8883, true, "", " n ", "", "", ""},
      {"topics", R"({"BROKER_HOST":"h","publish_topic":"p","mqtt":{"topic":"nt","command_topic":" c "}})", "h",
       8883, true, "", "", "", "nt", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parsePairingAnswer(c.body, "UPS-ABCD-EFG", "https://portal.example");
    // Stops before r is dereferenced when it holds an error; the rows after it are then not run.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->MqttHost, c.host);
    EXPECT_EQ(r->MqttPort, c.port);
    EXPECT_EQ(r->MqttUseTLS, c.tls);
    EXPECT_EQ(r->MqttUsername, c.user);
    EXPECT_EQ(r->MqttPassword, c.password);
    EXPECT_EQ(r->ClientID, c.clientID);
    EXPECT_EQ(r->PublishTopic, c.publish);
    EXPECT_EQ(r->CommandTopic, c.command);
    // None of the bodies carries this flag; a successful parse sets it. The code and the server
    // URL below likewise come from the arguments, not from the answer.
    EXPECT_TRUE(r->IsCloudPaired);
    EXPECT_EQ(r->PairingCode, "UPS-ABCD-EFG");
    EXPECT_EQ(r->ServerURL, "https://portal.example");
  }
}

TEST(ParsePairingAnswer, DefaultsOfThePrefix) {
  auto r = parsePairingAnswer(R"({"broker_host":"h","gateway_id":"gw"})", "C", "u");
  ASSERT_TRUE(r);
  // MqttTopic holds the prefix, not a full topic, and the default prefix is stored there as well
  // as used in PublishTopic.
  EXPECT_EQ(r->MqttTopic, "ups_monitor");
  EXPECT_EQ(r->PublishTopic, "ups_monitor/gw/telemetry");
  EXPECT_EQ(r->GatewayID, "gw");
}

// A value of the wrong type is refused rather than converted, so the text "1883" is no port. The
// message names the bare field, "port" even when it sits inside mqtt.
TEST(ParsePairingAnswer, InvalidAnswersNeverQuoteTheirContent) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"broker_host":5})", "invalid server JSON response: field broker_host"},
      {R"({"broker_host":"h","broker_port":"1883"})", "invalid server JSON response: field broker_port"},
      {R"({"broker_host":"h","use_tls":"yes"})", "invalid server JSON response: field use_tls"},
      {R"({"broker_host":"h","mqtt":"x"})", "invalid server JSON response: field mqtt"},
      {R"({"broker_host":"h","mqtt":{"port":true}})", "invalid server JSON response: field port"},
      {R"([1,2])", "invalid server JSON response"},
      {R"({"mqtt_password":"S3cretPass", oops})", "invalid server JSON response"},
      {R"({"gateway_id":"gw"})", "server response did not include an MQTT broker host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parsePairingAnswer(c.body, "C", "u");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    // A parse error that quoted the text near the fault would carry the password of the "oops" row
    // into the message.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("S3cret")));
  }
}

// Pairing against a portal on loopback HTTPS.
class PairingTest : public testing::Test {
 protected:
  // The default handler gives a complete answer to any request; tests that need another one call
  // setHandler first.
  PairingTest()
      : portal_(dir_ / "portal", [](const PortalRequest&) {
          return PortalReply{200, R"({"status":"ok","gateway_id":"gw-7","node_id":"n1","broker_host":"broker.example",
                                     "broker_port":8883,"mqtt_username":"agent","mqtt_password":"pw"})"};
        }) {
    // The padding around the id must be gone in the request body.
    test::writeText(dir_ / "machine-id", "  0123456789abcdef  \n");
    identity_.hostLabel = "host-a";
    // A blank version is sent as "1.0", which the success test expects in the body.
    identity_.agentVersion = " ";
    identity_.machineIdPath = dir_ / "machine-id";
  }

  portal::PortalClient client(std::chrono::milliseconds ceiling = 0ms) const {
    portal::PortalSettings s;
    s.defaultBaseURL = portal_.baseURL();
    // The client has to verify the fake portal's certificate, so it is given the portal's own CA
    // file.
    s.caFile = portal_.pki().caFile;
    s.timeoutCeiling = ceiling;
    return portal::PortalClient(s);
  }

  // Must stay above portal_, because members are initialised in declaration order and portal_
  // takes its folder from dir_.
  test::TempDir dir_;
  FakePortal portal_;
  PairingIdentity identity_;
};

TEST_F(PairingTest, SuccessSendsTheIdentityAndFillsTheRecord) {
  auto c = client();
  CloudCredentials out;
  ASSERT_TRUE(ActivateWithPairingServer(c, portal_.baseURL() + "//", " ups abcd efg ", identity_, out));
  const auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/agents/pair");
  // Compared as exact text, so key order counts too. It shows the trimmed machine id, the
  // filled-in version and the code in its normalised form.
  EXPECT_EQ(reqs[0].body,
            R"({"agent_version":"1.0","hostname":"host-a","machine_guid":"0123456789abcdef","pairing_code":"UPS-ABCD-EFG"})");
  EXPECT_EQ(out.GatewayID, "gw-7");
  EXPECT_EQ(out.NodeID, "n1");
  EXPECT_EQ(out.MqttHost, "broker.example");
  EXPECT_EQ(out.MqttPassword, "pw");
  EXPECT_EQ(out.PairingCode, "UPS-ABCD-EFG");
  // The two slashes added to the URL in the call are dropped before it is stored.
  EXPECT_EQ(out.ServerURL, portal_.baseURL());
}

TEST_F(PairingTest, FallbackFromAnAlternativeNamesTheDefaultAsServer) {
  portal_.setHandler([](const PortalRequest& r) {
    // Both bases share one host and port, so the path is what tells them apart: the alternative
    // answers 404 and the default succeeds.
    if (r.path.starts_with("/old/")) return PortalReply{404, "{}"};
    return PortalReply{200, R"({"broker_host":"b"})"};
  });
  portal::PortalSettings s;
  s.defaultBaseURL = portal_.baseURL();
  s.caFile = portal_.pki().caFile;
  s.alternativeBases = {portal_.baseURL() + "/old"};
  portal::PortalClient c(s);
  CloudCredentials out;
  ASSERT_TRUE(ActivateWithPairingServer(c, portal_.baseURL() + "/old", "UPSABCDEFG", identity_, out));
  // The record must name the base that really answered, not the one the operator typed.
  EXPECT_EQ(out.ServerURL, portal_.baseURL());
  EXPECT_EQ(portal_.requests().size(), 2u);
}

TEST_F(PairingTest, FailuresLeaveTheRecordEmpty) {
  struct Case {
    const char* name;
    // Left as {} in the rows whose error comes from the URL or the code itself.
    PortalReply reply;
    std::string url;
    std::string code;
    std::string want;
  };
  PortalReply slow{200, "{}"};
  slow.delay = 20s;
  // 64 * 1024 + 1 is 65537 bytes, one above the limit of 65536. Sent chunked, the body has no
  // length announced up front, so the limit must hold while it is being read.
  PortalReply huge{200, std::string(64 * 1024 + 1, ' ')};
  huge.chunked = true;
  const Case cases[] = {
      {"bad code", {400, R"({"error":{"code":"invalid_code","message":"Pairing code not found or expired"}})"},
       portal_.baseURL(), "UPS-ABCD-EFG", "Pairing code not found or expired"},
      {"server error page", {502, "<html>Bad Gateway</html>", "text/html"}, portal_.baseURL(), "UPS-ABCD-EFG",
       "Cloud server returned HTTP 502"},
      {"server error text", {500, "database down", "text/plain"}, portal_.baseURL(), "UPS-ABCD-EFG",
       "HTTP 500: database down"},
      {"slow", slow, portal_.baseURL(), "UPS-ABCD-EFG", "timed out"},
      {"oversized", huge, portal_.baseURL(), "UPS-ABCD-EFG", "larger than 65536 bytes"},
      {"not JSON", {200, "<html>ok</html>", "text/html"}, portal_.baseURL(), "UPS-ABCD-EFG",
       "invalid server JSON response"},
      {"no broker", {200, R"({"gateway_id":"g"})"}, portal_.baseURL(), "UPS-ABCD-EFG",
       "server response did not include an MQTT broker host"},
      {"empty URL", {}, " / ", "UPS-ABCD-EFG", "activation server URL is empty"},
      {"empty code", {}, portal_.baseURL(), "  ", "pairing code is empty"},
      {"plain http", {}, "127.0.0.1:" + std::to_string(portal_.port()), "UPS-ABCD-EFG", "refusing plain http://"},
  };
  // The 500 ms ceiling ends the "slow" row long before its 20 s reply would arrive.
  auto c = client(500ms);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The handler captures its own copy of the reply, since it stays installed after this loop
    // step ends.
    portal_.setHandler([reply = tc.reply](const PortalRequest&) { return reply; });
    CloudCredentials out;
    // A leftover value shows that a failure clears the record instead of just not filling it.
    out.MqttHost = "stale";
    auto st = ActivateWithPairingServer(c, tc.url, tc.code, identity_, out);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(tc.want));
    // ABCD occurs in both the typed and the normalised code, so this catches either form in a
    // message.
    EXPECT_THAT(st.error().message(), Not(HasSubstr("ABCD")));
    EXPECT_EQ(out.MqttHost, "");
    EXPECT_FALSE(out.IsCloudPaired);
  }
}

}  // namespace
}  // namespace vorda::dpapi
