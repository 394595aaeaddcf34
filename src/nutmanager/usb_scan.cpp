// USB discovery: nut-scanner, the libusb bus dump of nutdrv_qx, the devices sysfs shows free for
// a user-space driver, one-shot probes with every USB driver, the automatic usbhid-ups probe and,
// last, the HID power devices the kernel's HID driver holds.

#include "nutmanager/usb_scan.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "common/gofmt.h"
#include "common/text.h"
#include "nutmanager/driver_probes.h"
#include "nutmanager/nut_manager.h"

namespace vorda::nutmanager {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kScannerTimeout{12000};
constexpr milliseconds kEnumTimeout{4000};
constexpr milliseconds kProbeTimeout{8000};
constexpr milliseconds kHidProbeTimeout{16000};
constexpr milliseconds kFastHidProbeTimeout{15000};
constexpr milliseconds kAutoProbeTimeout{18000};
constexpr milliseconds kFastProbePause{2000};

// The error_code overloads keep a path that cannot be examined from throwing; such a path, like a
// folder, counts as absent.
bool programExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// A missing variable and an empty one both come back as "", which lets firstNonEmpty pass over
// either in the same way.
std::string var(const DumpVars& vars, const char* key) {
  auto it = vars.find(key);
  return it == vars.end() ? std::string() : it->second;
}

// The order of the list is the order of preference; the result is empty only when all the texts
// are.
std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

std::string descOf(const std::string& maker, const std::string& model) { return trimSpace(maker + " " + model); }

// Upper case is for source texts and log lines, for example "0463:FFFF". The candidate map and the
// set of found devices use lower-case keys, so the two forms must not be mixed in a lookup.
std::string upperKey(const std::string& vid, const std::string& pid) { return toUpperAscii(vid + ":" + pid); }

// A driver's one-shot probe of one device.
std::vector<std::string> probeArgs(const std::string& vid, const std::string& pid, bool hid,
                                   const std::vector<std::string>& user) {
  // With -s the driver runs from these arguments and needs no ups.conf section. The port is just
  // "auto", so the vendor and product ids are what tie the probe to one device.
  std::vector<std::string> args = {"-s", "probe_usb", "-x", "port=auto", "-x", "vendorid=" + vid,
                                   "-x", "productid=" + pid};
  // usbhid-ups alone gets pollonly, which makes it poll and leave the interrupt pipe unused.
  if (hid) args.insert(args.end(), {"-x", "pollonly"});
  // With -d 1 the driver prints its variables after one update and exits, which makes the probe
  // one-shot.
  args.insert(args.end(), {"-d", "1"});
  args.insert(args.end(), user.begin(), user.end());
  return args;
}

// A valid dump counts despite a failing exit code if it holds enough variables: exit code 1 with 5
// variables passes, with 4 it does not. With exit code 0 the number of variables is not looked at.
bool accepted(const OneshotDump& dump, int exitCode) {
  return dump.valid && (exitCode == 0 || dump.vars.size() >= 5);
}

// The descriptor of a probed device (stage 2C and the single-device probe).
DeviceDescriptor probedDescriptor(const std::string& vid, const std::string& pid, const std::string& driver,
                                  const std::string& maker, const std::string& model, const DumpVars& vars) {
  OptionMap o{{"vendorid", vid}, {"productid", pid}, {"vendor", maker}, {"model", model},
              {"desc", descOf(maker, model)}};
  // This must come before the options are moved into the descriptor below.
  enrichOptionsFromDumpVars(o, vars);
  return DeviceDescriptor{"", gofmt("USB (%s)", upperKey(vid, pid)), driver, "auto", makeOptions(std::move(o))};
}

}  // namespace

