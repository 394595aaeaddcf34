#pragma once
// Which bus a registered device belongs to, for the bus scans.

#include <string_view>

#include "nutmanager/device_descriptor.h"

namespace vorda::app {

// Bus values "USB", "COM", "SNMP" and "ALL"; a "SIM-" source belongs to every bus. Exact,
// case-sensitive comparisons.
bool belongsToBus(const nutmanager::DeviceDescriptor& d, std::string_view bus);

}  // namespace vorda::app
