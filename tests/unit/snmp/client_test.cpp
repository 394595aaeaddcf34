/*
 * Runs the SNMP client against scripted UDP agents on the loopback, and checks target splitting
 * and error classification from plain tables without a network. A test gives a fake agent a
 * handler; the agent's own thread decodes each datagram, records it, calls the handler and sends
 * back the datagrams it returns. Those are built bottom-up by small BER helpers and must echo the
 * request's id to be matched. The test then checks the client's result and, through the recorded
 * requests, what was really put on the wire. The record is shared between the two threads under a
 * mutex.
 */
#include "snmp/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace vorda::snmp {
namespace {

using namespace std::chrono_literals;

// What a fake agent saw in a request.
struct Request {
  // Raw number from the wire, where 0 means SNMPv1 and 1 means v2c; -1 shows that nothing was
  // decoded.
  int version = -1;
  std::string community;
  // The PDU's BER tag as received, so tests compare it directly with kPduGetRequest or
  // kPduGetNextRequest.
  std::uint8_t pdu = 0;
  // Handlers copy this into their reply; an altered value is how the tests fake a stale or foreign
  // answer.
  std::int64_t requestId = 0;
  // In request order and in the dotted form decodeOID yields, which has no leading dot even if the
  // caller's text had one.
  std::vector<std::string> oids;
};

// Reads a big-endian two's complement integer of up to 8 bytes; empty content gives 0.
std::int64_t intOf(ByteView b) {
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  // Sign extension: the single byte 0xFD has its top bit set, so all bits above the low 8 are
  // filled and the result is -3. Eight bytes already fill the word, and shifting by 64 would be
  // undefined, hence the size check.
  if (!b.empty() && b.size() < 8 && (b[0] & 0x80)) v |= ~std::uint64_t{0} << (8 * b.size());
  return static_cast<std::int64_t>(v);
}

// Walks the message by chaining offsets: each readTLV starts at the previous element's next,
// counted within the same enclosing value. The order is version, community, PDU, and inside the
// PDU request id, error status, error index, binding list. Tags are not checked except that the
// PDU's is kept. An unreadable envelope gives nullopt, which the agent loop skips without
// recording it.
std::optional<Request> decodeRequest(ByteView wire) {
  Request r;
  const auto msg = readTLV(wire, 0);
  if (!msg) return std::nullopt;
  const auto ver = readTLV(msg->value, 0);
  if (!ver) return std::nullopt;
  r.version = static_cast<int>(intOf(ver->value));
  const auto comm = readTLV(msg->value, ver->next);
  if (!comm) return std::nullopt;
  // Copied out because the wire view points into the agent's receive buffer, which the next
  // datagram overwrites.
  r.community.assign(comm->value.begin(), comm->value.end());
  const auto pdu = readTLV(msg->value, comm->next);
  if (!pdu) return std::nullopt;
  r.pdu = pdu->tag;
  const auto rid = readTLV(pdu->value, 0);
  // Status and index are read only to find where the binding list starts.
  const auto es = readTLV(pdu->value, rid->next);
  const auto ei = readTLV(pdu->value, es->next);
  const auto list = readTLV(pdu->value, ei->next);
  r.requestId = intOf(rid->value);
  for (std::size_t pos = 0; pos < list->value.size();) {
    const auto vb = readTLV(list->value, pos);
    pos = vb->next;
    // The first element of a binding is its OID; the value after it is ignored, as a request
    // carries no data there.
    r.oids.push_back(decodeOID(readTLV(vb->value, 0)->value));
  }
  return r;
}

// Puts a tag and a BER length in front of the content. It handles content up to 65535 bytes, since
// at most two length bytes are written.
Bytes wrap(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Long form: 0x82 announces two length bytes, high byte first. 5000 is 0x1388, so the header
    // becomes 0x82 0x13 0x88. Lengths from 128 to 255 use two bytes as well, which BER permits.
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// These helpers return a complete element with tag and length, ready to serve as the value half of
// a binding.
Bytes str(std::string_view s) { return wrap(0x04, Bytes(s.begin(), s.end())); }
// encodeOID already adds tag and length, so no wrap is needed. The text has to be an encodable OID
// because the result is dereferenced directly.
Bytes oidValue(std::string_view s) { return *encodeOID(s); }
Bytes integer(std::int64_t v) { return encodeInteger(v); }
// The v2c exception values are a tag with zero length that stands where a binding's value would
// be.
const Bytes kNoSuchObject{0x80, 0x00};
const Bytes kEndOfMibView{0x82, 0x00};

using Binds = std::vector<std::pair<std::string, Bytes>>;

// Builds a whole response message from the inside out, since each BER length needs the finished
// content. Binds is a vector, not a map, so a test can repeat an OID and control the order. The
// version defaults to v2c (1); pass 0 for a v1 reply.
Bytes response(std::int64_t rid, const Binds& binds, std::int64_t status = 0, int version = 1) {
  Bytes list;
  for (const auto& [oid, value] : binds) {
    Bytes b = *encodeOID(oid);
    b.insert(b.end(), value.begin(), value.end());
    const Bytes vb = wrap(0x30, b);
    list.insert(list.end(), vb.begin(), vb.end());
  }
  Bytes pdu = integer(rid);
  // The order is fixed by the PDU layout: id, error status, error index, binding list. The index
  // is 0 even with a non-zero status, so a client gets no hint about which OID failed.
  for (const Bytes& part : {integer(status), integer(0), wrap(0x30, list)}) pdu.insert(pdu.end(), part.begin(), part.end());
  Bytes msg = integer(version);
  // The community is "public" whatever the request carried, so tests that ask with another one
  // also show that the client accepts such a reply.
  for (const Bytes& part : {str("public"), wrap(0xA2, pdu)}) msg.insert(msg.end(), part.begin(), part.end());
  return wrap(0x30, msg);
}

// A scripted SNMP agent on a UDP port of the loopback. For each request the handler decides what
// goes back: datagrams from the agent's own port, or from a second socket (a stranger).
class FakeAgent {
 public:
  // One datagram to send. Leaving out the flag means it comes from the agent's own port, the one
  // the client asked.
  struct Reply {
    Bytes bytes;
    bool fromStranger = false;
  };
  using Handler = std::function<std::vector<Reply>(const Request&)>;

  // Opens both sockets, learns the port the kernel chose and starts the thread. If a bind fails,
  // port_ stays 0, no thread starts and ok() is false; this is how a machine without IPv6 is
  // noticed.
  explicit FakeAgent(Handler handler, int family = AF_INET) : handler_(std::move(handler)) {
    sock_ = bindLoopback(family);
    stranger_ = bindLoopback(family);
    if (!sock_ || !stranger_) return;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    // Started last because loop() uses the sockets and the handler at once, and because port_ has
    // to be settled before anyone else runs.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // The thread must end before the members it uses are destroyed. The joinable check covers an
  // agent whose constructor returned early without starting one.
  ~FakeAgent() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a test can inspect it while the agent keeps receiving.
  std::vector<Request> requests() {
    const std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Returns an empty descriptor on failure. Any family other than AF_INET is treated as IPv6.
  static platform::UniqueFd bindLoopback(int family) {
    platform::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // Zeroing leaves the port at 0, which makes the kernel pick a free one, so agents can live
    // side by side without agreeing on numbers.
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return {};
    return fd;
  }

  // Serves one datagram at a time on the agent's thread: receive, decode, record, then answer.
  void loop(std::stop_token st) {
    // Large enough for any UDP payload, so a request is never cut short here.
    std::vector<std::uint8_t> buf(65536);
    while (!st.stop_requested()) {
      pollfd p{sock_.get(), POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits, as the stop token is only looked at
      // between polls.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const auto req = decodeRequest(ByteView(buf.data(), static_cast<std::size_t>(n)));
      if (!req) continue;
      {
        // Recorded before the handler runs and before anything is sent. A test that has its reply
        // in hand can therefore rely on finding the request in requests(). The lock is released
        // before the handler is called.
        const std::lock_guard lock(mu_);
        seen_.push_back(*req);
      }
      for (const Reply& r : handler_(*req)) {
        // The stranger has the same loopback address but a different port, so rejecting it
        // requires the client to compare the port too.
        const int fd = r.fromStranger ? stranger_.get() : sock_.get();
        (void)::sendto(fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);  // best effort
      }
    }
  }

  Handler handler_;
  platform::UniqueFd sock_, stranger_;
  int port_ = 0;
  std::mutex mu_;
  // Written by the agent's thread and read by the test's.
  std::vector<Request> seen_;  // mu_
  std::jthread thread_;
};

// The usual handler result: a single datagram from the agent's own port.
std::vector<FakeAgent::Reply> one(Bytes b) { return {{std::move(b), false}}; }

// Shared by most tests. 300 ms is ample for a loopback reply, yet keeps the tests that must sit
// out a full time-out short.
const SnmpV2cClient kClient{300ms};

TEST(SplitHostPortDefault, Forms) {
  const struct {
    const char* text;
    int def;
    HostPort want;
  } cases[] = {
      {"10.0.0.5", 161, {"10.0.0.5", 161}},
      {"10.0.0.5:1161", 161, {"10.0.0.5", 1161}},
      {"  10.0.0.5:1161 ", 161, {"10.0.0.5", 1161}},
      {"[fe80::1]:1161", 161, {"fe80::1", 1161}},
      {"fe80::1", 161, {"fe80::1", 161}},
      {"[fe80::1]", 161, {"fe80::1", 161}},
      {"", 161, {"", 161}},
      {"   ", 0, {"", 161}},
      {"10.0.0.5", 0, {"10.0.0.5", 161}},
      {"10.0.0.5", -4, {"10.0.0.5", 161}},
      {"10.0.0.5", 1611, {"10.0.0.5", 1611}},
      {"ups.example:65535", 161, {"ups.example", 65535}},
      {"10.0.0.5:0", 161, {"10.0.0.5:0", 161}},
      {"10.0.0.5:70000", 161, {"10.0.0.5:70000", 161}},
      {"10.0.0.5:+80", 161, {"10.0.0.5:+80", 161}},
      {"10.0.0.5:", 161, {"10.0.0.5:", 161}},
      {"[::1]:0", 161, {"::1]:0", 161}},
      {"a[b:80", 161, {"a[b", 80}},
      {"[[x]]", 161, {"x", 161}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitHostPortDefault(c.text, c.def), c.want);
  }
}

TEST(IsTransportError, Kinds) {
  EXPECT_FALSE(IsTransportError(nullptr));
  // An error counts as transport either through a socket-layer error anywhere down its chain of
  // causes, or through known phrases in its text. SNMP status and BER decoding errors must stay
  // false, because WalkSubtreeWithStatus reports the two kinds differently.
  const struct {
    Error error;
    bool transport;
  } cases[] = {
      {transportError("read udp 127.0.0.1:161: i/o timeout"), true},
      {transportError("dial udp [::1]:161: Address family not supported"), true},
      {Error::wrap("GET 1.3.6.1.2.1.1.2.0", transportError("write udp 10.0.0.5:161: Network is down")), true},
      {Error::wrap("outer", Error::wrap("inner", transportError("lookup ups: Name or service not known"))), true},
      {Error("Timeout: No Response from 10.0.0.5"), true},
      {Error("request timed out"), true},
      {Error("host unreachable"), true},
      {Error("read: Connection refused"), true},
      {Error("connection forcibly closed"), true},
      {Error("wsarecv: something"), true},
      {Error("no next OID"), false},
      {Error(snmpErrorStatusText(2)), false},
      {Error("not SNMP sequence"), false},
      {Error("invalid BER length"), false},
      {Error("network failure"), false},  // only as the root of a socket-layer error
      {Error::wrap("GET", Error("missing varbind list")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(IsTransportError(c.error), c.transport);
    // The pointer form, which also accepts null as shown above, has to agree with the reference
    // form.
    EXPECT_EQ(IsTransportError(&c.error), c.transport);
  }
  EXPECT_EQ(snmpErrorStatusText(5), "snmp error status 5");
}

TEST(GetMulti, SendsOneGetAndMapsTheReply) {
  // Four bindings give three map entries, because the first and last share an OID. The tag 0x43
  // value holds the bytes 01 00, which is 256.
  FakeAgent agent([](const Request& r) {
    return one(response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str(" ups-1 ")},
                                      {"1.3.6.1.2.1.1.3.0", wrap(0x43, {0x01, 0x00})},
                                      {"1.3.6.1.2.1.1.9.9.0", integer(-3)},  // not asked: kept
                                      {"1.3.6.1.2.1.1.5.0", str("ups-2")}}));  // later binding wins
  });
  ASSERT_TRUE(agent.ok());
  // The second OID has a leading dot. Both the request on the wire and the key in the result are
  // expected without it.
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.3.0"};
  const auto r = kClient.GetMulti("127.0.0.1", agent.port(), "secret c", kVersion2c, oids);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->at("1.3.6.1.2.1.1.5.0").Str, "ups-2");
  EXPECT_EQ(r->at("1.3.6.1.2.1.1.3.0").Int, 256);
  EXPECT_EQ(r->at("1.3.6.1.2.1.1.9.9.0").Int, -3);
  const auto reqs = agent.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].version, 1);
  EXPECT_EQ(reqs[0].community, "secret c");
  EXPECT_EQ(reqs[0].pdu, kPduGetRequest);
  EXPECT_EQ(reqs[0].oids, (std::vector<std::string>{"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"}));
}

TEST(GetMulti, PortInTheTargetWinsOverTheDefault) {
  // The default passed below is port 9, where this agent does not listen, so a reply proves that
  // the port in the target was used.
  FakeAgent agent([](const Request& r) { return one(response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("x")}})); });
  ASSERT_TRUE(agent.ok());
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  EXPECT_TRUE(kClient.GetMulti(agent.target(), 9, "public", kVersion2c, oids).has_value());
}

