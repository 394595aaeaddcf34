/*
 * Queries SNMP agents over UDP and turns their replies into values. GetMulti and GetNext build a
 * packet, pass it to sendUDP, which resolves the target, sends the datagram and waits for the
 * reply with the same request id, and then parse what came back. The subtree walk and the two
 * probes are loops over these calls. Each exchange opens its own socket and does not resend a lost
 * datagram, so repetition is up to the callers. Socket and lookup failures are built by
 * transportError, and the walk relies on that to tell a network failure from the end of the data.
 */
#include "snmp/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace vorda::snmp {

namespace {

// Root of every socket-layer error, so wrapping keeps it recognisable.
constexpr std::string_view kTransportMarker = "network failure";

constexpr std::string_view kBlanks = " \t\n\r\f\v";
// This names one instance, with its final .0, and is fetched by a plain GET; kUpsMibObjects is
// only a subtree prefix and is explored with GETNEXT.
constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view kUpsMibObjects = "1.3.6.1.2.1.33.1";

using Clock = std::chrono::steady_clock;

std::string_view trimBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// A decimal from 1 to 65535, digits only; 0 when it is not one.
int parsePort(std::string_view s) {
  // Five characters at most keep the number far inside an int. Leading zeros are accepted, so
  // "00161" is 161.
  if (s.empty() || s.size() > 5) return 0;
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.front() == '-' || v < 1 || v > 65535) return 0;
  return v;
}

// A socket address of either family; len is the size actually in use, which connect needs.
struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// Returns getaddrinfo's code, 0 for success. Only the first address found is used, and it is
// copied out because the result list is freed before returning.
int firstPeer(const char* host, const char* port, int flags, Peer& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return rc;
  std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  out.family = res->ai_family;
  ::freeaddrinfo(res);
  return 0;
}

std::string lookupErrorText(const std::string& host, int rc) {
  if (rc == EAI_SYSTEM) return fmt::format("lookup {}: {}", host, errnoText());
  return fmt::format("lookup {}: {}", host, ::gai_strerror(rc));
}

// Numeric addresses at once; names on a helper thread so the lookup is bounded by the deadline.
Result<Peer> resolve(const std::string& host, int port, Clock::time_point deadline) {
  // A blank target arrives here as an empty host from SplitHostPortDefault.
  if (host.empty()) return fail(transportError("lookup: missing address"));
  Peer peer;
  // The common case, a plain IPv4 or IPv6 address, needs no resolver at all.
  if (auto* in = reinterpret_cast<sockaddr_in*>(&peer.addr); ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    peer.len = sizeof *in;
    peer.family = AF_INET;
    return peer;
  }
  if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer.addr); ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    peer.len = sizeof *in6;
    peer.family = AF_INET6;
    return peer;
  }
  peer = Peer{};
  const std::string service = std::to_string(port);
  // Catches numeric forms that inet_pton refuses, such as an IPv6 address with a zone
  // ("fe80::1%eth0"). AI_NUMERICHOST rules out any name lookup, so this cannot wait on a name
  // server; EAI_NONAME only says the text is not numeric, and a real lookup follows.
  const int rc = firstPeer(host.c_str(), service.c_str(), AI_NUMERICHOST | AI_NUMERICSERV, peer);
  if (rc == 0) return peer;
  if (rc != EAI_NONAME) return fail(transportError(lookupErrorText(host, rc)));

  // A lookup that outlives its time-out finishes into the shared state of its own promise.
  std::promise<std::pair<int, Peer>> promise;
  // The future must be taken before the promise is moved into the thread.
  auto found = promise.get_future();
  try {
    // The thread may outlive this call after a time-out, so it owns copies of the host and service
    // and touches nothing on this stack. A future obtained from a promise does not block when
    // destroyed, unlike one from std::async, so giving up really returns at the deadline.
    std::thread([promise = std::move(promise), host, service]() mutable {
      Peer p;
      const int res = firstPeer(host.c_str(), service.c_str(), AI_NUMERICSERV, p);
      promise.set_value({res, p});
    }).detach();
  } catch (const std::system_error& e) {
    return fail(transportError(fmt::format("lookup {}: {}", host, e.what())));
  }
  if (found.wait_until(deadline) != std::future_status::ready) {
    return fail(transportError(fmt::format("lookup {}: timed out", host)));
  }
  const auto [res, resolved] = found.get();
  if (res != 0) return fail(transportError(lookupErrorText(host, res)));
  return resolved;
}

