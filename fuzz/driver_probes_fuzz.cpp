// Outputs of nut-scanner and of the libusb bus dump, and HID
// report descriptors: device text read by the USB scan.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nutmanager/driver_probes.h"
#include "nutmanager/usb_scan.h"
#include "platform/usb_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::nutmanager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& d : parseNutScannerIni(text, "USB")) {
    if (d.Driver.empty() || d.Port.empty()) __builtin_trap();
  }
  (void)parseUsbEnumerationDump(text);
  (void)cleanDiscoveredSerial(text);
  (void)vorda::platform::reportDescriptorHasPowerPage(text);
  return 0;
}