TEST(GetMulti, NoOidsSendsNothing) {
  FakeAgent agent([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
  const auto r = kClient.GetMulti(agent.target(), 0, "public", kVersion2c, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // Gives the agent's thread time to pick up a stray datagram; checking at once could pass merely
  // because it had not arrived yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(agent.requests().empty());
}

TEST(GetMulti, ExceptionValuesAndErrorStatus) {
  // v2c: noSuchObject for one of two OIDs.
  FakeAgent v2([](const Request& r) {
    return one(response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("ups")}, {"1.3.6.1.2.1.1.99.0", kNoSuchObject}}));
  });
  const std::vector<std::string> two = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.99.0"};
  const auto a = kClient.GetMulti(v2.target(), 0, "public", kVersion2c, two);
  ASSERT_TRUE(a.has_value());
  // The noSuchObject binding is left out of the map rather than reported as an error or an empty
  // value.
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(a->count("1.3.6.1.2.1.1.5.0"), 1u);

  // v1: noSuchName (2) for the pair, then one single GET per OID; the unknown one fails again.
  FakeAgent v1([](const Request& r) {
    bool unknown = false;
    for (const auto& o : r.oids) unknown |= o == "1.3.6.1.2.1.1.99.0";
    // Status 2 with no bindings for any request that includes the unknown OID, as v1 rejects the
    // whole request instead of marking one binding.
    if (unknown) return one(response(r.requestId, {}, 2, 0));
    return one(response(r.requestId, {{r.oids[0], str("ups")}}, 0, 0));
  });
  const auto b = kClient.GetMulti(v1.target(), 0, "public", kVersion1, two);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->size(), 1u);
  EXPECT_EQ(b->at("1.3.6.1.2.1.1.5.0").Str, "ups");
  const auto reqs = v1.requests();
  // One request for the pair, then one for each OID in the order given. The failing single request
  // costs only its own value, and the call as a whole still succeeds.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].oids, two);
  EXPECT_EQ(reqs[1].oids, std::vector<std::string>{two[0]});
  EXPECT_EQ(reqs[2].oids, std::vector<std::string>{two[1]});
  for (const auto& q : reqs) EXPECT_EQ(q.version, 0);

  // One OID with a non-zero status is an SNMP-level error.
  const std::vector<std::string> single = {"1.3.6.1.2.1.1.99.0"};
  const auto c = kClient.GetMulti(v1.target(), 0, "public", kVersion1, single);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "snmp error status 2");
  EXPECT_FALSE(IsTransportError(c.error()));
}

