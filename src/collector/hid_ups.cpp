/*
 * Finds UPS devices attached over HID and turns their state into telemetry snapshots. Collection
 * first reads live reports through the hidraw nodes; if these yield no recognised value, it falls
 * back to the power supply class folders in sysfs, and to the USB device files for missing names.
 * Discovery merges hidraw nodes and battery folders into one entry per vendor and product pair.
 * The sources are joined by those ids, written as lower-case "vvvv:pppp" text wherever folder
 * names are compared.
 */
#include "collector/hid_ups.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::collector {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHidInterfaces = 256;
constexpr size_t kMaxBatteries = 32;
constexpr size_t kMaxBatteryList = 64;
constexpr size_t kMaxUsbDevices = 256;
// The longest runtime that reaches battery.runtime by either route, the bound itself included.
constexpr int64_t kMaxRuntime = 599999;
constexpr int64_t kBatteryUnknown = 0xFFFFFEFF;

// The whole trimmed text must be one to four hex digits, so the value fits 16 bits and the cast
// loses nothing. "0x5" fails, because from_chars takes no prefix and stops at the x.
std::optional<uint16_t> parseHexId(std::string_view s) {
  const std::string t = trimSpace(s);
  if (t.empty() || t.size() > 4) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Anything left after the number makes it fail: "85" parses, "85%" does not. Callers thus see an
// odd file the same way as an absent one.
std::optional<int64_t> parseDec(std::string_view s) {
  const std::string t = trimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Zero-padded and lower-case, so 0xABC becomes "0abc" and matches the keys built by hidDirKey.
std::string hex4(uint16_t v) { return fmt::format("{:04x}", v); }

// Entries of a sysfs class folder, sorted, at most `limit`.
std::vector<fs::path> classEntries(const fs::path& root, size_t limit) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code form keeps a missing or unreadable folder from throwing; it simply yields no
  // entries.
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end && out.size() < limit; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting gives callers that stop at or keep the first match
  // a steady choice. The limit was applied before this, in directory order.
  std::sort(out.begin(), out.end());
  return out;
}

// "bbbb:vvvv:pppp.nnnn" (a HID device folder) -> "vvvv:pppp" lower-cased.
std::optional<std::string> hidDirKey(std::string_view dir) {
  // "0003:0ABC:0012.0001" gives "0abc:0012". The length test comes first because the fixed
  // positions up to 14 are read next; what follows the dot is not checked.
  if (dir.size() < 15 || dir[4] != ':' || dir[9] != ':' || dir[14] != '.') return std::nullopt;
  const auto isHex = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  if (!isHex(dir.substr(0, 4)) || !isHex(dir.substr(5, 4)) || !isHex(dir.substr(10, 4))) return std::nullopt;
  return toLowerAscii(dir.substr(5, 4)) + ":" + toLowerAscii(dir.substr(10, 4));
}

// weakly_canonical accepts a path whose tail does not exist. An entry without a device link
// therefore gives a path ending in "device", which hidDirKey turns down.
std::string deviceLinkTarget(const fs::path& entry) {
  std::error_code ec;
  const fs::path t = fs::weakly_canonical(entry / "device", ec);
  return ec ? std::string() : t.string();
}

// Any non-zero value counts as true. A 0 still sets the optional, which keeps "reported as false"
// apart from "not reported". The constant result lets the caller mark the value as accepted in the
// same statement.
bool setFlag(std::optional<bool>& f, int64_t v) {
  f = v != 0;
  return true;
}

}  // namespace

