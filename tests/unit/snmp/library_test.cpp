/*
 * Checks the SNMP library layer from its text settings down to the socket. The mapping tests turn
 * loosely written protocol, level and version texts into enums and client defaults. Binding then
 * has the library build variables that ConvertPduToSnmpValue must read back. The last tests point
 * the universal calls at a Sink, a loopback socket that never answers, and ask it afterwards
 * whether a packet came. Refused or empty requests must leave it untouched, while a request to a
 * silent agent must reach it and then fail.
 */
#include "snmp/library.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorda::snmp {
namespace {

using namespace std::chrono_literals;

// The defaults give enabled authPriv credentials with empty pass phrases, so a caller spells out
// only the parts its check depends on. v3Creds("  ") is therefore enabled yet has a blank user
// name.
SnmpV3Credentials v3Creds(std::string name, std::string auth = "SHA", std::string authPass = "",
                          std::string priv = "AES", std::string privPass = "", std::string level = "authPriv") {
  SnmpV3Credentials c;
  c.Enabled = true;
  c.SecLevel = std::move(level);
  c.SecName = std::move(name);
  c.AuthProtocol = std::move(auth);
  c.AuthPassword = std::move(authPass);
  c.PrivProtocol = std::move(priv);
  c.PrivPassword = std::move(privPass);
  return c;
}

// Matching ignores case, outer spaces and a hyphen, so "sha-1" and "AES-128" find their protocols.
// Text that matches nothing falls back to SHA1, AES128 and AuthPriv; even "none" yields SHA1 and
// does not switch authentication off.
TEST(SnmpMappings, AuthPrivAndLevelTexts) {
  const struct {
    const char* text;
    AuthProtocol want;
  } auth[] = {{"MD5", AuthProtocol::MD5},       {" md5 ", AuthProtocol::MD5},        {"SHA", AuthProtocol::SHA1},
              {"sha-1", AuthProtocol::SHA1},    {"SHA224", AuthProtocol::SHA224},    {"sha-256", AuthProtocol::SHA256},
              {"SHA384", AuthProtocol::SHA384}, {"SHA-512", AuthProtocol::SHA512},   {"none", AuthProtocol::SHA1},
              {"", AuthProtocol::SHA1}};
  for (const auto& c : auth) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MapAuthProtocol(c.text), c.want);
  }
  const struct {
    const char* text;
    PrivProtocol want;
  } priv[] = {{"DES", PrivProtocol::DES},       {"des", PrivProtocol::DES},         {"AES", PrivProtocol::AES128},
              {"AES-128", PrivProtocol::AES128}, {"aes192", PrivProtocol::AES192},  {"AES-256", PrivProtocol::AES256},
              {"3DES", PrivProtocol::AES128},   {"", PrivProtocol::AES128}};
  for (const auto& c : priv) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MapPrivProtocol(c.text), c.want);
  }
  const struct {
    const char* text;
    SecurityLevel want;
  } level[] = {{"NoAuth", SecurityLevel::NoAuthNoPriv},  {"noAuthNoPriv", SecurityLevel::NoAuthNoPriv},
               {"auth", SecurityLevel::AuthNoPriv},      {"AuthNoPriv", SecurityLevel::AuthNoPriv},
               {"AuthPriv ", SecurityLevel::AuthPriv},   {"", SecurityLevel::AuthPriv},
               {"paranoid", SecurityLevel::AuthPriv}};
  for (const auto& c : level) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MapMsgFlags(c.text), c.want);
  }
}