TEST(GetMulti, EncodingErrorSendsNothing) {
  FakeAgent agent([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
  // "1" has a single arc and cannot be encoded. The valid first OID must not be sent on its own,
  // so the failure has to come before any socket traffic.
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0", "1"};
  const auto r = kClient.GetMulti(agent.target(), 0, "public", kVersion2c, oids);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid OID");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(agent.requests().empty());
}

TEST(Exchange, StaleIdsAreDroppedAndTheMatchingReplyIsTaken) {
  FakeAgent agent([](const Request& r) {
    // All three come from the agent's own port in this order, so only the request id tells them
    // apart. Taking the first datagram would give "stale".
    return std::vector<FakeAgent::Reply>{{response(r.requestId - 1, {{"1.3.6.1.2.1.1.5.0", str("stale")}})},
                                         {response(r.requestId + 7, {{"1.3.6.1.2.1.1.5.0", str("foreign")}})},
                                         {response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("fresh")}})}};
  });
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  const auto r = kClient.GetMulti(agent.target(), 0, "public", kVersion2c, oids);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("1.3.6.1.2.1.1.5.0").Str, "fresh");
}

TEST(Exchange, OnlyStaleIdsIsATimeOutWithoutRetransmission) {
  FakeAgent agent([](const Request& r) { return one(response(r.requestId + 1, {{"1.3.6.1.2.1.1.5.0", str("x")}})); });
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  // Taken before the call, so the measured time includes the whole wait. A mismatched reply must
  // neither end the wait early nor cause a second request.
  const auto started = std::chrono::steady_clock::now();
  const auto r = kClient.GetMulti(agent.target(), 0, "public", kVersion2c, oids);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTransportError(r.error())) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kClient.Timeout);
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST(Exchange, RepliesFromAnotherAddressAreNeverTaken) {
  // Only a stranger answers (with the right id): time-out.
  FakeAgent strangerOnly([](const Request& r) {
    return std::vector<FakeAgent::Reply>{{response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("spoof")}}), true}};
  });
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  const auto a = kClient.GetMulti(strangerOnly.target(), 0, "public", kVersion2c, oids);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(IsTransportError(a.error()));

  // The stranger is first, the agent follows: the agent's reply is taken.
  FakeAgent both([](const Request& r) {
    return std::vector<FakeAgent::Reply>{{response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("spoof")}}), true},
                                         {response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("agent")}}), false}};
  });
  const auto b = kClient.GetMulti(both.target(), 0, "public", kVersion2c, oids);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->at("1.3.6.1.2.1.1.5.0").Str, "agent");
}

