/*
 * Finds the driver programs in a directory and turns scanner output into device descriptors. A
 * program is judged by its file name and by marks searched for in its bytes, without running it;
 * the accepted names are then sorted so that preferred drivers come first. Scanner text is read
 * line by line into one section at a time, and each finished section is checked, cleaned and made
 * into a descriptor. The functions keep no state between calls.
 */
#include "nutmanager/driver_probes.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "nutmanager/nut_config.h"

namespace vorda::nutmanager {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxProgramSize = 64u << 20;  // larger files are no driver of ours

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <size_t N>
bool containsAny(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(hay, n); });
}

// Compares whole names with regard to case, so callers lower the name first; containsAny looks for
// substrings instead.
template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool isDriverContent(std::string_view content) {
  return contains(content, "dstate_setinfo") || contains(content, "upsdrv_initinfo");
}

// Every line of the output (at most kMaxProbeOutput bytes), trimmed; over-long lines skipped.
template <typename F>
void forEachLine(std::string_view output, F&& fn) {
  if (output.size() > kMaxProbeOutput) output = output.substr(0, kMaxProbeOutput);
  size_t start = 0;
  // The bound includes the end, so "a\n" yields "a" and then an empty line, and empty output
  // yields one empty line. Callers must accept empty lines.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    if (line.size() <= kMaxProbeLine) fn(trimSpace(line));
    if (end == output.size()) break;
    start = end + 1;
  }
}

std::string stripQuotes(std::string v) {
  // Quotes go only as a pair: a lone quote character is shorter than 2 and stays as it is.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// Walks the directory and keeps names that pass both the name rule and the accept test on the
// file's content. The listed flag tells a directory that could not be opened from one without
// matches; an error later in the walk keeps the names found so far and leaves the flag true.
std::vector<std::string> listDrivers(const fs::path& binDir, bool (*accept)(std::string_view, std::string_view),
                                     int (*priority)(const std::string&), bool* listed) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(binDir, ec);
  *listed = !ec;
  if (ec) return names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, so that trouble with one file skips that file and does not end the walk.
    std::error_code st;
    if (fs::is_directory(it->path(), st)) continue;
    // Programs here have no extension; a name with a point is not one of them.
    const std::string name = it->path().filename().string();
    if (!isValidDriverName(name)) continue;
    // Checked before reading, so an oversized file is never loaded into memory.
    const auto size = fs::file_size(it->path(), st);
    if (st || size > kMaxProgramSize) continue;
    auto content = readFile(it->path());
    if (!content) continue;
    if (accept(name, *content)) names.push_back(name);
  }
  // Lower priority numbers come first and ties go by name, which makes the result independent of
  // directory order.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const int pa = priority(a), pb = priority(b);
    return pa != pb ? pa < pb : a < b;
  });
  return names;
}

int usbPriority(const std::string& name) {
  const std::string n = toLowerAscii(name);
  if (n == "usbhid-ups") return 0;
  if (n == "nutdrv_qx") return 1;
  return 2;
}

int serialPriority(const std::string& name) {
  const std::string n = toLowerAscii(name);
  if (n == "nutdrv_qx") return 0;
  // For example, nutdrv_qx (0) sorts before apcsmart (1, through "smart"), and a name with none of
  // these marks comes last.
  if (contains(n, "jbus") || contains(n, "modbus") || n.ends_with("_ser") || contains(n, "shut") ||
      contains(n, "smart")) {
    return 1;
  }
  return 2;
}

// Takes 1 to 64 characters from a fixed set, so "/dev/ttyUSB0" passes while blanks, quotes, '#'
// and line breaks do not.
bool isValidPortText(std::string_view port) {
  if (port.empty() || port.size() > 64) return false;
  return std::all_of(port.begin(), port.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == ':' || c == '-';
  });
}

