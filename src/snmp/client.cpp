#include "snmp/client.h"

#include <fmt/format.h>

namespace vorda::snmp {

std::string snmpErrorStatusText(std::int64_t status) { return fmt::format("snmp error status {}", status); }
HostPort SplitHostPortDefault(std::string_view target, int defaultPort) {
  return {std::string(target), defaultPort <= 0 ? kDefaultPort : defaultPort};
}
Error transportError(std::string text) { return Error(std::move(text)); }
bool IsTransportError(const Error&) { return false; }
bool IsTransportError(const Error* error) { return error != nullptr && IsTransportError(*error); }

Result<Bytes> SnmpV2cClient::sendUDP(std::string_view, int, ByteView, std::int32_t) const {
  return fail(transportError("not implemented"));
}
Result<ValueMap> SnmpV2cClient::GetMulti(std::string_view, int, std::string_view, int,
                                         std::span<const std::string>) const {
  return fail(transportError("not implemented"));
}
Result<SnmpValue> SnmpV2cClient::GetNext(std::string_view, int, std::string_view, int, std::string_view) const {
  return fail(transportError("not implemented"));
}
WalkResult SnmpV2cClient::WalkSubtreeWithStatus(std::string_view, int, std::string_view, int, std::string_view,
                                                int) const {
  return {};
}
ProbeResult SnmpV2cClient::ProbeAgent(std::string_view, std::span<const std::string>) const { return {}; }
bool SnmpV2cClient::ProbeIetfRfc1628(std::string_view, std::string_view, std::string_view) const { return false; }

}  // namespace vorda::snmp
