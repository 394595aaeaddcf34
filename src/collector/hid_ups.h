#pragma once
// Reading of `win-hid-ups` devices straight from the kernel's HID interface (hidraw, with our
// own report-descriptor reader), the battery class (/sys/class/power_supply) when that gives
// nothing, and the list of every HID UPS on the machine. No state, no lock, no log: every call
// lists, opens, reads and closes afresh. Nothing here fails towards its caller: an interface,
// report or value that cannot be read is skipped, and an unreachable device gives the offline
// reading ("DISCONNECTED").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/hid_report_descriptor.h"
#include "collector/reading_codes.h"
#include "collector/telemetry.h"
#include "platform/hidraw.h"

namespace vorda::collector {

struct directHidReading {
  bool found = false;
  bool hasData = false;
  std::string manufacturer, product, serial;
  std::optional<int64_t> charge;   // 0..100
  std::optional<int64_t> runtime;  // 1..599999 s
  std::optional<bool> mainsPresent, charging, discharging, belowCapacityLimit, shutdownImminent, overload, off;
};

struct batteryClassReading {
  bool found = false;
  bool hasStatus = false;
  int64_t charge = -1;
  int64_t runtime = 0;
  int64_t voltage = 0;  // millivolts
  bool onLine = false, charging = false, discharging = false, critical = false;
};

struct DiscoveredHidUps {
  std::string PnpID;
  std::string VID;
  std::string PID;
  std::string Manufacturer;
  std::string Model;
  std::string Serial;
};

// One value of the nine usages a UPS reports; others are ignored.
void applyHidUsageValue(directHidReading& r, uint16_t page, uint16_t usage, int64_t value);
// Feature reports first, then input reports: an input value replaces a feature value.
void parseHidReportsForUps(const platform::HidrawHandle& dev, const HidReportDescriptor& desc, directHidReading& r);

directHidReading readDirectUsbHidUps(const platform::HidRoots& roots, std::string_view vendorId,
                                     std::string_view productId);
batteryClassReading readWin32BatteryClassStatus(const platform::HidRoots& roots, std::string_view vendorId,
                                                std::string_view productId);
// "vvvv:pppp" -> the HID device of every battery the kernel's HID battery driver made.
std::map<std::string, std::string> readActiveHidBattMap(const platform::HidRoots& roots);
bool isVidPidInHidBattEnum(const platform::HidRoots& roots, std::string_view vendorId, std::string_view productId);
std::string cleanRegistryInfString(std::string_view s);
// Maker and description of the USB device from sysfs.
std::pair<std::string, std::string> lookupUsbRegistryIdentity(const platform::HidRoots& roots,
                                                              std::string_view vendorId, std::string_view productId);

TelemetrySnapshot CollectWindowsHidUps(const std::string& gatewayID, const std::string& upsName,
                                       const std::string& port, const std::string& vendorId,
                                       const std::string& productId, const std::string& maker,
                                       const std::string& model, const std::string& description,
                                       const platform::HidRoots& roots = {});

std::vector<DiscoveredHidUps> EnumerateWindowsHidUpsDevices(const platform::HidRoots& roots = {});

}  // namespace vorda::collector