// Takes one value at a time, so the last one for a usage wins. Unknown usages and values out of
// range leave the reading as it was, hasData included; hasData thus means that at least one value
// was recognised.
void applyHidUsageValue(directHidReading& r, uint16_t page, uint16_t usage, int64_t value) {
  bool accepted = false;
  if (page == kBatterySystemPage) {
    switch (usage) {
      case 0x42: accepted = setFlag(r.belowCapacityLimit, value); break;
      case 0x44: accepted = setFlag(r.charging, value); break;
      case 0x45: accepted = setFlag(r.discharging, value); break;
      case 0x66:
        // A charge outside 0 to 100 is dropped, not clamped, and an earlier good value stays.
        if (value >= 0 && value <= 100) {
          r.charge = value;
          accepted = true;
        }
        break;
      case 0x68:
        // A runtime of 0 is dropped too, so it is not passed on as a measured value.
        if (value >= 1 && value <= kMaxRuntime) {
          r.runtime = value;
          accepted = true;
        }
        break;
      case 0xD0: accepted = setFlag(r.mainsPresent, value); break;
      default: break;
    }
  } else if (page == kPowerDevicePage) {
    switch (usage) {
      case 0x65: accepted = setFlag(r.overload, value); break;
      case 0x69: accepted = setFlag(r.shutdownImminent, value); break;
      case 0x6C:
        // Stored inverted: the device sends 0 when it is off.
        r.off = value == 0;
        accepted = true;
        break;
      default: break;
    }
  }
  if (accepted) r.hasData = true;
}

void parseHidReportsForUps(const platform::HidrawHandle& dev, const HidReportDescriptor& desc, directHidReading& r) {
  // Feature reports go first, so an Input report that carries the same usage overwrites the
  // Feature value.
  for (HidReportType type : {HidReportType::Feature, HidReportType::Input}) {
    for (uint8_t id : desc.upsReportIds(type)) {
      const size_t len = desc.reportLength(type, id);
      if (len <= 1) continue;
      auto report = type == HidReportType::Feature ? dev.getFeature(id, len) : dev.getInputReport(id, len);
      // A report that fails or comes back under another id is skipped alone; the remaining ids are
      // still read.
      if (!report || report->empty() || (*report)[0] != id) continue;
      for (const HidUsageValue& v : extractHidValues(desc, type, *report)) applyHidUsageValue(r, v.page, v.usage, v.value);
    }
  }
}

// Merges every matching hidraw node into one reading, as one device may expose several. found
// without hasData means a node was opened and matched but gave no recognised value, which sends
// the collector to its fallback. Ids that do not parse give an empty reading.
directHidReading readDirectUsbHidUps(const platform::HidRoots& roots, std::string_view vendorId,
                                     std::string_view productId) {
  directHidReading r;
  const auto vid = parseHexId(vendorId);
  const auto pid = parseHexId(productId);
  if (!vid || !pid) return r;
  for (const auto& e : platform::listHidrawDevices(roots)) {
    if (e.vendor != *vid || e.product != *pid) continue;
    auto dev = platform::HidrawHandle::open(roots, e.node);
    if (!dev) continue;
    auto info = dev->rawInfo();
    // The ids are asked again from the opened node, so values are taken only where the listing and
    // the device agree.
    if (!info || info->vendor != *vid || info->product != *pid) continue;
    r.found = true;
    std::string product = e.product_;
    if (product.empty()) {
      if (auto name = dev->rawName()) product = *name;
    }
    // Only non-blank strings are stored, so a later node without them does not wipe what an
    // earlier one gave.
    if (std::string m = trimSpace(e.manufacturer); !m.empty()) r.manufacturer = m;
    if (std::string p = trimSpace(product); !p.empty()) r.product = p;
    if (std::string s = trimSpace(e.serial.empty() ? e.hidUniq : e.serial); !s.empty()) r.serial = s;
    // A descriptor we cannot read gives no values; the strings above still count.
    if (auto desc = parseHidReportDescriptor(e.reportDescriptor)) parseHidReportsForUps(*dev, *desc, r);
  }
  return r;
}

