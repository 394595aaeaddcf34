// The sanitiser over the secret shapes of our own files and logs, and the two tail cutters.

#include "diagnostics/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace vorda::diagnostics {
namespace {

struct MaskCase {
  const char* where;
  std::string in;
  std::string out;
};

TEST(Sanitize, SecretShapesFromOurOwnFilesAreMasked) {
  const std::vector<MaskCase> cases = {
      // agent_config.json and the other JSON we write.
      {"config list", R"("snmp_communities": ["public", "s3cretComm"],)", R"("snmp_communities": "[REDACTED]",)"},
      {"config string", R"({"smtp_password":"pw\"x"})", R"({"smtp_password":"[REDACTED]"})"},
      {"json prefixed", R"({"snmp_write_community": "wc1"})", R"({"snmp_write_community": "[REDACTED]"})"},
      {"json token", R"({"access_token":"abc","refresh_token":"def"})",
       R"({"access_token":"[REDACTED]","refresh_token":"[REDACTED]"})"},
      {"json camel", R"({"mqttPassword": "p"})", R"({"mqttPassword": "[REDACTED]"})"},
      // ups.conf
      {"ups.conf community", R"(	community = "s3cretComm")", R"(	community = "[REDACTED]")"},
      {"ups.conf authPassword", "\tauthPassword = authpw123", "\tauthPassword = [REDACTED]"},
      {"ups.conf privPassword quoted", "privPassword = 'priv pw'", "privPassword = '[REDACTED]'"},
      // upsd.users
      {"upsd.users", "[upsadmin]\n    password = adminpw\n    actions = SET",
       "[upsadmin]\n    password = [REDACTED]\n    actions = SET"},
      {"upsd.users upsmon", "upsdMonPass=monpw", "upsdMonPass=[REDACTED]"},
      // Trace lines.
      {"list in trace", "Scanning with snmp_communities=[public s3cret] on 3 targets",
       "Scanning with snmp_communities=[REDACTED] on 3 targets"},
      {"bare list", "communities = [a b]", "communities = [REDACTED]"},
      {"driver option", "snmp-ups -a ups1 -x community=s3cret -x port=10.0.0.5",
       "snmp-ups -a ups1 -x community=[REDACTED] -x port=10.0.0.5"},
      {"driver option quoted", R"(-x privPassword="p w")", R"(-x privPassword=[REDACTED])"},
      {"option c", "snmpget -v2c -c s3cret 127.0.0.1", "snmpget -v2c -c [REDACTED] 127.0.0.1"},
      {"option C stays", "tool -C value", "tool -C value"},
      {"bearer", "Authorization: Bearer abc.def-ghi", "Authorization: Bearer [REDACTED]"},
      {"url", "connecting to mqtts://agent:brokerpw@broker.example:8883/x",
       "connecting to mqtts://agent:[REDACTED]@broker.example:8883/x"},
      {"pairing code", "pairing with code ups-ab12-xyz now", "pairing with code [REDACTED] now"},
      {"header token", "X-Auth-Token: tok123", "X-Auth-Token: [REDACTED]"},
      {"prefixed key", "smtp_password=pw1, smtp_user=me", "smtp_password=[REDACTED], smtp_user=me"},
      {"prefixed key 2", "my_api_key: k-123", "my_api_key: [REDACTED]"},
      {"nut protocol", "send: PASSWORD adminpw", "send: PASSWORD [REDACTED]"},
      // NUT logs.
      {"nut driver log", "snmp-ups[1234]: community: s3cret; retrying", "snmp-ups[1234]: community: [REDACTED]; retrying"},
      {"nut upsd log", "User upsadmin@127.0.0.1 logged into UPS [ups1]", "User upsadmin@127.0.0.1 logged into UPS [ups1]"},
      {"plain words stay", "password changed; token refreshed", "password changed; token refreshed"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(SanitizeDiagnosticText(c.in), c.out);
  }
}

// Secret shapes of the SNMP and SMTP peers' own configurations and sessions, planted in log
// lines: the secret text never survives, the words around it do.
TEST(Sanitize, PeerSecretShapesAreMasked) {
  struct Planted {
    const char* where;
    std::string line;
    std::string secret;
    std::string kept;
  };
  const std::vector<Planted> cases = {
      {"localized auth key", "usmUser authKey=0x8a1f3c9e77d2 engine=80001f88", "8a1f3c9e77d2", "engine=80001f88"},
      {"priv key with colon", "snmp-ups[77]: privKey: 0x5e5e1d2c3b4a", "5e5e1d2c3b4a", "snmp-ups[77]: privKey: "},
      {"auth_key in JSON", R"({"auth_key": "k3y-val"})", "k3y-val", R"({"auth_key": "[REDACTED]"})"},
      {"authpass word", "createUser line: authpass Sup3rPhrase priv AES", "Sup3rPhrase", "priv AES"},
      {"privpass word", "privpass  'two words' done", "two words", " done"},
      {"authPassphrase word", "defAuthPassphrase Ph4se!x", "Ph4se!x", "defAuthPassphrase "},
      {"AUTH PLAIN", "C: AUTH PLAIN AGFsZXJ0c0BleGFtcGxlLmNvbQBTM2NyZXQ=", "AGFsZXJ0c0BleGFtcGxlLmNvbQBTM2NyZXQ=",
       "C: AUTH PLAIN [REDACTED]"},
      {"auth plain lower case", "> auth plain dXNlcgB1c2VyAHB3", "dXNlcgB1c2VyAHB3", "> auth plain "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string out = SanitizeDiagnosticText(c.line);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(kRedacted)), std::string::npos) << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
  }
  // Already masked by the key rule: not masked twice over.
  EXPECT_EQ(SanitizeDiagnosticText("authPassword = s3cret"), "authPassword = [REDACTED]");
  EXPECT_EQ(SanitizeDiagnosticText("privPassword: 's p'"), "privPassword: '[REDACTED]'");
  // Words alone stay.
  EXPECT_EQ(SanitizeDiagnosticText("S: 334 after AUTH PLAIN\nauthKey rotated"), "S: 334 after AUTH PLAIN\nauthKey rotated");
}