// Matches a word anywhere in the text, whatever its case, so "USB2.0 HUB" is caught by "hub", and
// a word inside a longer one counts too. An empty text matches nothing.
bool isIgnoredPeripheral(std::string_view text) {
  // Entries must be lower case, as only the text is folded. The array size must equal the number
  // of words: a size too large would leave an empty entry, which is found in any text and would
  // make every device ignored.
  static constexpr std::array<std::string_view, 12> kWords = {
      "mouse", "keyboard", "webcam", "camera", "audio", "headset", "hub", "bluetooth", "smart card",
      "fingerprint", "gaming", "wireless receiver"};
  const std::string l = toLowerAscii(text);
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return l.find(w) != std::string::npos; });
}

// Goes from the device class to the interfaces and then to the texts; the first match excludes the
// whole device.
bool isNonUpsUsbClass(const platform::UsbDevice& d) {
  // Classes of audio, printers, storage, hubs, smart cards, video, audio/video, billboards and
  // wireless controllers (Bluetooth, RNDIS).
  static constexpr std::array<int, 10> kClasses = {0x01, 0x07, 0x08, 0x09, 0x0b, 0x0e, 0x10, 0x11, 0xe0, 0x06};
  auto excluded = [](int c) { return std::find(kClasses.begin(), kClasses.end(), c) != kClasses.end(); };
  if (excluded(d.deviceClass)) return true;
  // Worked out over all interfaces before the loop, so the boot-protocol exemption does not depend
  // on their order. A device with a protocol 1 interface followed by a power interface stays in; a
  // protocol 2 interface alone puts its device out.
  const bool power = std::any_of(d.interfaces.begin(), d.interfaces.end(),
                                 [](const platform::UsbInterface& i) { return i.powerDevice; });
  for (const auto& i : d.interfaces) {
    // Composite devices often give their classes per interface only, hence this second check. A
    // power interface does not exempt a device from it.
    if (excluded(i.cls)) return true;
    // Boot keyboards and mice.
    if (!power && i.cls == 0x03 && (i.protocol == 1 || i.protocol == 2)) return true;
  }
  return isIgnoredPeripheral(d.product) || isIgnoredPeripheral(d.manufacturer + " " + d.product);
}

// One fitting interface is enough, even when kernel drivers hold the others. A device without
// interfaces is no candidate.
bool isUserSpaceUsbCandidate(const platform::UsbDevice& d) {
  return std::any_of(d.interfaces.begin(), d.interfaces.end(), [](const platform::UsbInterface& i) {
    return i.driver.empty() || i.driver == "usbfs" || i.powerDevice;
  });
}

// Cuts the dump at each marker and reads one device from each block; text before the first marker
// is ignored. Blocks without both ids are skipped.
std::map<std::string, UsbCandidate> parseUsbEnumerationDump(std::string_view output) {
  // Static, so the patterns are compiled once, on the first call.
  static const RE2 kVid(R"((?i)-\s*VendorID\s*:\s*([0-9a-f]{4}))");
  static const RE2 kPid(R"((?i)-\s*ProductID\s*:\s*([0-9a-f]{4}))");
  static const RE2 kMfr(R"((?i)-\s*Manufacturer\s*:\s*(.+))");
  static const RE2 kProd(R"((?i)-\s*Product\s*:\s*(.+))");
  constexpr std::string_view kMark = "Checking device";
  if (output.size() > kMaxProbeOutput) output = output.substr(0, kMaxProbeOutput);

  std::map<std::string, UsbCandidate> out;
  size_t pos = output.find(kMark);
  size_t pieces = 0;
  // Skipped blocks count towards the limit too, which bounds the work on a long dump.
  while (pos != std::string_view::npos && pieces++ < kMaxEnumPieces) {
    const size_t next = output.find(kMark, pos + kMark.size());
    // The block runs from the end of its marker to the next marker or the end of the dump. With
    // the 15-character marker at 0 and the next one at 100, it is the 85 characters from 15 on.
    const std::string_view piece = output.substr(pos + kMark.size(), next == std::string_view::npos
                                                                         ? std::string_view::npos
                                                                         : next - pos - kMark.size());
    // Advance before the checks below: their "continue" would otherwise read the same block again.
    pos = next;
    std::string vid, pid, mfr, prod;
    if (!RE2::PartialMatch(piece, kVid, &vid) || !RE2::PartialMatch(piece, kPid, &pid)) continue;
    // Lower case comes first because the comparison below and the map keys rely on it.
    vid = toLowerAscii(vid);
    pid = toLowerAscii(pid);
    if (vid == "0000" || vid == "1d6b") continue;
    // (.+) stops at the line end; a text of "unknown" is no text.
    auto text = [&](const RE2& re) {
      std::string t;
      if (!RE2::PartialMatch(piece, re, &t)) return std::string();
      t = cleanDeviceText(t);
      return equalFoldAscii(t, "unknown") ? std::string() : t;
    };
    mfr = text(kMfr);
    prod = text(kProd);
    // Only the texts can rule a device out here, since no class is read from the dump.
    if (isIgnoredPeripheral(mfr + " " + prod)) continue;
    // Two units with the same ids share one entry, and the later block replaces the earlier.
    out[vid + ":" + pid] = UsbCandidate{vid, pid, mfr, prod};
  }
  return out;
}