// One credentials object serves all three levels and only SecLevel changes, so an empty pass
// phrase in the result was dropped because of the level, not because the input lacked it.
TEST(SnmpMappings, UsmParamsKeepOnlyWhatTheLevelUses) {
  SnmpV3Credentials creds;
  creds.Enabled = true;
  // The outer spaces go from the user name, while the inner space of each pass phrase must
  // survive.
  creds.SecName = "  ops  ";
  creds.AuthProtocol = "sha-256";
  creds.AuthPassword = "auth pass";
  creds.PrivProtocol = "AES256";
  creds.PrivPassword = "priv pass";

  creds.SecLevel = "authNoPriv";
  UsmSecurityParams p = BuildUsmSecurityParams("", creds);
  EXPECT_EQ(p.level, SecurityLevel::AuthNoPriv);
  EXPECT_EQ(p.userName, "ops");
  EXPECT_EQ(p.authProtocol, AuthProtocol::SHA256);
  EXPECT_EQ(p.authPassphrase, "auth pass");
  EXPECT_EQ(p.privProtocol, PrivProtocol::None);
  EXPECT_EQ(p.privPassphrase, "");

  creds.SecLevel = "noauth";
  // A given engine id comes through as raw bytes, even at a level without authentication.
  p = BuildUsmSecurityParams("\x80\x01", creds);
  EXPECT_EQ(p.authProtocol, AuthProtocol::None);
  EXPECT_EQ(p.authPassphrase, "");
  EXPECT_EQ(p.privPassphrase, "");
  EXPECT_EQ(p.engineId, "\x80\x01");

  creds.SecLevel = "authPriv";
  p = BuildUsmSecurityParams("", creds);
  EXPECT_EQ(p.privProtocol, PrivProtocol::AES256);
  EXPECT_EQ(p.privPassphrase, "priv pass");
}

// One mapping of version texts for reads, SETs and library clients alike.
TEST(SnmpMappings, VersionTextsAndClientDefaults) {
  // Only the spellings of 1 and 3 select V1 and V3; empty text and the unknown "v4" both become
  // V2c.
  const struct {
    const char* text;
    SnmpVersion want;
  } cases[] = {{"1", SnmpVersion::V1},   {" V1 ", SnmpVersion::V1}, {"2", SnmpVersion::V2c},
               {"2c", SnmpVersion::V2c}, {"", SnmpVersion::V2c},    {"v2c", SnmpVersion::V2c},
               {"3", SnmpVersion::V3},   {"v3", SnmpVersion::V3},   {"v4", SnmpVersion::V2c}};
  SnmpV3Credentials creds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSnmpVersion(c.text), c.want);
    EXPECT_EQ(NewSnmpClient("10.0.0.5", c.text, "", 0ms, creds).version, c.want);
  }
  // The brackets keep the colons of an IPv6 address apart from the port, so "[::1]:1161" splits
  // into ::1 and 1161. An empty community becomes "public" and the negative timeout becomes
  // 1500ms.
  const SnmpClientSettings v2 = NewSnmpClient("[::1]:1161", "2c", "", -5ms, creds);
  EXPECT_EQ(v2.host, "::1");
  EXPECT_EQ(v2.port, 1161);
  EXPECT_EQ(v2.community, "public");
  EXPECT_EQ(v2.timeout, 1500ms);
  EXPECT_EQ(v2.retries, 1);
  // Without a port in the target 161 is used, a positive timeout is kept, and a v3 client drops
  // the community it was given.
  const SnmpClientSettings v3 = NewSnmpClient("ups.example", "v3", "ignored", 700ms, creds);
  EXPECT_EQ(v3.port, 161);
  EXPECT_EQ(v3.community, "");
  EXPECT_EQ(v3.timeout, 700ms);
}

TEST(SnmpMappings, ErrorStatusNames) {
  EXPECT_EQ(ErrorStatusName(0), "NoError");
  EXPECT_EQ(ErrorStatusName(2), "NoSuchName");
  EXPECT_EQ(ErrorStatusName(12), "InconsistentValue");
  EXPECT_EQ(ErrorStatusName(17), "NotWritable");
  EXPECT_EQ(ErrorStatusName(18), "InconsistentName");
  // 19 lies past inconsistentName (18), the last status the SNMP standard names, so the text keeps
  // the bare number.
  EXPECT_EQ(ErrorStatusName(19), "SNMPError(19)");
}

// A library binding built the way the library builds them.
struct Binding {
  netsnmp_variable_list* vb = nullptr;
  // The list starts empty, so the added variable is both its head and the returned pointer, and
  // the assignment stores the same address again. The name length counts arcs, but len counts
  // bytes.
  Binding(const std::vector<oid>& name, u_char type, const void* value, size_t len) {
    vb = snmp_varlist_add_variable(&vb, name.data(), name.size(), type, value, len);
  }
  ~Binding() { snmp_free_varbind(vb); }
};