TEST(Sanitize, MaskedJsonStaysJson) {
  const std::string config = R"({
  "gateway_id": "agt_1",
  "snmp_communities": ["public", "s3cret"],
  "snmp_write_community": "w\"r1te",
  "mqtt_password": ["a", "b"],
  "smtp_password": "pw",
  "poll_interval_sec": 5
})";
  const std::string out = SanitizeDiagnosticText(config);
  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed.has_value()) << out;
  for (const char* k : {"snmp_communities", "snmp_write_community", "mqtt_password", "smtp_password"}) {
    EXPECT_EQ((*parsed)[k], "[REDACTED]") << k;
  }
  EXPECT_EQ((*parsed)["gateway_id"], "agt_1");
  for (const char* secret : {"s3cret", "r1te", "pw\""}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

TEST(Sanitize, InvalidBytesBecomeValidText) {
  const std::string out = SanitizeDiagnosticText(std::string("ok \xff\xfe password=x \xc3"));
  EXPECT_TRUE(isValidUtf8(out));
  EXPECT_NE(out.find("password=[REDACTED]"), std::string::npos);
}

TEST(TailAndSanitizeLines, KeepsTheLastLines) {
  struct Case {
    std::string in;
    int n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"a\nb", 0, ""},
      {"a\nb", -1, ""},
      {"\n\n", 2, ""},
      {"a\r\nb\r\nc\r\n\n", 2, "b\nc"},
      {"a\nb\nc", 5, "a\nb\nc"},
      {"a\nb\nc", 1, "c"},
      {"l1\npassword=x\nl3", 2, "password=[REDACTED]\nl3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TailAndSanitizeLines(c.in, c.n), c.out);
  }
}

TEST(TailAndSanitizeLines, ATextThatBeginsInsideACharacterLosesOnlyThatCharacter) {
  // Read from the middle of a file: the first bytes are the tail of "é" (C3 A9).
  const std::string out = TailAndSanitizeLines(std::string("\xa9t\xc3\xa9\nnext"), 5);
  EXPECT_EQ(out, "t\xc3\xa9\nnext");
}

TEST(TruncateTailBytes, CutsAtALineBoundaryAndNeverInsideACharacter) {
  struct Case {
    const char* name;
    std::string in;
    long long n;
    std::string out;
  };
  const std::string marker = std::string(kTruncatedMarker) + "\n";
  const std::vector<Case> cases = {
      {"non-positive", "abc", 0, ""},
      {"fits", "abc\ndef", 7, "abc\ndef"},
      {"partial first line dropped", "line1\nline2\nline3", 8, marker + "line3"},
      {"no line break", "abcdef", 3, "def"},
      {"break is the last byte", "abc\n", 2, "c\n"},
      // "é" is two bytes: the cut lands between them and moves on to the next character.
      {"no break, inside a character", "x\xc3\xa9yz", 3, "yz"},
      {"three-byte character", "\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"line after the cut keeps its characters", "\xc3\xa9\xc3\xa9\n\xc3\xa9", 4, marker + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = TruncateTailBytes(c.in, c.n);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(isValidUtf8(out));
    EXPECT_LE(out.size(), static_cast<size_t>(std::max<long long>(c.n, 0)) + 17);
  }
}

TEST(TruncateTailBytes, ACutResultIsAcceptedByAStrictJsonWriter) {
  std::string log;
  for (int i = 0; i < 200; ++i) log += "Strom \xc3\xbc" "berwacht \xe2\x9a\xa1 Zeile\n";
  for (long long n = 1; n < 300; ++n) {
    const std::string cut = TruncateTailBytes(log, n);
    json::Json j = cut;
    EXPECT_NO_THROW((void)j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict)) << n;
  }
}

}  // namespace
}  // namespace vorda::diagnostics
