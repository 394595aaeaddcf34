/*
 * Gathers a support snapshot of a Linux host: its distribution and kernel, the attached USB
 * devices that could be power hardware, and the serial ports with the outcome of a trial open.
 * Small helpers read text from the system and reduce it to a limited character set or length; the
 * collectors combine those pieces into plain structs, which the toJson overloads turn into JSON.
 * The collectors share no state, so they can run in any order. What cannot be read becomes an
 * empty string or a default on the way, so callers get a usable answer without an error path.
 */
#include "diagnostics/inventory.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/gofmt.h"
#include "common/text.h"
#include "platform/serial_ports.h"
#include "platform/state_files.h"
#include "platform/usb_devices.h"

namespace vorda::diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxOsReleaseBytes = 64 * 1024;
constexpr size_t kMaxOsText = 128;
constexpr size_t kMaxAttributeBytes = 4096;
constexpr int kMaxAncestorSteps = 16;

// Letters and digits are ASCII only, whatever the locale, so the bytes of a multi-byte character
// fail unless extra lists them. An empty string passes, which is why the callers test for empty
// first.
bool allOf(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A token that goes into the platform tag: a strict character set, else the fallback.
std::string token(std::string_view s, std::string_view fallback) {
  std::string t = trimSpace(s);
  // Text over 64 bytes is replaced rather than cut, so a tag part is either the whole value or the
  // default. "6.1.0-18-amd64" passes; "6.1 custom" contains a space and becomes the fallback.
  if (t.empty() || t.size() > 64 || !allOf(t, "._+~-")) return std::string(fallback);
  return t;
}

// Printable text of at most kMaxOsText bytes.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : sanitizeUtf8(s)) {
    const auto u = static_cast<unsigned char>(c);
    // A control byte turns into a space instead of vanishing, so words parted by a tab stay apart.
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return cutUtf8(trimSpace(out), kMaxOsText);
}

// os-release values: shell-like, optionally quoted, with backslash escapes inside double quotes.
std::string unquote(std::string_view v) {
  std::string t = trimSpace(v);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    const char q = t.front();
    std::string out;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      // The bound keeps the closing quote from being taken as an escaped character. "a\"b" in
      // double quotes gives a"b, while in "a\" the backslash is the last inner character and is
      // kept as it is.
      if (q == '"' && t[i] == '\\' && i + 2 < t.size()) {
        out.push_back(t[++i]);
        continue;
      }
      out.push_back(t[i]);
    }
    return out;
  }
  return t;
}

std::map<std::string, std::string> readOsRelease(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto read = platform::readStateFile(path, kMaxOsReleaseBytes, platform::Links::Follow);
  // A missing file and a failed read both give an empty map, which leaves ReadHostOSVersionInfo to
  // its defaults.
  if (!read || read->missing) return out;
  size_t pos = 0;
  const std::string& text = read->bytes;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with('#')) continue;
    const std::string key = trimSpace(line.substr(0, eq));
    if (key.empty() || !allOf(key, "_")) continue;
    // Only the first '=' splits the line, so a value may contain more of them. A key that occurs
    // twice keeps its last value, as it would if a shell sourced the file.
    out[key] = printable(unquote(line.substr(eq + 1)));
  }
  return out;
}

UnameInfo realUname() {
  utsname u{};
  // Empty strings are enough to signal failure: the caller turns them into "0" for the release and
  // "unknown" for the machine.
  if (::uname(&u) != 0) return {};
  return {u.release, u.machine};
}

std::string debianArch(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "i386";
  // Matches by prefix because the kernel adds a suffix, as in "armv7l". A machine not listed here
  // keeps its kernel name if token accepts it, so "riscv64" stays "riscv64".
  if (machine.starts_with("armv7")) return "armhf";
  return token(machine, "unknown");
}

std::string readAttribute(const fs::path& p) {
  auto read = platform::readStateFile(p, kMaxAttributeBytes, platform::Links::Follow);
  if (!read || read->missing) return {};
  return trimSpace(read->bytes);
}

// The hardware identifier of a tty: the USB device above it as "USB\VID_xxxx&PID_yyyy", else
// its modalias. Never its serial number.
std::string ttyHardwareID(const fs::path& ttyClassDir, const fs::path& sysDir) {
  std::error_code ec;
  // The class entry's "device" is a symlink, and the walk below needs the real path, whose parents
  // are the hardware's parents. A tty without a device behind it fails here and gets no
  // identifier.
  fs::path dev = fs::canonical(ttyClassDir / "device", ec);
  if (ec) return {};
  const fs::path sysCanon = fs::weakly_canonical(sysDir, ec);
  // The tty usually hangs below a USB interface, while idVendor and idProduct sit on the device
  // directory further up, so the search climbs until one directory has both. The nearest match
  // wins: 067b and 2303 give "USB\VID_067B&PID_2303". The step limit and the root check bound the
  // climb.
  for (int step = 0; step < kMaxAncestorSteps && !dev.empty() && dev != dev.root_path(); ++step) {
    // Stay inside the sysfs tree we were given.
    const std::string d = dev.string();
    if (!sysCanon.empty() && !d.starts_with(sysCanon.string())) break;
    const std::string vid = readAttribute(dev / "idVendor");
    const std::string pid = readAttribute(dev / "idProduct");
    if (platform::isValidUsbId(vid) && platform::isValidUsbId(pid)) {
      return "USB\\VID_" + toUpperAscii(vid) + "&PID_" + toUpperAscii(pid);
    }
    dev = dev.parent_path();
  }
  // Reached for ports that are not on USB. An alias that is too long or has other characters is
  // dropped whole, since a shortened one would name different hardware.
  const std::string alias = readAttribute(ttyClassDir / "device" / "modalias");
  if (!alias.empty() && alias.size() <= 128 && allOf(alias, ":._*-")) return alias;
  return {};
}

