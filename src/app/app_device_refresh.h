#pragma once
// Helpers of the requalification of one device: which bus a device is on, the command
// permission it carries, when two drivers read the same SNMP unit, the device type the cloud
// is told of, which USB device a re-scan gives back, and whether a scheduled shutdown still
// stands for a replacement unit.

#include <optional>
#include <string>
#include <string_view>

#include "app/saved_devices.h"
#include "collector/telemetry.h"
#include "nutmanager/device_descriptor.h"
#include "shutdown/evaluator.h"

namespace vorda::app {

// Whether the device belongs to the bus "SNMP", "USB", "COM" or "ALL" (exact, case-sensitive;
// a "SIM-" source belongs to every bus).
bool deviceOnBus(const nutmanager::DeviceDescriptor& d, std::string_view bus);

// The same driver (any letter case), or the agent's own RFC 1628 reader and NUT's SNMP driver,
// which read the same unit at the same address.
bool sameSnmpUnitDrivers(std::string_view oldDriver, std::string_view newDriver);

// The auto-shutdown sample of one reading: its names, communication, metrics and status flags
// (app_shutdown.cpp).
void fillShutdownSample(shutdown::SampleInput& in, const collector::TelemetrySnapshot& snapshot);
// Whether a shutdown scheduled for the unit this device replaces still stands on the new unit's
// reading: the evaluator's own test for power restored (app_shutdown.cpp).
bool autoShutdownConditionHolds(const nutmanager::DeviceDescriptor& device,
                                const collector::TelemetrySnapshot& snapshot);

// "ats", "pdu", "scd" or "ups" from device.type (else the fallback type text).
std::string classifyAgentV1DeviceTypeWithFallback(const collector::MetricMap* metrics, const std::string& fallback);

// The device of a USB re-scan that stands for `old`: the first with its vendor and product ids,
// else the only one found, unless another slot of the registry already holds that one.
std::optional<nutmanager::DeviceDescriptor> pickUsbDevice(const DeviceList& scanned,
                                                          const nutmanager::DeviceDescriptor& old,
                                                          const DeviceList& registry);

}  // namespace vorda::app