std::vector<std::string> NutManager::DiscoverUsbDriverBinaries() { return listUsbDriverBinaries(BinDir); }

std::vector<std::string> NutManager::DiscoverSerialDriverBinaries() { return listSerialDriverBinaries(BinDir); }

// Stages 1 and 2 add up their results, with the found set keeping stage 2C off devices nut-scanner
// has already described. Stages 3 and 4 are fallbacks, each run only while the result is still
// empty.
std::vector<DeviceDescriptor> NutManager::ScanUSB(bool enableHidFallback) {
  const std::vector<std::string> drivers = DiscoverUsbDriverBinaries();
  LogTrace("USB Scan initiated. Discovered %d USB driver binaries via PE inspection: %v", drivers.size(), drivers);
  std::vector<DeviceDescriptor> result;
  std::set<std::string> found;

  // Stage 1: nut-scanner.
  if (programExists(BinDir / "nut-scanner")) {
    LogTrace("[Stage 1] Running nut-scanner.exe -U -q ...");
    const CmdResult r = runCmd(kScannerTimeout, (BinDir / "nut-scanner").string(), {"-U", "-q"});
    LogTrace("[Stage 1] nut-scanner finished (exit=%d, bytes=%d)", r.exitCode, r.output.size());
    for (auto& d : parseNutScannerIni(r.output, "USB")) {
      // Lower case makes the key comparable with the candidate keys. A descriptor with neither id
      // yields ":", which is not remembered, though the descriptor itself is still returned.
      const std::string key = toLowerAscii(optionOr(d.Options, "vendorid") + ":" + optionOr(d.Options, "productid"));
      if (key != ":") found.insert(key);
      LogTrace("[Stage 1] Matched USB device: driver=%s source=%s model=%s", d.Driver, d.Source,
               optionOr(d.Options, "model"));
      result.push_back(std::move(d));
    }
  }

  // Stage 2A: the libusb bus as nutdrv_qx sees it.
  std::map<std::string, UsbCandidate> candidates;
  if (programExists(BinDir / "nutdrv_qx")) {
    LogTrace("[Stage 2A] Dumping libusb bus via nutdrv_qx -DD ...");
    // This run is wanted for its debug text, which -DD turns on; its exit code is not examined. If
    // it yields nothing, stage 2B can still supply candidates.
    std::vector<std::string> args = {"-s", "enum_usb", "-x", "port=auto", "-x", "vendorid=0000", "-d", "1", "-DD"};
    for (auto& a : userArgs()) args.push_back(a);
    const CmdResult r = runCmd(kEnumTimeout, (BinDir / "nutdrv_qx").string(), args);
    candidates = parseUsbEnumerationDump(r.output);
  }

  // Stage 2B: devices sysfs shows free for a user-space driver (or HID power devices a NUT
  // driver can take over), peripherals of other classes left out.
  for (const auto& dev : platform::enumerateUsbDevices(opts_.usb.sysRoot)) {
    if (dev.vid == "0000" || dev.vid == "1d6b") continue;
    if (!isUserSpaceUsbCandidate(dev) || isNonUpsUsbClass(dev)) continue;
    // try_emplace leaves an entry from the bus dump as it is, so sysfs texts are used only for ids
    // the dump did not give.
    candidates.try_emplace(dev.vid + ":" + dev.pid, UsbCandidate{dev.vid, dev.pid, dev.manufacturer, dev.product});
  }

  // Stage 2C: every candidate not found yet, probed with each driver until one accepts it.
  for (const auto& [key, c] : candidates) {
    if (found.contains(key)) continue;
    LogTrace("[Stage 2C] Probing USB candidate %s (%s %s)...", toUpperAscii(key), c.mfr, c.prod);
    // The first driver to accept the device wins, so the order of the list matters. A device that
    // none accepts costs a run of each: with usbhid-ups and two others the limits add up to 16 + 8
    // + 8 = 32 seconds.
    for (const auto& driver : drivers) {
      const bool hid = driver == "usbhid-ups";
      const CmdResult r = runCmd(hid ? kHidProbeTimeout : kProbeTimeout, (BinDir / driver).string(),
                                 probeArgs(c.vid, c.pid, hid, userArgs()));
      const OneshotDump dump = validateNutOneshotDump(r.output);
      if (!accepted(dump, r.exitCode)) continue;
      // What the driver read from the device comes before the USB texts.
      const std::string maker = firstNonEmpty({var(dump.vars, "device.mfr"), var(dump.vars, "ups.mfr"), c.mfr});
      // The last entry keeps the model from being empty, for example "USB UPS (0463:FFFF)".
      const std::string model = firstNonEmpty({var(dump.vars, "device.model"), var(dump.vars, "ups.model"), c.prod,
                                               "USB UPS (" + toUpperAscii(key) + ")"});
      result.push_back(probedDescriptor(c.vid, c.pid, driver, maker, model, dump.vars));
      found.insert(key);
      LogTrace("[Stage 2C] Qualified %s via driver %s (%d vars)", toUpperAscii(key), driver, dump.vars.size());
      break;
    }
  }

  // Stage 3: the automatic usbhid-ups probe.
  if (result.empty() && programExists(BinDir / "usbhid-ups")) {
    LogTrace("[Stage 3] Running direct usbhid-ups auto-probe...");
    std::vector<std::string> args = {"-s", "probe_usb_auto", "-x", "port=auto", "-d", "1"};
    for (auto& a : userArgs()) args.push_back(a);
    const CmdResult r = runCmd(kAutoProbeTimeout, (BinDir / "usbhid-ups").string(), args);
    const OneshotDump dump = validateNutOneshotDump(r.output);
    if (accepted(dump, r.exitCode)) {
      const std::string maker = var(dump.vars, "device.mfr");
      const std::string model = firstNonEmpty({var(dump.vars, "device.model"), "USB HID UPS"});
      // The ids come from the driver's own report, as none were asked for.
      const std::string vid = toLowerAscii(var(dump.vars, "ups.vendorid"));
      const std::string pid = toLowerAscii(var(dump.vars, "ups.productid"));
      // Identifiers reach ups.conf: only four hexadecimal digits count as known.
      const bool ids = platform::isValidUsbId(vid) && platform::isValidUsbId(pid);
      // Without valid ids both id options are left out here, and the source below reads "USB
      // (AUTO)".
      OptionMap o{{"vendor", maker}, {"model", model}, {"desc", descOf(maker, model)}};
      if (ids) {
        o["vendorid"] = vid;
        o["productid"] = pid;
      }
      enrichOptionsFromDumpVars(o, dump.vars);
      DeviceDescriptor d{"", ids ? gofmt("USB (%s)", upperKey(vid, pid)) : std::string("USB (AUTO)"), "usbhid-ups",
                         "auto", makeOptions(std::move(o))};
      LogTrace("[Stage 3] Matched USB HID UPS (%s)", d.Source);
      result = {std::move(d)};
    }
  }

  // Stage 4: HID power devices held by the kernel's HID driver.
  if (result.empty() && enableHidFallback) {
    LogTrace("[Stage 4] Checking Windows PnP HID UPS fallback...");
    result = scanWindowsHidUps();
  }
  LogTrace("USB Scan finished: %d device(s) ready.", result.size());
  return result;
}