bool isBootKeyboardOrMouse(const platform::UsbInterface& i) {
  // In the USB HID class (3), subclass 1 marks a boot interface, with protocol 1 for a keyboard
  // and 2 for a mouse.
  return i.cls == 3 && i.subclass == 1 && (i.protocol == 1 || i.protocol == 2);
}

}  // namespace

HostOSVersionInfo ReadHostOSVersionInfo(const InventorySources& src) {
  HostOSVersionInfo info;
  const auto rel = readOsRelease(src.osReleasePath);
  auto get = [&](const char* k) {
    auto it = rel.find(k);
    return it == rel.end() ? std::string() : it->second;
  };
  info.caption = get("PRETTY_NAME");
  // The trim also removes the joining space, so the result is empty when both NAME and VERSION are
  // missing and the last default can apply.
  if (info.caption.empty()) info.caption = trimSpace(get("NAME") + " " + get("VERSION"));
  if (info.caption.empty()) info.caption = "Linux";
  const UnameInfo u = src.uname ? src.uname() : realUname();
  info.build = token(u.release, "0");
  // Trimmed first because debianArch compares whole strings.
  info.arch = debianArch(trimSpace(u.machine));
  // With ID=debian, VERSION_ID=12, release 6.1.0-18-amd64 and machine x86_64 the tag is
  // "linux_debian.12_6.1.0-18-amd64_amd64". Without an os-release file it starts "linux_linux.0_".
  info.platformTag = gofmt("linux_%s.%s_%s_%s", token(toLowerAscii(get("ID")), "linux"),
                           token(get("VERSION_ID"), "0"), info.build, info.arch);
  return info;
}

// The two arguments are matched differently: the class must equal a listed word, while the
// description only has to contain one, so "USB2.0 Hub" is ignored because of "hub". Case does not
// matter for either, and an empty class skips the first test.
bool isIgnoredUsbPeripheralClassOrDesc(std::string_view cls, std::string_view description) {
  static const std::vector<std::string_view> kClasses = {
      "net",     "image",    "media",     "mouse",     "camera",        "sensor",         "usbhub",
      "display", "keyboard", "biometric", "bluetooth", "audioendpoint", "smartcardreader"};
  static const std::vector<std::string_view> kWords = {"mouse", "keyboard",   "webcam", "camera",
                                                        "audio", "headset",    "hub",    "bluetooth",
                                                        "smart card", "fingerprint", "gaming", "wireless receiver"};
  const std::string c = toLowerAscii(trimSpace(cls));
  if (!c.empty() && std::find(kClasses.begin(), kClasses.end(), c) != kClasses.end()) return true;
  const std::string d = toLowerAscii(description);
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return d.find(w) != std::string::npos; });
}

