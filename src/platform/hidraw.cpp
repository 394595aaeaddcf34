/*
 * Finds hidraw nodes through sysfs and queries an opened node through ioctls. listHidrawDevices
 * fills its entries from sysfs alone, without opening the nodes, so one the process may not open
 * is still listed. HidrawHandle::open turns a node path into a handle that owns the descriptor and
 * carries its own copy of the injected syscalls; its queries go through call(), which picks the
 * injected ioctl or the real one. Sysfs reads use the real open and read even when syscalls are
 * injected, so a test redirects them through the root paths.
 */
#include "platform/hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::platform {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHidrawNodes = 256;
constexpr size_t kMaxReportBuffer = 4097;  // id byte and the kernel's largest report
constexpr size_t kMaxNameBytes = 256;

// The ioctl number itself encodes the buffer length, so it is built per call. These are functions
// because getReport takes a pointer to one, which a macro cannot give.
unsigned long featureRequest(size_t len) { return HIDIOCGFEATURE(len); }
unsigned long inputRequest(size_t len) { return HIDIOCGINPUT(len); }

std::optional<uint32_t> parseHex(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole text must be hex: "0463" gives 0x0463, while "04G3" stops at the G and is refused.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::vector<uint8_t>> readSysfsBytes(const fs::path& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  // One byte more than allowed, so that an oversized attribute shows: with maxBytes 4096, having
  // read 4097 bytes means too large, and the caller gets nullopt instead of a silently shortened
  // value.
  std::vector<uint8_t> buf(maxBytes + 1);
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return std::nullopt;  // larger than any such attribute may be
  buf.resize(got);
  return buf;
}

}  // namespace

std::optional<std::string> readSysfsText(const fs::path& path, size_t maxBytes) {
  auto b = readSysfsBytes(path, maxBytes);
  if (!b) return std::nullopt;
  std::string s(b->begin(), b->end());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<HidrawEntry> listHidrawDevices(const HidRoots& roots) {
  std::vector<HidrawEntry> out;
  std::error_code ec;
  fs::directory_iterator it(roots.hidrawClass, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end && out.size() < kMaxHidrawNodes; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The digits start at index 6, after "hidraw". all_of is true for an empty range, so the bare
    // name "hidraw" needs the separate length test.
    if (!name.starts_with("hidraw") || name.size() > 16 ||
        !std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; }) || name.size() == 6) {
      continue;
    }
    HidrawEntry e;
    e.name = name;
    e.node = roots.devDir / name;
    const fs::path dev = it->path() / "device";
    std::error_code e2;
    // In sysfs "device" is a symbolic link. Resolving it gives the HID folder's real name and the
    // real parents that the USB search below climbs.
    const fs::path devReal = fs::weakly_canonical(dev, e2);
    e.hidDeviceDir = (e2 ? dev : devReal).filename().string();
    if (auto ue = readSysfsText(dev / "uevent")) {
      for (const std::string& line : [&] {
             std::vector<std::string> lines;
             size_t start = 0;
             // After the last line start is size() + 1, which ends the loop. Empty text gives one
             // empty line, which matches none of the keys.
             while (start <= ue->size()) {
               size_t nl = ue->find('\n', start);
               if (nl == std::string::npos) nl = ue->size();
               lines.push_back(ue->substr(start, nl - start));
               start = nl + 1;
             }
             return lines;
           }()) {
        if (line.starts_with("HID_ID=")) {  // bus:vendor:product, 8 hex digits each
          const std::string v = line.substr(7);
          const size_t a = v.find(':');
          const size_t b = a == std::string::npos ? a : v.find(':', a + 1);
          if (b != std::string::npos) {
            auto vid = parseHex(std::string_view(v).substr(a + 1, b - a - 1));
            auto pid = parseHex(std::string_view(v).substr(b + 1));
            // The fields have room for 32 bits but the ids are 16 bits wide. A value that does not
            // fit leaves both ids at 0 instead of being cut: "0003:00000463:0000FFFF" gives 0x0463
            // and 0xFFFF.
            if (vid && pid && *vid <= 0xFFFF && *pid <= 0xFFFF) {
              e.vendor = static_cast<uint16_t>(*vid);
              e.product = static_cast<uint16_t>(*pid);
            }
          }
        } else if (line.starts_with("HID_NAME=")) {
          e.hidName = sanitizeUtf8(line.substr(9));
        } else if (line.starts_with("HID_UNIQ=")) {
          e.hidUniq = sanitizeUtf8(line.substr(9));
        }
      }
    }
    if (auto rd = readSysfsBytes(dev / "report_descriptor", 4096)) e.reportDescriptor = std::move(*rd);
    // The USB device is a few folders up (hid device, interface, device).
    if (!e2) {
      fs::path up = devReal;
      // The nearest of at most four parents that has an idVendor file supplies the strings.
      // Without such a parent they stay empty.
      for (int i = 0; i < 4 && up.has_parent_path() && up != up.root_path(); ++i) {
        up = up.parent_path();
        if (!fs::exists(up / "idVendor", e2)) continue;
        e.manufacturer = sanitizeUtf8(readSysfsText(up / "manufacturer", kMaxNameBytes).value_or(""));
        e.product_ = sanitizeUtf8(readSysfsText(up / "product", kMaxNameBytes).value_or(""));
        e.serial = sanitizeUtf8(readSysfsText(up / "serial", kMaxNameBytes).value_or(""));
        break;
      }
    }
    out.push_back(std::move(e));
  }
  // Comparing lengths first gives numeric order: hidraw2 comes before hidraw10, which plain text
  // order would reverse.
  std::sort(out.begin(), out.end(), [](const HidrawEntry& a, const HidrawEntry& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return out;
}

Result<HidrawHandle> HidrawHandle::open(const HidRoots& roots, const fs::path& node) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The message below reads errno, so an injected open has to set it when it returns a negative
  // value.
  const int fd = roots.sys.open ? roots.sys.open(node.c_str(), flags) : ::open(node.c_str(), flags);
  if (fd < 0) return fail(gofmt("open %s: %s", node.string(), errnoText(errno)));
  return HidrawHandle(UniqueFd(fd), roots.sys);
}

