#pragma once
// The codes a reading carries when it has no values (TelemetrySnapshot::Error), named once.
// Codes from an "ERR" reply of upsd reach the reading as upsd wrote them; the ones named here
// are those the agent acts on or makes itself.

#include <string_view>

namespace vorda::collector {

// upsd's own words, passed through from its "ERR" replies.
inline constexpr std::string_view kDataStaleError = "DATA-STALE";
inline constexpr std::string_view kDriverNotConnectedError = "DRIVER-NOT-CONNECTED";
inline constexpr std::string_view kUnknownUpsError = "UNKNOWN-UPS";

// The upsd reader's.
inline constexpr std::string_view kOfflineError = "OFFLINE";  // before anything was asked
inline constexpr std::string_view kInvalidUpsNameError = "INVALID-UPS-NAME";
inline constexpr std::string_view kUpsdNotRunningError = "UPSD-NOT-RUNNING";
inline constexpr std::string_view kTcpWriteError = "TCP-WRITE-ERROR";
inline constexpr std::string_view kTcpReadError = "TCP-READ-ERROR";
inline constexpr std::string_view kNoVariablesError = "NO-VARIABLES";
inline constexpr std::string_view kDriverInitializingError = "DRIVER-INITIALIZING";

// The HID reader's: the device was found neither by HID nor by the battery class.
inline constexpr std::string_view kHidDisconnectedError = "DISCONNECTED";

// The SNMP reader's.
inline constexpr std::string_view kSnmpTimeoutError = "SNMP-TIMEOUT";
// Its detail when the device answered but refused the SNMPv3 credentials.
inline constexpr std::string_view kSnmpV3AuthFailedDetail =
    "SNMPv3 authentication failed: check the user name and pass phrases";

// The monitor's: a reading not taken because the agent is ending.
inline constexpr std::string_view kShuttingDownError = "SHUTTING-DOWN";

}  // namespace vorda::collector