std::string toLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool hasRootPrefix(std::string_view oid, std::string_view root) {
  return oid == root || (oid.size() > root.size() && oid.starts_with(root) && oid[root.size()] == '.');
}

}  // namespace

std::string snmpErrorStatusText(std::int64_t status) { return fmt::format("snmp error status {}", status); }

HostPort SplitHostPortDefault(std::string_view target, int defaultPort) {
  const int def = defaultPort <= 0 ? kDefaultPort : defaultPort;
  const std::string_view s = trimBlanks(target);
  if (s.empty()) return {"", def};
  // [address]:port
  if (s.front() == '[') {
    const auto end = s.find(']');
    if (end != std::string_view::npos && end + 1 < s.size() && s[end + 1] == ':') {
      const std::string_view host = s.substr(1, end - 1);
      if (const int port = parsePort(s.substr(end + 2)); port != 0 && host.find_first_of("[]") == std::string_view::npos) {
        return {std::string(host), port};
      }
    }
  }
  // host:port with exactly one colon
  if (const auto colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    if (const int port = parsePort(s.substr(colon + 1)); port != 0) return {std::string(s.substr(0, colon)), port};
  }
  // Strips brackets from an address given without a port: "[::1]" becomes "::1".
  const auto b = s.find_first_not_of('[');
  if (b == std::string_view::npos) return {"", def};
  return {std::string(s.substr(b, s.find_last_not_of(']') - b + 1)), def};
}

Error transportError(std::string text) { return Error(std::move(text), Error(std::string(kTransportMarker))); }