// Walks the sorted entries and stops at the first match with a readable status. A match without
// one sets found and the walk goes on, so found can be true while hasStatus is false.
batteryClassReading readWin32BatteryClassStatus(const platform::HidRoots& roots, std::string_view vendorId,
                                                std::string_view productId) {
  batteryClassReading b;
  const std::string vid = toLowerAscii(trimSpace(vendorId));
  const std::string pid = toLowerAscii(trimSpace(productId));
  // The ids are searched for as plain text inside a path, so shorter ones could hit by accident:
  // "abc:1" occurs within "0abc:1234".
  if (vid.size() != 4 || pid.size() != 4) return b;
  const std::string needle = vid + ":" + pid;
  for (const fs::path& entry : classEntries(roots.powerSupplyClass, kMaxBatteries)) {
    if (toLowerAscii(deviceLinkTarget(entry)).find(needle) == std::string::npos) continue;
    const std::string type = trimSpace(platform::readSysfsText(entry / "type", 64).value_or(""));
    if (type != "Battery" && type != "UPS") continue;
    b.found = true;
    auto status = platform::readSysfsText(entry / "status", 64);
    if (!status) continue;
    b.hasStatus = true;
    const std::string st = trimSpace(*status);
    b.charging = st == "Charging";
    b.discharging = st == "Discharging";
    // If there is an online file, it alone decides, and only 1 counts as on line. Without it, the
    // state is inferred from a status that implies external power.
    if (auto online = platform::readSysfsText(entry / "online", 16)) {
      b.onLine = parseDec(*online).value_or(0) == 1;
    } else {
      b.onLine = st == "Charging" || st == "Full" || st == "Not charging";
    }
    b.critical = trimSpace(platform::readSysfsText(entry / "capacity_level", 64).value_or("")) == "Critical";
    // A capacity above 100 is lowered to 100; a negative or unreadable one leaves the field at its
    // default.
    if (auto c = parseDec(platform::readSysfsText(entry / "capacity", 32).value_or("")); c && *c >= 0) {
      b.charge = std::min<int64_t>(*c, 100);
    }
    if (auto t = parseDec(platform::readSysfsText(entry / "time_to_empty_now", 32).value_or(""));
        t && *t >= 1 && *t <= kBatteryUnknown) {
      b.runtime = *t;
    }
    if (auto uv = parseDec(platform::readSysfsText(entry / "voltage_now", 32).value_or("")); uv && *uv > 0) {
      // sysfs gives microvolts, so 13650000 becomes 13650 mV. Less than 1000 divides down to 0 and
      // is dropped by the next test.
      const int64_t mv = *uv / 1000;
      if (mv >= 1 && mv <= kBatteryUnknown) b.voltage = mv;
    }
    break;  // a battery that answered ends the walk
  }
  return b;
}

// Maps "vvvv:pppp" to the HID folder name. When several batteries share the ids, emplace keeps the
// first in sorted order. Entries whose device is not a HID folder are left out.
std::map<std::string, std::string> readActiveHidBattMap(const platform::HidRoots& roots) {
  std::map<std::string, std::string> out;
  for (const fs::path& entry : classEntries(roots.powerSupplyClass, kMaxBatteryList)) {
    const std::string target = deviceLinkTarget(entry);
    if (target.empty()) continue;
    const std::string dir = fs::path(target).filename().string();
    if (auto key = hidDirKey(dir)) out.emplace(*key, trimSpace(dir));
  }
  return out;
}

// Keys are compared as text, so both ids need their leading zeros to match.
bool isVidPidInHidBattEnum(const platform::HidRoots& roots, std::string_view vendorId, std::string_view productId) {
  const std::string key = toLowerAscii(trimSpace(vendorId)) + ":" + toLowerAscii(trimSpace(productId));
  return readActiveHidBattMap(roots).contains(key);
}

// Keeps what follows the last semicolon: "@x.inf,%y%;Sample UPS" gives "Sample UPS". A semicolon
// at the very end cuts nothing. Text wholly in parentheses counts as no name and gives an empty
// string.
std::string cleanRegistryInfString(std::string_view s) {
  std::string t = trimSpace(s);
  if (const size_t semi = t.rfind(';'); semi != std::string::npos && semi + 1 < t.size()) t = trimSpace(t.substr(semi + 1));
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') return {};
  return t;
}