// Builds descriptors from sysfs data alone, without running a driver. They name the virtual driver
// and carry the PnpID as port where the other stages use "auto".
std::vector<DeviceDescriptor> NutManager::scanWindowsHidUps() {
  std::vector<DeviceDescriptor> out;
  for (const auto& h : platform::hidUpsDevices(platform::enumerateUsbDevices(opts_.usb.sysRoot))) {
    if (isIgnoredPeripheral(h.Manufacturer + " " + h.Model)) continue;
    OptionMap o{{"vendorid", h.VID},       {"productid", h.PID}, {"vendor", h.Manufacturer},
                {"model", h.Model},        {"desc", descOf(h.Manufacturer, h.Model)}};
    // The option is set only when a serial remains after cleaning, so an empty cached_serial is
    // never stored here.
    if (const std::string serial = cleanDiscoveredSerial(h.Serial); !serial.empty()) o["cached_serial"] = serial;
    const std::string key = upperKey(h.VID, h.PID);
    LogTrace("[Stage 4] Detected Windows Basic HID UPS: %s %s (%s)", h.Manufacturer, h.Model, key);
    out.push_back(DeviceDescriptor{"", gofmt("USB-HID (%s)", key), std::string(kVirtualDriverHid), h.PnpID,
                                   makeOptions(std::move(o))});
  }
  return out;
}