// The marker counts only as the innermost cause of a wrapped error, so an error that merely
// carries the same text on its own is not matched by it. Errors without the marker are then judged
// by words in the outer message, in any letter case.
bool IsTransportError(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->cause() == nullptr && e != &error && e->message() == kTransportMarker) return true;
  }
  const std::string lower = toLower(error.message());
  for (std::string_view word : {"timeout", "timed out", "i/o timeout", "unreachable", "connection refused",
                                "forcibly closed", "wsarecv"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsTransportError(const Error* error) { return error != nullptr && IsTransportError(*error); }

Result<Bytes> SnmpV2cClient::sendUDP(std::string_view target, int port, ByteView packet,
                                     std::int32_t requestId) const {
  // A port written in the target wins over the port argument.
  const HostPort hp = SplitHostPortDefault(target, port <= 0 ? kDefaultPort : port);
  // Used in error texts only; the brackets keep an IPv6 address apart from its port.
  const std::string address = hp.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", hp.host, hp.port)
                                                                      : fmt::format("{}:{}", hp.host, hp.port);
  const auto opened = Clock::now();
  auto peer = resolve(hp.host, hp.port, opened + Timeout);
  if (!peer) return fail(peer.error());
  // Non-blocking, so send and recv return at once and all waiting happens in ppoll, where the
  // deadline applies.
  platform::UniqueFd fd(::socket(peer->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return fail(transportError(fmt::format("dial udp {}: {}", address, errnoText())));
  // Connected: the kernel delivers only datagrams from this address and port.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer->addr), peer->len) != 0) {
    return fail(transportError(fmt::format("dial udp {}: {}", address, errnoText())));
  }
  // The clock starts afresh after the lookup, so a slow name does not eat into the time for the
  // reply. In the worst case the call takes about twice Timeout.
  const auto deadline = Clock::now() + Timeout;

  for (;;) {
    const ssize_t sent = ::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A full send buffer: wait for room inside the same deadline.
      pollfd p{fd.get(), POLLOUT, 0};
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return fail(transportError(fmt::format("write udp {}: i/o timeout", address)));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      (void)::ppoll(&p, 1, &ts, nullptr);  // the loop re-checks the send and the deadline
      continue;
    }
    return fail(transportError(fmt::format("write udp {}: {}", address, errnoText())));
  }

  std::uint8_t buf[kMaxReplyBytes];
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(transportError(fmt::format("read udp {}: i/o timeout", address)));
    // ppoll takes nanoseconds, so the last fraction of a millisecond is still waited for and not
    // rounded to zero, which would spin. 1.5 s becomes 1 s and 500,000,000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(transportError(fmt::format("read udp {}: {}", address, errnoText())));
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    // MSG_TRUNC: the datagram's real size, so one that does not fit is noticed.
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_TRUNC);
    // EAGAIN can follow a positive ppoll when the kernel drops a datagram with a bad checksum. On
    // a connected socket a port-unreachable message shows up as ECONNREFUSED, so a closed port can
    // fail here well before the deadline.
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(transportError(fmt::format("read udp {}: {}", address, errnoText())));
    }
    // Left without the transport marker: the network did deliver an answer, it is just too big for
    // the buffer.
    if (static_cast<std::size_t>(n) > sizeof buf) {
      return fail(fmt::format("read udp {}: reply of {} bytes exceeds {} bytes", address, n, sizeof buf));
    }
    const ByteView reply(buf, static_cast<std::size_t>(n));
    const auto id = peekResponseId(reply);
    // A datagram whose id cannot be read is not skipped but returned, and the caller's
    // parseResponse then reports what is wrong with it. The deadline is not extended by skipped
    // replies.
    if (id && *id != requestId) continue;  // a stale or foreign reply: keep waiting
    return Bytes(reply.begin(), reply.end());
  }
}

Result<ValueMap> SnmpV2cClient::GetMulti(std::string_view target, int port, std::string_view community, int version,
                                         std::span<const std::string> oids) const {
  ValueMap out;
  if (oids.empty()) return out;
  // One full round trip, with a new request id each time it is called.
  auto exchange = [&](std::span<const std::string> asked) -> Result<Response> {
    auto packet = buildPacket(version, community, kPduGetRequest, asked);
    if (!packet) return fail(packet.error());
    auto reply = sendUDP(target, port, packet->bytes, packet->requestId);
    if (!reply) return fail(reply.error());
    return parseResponse(*reply);
  };
  auto response = exchange(oids);
  if (!response) return fail(response.error());
  if (response->errorStatus == 0) {
    for (SnmpValue& v : response->values) {
      // The key is copied first because v, with its OID, is moved into the map in the same call.
      // If an OID comes twice, the later value stays.
      std::string key = v.OID;
      out.insert_or_assign(std::move(key), std::move(v));
    }
    return out;
  }
  // With a single OID there is nothing to split up, so the agent's status is the result.
  if (oids.size() == 1) return fail(snmpErrorStatusText(response->errorStatus));
  // One bad OID spoils a v1 request: ask for each on its own and keep what answers.
  for (std::size_t i = 0; i < oids.size(); ++i) {
    auto single = exchange(oids.subspan(i, 1));
    if (!single || single->errorStatus != 0) continue;
    for (SnmpValue& v : single->values) {
      std::string key = v.OID;
      out.insert_or_assign(std::move(key), std::move(v));
    }
  }
  return out;
}