TEST(Exchange, FailuresAndTheirKinds) {
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  // Silence.
  FakeAgent silent([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
  const auto a = kClient.GetMulti(silent.target(), 0, "public", kVersion2c, oids);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(IsTransportError(a.error()));
  EXPECT_EQ(a.error().message(), "read udp " + silent.target() + ": i/o timeout");

  // A datagram that is not a response ends the wait and fails the reading.
  FakeAgent garbage([](const Request&) { return one(Bytes{0x04, 0x01, 0x00}); });
  const auto b = kClient.GetMulti(garbage.target(), 0, "public", kVersion2c, oids);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "not SNMP sequence");
  EXPECT_FALSE(IsTransportError(b.error()));

  // A reply above 4096 bytes fails the request.
  FakeAgent huge([](const Request& r) {
    return one(response(r.requestId, {{"1.3.6.1.2.1.1.1.0", str(std::string(5000, 'x'))}}));
  });
  const auto c = kClient.GetMulti(huge.target(), 0, "public", kVersion2c, oids);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("exceeds 4096 bytes"), std::string::npos) << c.error().message();
  // Just below the limit still reads.
  FakeAgent big([](const Request& r) {
    // 4000 characters plus the headers and the other fields come to roughly 4050 bytes, just under
    // the 4096 limit that applies to the whole datagram.
    return one(response(r.requestId, {{"1.3.6.1.2.1.1.1.0", str(std::string(4000, 'x'))}}));
  });
  const auto d = kClient.GetMulti(big.target(), 0, "public", kVersion2c, oids);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->at("1.3.6.1.2.1.1.1.0").Str.size(), 4000u);

  // Nobody on the port: the refusal comes back at once.
  int closedPort;
  {
    // Borrowed only for its port number: leaving the block stops the agent and closes its sockets,
    // so the port is known to have been free and now has no listener.
    FakeAgent gone([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
    closedPort = gone.port();
  }
  // The long time-out separates the two outcomes: a client that missed the refusal would wait five
  // seconds and report an i/o timeout instead.
  const SnmpV2cClient slow{5s};
  const auto e = slow.GetMulti("127.0.0.1:" + std::to_string(closedPort), 0, "public", kVersion2c, oids);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(IsTransportError(e.error()));
  EXPECT_NE(e.error().message().find("Connection refused"), std::string::npos) << e.error().message();

  // An empty target. (No unresolvable name here: its lookup could leave the machine.)
  const auto g = kClient.GetMulti("", 0, "public", kVersion2c, oids);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(IsTransportError(g.error()));
}

TEST(Exchange, Ipv6LoopbackWithBrackets) {
  FakeAgent agent([](const Request& r) { return one(response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("six")}})); },
                  AF_INET6);
  // A failed bind is taken to mean that the machine has no IPv6 loopback, so the test is skipped
  // rather than failed.
  if (!agent.ok()) GTEST_SKIP() << "no IPv6 loopback";
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  const auto r = kClient.GetMulti("[::1]:" + std::to_string(agent.port()), 0, "public", kVersion2c, oids);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("1.3.6.1.2.1.1.5.0").Str, "six");
  // Without brackets the last group cannot be told from a port, so the whole text is the host and
  // the port comes from the argument.
  const auto bare = kClient.GetMulti("::1", agent.port(), "public", kVersion2c, oids);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
}

