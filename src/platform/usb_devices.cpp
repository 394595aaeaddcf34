/*
 * Turns the sysfs folders of USB devices into plain values in two stages. enumerateUsbDevices
 * filters and sorts the folder names, then has readDevice collect the attributes and interfaces of
 * each; hidUpsDevices later picks from that list without reading files. The power flag it picks by
 * is set in the first stage, when the report descriptors of HID interfaces are parsed. A directory
 * error ends a walk quietly and what was found until then is used, so callers get a shorter list,
 * not an error.
 */
#include "platform/usb_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/text.h"
#include "platform/unique_fd.h"

namespace vorda::platform {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxDeviceName = 64;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// At most `limit` bytes of a file; nullopt when it cannot be opened or read.
std::optional<std::string> readCapped(const fs::path& p, size_t limit) {
  // O_NOFOLLOW concerns the last path component only, so attributes are still reached through
  // device folders that are themselves links.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// A string attribute: trimmed, control characters dropped, valid UTF-8, bounded.
std::string readText(const fs::path& p) {
  auto raw = readCapped(p, kMaxUsbText * 4);
  if (!raw) return {};
  std::string kept;
  for (char c : *raw) {
    const auto u = static_cast<unsigned char>(c);
    // A space takes the place of the control character, so the words on both sides stay apart;
    // those at the ends, such as a closing newline, are trimmed below.
    if (u < 0x20 || u == 0x7f) {
      kept.push_back(' ');
      continue;
    }
    kept.push_back(c);
  }
  return cutUtf8(trimSpace(sanitizeUtf8(kept)), kMaxUsbText);
}

// A hexadecimal attribute ("idVendor", "bInterfaceClass", ...), or -1.
long readHex(const fs::path& p, size_t digits) {
  auto raw = readCapped(p, 16);
  if (!raw) return -1;
  const std::string t = trimSpace(*raw);
  // The length test keeps std::stol within range, so it cannot throw. With two digits allowed,
  // "03" and a newline give 3, while "0x03" gives -1.
  if (t.empty() || t.size() > digits) return -1;
  if (!std::all_of(t.begin(), t.end(), isHex)) return -1;
  return std::stol(t, nullptr, 16);
}

// The last component of the link's target, such as the driver's name for a "driver" link. A
// missing link or an overlong name gives an empty text.
std::string linkName(const fs::path& p) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(p, ec);
  if (ec) return {};
  std::string name = target.filename().string();
  if (name.size() > kMaxDeviceName) return {};
  return name;
}

// HID device folders below an interface: "BBBB:VVVV:PPPP.NNNN".
bool looksLikeHidNode(std::string_view name) {
  // Four groups of four digits and three separators make 19 characters, as in
  // "0003:1234:5678.0001", with the separators at 4, 9 and 14.
  if (name.size() != 19) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 4 || i == 9) {
      if (c != ':') return false;
    } else if (i == 14) {
      if (c != '.') return false;
    } else if (!isHex(c)) {
      return false;
    }
  }
  return true;
}

// True as soon as one HID folder declares a power page. At most eight such folders are examined;
// other names do not count towards the eight, and an unreadable descriptor is passed over.
bool interfaceHasPowerPage(const fs::path& dir) {
  std::error_code ec;
  size_t seen = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && seen < 8; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!looksLikeHidNode(name)) continue;
    ++seen;
    auto desc = readCapped(it->path() / "report_descriptor", kMaxReportDescriptor);
    if (desc && reportDescriptorHasPowerPage(*desc)) return true;
  }
  return false;
}

