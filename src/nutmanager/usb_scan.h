#pragma once
// Helpers of USB discovery that tests reach directly.

#include <map>
#include <string>
#include <string_view>

#include "platform/usb_devices.h"

namespace vorda::nutmanager {

inline constexpr size_t kMaxEnumPieces = 128;  // devices read from one libusb bus dump

// True when the text names a non-power peripheral (mouse, keyboard, hub, ...).
bool isIgnoredPeripheral(std::string_view text);

// True when the device belongs to a class no UPS uses (audio, video, hubs, storage, boot
// keyboards and mice, wireless, smart cards) or its texts name a non-power peripheral.
bool isNonUpsUsbClass(const platform::UsbDevice& device);

// True when the device is free for a user-space driver (an interface with no kernel driver, or
// one claimed through usbfs) or is a HID power device a NUT driver can take over.
bool isUserSpaceUsbCandidate(const platform::UsbDevice& device);

struct UsbCandidate {
  std::string vid;  // four lower-case hexadecimal digits
  std::string pid;
  std::string mfr;
  std::string prod;
};

// The candidates of a libusb bus dump ("Checking device" blocks), keyed "vid:pid".
std::map<std::string, UsbCandidate> parseUsbEnumerationDump(std::string_view output);

}  // namespace vorda::nutmanager
