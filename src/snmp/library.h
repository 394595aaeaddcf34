#pragma once
// The SNMP library half of the snmp component: everything spoken over SNMPv3, every SET, and the
// "universal" reads that pick between the own v1/v2c client and a library client by version.
//
// Contract:
//   - Net-SNMP is not reentrant. Every call into it happens in library.cpp under one process-wide
//     lock; the library is initialised once, reads no host configuration (no /etc/snmp, no
//     ~/.snmp, no SNMPCONFPATH), loads no MIB files, keeps no persistent files and logs nothing.
//   - No state outlives a call: each operation opens its own library session and closes it on
//     every path; the USM user the library caches for that session is dropped at close, so a
//     changed pass phrase takes effect on the next call.
//   - v1/v2c reads go through the own client without that lock, so parallel probes never wait
//     on each other; SNMPv3 exchanges and SETs are serialised by the lock.
//   - Nothing here logs, and no error text carries a community or a pass phrase.
//   - Version texts are trimmed and lowered; "1"/"v1" is SNMPv1, "3"/"v3" is SNMPv3, anything
//     else SNMPv2c: the same mapping for reads and SETs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "dpapi/credentials.h"
#include "snmp/ber.h"
#include "snmp/client.h"

struct variable_list;  // Net-SNMP's variable binding

namespace vorda::snmp {

using dpapi::SnmpV3Credentials;

enum class SnmpVersion { V1, V2c, V3 };
SnmpVersion ParseSnmpVersion(std::string_view text);
// "v1", "v2c" or "v3".
std::string_view VersionText(SnmpVersion v);

enum class AuthProtocol { None, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };
enum class PrivProtocol { None, DES, AES128, AES192, AES256 };
enum class SecurityLevel { NoAuthNoPriv, AuthNoPriv, AuthPriv };

// Unknown texts: SHA-1 / AES-128 / authPriv.
AuthProtocol MapAuthProtocol(std::string_view text);
PrivProtocol MapPrivProtocol(std::string_view text);
SecurityLevel MapMsgFlags(std::string_view text);

struct UsmSecurityParams {
  SecurityLevel level = SecurityLevel::AuthPriv;
  std::string userName;
  std::string engineId;  // raw octets; empty: discovered by the library
  AuthProtocol authProtocol = AuthProtocol::None;
  std::string authPassphrase;
  PrivProtocol privProtocol = PrivProtocol::None;
  std::string privPassphrase;
};
UsmSecurityParams BuildUsmSecurityParams(std::string_view engineId, const SnmpV3Credentials& creds);

// The settings of one library client; connect() opens its UDP socket.
struct SnmpClientSettings {
  std::string host;
  int port = kDefaultPort;
  std::chrono::milliseconds timeout{1500};
  int retries = 1;
  SnmpVersion version = SnmpVersion::V2c;
  std::string community;  // v1/v2c only
  UsmSecurityParams usm;  // v3 only
};
SnmpClientSettings NewSnmpClient(std::string_view target, std::string_view version, std::string_view community,
                                 std::chrono::milliseconds timeout, const SnmpV3Credentials& creds);

// One converted binding; ok false for NULL, the exceptions and an empty name.
struct ConvertedValue {
  SnmpValue value;
  bool ok = false;
};
ConvertedValue ConvertPduToSnmpValue(const ::variable_list& binding);

// True when an SNMPv3 agent refused our USM credentials (a wrong digest or pass phrase, a
// decryption error, an unknown user or security level), also when wrapped: the agent answered,
// so the fault is the settings, not the network. An encrypted request the agent ignored after
// answering the engine discovery counts too (agents drop what they cannot decrypt without a
// report); that error is also a transport error.
bool IsAuthenticationError(const Error& error);
bool IsAuthenticationError(const Error* error);

// ---- operations ----

struct ProbeV3Result {
  bool ok = false;
  std::string sysObjectID;
  std::string engineId;  // raw octets
};
ProbeV3Result ProbeAgentV3(std::string_view target, const SnmpV3Credentials& creds, std::chrono::milliseconds timeout);

// The map gathered and, when something failed, the error (both may be set).
struct GetResult {
  ValueMap values;
  std::optional<Error> error;
};
GetResult GetMultiUniversal(std::string_view target, std::string_view version, std::string_view community,
                            std::span<const std::string> oids, const SnmpV3Credentials& creds,
                            std::chrono::milliseconds timeout);

WalkResult WalkSubtreeUniversalWithStatus(std::string_view target, std::string_view version,
                                          std::string_view community, std::string_view root, int maxSteps,
                                          const SnmpV3Credentials& creds, std::chrono::milliseconds timeout);

struct SystemPassport {
  std::string sysObjectID;
  std::string sysDescr;
  std::string sysName;
};
SystemPassport ReadSystemPassport(std::string_view target, std::string_view version, std::string_view community,
                                  const SnmpV3Credentials& creds);

// A value to SET: none, an integer, a floating-point number or a text.
using SetValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// Error texts of the SET path.
inline constexpr std::string_view kErrV3NotConfigured = "SNMPv3 USM credentials are not configured";
inline constexpr std::string_view kErrNoWriteCommunity =
    "SNMP Write Community is not configured — please save the Write Community password in Settings";
inline constexpr std::string_view kErrBatteryTestNotImplemented =
    "SNMP card accepted the packet, but battery test over SNMP is not implemented by card firmware";

// "NoError", "TooBig", ... "InconsistentName", "SNMPError(n)".
std::string ErrorStatusName(long status);

Status SetSingleUniversal(std::string_view target, std::string_view version, std::string_view writeCommunity,
                          std::string_view oid, std::uint8_t tag, const SnmpV3Credentials& creds,
                          const SetValue& value, std::chrono::milliseconds timeout);

// Starts (or stops) an RFC 1628 battery test and checks that the agent really started it.
// waitBeforeVerify: the pause before the check read (1.1 s; tests may shorten it).
Status SetRfc1628BatteryTestWithVerify(std::string_view target, std::string_view version,
                                       std::string_view readCommunity, std::string_view writeCommunity, bool stop,
                                       const SnmpV3Credentials& creds, std::string_view testIdOid,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds waitBeforeVerify = std::chrono::milliseconds(1100));

}  // namespace vorda::snmp