TEST(Exchange, HostNamesAreResolved) {
  // localhost comes from the hosts file; the agent listens on whichever address it names first.
  addrinfo hints{};
  // Restricts the lookup to one entry per address instead of one per socket type. The family is
  // left open so that the system's own order decides.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &res) != 0) GTEST_SKIP() << "localhost does not resolve";
  // Copied out first, since res may not be read after freeaddrinfo.
  const int family = res->ai_family;
  ::freeaddrinfo(res);
  FakeAgent agent([](const Request& r) { return one(response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("named")}})); },
                  family);
  ASSERT_TRUE(agent.ok());
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.5.0"};
  const auto r = kClient.GetMulti("localhost", agent.port(), "public", kVersion2c, oids);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("1.3.6.1.2.1.1.5.0").Str, "named");
}

// Each task asks for OIDs no other task uses, and the reply text repeats the OID. A reply
// delivered to the wrong caller would therefore show up as a mismatch and lower the count.
TEST(Exchange, ManyTasksAtOnceEachGetTheirOwnReply) {
  FakeAgent agent([](const Request& r) {
    return one(response(r.requestId, {{r.oids[0], str("for " + r.oids[0])}}));
  });
  std::atomic<int> good{0};
  {
    // The inner scope joins all the tasks before the counter is read.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 16; ++t) {
      tasks.emplace_back([&, t] {
        // Longer than the shared 300 ms because 16 callers queue up behind the agent's single
        // thread.
        const SnmpV2cClient client{2s};
        for (int i = 0; i < 20; ++i) {
          const std::vector<std::string> oids = {"1.3.6.1.4.1.9." + std::to_string(t) + "." + std::to_string(i)};
          const auto r = client.GetMulti(agent.target(), 0, "public", kVersion2c, oids);
          if (r && r->size() == 1 && r->begin()->second.Str == "for " + oids[0]) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 16 * 20);
}

TEST(GetNext, FirstValueOrNoNextOid) {
  // Each OID selects one reply: two bindings, of which the first must win, an end-of-MIB marker,
  // an error status, and for anything else an empty outer sequence. The last three must all end in
  // the same "no next OID" error.
  FakeAgent agent([](const Request& r) {
    if (r.oids[0] == "1.3.6.1.2.1.1") {
      return one(response(r.requestId, {{"1.3.6.1.2.1.1.1.0", str("descr")}, {"1.3.6.1.2.1.1.2.0", oidValue("1.3.6.1.4.1.8072")}}));
    }
    if (r.oids[0] == "1.3.6.1.2.1.2") return one(response(r.requestId, {{"1.3.6.1.2.1.3", kEndOfMibView}}));
    if (r.oids[0] == "1.3.6.1.2.1.3") return one(response(r.requestId, {}, 2, 0));
    return one(Bytes{0x30, 0x00});
  });
  const auto a = kClient.GetNext(agent.target(), 0, "public", kVersion2c, "1.3.6.1.2.1.1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->OID, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(a->Str, "descr");
  EXPECT_EQ(agent.requests().at(0).pdu, kPduGetNextRequest);
  for (const char* oid : {"1.3.6.1.2.1.2", "1.3.6.1.2.1.3", "1.3.6.1.2.1.4"}) {
    SCOPED_TRACE(oid);
    const auto r = kClient.GetNext(agent.target(), 0, "public", kVersion2c, oid);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no next OID");
    EXPECT_FALSE(IsTransportError(r.error()));
  }
  // The trailing dot leaves an empty arc, and that empty piece is what the message quotes.
  const auto bad = kClient.GetNext(agent.target(), 0, "public", kVersion2c, "1.");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parsing \"\": invalid syntax");
}

// An agent holding a sorted table of OIDs, answering GETNEXT; silentAfter answers, then quiet.
FakeAgent::Handler tableAgent(std::vector<std::pair<std::string, Bytes>> rows, int silentAfter = 1 << 30,
                              std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0)) {
  // The counter sits behind a shared pointer because std::function may copy the lambda, and the
  // copies must go on counting together. The default argument is evaluated per call, so each agent
  // gets its own counter.
  return [rows, silentAfter, answered](const Request& r) -> std::vector<FakeAgent::Reply> {
    // fetch_add returns the old count, so with silentAfter 3 the requests numbered 0, 1 and 2 are
    // answered and the fourth gets nothing. The default of 1 << 30 is never reached here.
    if (answered->fetch_add(1) >= silentAfter) return {};
    // Rows are given in walk order; the next one after the asked OID (or the first whose OID it prefixes).
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // An exact match is tried first and leads to the following row; the last row leads to the
      // end-of-MIB marker.
      if (rows[i].first == r.oids[0]) return i + 1 < rows.size() ? one(response(r.requestId, {rows[i + 1]}))
                                                                  : one(response(r.requestId, {{r.oids[0], kEndOfMibView}}));
    }
    for (const auto& row : rows) {
      if (row.first.starts_with(r.oids[0] + ".")) return one(response(r.requestId, {row}));
    }
    return one(response(r.requestId, {{r.oids[0], kEndOfMibView}}));
  };
}

TEST(WalkSubtree, StopsAndFlags) {
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"1.3.6.1.2.1.33.1.3.3.1.3.1", integer(2301)}, {"1.3.6.1.2.1.33.1.3.3.1.3.2", integer(2302)},
      {"1.3.6.1.2.1.33.1.3.3.1.3.3", integer(2303)}, {"1.3.6.1.2.1.33.1.3.3.1.4.1", integer(12)},
      {"1.3.6.1.2.1.33.1.4.1.0", integer(3)}};
  {
    SCOPED_TRACE("leaves the subtree");
    FakeAgent agent(tableAgent(rows));
    // Blanks and dots around the root are trimmed before use, as the first recorded request
    // confirms.
    const auto w = kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, " .1.3.6.1.2.1.33.1.3.3.1.3. ", 10);
    EXPECT_FALSE(w.transportFailure);
    ASSERT_EQ(w.values.size(), 3u);
    EXPECT_EQ(w.values.at("1.3.6.1.2.1.33.1.3.3.1.3.2").Int, 2302);
    // Three requests bring the rows ending in 3.1, 3.2 and 3.3. The fourth returns 4.1, which lies
    // outside the root, so it ends the walk and is not stored.
    EXPECT_EQ(agent.requests().size(), 4u);
    EXPECT_EQ(agent.requests().at(0).oids[0], "1.3.6.1.2.1.33.1.3.3.1.3");
  }
  {
    SCOPED_TRACE("step limit");
    FakeAgent agent(tableAgent(rows));
    const auto w = kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, "1.3.6.1.2.1.33.1", 2);
    EXPECT_FALSE(w.transportFailure);
    EXPECT_EQ(w.values.size(), 2u);
    // The limit counts requests, so a walk of two steps sends two and keeps both values although
    // more rows follow. Reaching the limit is not a failure.
    EXPECT_EQ(agent.requests().size(), 2u);
  }
  {
    SCOPED_TRACE("agent answers the OID it was asked for");
    // Without a check for progress this agent would keep the walk going until the step limit; it
    // must stop after one request and drop the value.
    FakeAgent agent([](const Request& r) { return one(response(r.requestId, {{r.oids[0], integer(1)}})); });
    const auto w = kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, "1.3.6.1.2.1.33.1", 10);
    EXPECT_FALSE(w.transportFailure);
    EXPECT_TRUE(w.values.empty());
    EXPECT_EQ(agent.requests().size(), 1u);
  }
  {
    SCOPED_TRACE("the root itself is a row");
    FakeAgent agent([](const Request& r) {
      if (r.oids[0] == "1.3.6.1.2.1.1.5") return one(response(r.requestId, {{"1.3.6.1.2.1.1.5", str("n")}}));
      return one(response(r.requestId, {{r.oids[0], kEndOfMibView}}));
    });
    const auto w = kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, "1.3.6.1.2.1.1.5", 10);
    EXPECT_EQ(w.values.size(), 0u);  // same OID as asked: no progress
  }
  {
    SCOPED_TRACE("silent after three answers");
    FakeAgent agent(tableAgent(rows, 3));
    const auto w = kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, "1.3.6.1.2.1.33.1", 10);
    // The three values read before the silence are kept, and the flag tells the caller that the
    // set may be incomplete. The fourth request is the one that timed out.
    EXPECT_TRUE(w.transportFailure);
    EXPECT_EQ(w.values.size(), 3u);
    EXPECT_EQ(agent.requests().size(), 4u);
  }
  {
    SCOPED_TRACE("SNMP-level error ends the walk without the flag");
    FakeAgent agent([](const Request& r) { return one(response(r.requestId, {}, 5)); });
    const auto w = kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, "1.3.6.1.2.1.33.1", 10);
    EXPECT_FALSE(w.transportFailure);
    EXPECT_TRUE(w.values.empty());
  }
  {
    SCOPED_TRACE("nothing to do");
    FakeAgent agent(tableAgent(rows));
    // Trimming leaves no root here, and the next call allows no steps. Both must return before
    // sending anything.
    EXPECT_TRUE(kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, " ... ", 10).values.empty());
    EXPECT_TRUE(kClient.WalkSubtreeWithStatus(agent.target(), 0, "public", kVersion2c, "1.3.6", 0).values.empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(agent.requests().empty());
  }
}

