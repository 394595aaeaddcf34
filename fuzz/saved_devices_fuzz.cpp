// The saved device list is outside text at start-up: loading never throws or crashes, keeps
// only names, drivers and option keys the engine accepts, never keeps a pass phrase, and what
// it keeps writes back to a text that loads to the same list.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/saved_devices.h"
#include "common/text.h"
#include "nutmanager/nut_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda;
  using namespace vorda::app;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const DeviceList loaded = decodeSavedDevices(text, [](const std::string&) {});

  std::set<std::string> names;
  for (const auto& d : loaded) {
    if (!nutmanager::isValidSlotName(d.UpsName)) __builtin_trap();
    if (!names.insert(toLowerAscii(d.UpsName)).second) __builtin_trap();
    if (!nutmanager::isValidDriverName(d.Driver)) __builtin_trap();
    if (!d.Options) __builtin_trap();
    for (const auto& [k, v] : *d.Options) {
      if (!nutmanager::isValidOptionKey(k)) __builtin_trap();
      if (k == "authPassword" || k == "privPassword") __builtin_trap();
    }
  }

  const std::string written = encodeSavedDevices(sanitizeDevicesForDisk(loaded));
  const DeviceList reloaded = decodeSavedDevices(written);
  if (reloaded.size() != loaded.size()) __builtin_trap();
  if (encodeSavedDevices(reloaded) != written) __builtin_trap();
  return 0;
}