// Maker and description are filled separately, each from the first matching device with a usable
// text, so the two may come from different entries. Either can come back empty.
std::pair<std::string, std::string> lookupUsbRegistryIdentity(const platform::HidRoots& roots,
                                                              std::string_view vendorId, std::string_view productId) {
  const std::string vid = toLowerAscii(trimSpace(vendorId));
  const std::string pid = toLowerAscii(trimSpace(productId));
  std::string maker, description;
  if (vid.empty() || pid.empty()) return {};
  for (const fs::path& dev : classEntries(roots.usbDevices, kMaxUsbDevices)) {
    const auto v = platform::readSysfsText(dev / "idVendor", 16);
    const auto p = platform::readSysfsText(dev / "idProduct", 16);
    if (!v || !p || toLowerAscii(trimSpace(*v)) != vid || toLowerAscii(trimSpace(*p)) != pid) continue;
    if (maker.empty()) {
      const std::string m = cleanRegistryInfString(sanitizeUtf8(platform::readSysfsText(dev / "manufacturer", 256).value_or("")));
      // Generic names say nothing about the device; passing over them leaves room for a better one
      // from a later entry.
      if (!m.empty() && !equalFoldAscii(m, "standard system devices") && !equalFoldAscii(m, "generic usb hub")) maker = m;
    }
    if (description.empty()) {
      const std::string d = cleanRegistryInfString(sanitizeUtf8(platform::readSysfsText(dev / "product", 256).value_or("")));
      if (!d.empty() && !equalFoldAscii(d, "usb input device")) description = d;
    }
  }
  return {maker, description};
}