TEST(ProbeAgent, TwoV2cRoundsThenV1) {
  // Knows only "second", and only SNMPv1.
  FakeAgent v1only([](const Request& r) -> std::vector<FakeAgent::Reply> {
    // Silence, not an error reply, is the answer to a wrong community or version, so the probe
    // learns of a miss only by timing out.
    if (r.version != 0 || r.community != "second") return {};
    return one(response(r.requestId, {{"1.3.6.1.2.1.1.2.0", oidValue("1.3.6.1.4.1.318.1.3.27")}}, 0, 0));
  });
  // Five attempts time out before the sixth succeeds, which costs about half a second at 100 ms
  // each.
  const SnmpV2cClient fast{100ms};
  const std::vector<std::string> communities = {"first", "second"};
  const auto p = fast.ProbeAgent(v1only.target(), communities);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.community, "second");
  EXPECT_EQ(p.version, "v1");
  EXPECT_EQ(p.sysObjectID, "1.3.6.1.4.1.318.1.3.27");
  std::vector<std::pair<int, std::string>> sent;
  for (const auto& r : v1only.requests()) {
    sent.emplace_back(r.version, r.community);
    EXPECT_EQ(r.oids, std::vector<std::string>{"1.3.6.1.2.1.1.2.0"});
  }
  // The full list is tried for each round: v2c (1) twice, then v1 (0) once. The second v2c round
  // gives a lost datagram another chance before the older version is tried.
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{
                      {1, "first"}, {1, "second"}, {1, "first"}, {1, "second"}, {0, "first"}, {0, "second"}}));

  // A v2c agent answering "public" on the first try; no communities means "public".
  FakeAgent v2c([](const Request& r) -> std::vector<FakeAgent::Reply> {
    if (r.community != "public") return {};
    return one(response(r.requestId, {{"1.3.6.1.2.1.1.2.0", oidValue("1.3.6.1.4.1.8072.3.2.10")}}));
  });
  const auto q = fast.ProbeAgent(v2c.target(), {});
  EXPECT_TRUE(q.found);
  EXPECT_EQ(q.community, "public");
  EXPECT_EQ(q.version, "v2c");
  EXPECT_EQ(q.sysObjectID, "1.3.6.1.4.1.8072.3.2.10");
  EXPECT_EQ(v2c.requests().size(), 1u);

  // An answer binding another OID is found, with an empty sysObjectID; silence is not found.
  FakeAgent other([](const Request& r) { return one(response(r.requestId, {{"1.3.6.1.2.1.1.5.0", str("x")}})); });
  // Any decodable answer proves that an agent accepts the community; sysObjectID is filled only
  // from a binding of the OID that was asked for.
  const auto o = fast.ProbeAgent(other.target(), communities);
  EXPECT_TRUE(o.found);
  EXPECT_EQ(o.sysObjectID, "");
  FakeAgent silent([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
  const auto s = fast.ProbeAgent(silent.target(), communities);
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.community, "");
  EXPECT_EQ(s.version, "");
  // Three rounds of two communities, with no further retries inside a round.
  EXPECT_EQ(silent.requests().size(), 6u);
}