// Tries each driver in turn, twice over, and returns the first accepted device; nullopt means bad
// ids or no match. With usbhid-ups and two other drivers the limits add up to 2 * (15 + 8 + 8) + 2
// = 64 seconds.
std::optional<DeviceDescriptor> NutManager::ProbeSpecificUsbDevice(const std::string& vidIn, const std::string& pidIn,
                                                                   const std::string& modelHint) {
  const std::string vid = toLowerAscii(trimSpace(vidIn));
  const std::string pid = toLowerAscii(trimSpace(pidIn));
  // The identifiers become driver arguments: four hexadecimal digits or no probe.
  if (!platform::isValidUsbId(vid) || !platform::isValidUsbId(pid)) return std::nullopt;
  const std::string key = upperKey(vid, pid);
  const std::vector<std::string> drivers = DiscoverUsbDriverBinaries();
  for (int pass = 1; pass <= 2; ++pass) {
    LogTrace("[WinUSB Fast-Probe %d/2] Probing %s across %v ...", pass, key, drivers);
    for (const auto& driver : drivers) {
      // The list is taken once before both passes, so a binary gone since then is skipped.
      if (!programExists(BinDir / driver)) continue;
      const bool hid = driver == "usbhid-ups";
      const CmdResult r = runCmd(hid ? kFastHidProbeTimeout : kProbeTimeout, (BinDir / driver).string(),
                                 probeArgs(vid, pid, hid, userArgs()));
      const OneshotDump dump = validateNutOneshotDump(r.output);
      if (!accepted(dump, r.exitCode)) continue;
      // There is no USB text to fall back on here, so the maker may stay empty.
      const std::string maker = firstNonEmpty({var(dump.vars, "device.mfr"), var(dump.vars, "ups.mfr")});
      // The caller's hint counts only when the driver reports no model.
      const std::string model = firstNonEmpty({var(dump.vars, "device.model"), var(dump.vars, "ups.model"),
                                               cleanDeviceText(modelHint), "USB UPS (" + key + ")"});
      LogTrace("[WinUSB Fast-Probe] Qualified %s via %s (%d vars) -> %s %s", key, driver, dump.vars.size(), maker,
               model);
      return probedDescriptor(vid, pid, driver, maker, model, dump.vars);
    }
    // The pause separates the passes; after the second one the failure is returned at once.
    if (pass == 1) clock_.sleepFor(kFastProbePause);
  }
  return std::nullopt;
}

}  // namespace vorda::nutmanager
