/*
 * Carries slot names from the previous registry over to a new device list and numbers the devices
 * left without one. The first pass keeps or reclaims names and the second hands out new numbers,
 * so a new number cannot clash with a name that stands later in the list. Devices are matched by
 * cached identifiers first, then USB ids, port and finally source text. Names are compared trimmed
 * and in lower case, and nothing is remembered between calls.
 */
#include "app/slot_names.h"

#include <charconv>
#include <set>

#include "common/text.h"

namespace vorda::app {
namespace {

std::string lowerTrim(std::string_view s) { return toLowerAscii(trimSpace(s)); }

// A serial port as one text whatever its spelling: "\\.\COM10" and "com10" are the same port.
std::string normalizedPort(std::string_view port) {
  std::string p = trimSpace(port);
  if (startsWith(p, "\\\\.\\")) p.erase(0, 4);
  return toLowerAscii(p);
}

// Gives ":" when neither id is set, which the matching below treats as having no ids.
std::string usbIds(const DeviceDescriptor& d) {
  return toLowerAscii(trimSpace(nutmanager::optionOr(d.Options, "vendorid")) + ":" +
                      trimSpace(nutmanager::optionOr(d.Options, "productid")));
}

}  // namespace

int parseUpsSlotNumber(std::string_view name) {
  const std::string n = lowerTrim(name);
  if (!startsWith(n, "ups") || n.size() == 3) return 0;
  std::string_view rest = std::string_view(n).substr(3);
  // from_chars takes a minus but no plus, so the plus is removed by hand: "ups+7" gives 7, while
  // "ups-7" parses and then fails the range check.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return 0;
  long long v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  if (v <= 0 || v > kMaxSlotNumber) return 0;
  return static_cast<int>(v);
}

std::string classifySourceBus(const DeviceDescriptor& d) {
  if (startsWith(d.Source, "USB") || d.Driver == nutmanager::kVirtualDriverHid || d.Driver == "usbhid-ups") {
    return "usb";
  }
  if (startsWith(d.Source, "COM")) return "serial";
  if (startsWith(d.Source, "SNMP") || d.Driver == "snmp-ups" || d.Driver == nutmanager::kVirtualDriverRfc1628) {
    return "snmp";
  }
  return "other";
}

bool samePhysicalDeviceSlot(const DeviceDescriptor& fresh, const DeviceDescriptor& previous) {
  const std::string freshBus = classifySourceBus(fresh);
  const std::string previousBus = classifySourceBus(previous);
  if (fresh.Options && previous.Options) {
    // An equal uid is enough on its own, whereas an equal serial counts only on the same bus.
    const std::string uid = nutmanager::optionOr(fresh.Options, "cached_uid");
    if (!uid.empty() && uid == nutmanager::optionOr(previous.Options, "cached_uid")) return true;
    const std::string serial = nutmanager::optionOr(fresh.Options, "cached_serial");
    if (!serial.empty() && serial == nutmanager::optionOr(previous.Options, "cached_serial") &&
        freshBus == previousBus) {
      return true;
    }
    const std::string ids = usbIds(fresh);
    if (ids != ":" && ids == usbIds(previous) && freshBus == "usb" && previousBus == "usb") return true;
  }
  if (freshBus == previousBus && freshBus != "usb") {
    const std::string port = normalizedPort(fresh.Port);
    // "auto" names no particular port, so two devices that both have it are not matched by it.
    if (!port.empty() && port != "auto" && port == normalizedPort(previous.Port)) return true;
  }
  const std::string source = trimSpace(fresh.Source);
  return !source.empty() && equalFoldAscii(source, trimSpace(previous.Source));
}

bool assignStableUpsSlotNames(std::vector<DeviceDescriptor>& devices,
                              const std::vector<DeviceDescriptor>& previous) {
  std::set<std::string> used;              // lower-case names in use
  std::vector<bool> claimed(previous.size(), false);
  int highest = 0;
  // Numbers of devices that are gone count too: after ups1 and ups5, an unmatched new device gets
  // ups6, not ups2.
  for (const auto& p : previous) highest = std::max(highest, parseUpsSlotNumber(p.UpsName));
  bool renumbered = false;

  for (auto& d : devices) {
    const std::string own = lowerTrim(d.UpsName);
    if (!own.empty() && !used.contains(own)) {
      used.insert(own);
      highest = std::max(highest, parseUpsSlotNumber(own));
      continue;
    }
    bool found = false;
    for (size_t i = 0; i < previous.size(); ++i) {
      // Each previous entry is given out once, so two units with equal USB ids cannot both take
      // the same one.
      if (claimed[i]) continue;
      const std::string name = lowerTrim(previous[i].UpsName);
      if (name.empty() || used.contains(name)) continue;
      if (!samePhysicalDeviceSlot(d, previous[i])) continue;
      d.UpsName = previous[i].UpsName;
      claimed[i] = true;
      used.insert(name);
      highest = std::max(highest, parseUpsSlotNumber(name));
      found = true;
      break;
    }
    if (!found) {
      // A repeated name has to be blanked, because the second pass numbers only blank ones.
      d.UpsName.clear();
      renumbered = true;
    }
  }

  for (auto& d : devices) {
    if (!trimSpace(d.UpsName).empty()) continue;
    highest = nextFreeSlotNumber(highest, [&](const std::string& n) { return used.contains(n); });
    d.UpsName = "ups" + std::to_string(highest);
    used.insert(d.UpsName);
  }
  return renumbered;
}

}  // namespace vorda::app
