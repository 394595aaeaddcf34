#pragma once
// USB devices as the kernel lists them in sysfs (<root>/sys/bus/usb/devices), under an
// injectable root so tests read fixture trees. Everything read is device text: each attribute
// is read with a size cap, identifiers are checked against strict patterns and a device whose
// identifiers fail them is left out.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorda::platform {

struct UsbInterface {
  int cls = -1;  // bInterfaceClass; -1 when unreadable
  int subclass = -1;
  int protocol = -1;
  std::string driver;         // name of the bound kernel driver, empty when none
  bool powerDevice = false;  // a HID interface whose report descriptor uses the power or battery pages
};

struct UsbDevice {
  std::string name;  // sysfs name: "<bus>-<port>[.<port>...]"
  std::string vid;   // four lower-case hexadecimal digits
  std::string pid;
  std::string manufacturer;  // printable text, at most kMaxUsbText bytes; empty when absent
  std::string product;
  std::string serial;
  int deviceClass = -1;  // bDeviceClass
  std::vector<UsbInterface> interfaces;
};

// A HID power device as the HID fallback of the USB scan needs it.
struct DiscoveredHidUps {
  std::string PnpID;  // sysfs device name
  std::string VID;    // lower case
  std::string PID;
  std::string Manufacturer;
  std::string Model;
  std::string Serial;
};

inline constexpr size_t kMaxUsbText = 126;        // string descriptors hold at most 126 UTF-16 units
inline constexpr size_t kMaxUsbDevices = 256;     // more than any bus tree; the rest is ignored
inline constexpr size_t kMaxUsbInterfaces = 32;   // per device
inline constexpr size_t kMaxReportDescriptor = 4096;

// Exactly four hexadecimal digits (either case).
bool isValidUsbId(std::string_view id);
// "<bus>-<port>[.<port>...]", digits only, bounded length.
bool isValidUsbDeviceName(std::string_view name);

// Whether a HID report descriptor declares the power-device (0x84) or battery-system (0x85)
// usage page. Walks the items with bounds; a truncated item ends the walk.
bool reportDescriptorHasPowerPage(std::string_view descriptor);

// The USB devices below sysRoot ("/" on a real system), ordered by sysfs name. Root hubs
// ("usbN") and interfaces are not devices; unreadable or malformed entries are skipped.
std::vector<UsbDevice> enumerateUsbDevices(const std::filesystem::path& sysRoot);

// The devices with a HID interface that declares a power page, in order.
std::vector<DiscoveredHidUps> hidUpsDevices(const std::vector<UsbDevice>& devices);

}  // namespace vorda::platform