Result<SnmpValue> SnmpV2cClient::GetNext(std::string_view target, int port, std::string_view community, int version,
                                         std::string_view oid) const {
  const std::string asked[] = {std::string(oid)};
  auto packet = buildPacket(version, community, kPduGetNextRequest, asked);
  if (!packet) return fail(packet.error());
  auto reply = sendUDP(target, port, packet->bytes, packet->requestId);
  if (!reply) return fail(reply.error());
  auto response = parseResponse(*reply);
  // Once a reply has arrived, all failures become the same error. A v1 agent signals the end of
  // its data with an error status; a v2c agent sends endOfMibView, which parseResponse drops,
  // leaving no values.
  if (!response || response->errorStatus != 0 || response->values.empty()) return fail(std::string(kErrNoNextOid));
  return std::move(response->values.front());
}

WalkResult SnmpV2cClient::WalkSubtreeWithStatus(std::string_view target, int port, std::string_view community,
                                                int version, std::string_view root, int stepLimit) const {
  WalkResult out;
  // Decoded OIDs have no leading dot, so the root must lose its dots before the two can be
  // compared as text.
  std::string_view r = trimBlanks(root);
  while (r.starts_with('.')) r.remove_prefix(1);
  while (r.ends_with('.')) r.remove_suffix(1);
  if (r.empty() || stepLimit <= 0) return out;
  std::string current(r);
  while (stepLimit > 0) {
    auto next = GetNext(target, port, community, version, current);
    // Without a transport failure an error simply means the walk has ended. Either way the values
    // gathered so far are returned.
    if (!next) {
      if (IsTransportError(next.error())) out.transportFailure = true;
      return out;
    }
    // No progress, or out of the subtree: the walk is over.
    if (next->OID.empty() || next->OID == current || !hasRootPrefix(next->OID, r)) return out;
    current = next->OID;
    out.values.insert_or_assign(current, std::move(*next));
    --stepLimit;
  }
  return out;
}

// Tries every community with v2c, goes through them all once more, and then tries each once with
// v1. Silence therefore costs three exchanges per community: two communities make six waits. The
// default port applies unless the target carries its own.
ProbeResult SnmpV2cClient::ProbeAgent(std::string_view target, std::span<const std::string> communities) const {
  static const std::string kPublic[] = {"public"};
  if (communities.empty()) communities = kPublic;
  const std::string oids[] = {std::string(kSysObjectId)};
  auto attempt = [&](const std::string& community, int version, std::string_view versionText) -> ProbeResult {
    auto values = GetMulti(target, kDefaultPort, community, version, oids);
    // A reply without a usable value counts as not found, because parseResponse has already
    // dropped NULL and the exceptions.
    if (!values || values->empty()) return {};
    ProbeResult found{true, community, std::string(versionText), {}};
    // An agent that answers with some other OID is still reported as found, with sysObjectID left
    // empty.
    if (const auto it = values->find(oids[0]); it != values->end()) {
      std::string_view id = it->second.Str;
      if (id.starts_with('.')) id.remove_prefix(1);
      found.sysObjectID = std::string(id);
    }
    return found;
  };
  // UDP may lose a datagram and sendUDP does not send it again, hence the second round.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& community : communities) {
      if (auto r = attempt(community, kVersion2c, "v2c"); r.found) return r;
    }
  }
  for (const std::string& community : communities) {
    if (auto r = attempt(community, kVersion1, "v1"); r.found) return r;
  }
  return {};
}

bool SnmpV2cClient::ProbeIetfRfc1628(std::string_view target, std::string_view community,
                                     std::string_view version) const {
  // Any text other than exactly "v1" selects v2c.
  const int v = version == "v1" ? kVersion1 : kVersion2c;
  std::string current(kUpsMibObjects);
  // The closing dot keeps a neighbour such as 1.3.6.1.2.1.33.10 from matching.
  const std::string inside = std::string(kUpsMibObjects) + ".";
  // One OID inside the subtree is proof enough. An answer outside it becomes the next starting
  // point, so the result is false after four such answers or at the first failed request.
  for (int i = 0; i < 4; ++i) {
    auto next = GetNext(target, kDefaultPort, community, v, current);
    if (!next) return false;
    if (next->OID.starts_with(inside)) return true;
    current = next->OID;
  }
  return false;
}

}  // namespace vorda::snmp