// Starts from a complete offline snapshot, with an error and empty metrics, and replaces those
// parts only once a source has answered. The metrics are gathered in a separate map, so the early
// return hands back the offline state untouched. The unnamed parameter is not used.
TelemetrySnapshot CollectWindowsHidUps(const std::string& gatewayID, const std::string& upsName, const std::string&,
                                       const std::string& vendorId, const std::string& productId,
                                       const std::string& maker, const std::string& model,
                                       const std::string& description, const platform::HidRoots& roots) {
  TelemetrySnapshot s;
  s.Timestamp = nowUnixFloat();
  s.GatewayID = gatewayID;
  s.UpsName = upsName;
  s.Description = description;
  s.DeviceUID = cleanToken(gatewayID) + "_" + cleanToken(upsName);
  s.OnlineCommunication = false;
  s.Error = std::string(kHidDisconnectedError);
  s.Metrics = std::make_shared<MetricMap>();

  const directHidReading d = readDirectUsbHidUps(roots, vendorId, productId);
  auto metrics = std::make_shared<MetricMap>();
  std::string status;
  const auto isSet = [](const std::optional<bool>& f) { return f.value_or(false); };

  if (d.found && d.hasData) {
    std::vector<std::string> tokens;
    // The off flag is believed only while the battery is not discharging; a discharging unit is
    // still judged by the branches below.
    if (isSet(d.off) && !isSet(d.discharging)) {
      tokens.push_back("OFF");
    } else if (d.mainsPresent) {
      // Mains was reported: present gives OL, absent gives OB if discharging and OFF otherwise.
      // Mains 0 with discharging 1 ends up as "OB DISCHRG".
      tokens.push_back(*d.mainsPresent ? "OL" : (isSet(d.discharging) ? "OB" : "OFF"));
    } else {
      // Mains was not reported, so the discharging flag alone decides, and OL is assumed when it
      // is false or missing.
      tokens.push_back(isSet(d.discharging) ? "OB" : "OL");
    }
    if (isSet(d.charging)) tokens.push_back("CHRG");
    if (isSet(d.discharging)) tokens.push_back("DISCHRG");
    if (isSet(d.belowCapacityLimit) || isSet(d.shutdownImminent)) tokens.push_back("LB");
    if (isSet(d.overload)) tokens.push_back("OVER");
    for (const auto& t : tokens) status += (status.empty() ? "" : " ") + t;
    (*metrics)["device.type"] = std::string("ups");
    (*metrics)["device.mfr"] = d.manufacturer.empty() ? maker : d.manufacturer;
    (*metrics)["device.model"] = d.product.empty() ? model : d.product;
    (*metrics)["ups.vendorid"] = toLowerAscii(vendorId);
    (*metrics)["ups.productid"] = toLowerAscii(productId);
    (*metrics)["ups.status"] = status;
    (*metrics)["driver.name"] = std::string("win-hid-ups (Windows Direct HID)");
    if (!d.serial.empty()) (*metrics)["device.serial"] = d.serial;
    // A value the device did not give is left out of the metrics, not written as 0.
    if (d.charge) (*metrics)["battery.charge"] = *d.charge;
    if (d.runtime) (*metrics)["battery.runtime"] = *d.runtime;
  } else {
    const batteryClassReading b = readWin32BatteryClassStatus(roots, vendorId, productId);
    // One sign of the device is enough to go on: a power supply entry, a hidraw node that opened,
    // or a HID battery folder. With none of them the offline snapshot is returned.
    if (!b.found && !d.found && !isVidPidInHidBattEnum(roots, vendorId, productId)) return s;
    std::string mk = d.found && !d.manufacturer.empty() ? d.manufacturer : maker;
    std::string md = d.found && !d.product.empty() ? d.product : model;
    // Names come from the device first, then from the caller's arguments. The USB files are
    // searched only if one is still blank, and fill just that one.
    if (mk.empty() || md.empty()) {
      auto [regMaker, regDesc] = lookupUsbRegistryIdentity(roots, vendorId, productId);
      if (mk.empty()) mk = regMaker;
      if (md.empty()) md = regDesc;
    }
    (*metrics)["device.type"] = std::string("ups");
    (*metrics)["device.mfr"] = mk;
    (*metrics)["device.model"] = md;
    (*metrics)["ups.vendorid"] = toLowerAscii(vendorId);
    (*metrics)["ups.productid"] = toLowerAscii(productId);
    (*metrics)["driver.name"] = std::string("win-hid-ups (Windows Basic Battery Driver)");
    if (d.found) {
      if (std::string serial = CleanHardwareSerial(d.serial); !serial.empty()) (*metrics)["device.serial"] = serial;
    }
    if (b.hasStatus) {
      std::vector<std::string> tokens{b.onLine ? "OL" : (b.discharging ? "OB" : "OFF")};
      if (b.charging) tokens.push_back("CHRG");
      if (b.discharging) tokens.push_back("DISCHRG");
      if (b.critical) tokens.push_back("LB");
      for (const auto& t : tokens) status += (status.empty() ? "" : " ") + t;
      if (b.charge >= 0) (*metrics)["battery.charge"] = b.charge;
      // The reader accepts runtimes up to kBatteryUnknown, so the tighter limit of the direct
      // route is applied here.
      if (b.runtime >= 1 && b.runtime <= kMaxRuntime) (*metrics)["battery.runtime"] = b.runtime;
      // Converts millivolts to volts with one decimal: 13650 / 100 = 136.5, rounded to 137, gives
      // 13.7.
      if (b.voltage > 0) (*metrics)["battery.voltage"] = std::round(static_cast<double>(b.voltage) / 100.0) / 10.0;
    } else {
      // The device was found but no status could be read, so being present is taken as on line.
      status = "OL";
    }
    (*metrics)["ups.status"] = status;
  }

  s.OnlineCommunication = true;
  s.Error.reset();
  s.Status = std::make_shared<StatusInfo>(BuildStatusInfo(status));
  s.Metrics = std::move(metrics);
  // Replaces the provisional id set at the top. It reads s.Metrics, so it must stay after the move
  // above.
  s.DeviceUID = BuildStableDeviceUID(gatewayID, upsName, "", "", nullptr, "", s.Metrics.get());
  return s;
}

