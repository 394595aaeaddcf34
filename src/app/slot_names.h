#pragma once
// Slot names ("ups1", "ups2", ...): the registry key of every device, read, matched and handed
// out so that a device keeps its slot, and with it its history and settings, across scans and
// restarts.

#include <string>
#include <string_view>
#include <vector>

#include "nutmanager/device_descriptor.h"

namespace vorda::app {

using nutmanager::DeviceDescriptor;

// The highest slot number the agent reads or hands out: the engine takes at most nine digits
// after "ups", and staying below the integer limit keeps "highest plus one" from overflowing.
inline constexpr int kMaxSlotNumber = 999'999'999;

// The number of a slot name: trimmed, any letter case, "ups" then a decimal integer with an
// optional sign. 0 when the text is no slot name or its number is not in 1..kMaxSlotNumber.
int parseUpsSlotNumber(std::string_view name);

// "usb", "serial", "snmp" or "other", from the source text and the driver.
std::string classifySourceBus(const DeviceDescriptor& d);

// Whether a freshly found device and a device of the previous registry are the same hardware.
bool samePhysicalDeviceSlot(const DeviceDescriptor& fresh, const DeviceDescriptor& previous);

// Names the devices of a new list: a free name is kept, a blank or repeated one takes the slot
// of the same physical device in the previous registry, anything else gets a new number above
// every number seen. True when at least one device got a new number.
bool assignStableUpsSlotNames(std::vector<DeviceDescriptor>& devices,
                              const std::vector<DeviceDescriptor>& previous);

// The next slot number above `highest` whose name ("ups<n>", lower case) `taken` does not hold;
// once the numbers above are used up, the lowest free one.
template <typename Taken>
int nextFreeSlotNumber(int highest, const Taken& taken) {
  auto isTaken = [&](int n) { return taken(std::string("ups") + std::to_string(n)); };
  for (long long n = static_cast<long long>(highest) + 1; n <= kMaxSlotNumber; ++n) {
    if (!isTaken(static_cast<int>(n))) return static_cast<int>(n);
  }
  for (int n = 1;; ++n) {
    if (!isTaken(n)) return n;
  }
}

}  // namespace vorda::app