// Exactly four digits in either case and no prefix: "051D" passes, "0x051d" does not.
bool isHexId(std::string_view id) {
  return id.size() == 4 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string cleanDeviceText(std::string_view text) {
  std::string kept;
  kept.reserve(std::min(text.size(), kMaxProbeValue * 2));
  // Input is bounded before the work starts, with four times the final length left for the later
  // steps. Control characters become blanks, so "A\tB" gives "A B" and not "AB". Trimming comes
  // last because the cut may end on a blank.
  for (char c : text.substr(0, kMaxProbeValue * 4)) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters,
    // which would destroy UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    kept.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return trimSpace(cutUtf8(sanitizeUtf8(kept), kMaxProbeValue));
}

bool isTrueUsbDriverBinary(std::string_view name, std::string_view content) {
  static constexpr std::array<std::string_view, 17> kNotUsb = {
      "wdi-simple", "nut-scanner", "upsdrvctl",  "upsc",      "upscmd",       "upslog",
      "upsrw",      "halt",        "nut-upower", "snmp-ups",  "netxml-ups",   "mge-shut",
      "clone",      "clone-outlet", "dummy-ups", "failover",  "skel"};
  // Names are refused before content is searched, so a listed program stays out even when its
  // bytes hold the marks.
  if (oneOf(toLowerAscii(name), kNotUsb)) return false;
  if (!isDriverContent(content)) return false;
  static constexpr std::array<std::string_view, 4> kUsbMarks = {"drivers-libusb", "usb_open", "libusb_init",
                                                                "vendorid"};
  // Both kinds of mark are needed: "upsdrv_initinfo" with "libusb_init" passes, either one alone
  // does not.
  return containsAny(content, kUsbMarks);
}

bool isTrueSerialDriverBinary(std::string_view name, std::string_view content) {
  static constexpr std::array<std::string_view, 22> kNotSerial = {
      "genericups", "blazer_ser", "clone",      "clone-outlet", "dummy-ups",    "failover",
      "skel",       "upsdrvctl",  "nut-scanner", "upsc",        "upscmd",       "upslog",
      "upsrw",      "nut",        "nutconf",    "halt",         "nut-upower",   "wdi-simple",
      "nutdrv_hashx", "generic_modbus", "phoenixcontact_modbus", "adelsystem_cbi"};
  const std::string n = toLowerAscii(name);
  // The suffix test refuses names such as tripplite_usb without listing them. nutdrv_qx is refused
  // by neither this function nor the USB one, so its content may place it in both lists.
  if (oneOf(n, kNotSerial) || n.ends_with("_usb") || n == "usbhid-ups" || n == "snmp-ups" || n == "netxml-ups") {
    return false;
  }
  if (!isDriverContent(content)) return false;
  static constexpr std::array<std::string_view, 7> kSerialMarks = {
      "ser_get_line", "ser_get_char", "ser_get_buf", "ser_send", "drivers-serial", "modbus_new_rtu", "libmodbus"};
  return containsAny(content, kSerialMarks);
}

std::vector<std::string> listUsbDriverBinaries(const fs::path& binDir) {
  bool listed = false;
  auto names = listDrivers(binDir, isTrueUsbDriverBinary, usbPriority, &listed);
  // The two names stand in only when the directory cannot be opened; a readable one without
  // matches gives an empty list.
  if (!listed) return {"usbhid-ups", "nutdrv_qx"};
  return names;
}

std::vector<std::string> listSerialDriverBinaries(const fs::path& binDir) {
  bool listed = false;
  return listDrivers(binDir, isTrueSerialDriverBinary, serialPriority, &listed);
}

std::vector<DeviceDescriptor> parseNutScannerIni(std::string_view output, std::string_view source) {
  std::vector<DeviceDescriptor> out;
  bool inSection = false;
  OptionMap section;

  // Turns the collected section into a device. It runs at every header and once after the last
  // line, and does nothing when no section is open. A section without a usable driver name is
  // dropped whole.
  auto close = [&] {
    if (!inSection) return;
    inSection = false;
    OptionMap keys = std::move(section);
    // A moved-from map has no specified content, so it is cleared before the next section fills
    // it.
    section.clear();
    auto driverIt = keys.find("driver");
    if (driverIt == keys.end() || out.size() >= kMaxScannerDevices) return;
    const std::string driver = driverIt->second;
    // The driver name becomes a program path and a ups.conf line: only plain names.
    if (driver.empty() || !isValidDriverName(driver)) return;
    std::string port = keys.contains("port") ? keys["port"] : std::string();
    // A missing port is empty and fails the check as well, so it also becomes "auto".
    if (!isValidPortText(port)) port = "auto";

    OptionMap opts;
    for (auto& [k, v] : keys) {
      // driver and port have fields of their own in the descriptor; the other four keys are left
      // out entirely.
      if (k == "driver" || k == "port" || k == "bus" || k == "device" || k == "busport" || k == "bcddevice") continue;
      opts[k] = v;
    }
    if (auto it = opts.find("serial"); it != opts.end()) {
      const std::string s = cleanDiscoveredSerial(it->second);
      // Removed first, so that a serial that cleans to nothing leaves no key behind; otherwise the
      // cleaned text is stored under both names.
      opts.erase(it);
      if (!s.empty()) {
        opts["serial"] = s;
        opts["cached_serial"] = s;
      }
    }
    // Identifiers reach ups.conf and udev rules: four hexadecimal digits or nothing.
    for (const char* k : {"vendorid", "productid"}) {
      if (auto it = opts.find(k); it != opts.end()) {
        if (isHexId(it->second)) {
          it->second = toLowerAscii(it->second);
        } else {
          opts.erase(it);
        }
      }
    }
    const bool hasVid = opts.contains("vendorid");
    const bool hasPid = opts.contains("productid");
    std::string src(source);
    if (source == "USB" && hasVid && hasPid) {
      // The label shows capitals while the options keep lower case: vendorid 051d and productid
      // 0002 give "USB (051D:0002)".
      src = gofmt("USB (%s:%s)", toUpperAscii(opts["vendorid"]), toUpperAscii(opts["productid"]));
    }
    // The model falls back to desc, then to the identifiers; without a productid the text reads
    // "USB UPS (051D:)". With none of these, no model is set.
    if (!opts.contains("model")) {
      if (auto it = opts.find("desc"); it != opts.end()) {
        opts["model"] = it->second;
      } else if (hasVid) {
        opts["model"] = gofmt("USB UPS (%s:%s)", toUpperAscii(opts["vendorid"]),
                              hasPid ? toUpperAscii(opts["productid"]) : std::string());
      }
    }
    // The slot name is left empty here.
    out.push_back(DeviceDescriptor{"", std::move(src), driver, std::move(port), makeOptions(std::move(opts))});
  };

  forEachLine(output, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    // Only the brackets matter; the section's own name is not kept. Lines before the first header
    // are ignored.
    if (line.front() == '[' && line.back() == ']') {
      close();
      inSection = true;
      return;
    }
    if (!inSection) return;
    // Splits at the first '=', so a value may itself contain one.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string key = toLowerAscii(trimSpace(line.substr(0, eq)));
    // Keys become ups.conf option names: plain names only.
    if (key.empty() || !isValidOptionKey(key)) return;
    // A full section takes no new keys but still updates those it has; for a repeated key the last
    // value wins.
    if (section.size() >= kMaxProbeVars && !section.contains(key)) return;
    // Blanks go before the quotes, which must stand at both ends to be removed.
    section[std::move(key)] = cleanDeviceText(stripQuotes(trimSpace(line.substr(eq + 1))));
  });
  // The last section has no header after it to finish it.
  close();
  return out;
}

}  // namespace vorda::nutmanager