TEST(ProbeIetfRfc1628, InsideWithinFourAnswers) {
  const std::vector<std::pair<std::string, Bytes>> rows = {{"1.3.6.1.2.1.33.1.1.1.0", str("maker")}};
  FakeAgent ups(tableAgent(rows));
  EXPECT_TRUE(kClient.ProbeIetfRfc1628(ups.target(), "public", "v1"));
  // Only the exact text "v1" selects SNMPv1; "V1" goes out as v2c, as the recorded versions 0 and
  // 1 show.
  EXPECT_TRUE(kClient.ProbeIetfRfc1628(ups.target(), "public", "V1"));
  const auto reqs = ups.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].version, 0);
  EXPECT_EQ(reqs[1].version, 1);
  EXPECT_EQ(reqs[0].oids[0], "1.3.6.1.2.1.33.1");
  EXPECT_EQ(reqs[0].pdu, kPduGetNextRequest);

  // Always outside: four GETNEXTs, each from the last answer.
  auto n = std::make_shared<std::atomic<int>>(0);
  FakeAgent outside([n](const Request& r) {
    // Each answer is a new OID just outside the subtree. The probe asks for 33.1, 34.1, 34.2 and
    // 34.3, gets 34.4 last and gives up, so the fourth request carries 34.3.
    return one(response(r.requestId, {{"1.3.6.1.2.1.34." + std::to_string(++*n), integer(1)}}));
  });
  EXPECT_FALSE(kClient.ProbeIetfRfc1628(outside.target(), "public", "v2c"));
  const auto out = outside.requests();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].oids[0], "1.3.6.1.2.1.34.3");

  FakeAgent silent([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
  EXPECT_FALSE(kClient.ProbeIetfRfc1628(silent.target(), "public", "v2c"));
  // A time-out ends the probe at once instead of using up the remaining attempts.
  EXPECT_EQ(silent.requests().size(), 1u);
}

}  // namespace
}  // namespace vorda::snmp