int HidrawHandle::call(unsigned long request, void* arg) const {
  return sys_.ioctl ? sys_.ioctl(fd_.get(), request, arg) : ::ioctl(fd_.get(), request, arg);
}

Result<HidrawHandle::RawInfo> HidrawHandle::rawInfo() const {
  hidraw_devinfo info{};
  if (call(HIDIOCGRAWINFO, &info) < 0) return fail(gofmt("HIDIOCGRAWINFO: %s", errnoText(errno)));
  // The kernel structure holds the ids as signed 16-bit numbers; the cast turns -1 back into
  // 0xFFFF.
  return RawInfo{info.bustype, static_cast<uint16_t>(info.vendor), static_cast<uint16_t>(info.product)};
}

Result<std::string> HidrawHandle::rawName() const {
  std::vector<char> buf(kMaxNameBytes, '\0');
  const int n = call(HIDIOCGRAWNAME(kMaxNameBytes), buf.data());
  if (n < 0) return fail(gofmt("HIDIOCGRAWNAME: %s", errnoText(errno)));
  // The returned length can include the terminating NUL, so the text is cut at the first NUL
  // below. The minimum keeps an injected ioctl from claiming more than the buffer holds.
  const size_t len = std::min<size_t>(static_cast<size_t>(n), buf.size());
  std::string s(buf.data(), len);
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return sanitizeUtf8(s);
}

Result<std::vector<uint8_t>> HidrawHandle::getReport(unsigned long (*request)(size_t), uint8_t reportId,
                                                     size_t length) const {
  // The shortest request is the id byte and one data byte. Checking before the allocation also
  // bounds the buffer.
  if (length < 2 || length > kMaxReportBuffer) return fail(gofmt("report length %d out of range", length));
  std::vector<uint8_t> buf(length, 0);
  // The kernel reads the wanted report's id from this byte, so it must be set before the ioctl.
  buf[0] = reportId;
  const int n = call(request(length), buf.data());
  if (n < 0) return fail(gofmt("get report %d: %s", reportId, errnoText(errno)));
  // The kernel never returns more than asked; a seam that claims so is cut to the buffer.
  buf.resize(std::min<size_t>(static_cast<size_t>(n), length));
  return buf;
}

Result<std::vector<uint8_t>> HidrawHandle::getFeature(uint8_t reportId, size_t length) const {
  return getReport(featureRequest, reportId, length);
}

Result<std::vector<uint8_t>> HidrawHandle::getInputReport(uint8_t reportId, size_t length) const {
  return getReport(inputRequest, reportId, length);
}

}  // namespace vorda::platform