std::vector<UsbPowerDeviceInfo> CollectUsbPowerInventory(const std::vector<ConfiguredUsbHint>& hints,
                                                         const InventorySources& src) {
  std::map<std::string, UsbPowerDeviceInfo> found;
  for (const auto& d : platform::enumerateUsbDevices(src.sysRoot)) {
    // Class 9 is the USB hub class; a device can declare it for itself here or on an interface,
    // which the loop below covers.
    if (d.vid == "0000" || d.vid == "1d6b" || d.deviceClass == 9) continue;
    bool hidBound = false;   // a power interface the kernel's HID driver holds
    bool userMode = false;   // a HID interface no kernel driver holds: a user-mode driver has it
    bool peripheral = false;
    // All interfaces are looked at before deciding, because one keyboard, mouse or hub interface
    // rules out the whole device, even if another interface looks like a power device.
    for (const auto& i : d.interfaces) {
      if (isBootKeyboardOrMouse(i) || i.cls == 9) peripheral = true;
      if (i.powerDevice && !i.driver.empty()) hidBound = true;
      if (i.cls == 3 && i.driver.empty() && !isBootKeyboardOrMouse(i)) userMode = true;
    }
    // A HID device whose driver is bound but which has no power interface sets neither flag and is
    // left out here.
    if (peripheral || (!hidBound && !userMode)) continue;
    const std::string text = trimSpace(d.manufacturer + " " + d.product);
    if (isIgnoredUsbPeripheralClassOrDesc("", text)) continue;
    UsbPowerDeviceInfo info;
    info.vid_pid = d.vid + ":" + d.pid;
    // If both flags are set, the kernel-held power interface decides the label.
    info.kernel_driver = hidBound ? "HidUsb" : "WinUSB";
    info.description = !text.empty() ? text : (hidBound ? "USB HID UPS" : "USB Power Device");
    // The key is the vendor and product pair, so two identical units share one entry and the one
    // enumerated last supplies it.
    found[info.vid_pid] = std::move(info);
  }
  for (const auto& h : hints) {
    const std::string id = toLowerAscii(trimSpace(h.VidPid));
    // Detected hardware takes precedence over a hint with the same id, and among hints the first
    // one wins. The id is lower-cased before this lookup so that it can match the keys from sysfs.
    if (id.empty() || id == ":" || found.contains(id)) continue;
    UsbPowerDeviceInfo info;
    info.vid_pid = id;
    info.kernel_driver = h.Driver == "win-hid-ups" ? "HidUsb" : "WinUSB";
    // A hint is listed even when its device is not attached, and its description does not go
    // through the peripheral filter.
    info.description = trimSpace(h.Description);
    if (info.description.empty()) info.description = "USB UPS";
    found[id] = std::move(info);
  }
  std::vector<UsbPowerDeviceInfo> out;
  for (auto& [id, info] : found) out.push_back(std::move(info));
  return out;  // the map's order is vid_pid by byte value
}

SerialPortInfo InspectSingleComPort(const std::string& port, const std::string& pnpID) {
  SerialPortInfo info;
  info.port = trimSpace(port);
  info.pnp_id = pnpID;
  const platform::SerialOpenResult r = platform::tryExclusiveSerialOpen(info.port);
  // Each outcome sets its own fields: Opened alone sets ready, and Busy alone sets heldByOther.
  // The failing cases copy the error number and build a sentence for support.
  switch (r.outcome) {
    case platform::SerialOpenOutcome::Opened:
      info.ready = true;
      return info;
    case platform::SerialOpenOutcome::Busy:
      info.win32_error_code = r.errorNumber;
      info.heldByOther = true;
      info.diagnostic =
          "Port is exclusively locked (Access Denied) by another monitoring service or serial application.";
      return info;
    case platform::SerialOpenOutcome::ConfigRejected:
      info.win32_error_code = r.errorNumber;
      info.diagnostic = gofmt("Windows USB-to-Serial driver rejected SetCommState on %s (%v).", info.port, r.errorText);
      return info;
    case platform::SerialOpenOutcome::Failed:
      info.win32_error_code = r.errorNumber;
      info.diagnostic = r.settingsUnreadable ? gofmt("GetCommState failed on %s (%v).", info.port, r.errorText)
                                             : gofmt("Unable to open %s: %v", info.port, r.errorText);
      return info;
  }
  // Reached only if the outcome is none of the listed values; the port is then not ready and has
  // no diagnostic.
  return info;
}

std::vector<SerialPortInfo> CollectSerialPortInventory(const std::set<std::string>& activePorts,
                                                       const InventorySources& src) {
  const fs::path sysDir = src.sysRoot / "sys";
  const fs::path ttyRoot = sysDir / "class" / "tty";
  std::vector<SerialPortInfo> out;
  for (const std::string& path : platform::listSerialPorts(ttyRoot, src.devDir)) {
    const std::string name = fs::path(path).filename().string();
    const std::string pnp = ttyHardwareID(ttyRoot / name, sysDir);
    // An exclusive open of a port the program already holds could disturb it or show it as busy,
    // so it is skipped. The match is on the whole string, so activePorts must use the same form as
    // listSerialPorts, such as "/dev/ttyUSB0".
    if (activePorts.contains(path)) {
      SerialPortInfo info;
      info.port = path;
      info.pnp_id = pnp;
      info.ready = true;
      out.push_back(std::move(info));
      continue;
    }
    out.push_back(InspectSingleComPort(path, pnp));
  }
  return out;  // listSerialPorts sorts by name
}

// Strings go in unchecked; BuildReport replaces invalid UTF-8 when it writes the finished tree as
// text.
json::Json toJson(const UsbPowerDeviceInfo& d) {
  json::Json j = json::Json::object();
  j["vid_pid"] = d.vid_pid;
  j["kernel_driver"] = d.kernel_driver;
  j["description"] = d.description;
  return j;
}

json::Json toJson(const SerialPortInfo& p) {
  json::Json j = json::Json::object();
  j["port"] = p.port;
  j["pnp_id"] = p.pnp_id;
  j["ready"] = p.ready;
  j["win32_error_code"] = p.win32_error_code;
  j["diagnostic"] = p.diagnostic;
  return j;
}

}  // namespace vorda::diagnostics