TEST(SnmpConvert, EveryTagTheLibraryDelivers) {
  const std::vector<oid> name = {1, 3, 6, 1, 2, 1, 33, 1, 2, 4, 0};
  {
    // The library keeps integers as long, so the value is handed over with that type and size.
    const long v = -7;
    Binding b(name, ASN_INTEGER, &v, sizeof v);
    const ConvertedValue c = ConvertPduToSnmpValue(*b.vb);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.value, (SnmpValue{"1.3.6.1.2.1.33.1.2.4.0", 2, -7, "-7", true}));
  }
  // Counters, gauges and time ticks all arrive as INTEGER.
  for (u_char t : {u_char(ASN_COUNTER), u_char(ASN_GAUGE), u_char(ASN_TIMETICKS)}) {
    // The cast makes the trace print the tag as a number; a u_char would print as a character.
    SCOPED_TRACE(int(t));
    // Above the signed 32-bit maximum of 2147483647: a conversion that narrowed to 32 bits would
    // give -294967296 here.
    const unsigned long v = 4000000000UL;
    Binding b(name, t, &v, sizeof v);
    const ConvertedValue c = ConvertPduToSnmpValue(*b.vb);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.value.Tag, 2);
    EXPECT_TRUE(c.value.IsInt);
    EXPECT_EQ(c.value.Int, 4000000000LL);
  }
  {
    // The halves join to 0xFFFFFFFFFFFFFFFE, which read as a signed 64-bit number is -2. Counters
    // past the signed range therefore turn negative, in the text as well.
    struct counter64 big = {0xFFFFFFFFUL, 0xFFFFFFFEUL};  // low 64 bits kept
    Binding b(name, ASN_COUNTER64, &big, sizeof big);
    const ConvertedValue c = ConvertPduToSnmpValue(*b.vb);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.value.Int, -2);
    EXPECT_EQ(c.value.Str, "-2");
  }
  {
    // Spaces and tabs are trimmed at both ends only; the space inside "Rack 1500" stays.
    const std::string s = "  Rack 1500 \t";
    Binding b(name, ASN_OCTET_STR, s.data(), s.size());
    const ConvertedValue c = ConvertPduToSnmpValue(*b.vb);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.value.Tag, 4);
    EXPECT_FALSE(c.value.IsInt);
    EXPECT_EQ(c.value.Str, "Rack 1500");
  }
  {
    // sizeof o is the byte length the library expects for an OID value, not the eight arcs.
    const oid o[] = {1, 3, 6, 1, 4, 1, 99999, 1};
    Binding b(name, ASN_OBJECT_ID, o, sizeof o);
    const ConvertedValue c = ConvertPduToSnmpValue(*b.vb);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.value.Tag, 6);
    EXPECT_EQ(c.value.Str, "1.3.6.1.4.1.99999.1");
  }
  {
    const u_char ip[] = {192, 0, 2, 7};
    Binding b(name, ASN_IPADDRESS, ip, sizeof ip);
    const ConvertedValue c = ConvertPduToSnmpValue(*b.vb);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.value.Tag, 0x40);
    EXPECT_EQ(c.value.Str, "192.0.2.7");
  }
  // NULL and the three v2 exception markers carry no value, so conversion must report not ok
  // instead of an empty or zero value that a caller could take for a reading.
  for (u_char t : {u_char(ASN_NULL), u_char(SNMP_NOSUCHOBJECT), u_char(SNMP_NOSUCHINSTANCE), u_char(SNMP_ENDOFMIBVIEW)}) {
    SCOPED_TRACE(int(t));
    Binding b(name, t, nullptr, 0);
    EXPECT_FALSE(ConvertPduToSnmpValue(*b.vb).ok);
  }
}