// Works in three steps: hidraw nodes that look like a UPS, then battery folders whose ids the
// first step did not add, then names for entries that still lack them. Each id pair gives one
// entry, so two identical units appear as one.
std::vector<DiscoveredHidUps> EnumerateWindowsHidUpsDevices(const platform::HidRoots& roots) {
  const std::map<std::string, std::string> batt = readActiveHidBattMap(roots);
  std::vector<DiscoveredHidUps> out;
  std::map<std::string, size_t> seen;
  for (const auto& e : platform::listHidrawDevices(roots)) {
    // The cap counts id pairs already accepted, not nodes visited.
    if (seen.size() >= kMaxHidInterfaces) break;
    if (e.vendor == 0 && e.product == 0) continue;
    const std::string key = hex4(e.vendor) + ":" + hex4(e.product);
    auto dev = platform::HidrawHandle::open(roots, e.node);
    if (!dev) continue;
    // Ids with a HID battery folder are taken as a UPS at once, which spares parsing the
    // descriptor.
    bool ups = batt.contains(key);
    if (!ups) {
      if (auto desc = parseHidReportDescriptor(e.reportDescriptor)) {
        // One readable field on the power-device page is enough, even if the top collection has
        // another page. Battery-system fields alone do not qualify.
        ups = desc->topUsagePage == kPowerDevicePage ||
              std::any_of(desc->fields.begin(), desc->fields.end(),
                          [](const HidField& f) { return !f.constant && f.usagePage == kPowerDevicePage; });
      }
    }
    if (!ups) continue;
    std::string product = e.product_;
    if (product.empty()) {
      if (auto name = dev->rawName()) product = *name;
    }
    const std::string serial = CleanHardwareSerial(e.serial.empty() ? e.hidUniq : e.serial);
    // out.size() is the index the new entry will get when it is pushed below. For a repeated pair
    // emplace changes nothing and returns the index already stored.
    auto [it, fresh] = seen.emplace(key, out.size());
    if (fresh) {
      DiscoveredHidUps u;
      auto b = batt.find(key);
      // Without a battery folder an id is made up from the numbers, such as HID\VID_0ABC&PID_0012.
      u.PnpID = b != batt.end() ? b->second : gofmt("HID\\VID_%s&PID_%s", toUpperAscii(hex4(e.vendor)),
                                                     toUpperAscii(hex4(e.product)));
      u.VID = hex4(e.vendor);
      u.PID = hex4(e.product);
      out.push_back(std::move(u));
    }
    // Looked up by index after the push, since growing the vector would invalidate an older
    // reference. Only blanks are filled, so the first node with a given string wins.
    DiscoveredHidUps& u = out[it->second];
    if (u.Manufacturer.empty()) u.Manufacturer = trimSpace(e.manufacturer);
    if (u.Model.empty()) u.Model = trimSpace(product);
    if (u.Serial.empty()) u.Serial = serial;
  }
  // Adds batteries whose hidraw node was absent or could not be opened; they have no strings yet,
  // only ids.
  for (const auto& [key, instance] : batt) {
    if (seen.contains(key)) continue;
    DiscoveredHidUps u;
    u.PnpID = instance;
    // Keys have the fixed form "vvvv:pppp", so the product id starts at position 5.
    u.VID = key.substr(0, 4);
    u.PID = key.substr(5);
    out.push_back(std::move(u));
  }
  for (auto& u : out) {
    if (u.Manufacturer.empty() || u.Model.empty()) {
      auto [maker, desc] = lookupUsbRegistryIdentity(roots, u.VID, u.PID);
      if (u.Manufacturer.empty()) u.Manufacturer = maker;
      if (u.Model.empty()) u.Model = desc;
    }
    // Guarantees a model text for every entry; the manufacturer may remain empty.
    if (u.Model.empty()) u.Model = gofmt("HID UPS (%s:%s)", toUpperAscii(u.VID), toUpperAscii(u.PID));
  }
  return out;
}

}  // namespace vorda::collector