namespace vorda::snmp {
namespace {

TEST(Secrets, NoErrorTextCarriesTheCommunity) {
  // A distinctive text that could not turn up in an error message by chance, so finding it means
  // the community was copied there.
  const std::string secret = "planted-community-7f3a";
  FakeAgent silent([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
  // A sequence header that announces one byte of content but has none, which leads to a decoding
  // failure.
  FakeAgent garbage([](const Request&) { return one(Bytes{0x30, 0x01}); });
  FakeAgent status([](const Request& r) { return one(response(r.requestId, {}, 16)); });
  FakeAgent huge([](const Request& r) { return one(response(r.requestId, {{"1.3.6.1.2.1.1.1.0", str(std::string(5000, 'x'))}})); });
  int closedPort;
  {
    FakeAgent gone([](const Request&) { return std::vector<FakeAgent::Reply>{}; });
    closedPort = gone.port();
  }
  // From here on this vector hides the helper function of the same name, so the agents whose
  // handlers call one() have to be created above it.
  const std::vector<std::string> one = {"1.3.6.1.2.1.1.5.0"};
  std::vector<Error> errors;
  for (const std::string& target : {silent.target(), garbage.target(), status.target(), huge.target(),
                                    "127.0.0.1:" + std::to_string(closedPort)}) {
    if (auto r = kClient.GetMulti(target, 0, secret, kVersion2c, one); !r) errors.push_back(r.error());
    if (auto r = kClient.GetNext(target, 0, secret, kVersion1, "1.3.6"); !r) errors.push_back(r.error());
  }
  // Five targets with two calls each, all of which must fail. Without this count, a call that
  // succeeded would add no error and its path would go unchecked.
  ASSERT_EQ(errors.size(), 10u);
  for (const Error& e : errors) {
    // Follows the chain of causes as well, because a wrapped error could hold the text at a deeper
    // level than the outer message.
    for (const Error* c = &e; c != nullptr; c = c->cause()) EXPECT_EQ(c->message().find(secret), std::string::npos) << c->message();
  }
}

}  // namespace
}  // namespace vorda::snmp