// A UDP socket on loopback that tells whether anything was sent to it.
class Sink {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. Tests can thus run side by side without agreeing on a port number.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // MSG_DONTWAIT makes this a snapshot: with nothing queued recv returns -1 at once. Even an empty
  // datagram counts as received. Each successful call takes one datagram off the queue, so a
  // second call may answer differently.
  bool received() const {
    char buf[64];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every refusal of a SET comes before a packet leaves.
TEST(SnmpSet, RefusalsSendNothing) {
  SnmpV3Credentials none;
  const std::string oidText = "1.3.6.1.2.1.11.30.0";
  // Rows spoil one input at a time, and the exact message shows which check refused it.
  // std::monostate stands for a missing value and is reported as <nil>; "4x" must be refused
  // whole, not read as 4.
  const struct {
    const char* name;
    const char* version;
    const char* community;
    std::string oid;
    std::uint8_t tag;
    SnmpV3Credentials creds;
    SetValue value;
    std::string want;
  } cases[] = {
      {"empty OID", "v2c", "private", "  ", 2, none, std::int64_t{1}, "empty target OID for SNMP SET"},
      {"no write community", "", " ", oidText, 2, none, std::int64_t{1}, std::string(kErrNoWriteCommunity)},
      {"v3 not enabled", "3", "private", oidText, 2, none, std::int64_t{1}, std::string(kErrV3NotConfigured)},
      {"v3 blank user", "V3", "", oidText, 2, v3Creds("  "), std::int64_t{1},
       std::string(kErrV3NotConfigured)},
      {"text not an integer", "v2c", "private", oidText, 2, none, std::string("4x"),
       "invalid integer value \"4x\" for SNMP SET"},
      {"no value", "v2c", "private", oidText, 2, none, std::monostate{},
       "unsupported integer type <nil> for SNMP SET"},
      {"counter tag", "v2c", "private", oidText, 0x41, none, std::int64_t{1},
       "unsupported ASN.1 value tag 0x41 for SNMP SET"},
      {"empty OID value", "v1", "private", oidText, 6, none, std::string("  "), "empty OID value for SNMP SET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket for each row, so a packet sent by one row cannot fail another.
    Sink sink;
    const Status st = SetSingleUniversal(sink.target(), c.version, c.community, c.oid, c.tag, c.creds, c.value, 300ms);
    // Fatal, because error() below may only be read when the result holds no value.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(sink.received());
  }
}

TEST(SnmpUniversal, NothingAskedNothingSent) {
  Sink sink;
  // Complete, enabled credentials, so the silence must come from the empty request and not from a
  // refused login. The calls below share one sink, and the single check at the end covers them
  // all.
  const SnmpV3Credentials v3 = v3Creds("ops", "SHA", "authpassword", "AES", "privpassword");
  const GetResult g = GetMultiUniversal(sink.target(), "v3", "", {}, v3, 300ms);
  EXPECT_TRUE(g.values.empty());
  EXPECT_FALSE(g.error);
  // An OID of only dots and spaces names nothing to walk, and the next walk asks for zero rows.
  // Both must come back without claiming a transport failure.
  const WalkResult w0 = WalkSubtreeUniversalWithStatus(sink.target(), "v3", "", " ... ", 5, v3, 300ms);
  EXPECT_FALSE(w0.transportFailure);
  const WalkResult w1 = WalkSubtreeUniversalWithStatus(sink.target(), "v3", "", "1.3.6.1", 0, v3, 300ms);
  EXPECT_FALSE(w1.transportFailure);
  // Not enabled: the v3 probe stays silent.
  SnmpV3Credentials off = v3;
  off.Enabled = false;
  EXPECT_FALSE(ProbeAgentV3(sink.target(), off, 300ms).ok);
  EXPECT_FALSE(sink.received());
}

// A silent v3 agent: engine discovery times out; the walk reports a transport failure, the GET a
// transport error, and neither holds a pass phrase.
TEST(SnmpUniversal, SilentV3AgentIsATransportFailure) {
  Sink sink;
  // Both pass phrases contain "secret", so one search of the error message covers them both.
  const SnmpV3Credentials v3 = v3Creds("ops", "SHA-512", "secret-auth-123", "AES-256", "secret-priv-456");
  const GetResult g = GetMultiUniversal(sink.target(), "v3", "", std::vector<std::string>{"1.3.6.1.2.1.1.2.0"}, v3,
                                        200ms);
  ASSERT_TRUE(g.error);
  EXPECT_TRUE(IsTransportError(*g.error)) << g.error->message();
  EXPECT_EQ(g.error->message().find("secret"), std::string::npos);
  const WalkResult w = WalkSubtreeUniversalWithStatus(sink.target(), "v3", "", "1.3.6.1.2.1.33", 4, v3, 200ms);
  EXPECT_TRUE(w.transportFailure);
  EXPECT_FALSE(ProbeAgentV3(sink.target(), v3, 200ms).ok);
  // Proves that packets did leave, so the failures above come from the missing answer and not from
  // a local refusal.
  EXPECT_TRUE(sink.received());
}

}  // namespace
}  // namespace vorda::snmp
