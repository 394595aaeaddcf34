#pragma once
// The stable device identifier and the identity-cleaning helpers shared by the readers, the
// discovery and the identity checks. Pure functions; no state, no locks.

#include <map>
#include <string>
#include <string_view>

#include "collector/telemetry.h"

namespace vorda::collector {

// Device options as text-to-text map (vendor, cached_serial, serial, cached_uid, vendorid, ...).
using DeviceOptions = std::map<std::string, std::string, std::less<>>;

// Trims, replaces every run of characters other than ASCII letters and digits by "_" and
// drops "_" at both ends. Byte-wise, so text that is not valid UTF-8 is handled too.
std::string cleanToken(std::string_view s);

// The trimmed serial, or "" when it is a placeholder (empty, n/a, unknown, all zeros, ...).
std::string CleanHardwareSerial(std::string_view serial);

// The first usable serial of device.serial, then ups.serial; "" when none.
std::string ExtractCleanSerial(const MetricMap* metrics);

// The model name to show for a maker and a model text.
std::string SanitizeNutModelName(std::string_view maker, std::string_view model);

// True when uid is only the gateway token, "_ups" and digits (an identifier of a slot).
bool isBareSlotUID(std::string_view gatewayID, std::string_view uid);

// The identifier of the physical device: serial shape, else cached, else bus key, else slot.
// options and metrics may be null.
std::string BuildStableDeviceUID(std::string_view gatewayID, std::string_view upsName,
                                 std::string_view source, std::string_view driver,
                                 const DeviceOptions* options, std::string_view port,
                                 const MetricMap* metrics);

}  // namespace vorda::collector
