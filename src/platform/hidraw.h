#pragma once
// HID devices through the kernel's hidraw interface: the nodes listed in sysfs, their identity,
// report descriptor and feature/input reports. The sysfs roots and the open/ioctl calls are
// injectable so tests serve fixture trees and fake nodes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorda::platform {

// The calls that reach a hidraw node. Unset members: the real open(2) and ioctl(2).
struct HidrawSyscalls {
  std::function<int(const char* path, int flags)> open;
  std::function<int(int fd, unsigned long request, void* arg)> ioctl;
};

struct HidRoots {
  std::filesystem::path hidrawClass = "/sys/class/hidraw";
  std::filesystem::path powerSupplyClass = "/sys/class/power_supply";
  std::filesystem::path usbDevices = "/sys/bus/usb/devices";
  std::filesystem::path devDir = "/dev";
  HidrawSyscalls sys;
};

// One hidraw node as sysfs describes it.
struct HidrawEntry {
  std::string name;            // "hidraw0"
  std::filesystem::path node;  // devDir / name
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string hidName;                  // HID_NAME of the device
  std::string hidUniq;                  // HID_UNIQ (the serial, when the device gives one)
  std::string hidDeviceDir;             // "0003:0463:FFFF.0001"
  std::vector<uint8_t> reportDescriptor;  // at most 4096 bytes
  // From the USB device above, when there is one.
  std::string manufacturer, product_, serial;
};

// Every hidraw node of the class root, sorted by name (at most 256). Unreadable parts stay empty.
std::vector<HidrawEntry> listHidrawDevices(const HidRoots& roots);

// An open node; closes on every path.
class HidrawHandle {
 public:
  static Result<HidrawHandle> open(const HidRoots& roots, const std::filesystem::path& node);

  struct RawInfo {
    uint32_t bustype = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
  };
  Result<RawInfo> rawInfo() const;   // HIDIOCGRAWINFO
  Result<std::string> rawName() const;  // HIDIOCGRAWNAME
  // HIDIOCGFEATURE / HIDIOCGINPUT into a buffer of `length` bytes (at most 4097) whose first
  // byte is the report id; the bytes the device returned, the id byte first.
  Result<std::vector<uint8_t>> getFeature(uint8_t reportId, size_t length) const;
  Result<std::vector<uint8_t>> getInputReport(uint8_t reportId, size_t length) const;

 private:
  HidrawHandle(UniqueFd fd, HidrawSyscalls sys) : fd_(std::move(fd)), sys_(std::move(sys)) {}
  int call(unsigned long request, void* arg) const;
  Result<std::vector<uint8_t>> getReport(unsigned long (*request)(size_t), uint8_t reportId, size_t length) const;
  UniqueFd fd_;
  HidrawSyscalls sys_;
};

// A small sysfs attribute (at most maxBytes), trimmed of trailing line breaks; nullopt when
// missing or unreadable.
std::optional<std::string> readSysfsText(const std::filesystem::path& path, size_t maxBytes = 4096);

}  // namespace vorda::platform