std::optional<UsbDevice> readDevice(const fs::path& dir, const std::string& name) {
  auto idOf = [&](const char* attr) { return toLowerAscii(trimSpace(readCapped(dir / attr, 16).value_or(""))); };
  UsbDevice d;
  d.name = name;
  d.vid = idOf("idVendor");
  d.pid = idOf("idProduct");
  // An attribute that cannot be read became an empty text above, so it fails here too and the
  // device is dropped before its other attributes are read.
  if (!isValidUsbId(d.vid) || !isValidUsbId(d.pid)) return std::nullopt;
  d.manufacturer = readText(dir / "manufacturer");
  d.product = readText(dir / "product");
  d.serial = readText(dir / "serial");
  d.deviceClass = static_cast<int>(readHex(dir / "bDeviceClass", 2));

  // Interfaces are the child folders "<name>:<config>.<number>".
  std::vector<fs::path> ifaces;
  std::error_code ec;
  const std::string prefix = name + ":";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string child = it->path().filename().string();
    if (!startsWith(child, prefix) || child.size() > kMaxDeviceName) continue;
    // The cap applies before the sort, so beyond it the directory's own order decides which
    // interfaces are kept.
    if (ifaces.size() >= kMaxUsbInterfaces) break;
    ifaces.push_back(it->path());
  }
  std::sort(ifaces.begin(), ifaces.end());
  for (const auto& ip : ifaces) {
    UsbInterface i;
    i.cls = static_cast<int>(readHex(ip / "bInterfaceClass", 2));
    i.subclass = static_cast<int>(readHex(ip / "bInterfaceSubClass", 2));
    i.protocol = static_cast<int>(readHex(ip / "bInterfaceProtocol", 2));
    i.driver = linkName(ip / "driver");
    // Class 3 is HID. Descriptors are read for that class alone; an unreadable class is -1 and
    // leaves the flag false.
    i.powerDevice = i.cls == 0x03 && interfaceHasPowerPage(ip);
    d.interfaces.push_back(std::move(i));
  }
  return d;
}

}  // namespace

bool isValidUsbId(std::string_view id) { return id.size() == 4 && std::all_of(id.begin(), id.end(), isHex); }

// Accepts "1-4" and "1-4.2"; refuses "usb1" (no dash), "1-4:1.0" (colon), "1-.4", "1-4..2" and
// "1-4.". A dot must follow a digit and the name must end in one. An accepted name holds no slash,
// so it stays a single path component when joined to the base folder.
bool isValidUsbDeviceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDeviceName) return false;
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 >= name.size()) return false;
  if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash), isDigit)) return false;
  bool lastWasDigit = false;
  for (char c : name.substr(dash + 1)) {
    if (isDigit(c)) {
      lastWasDigit = true;
    } else if (c == '.' && lastWasDigit) {
      lastWasDigit = false;
    } else {
      return false;
    }
  }
  return lastWasDigit;
}

bool reportDescriptorHasPowerPage(std::string_view d) {
  size_t i = 0;
  while (i < d.size()) {
    const auto prefix = static_cast<unsigned char>(d[i]);
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 1 >= d.size()) return false;
      // Three header bytes plus the data length. This may step past the end, which simply ends the
      // loop.
      i += 3 + static_cast<unsigned char>(d[i + 1]);
      continue;
    }
    // The low two bits code the data length as 0, 1, 2 or 4 bytes: the value 3 stands for four.
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + size > d.size()) return false;
    // The mask drops the length bits, so 0x05 and 0x06 both match. The value is little-endian: the
    // bytes 06 85 00 give 0x85 | 0x00 << 8 = 0x85, a battery page.
    if ((prefix & 0xFC) == 0x04 && size > 0) {  // global item: Usage Page
      uint32_t page = 0;
      for (size_t k = 0; k < size; ++k) page |= static_cast<uint32_t>(static_cast<unsigned char>(d[i + 1 + k])) << (8 * k);
      if (page == 0x84 || page == 0x85) return true;
    }
    i += 1 + size;
  }
  return false;
}

std::vector<UsbDevice> enumerateUsbDevices(const fs::path& sysRoot) {
  const fs::path base = sysRoot / "sys" / "bus" / "usb" / "devices";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isValidUsbDeviceName(name)) continue;  // root hubs "usbN" and interfaces "a-b:c.d"
    names.push_back(name);
    if (names.size() >= kMaxUsbDevices) break;
  }
  // Sorted as text, so "1-10" comes before "1-2". The order does not depend on how the directory
  // lists its entries.
  std::sort(names.begin(), names.end());
  std::vector<UsbDevice> out;
  for (const auto& name : names) {
    if (auto d = readDevice(base / name, name)) out.push_back(std::move(*d));
  }
  return out;
}

// One entry for each device, however many of its interfaces carry the power flag.
std::vector<DiscoveredHidUps> hidUpsDevices(const std::vector<UsbDevice>& devices) {
  std::vector<DiscoveredHidUps> out;
  for (const auto& d : devices) {
    const bool power = std::any_of(d.interfaces.begin(), d.interfaces.end(),
                                   [](const UsbInterface& i) { return i.powerDevice; });
    if (!power) continue;
    out.push_back(DiscoveredHidUps{d.name, d.vid, d.pid, d.manufacturer, d.product, d.serial});
  }
  return out;
}

}  // namespace vorda::platform
