#pragma once
// The own SNMPv1/v2c client: GET of many objects, GETNEXT of one, subtree walks on GETNEXT and
// the two discovery probes. One UDP socket per request, one datagram out, one matching datagram
// in.
//
// Contract of one exchange (`sendUDP`):
//   - `Timeout` bounds resolving and opening; a deadline of now + `Timeout`, set right after
//     opening, bounds the send and every receive (one deadline per exchange, no retransmission).
//   - The socket is connected to the peer, so datagrams from any other address or port are never
//     seen. A reply that reads as a response but carries another request id is dropped and the
//     wait goes on; the first one with the request's id (or one that does not read as a
//     response) is the reply.
//   - A datagram above 4096 bytes fails the request (not a transport error).
//   - Socket-layer failures (resolving, opening, sending, receiving, time-out) are transport
//     errors: `IsTransportError` is true for them, also when wrapped.
// No GETBULK: every walk is GETNEXT, one request per step, within the caller's step limit.
// Nothing here logs, and no error text holds a community. The request-id counter is the only
// shared state, so one client value may serve any number of tasks at once.

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "snmp/ber.h"

namespace vorda::snmp {

inline constexpr int kDefaultPort = 161;
inline constexpr std::size_t kMaxReplyBytes = 4096;

// SNMP-level error texts of the client.
inline constexpr std::string_view kErrNoNextOid = "no next OID";
// "snmp error status %d" (the status in decimal).
std::string snmpErrorStatusText(std::int64_t status);

// OID text (no leading dot) to value.
using ValueMap = std::map<std::string, SnmpValue>;

struct HostPort {
  std::string host;
  int port = kDefaultPort;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// "host", "host:port", "[v6]:port", "v6", "[v6]"; a default port of 0 or below means 161.
HostPort SplitHostPortDefault(std::string_view target, int defaultPort);

// A socket-layer error (the text is the one shown); IsTransportError is true for it.
Error transportError(std::string text);
// True for a transport error (also wrapped), or an error whose text speaks of a time-out, an
// unreachable peer or a refused connection. False for nullptr and for SNMP-level errors.
bool IsTransportError(const Error& error);
bool IsTransportError(const Error* error);

struct WalkResult {
  ValueMap values;
  bool transportFailure = false;
};

struct ProbeResult {
  bool found = false;
  std::string community;
  std::string version;      // "v2c" or "v1"
  std::string sysObjectID;  // no leading dot
};

struct SnmpV2cClient {
  std::chrono::milliseconds Timeout{0};

  // The raw reply to one request (see the contract above). port: default for a target without
  // one (0 or below means 161).
  Result<Bytes> sendUDP(std::string_view target, int port, ByteView packet, std::int32_t requestId) const;

  // One GetRequest for all OIDs; after a non-zero error-status with several OIDs, one request per
  // OID (failures passed over). One OID with a non-zero status: "snmp error status %d".
  Result<ValueMap> GetMulti(std::string_view target, int port, std::string_view community, int version,
                            std::span<const std::string> oids) const;

  // The first value of a GetNextRequest's reply; kErrNoNextOid when the reply does not read, has
  // a non-zero error-status or holds no value.
  Result<SnmpValue> GetNext(std::string_view target, int port, std::string_view community, int version,
                            std::string_view oid) const;

  // At most stepLimit GETNEXTs under root; stops on no progress or on leaving the subtree.
  // transportFailure: the walk ended on a transport error (the values so far are kept).
  WalkResult WalkSubtreeWithStatus(std::string_view target, int port, std::string_view community, int version,
                                   std::string_view root, int stepLimit) const;

  // sysObjectID.0 with each community: two rounds at v2c, then one at v1 (port 161 by default).
  ProbeResult ProbeAgent(std::string_view target, std::span<const std::string> communities) const;

  // True when GETNEXT from the UPS MIB's objects lands inside them within 4 answers.
  // version: "v1" means SNMPv1, anything else SNMPv2c.
  bool ProbeIetfRfc1628(std::string_view target, std::string_view community, std::string_view version) const;
};

}  // namespace vorda::snmp
