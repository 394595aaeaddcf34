#pragma once
// Helpers of device collection: which devices are read over USB, what a reading proves about a
// device, the engine warm-up codes, and numbers of any kind as floats.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collector/telemetry.h"
#include "common/json.h"
#include "nutmanager/device_descriptor.h"

namespace vorda::app {

// Exact, case-sensitive prefixes and names: SNMP/COM/XML/SIM- sources are not USB; a USB
// source, the HID drivers or a driver ending "_usb" are.
bool isUsbDriverDevice(const nutmanager::DeviceDescriptor& dev);

// Recomputes the snapshot's identifier from the device's current options; when it answered,
// writes verified_online, cached_uid, cached_serial, vendor, model and cached_type (a key whose
// source is blank is left alone). Nothing when either is null.
void syncDeviceIdentityFromSnapshot(nutmanager::DeviceDescriptor* dev, collector::TelemetrySnapshot* snap,
                                    const std::string& gatewayID);

// The codes a reading gives while the engine warms up (trimmed, any letter case).
bool isTransientEngineWarmupError(const std::optional<std::string>& err);

// The identity keys a poll owns in a device's options.
inline constexpr std::string_view kCycleIdentityKeys[] = {"verified_online", "cached_uid", "cached_serial",
                                                          "vendor",          "model",      "cached_type"};

// A JSON number kept as its text.
struct JsonNumber {
  std::string text;
};

// A value as a 64-bit float and whether it was a number.
std::pair<double, bool> asFloat(const json::Json& v);
std::pair<double, bool> asFloat(const collector::MetricValue& v);
std::pair<double, bool> asFloat(const JsonNumber& v);
inline std::pair<double, bool> asFloat(std::string_view) { return {0, false}; }
template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>) || std::floating_point<T>
std::pair<double, bool> asFloat(T v) {
  return {static_cast<double>(v), true};
}

}  // namespace vorda::app
