// Serial discovery and the recovery of a serial device whose port went stale: the port list,
// the exclusive-open test, the drivers' one-shot probes with the serial cache, and the heal
// steps the monitoring loop calls.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/json.h"
#include "common/text.h"
#include "nutmanager/driver_probes.h"
#include "nutmanager/nut_config.h"
#include "nutmanager/nut_manager.h"
#include "platform/process.h"
#include "platform/serial_ports.h"
#include "platform/state_files.h"

namespace vorda::nutmanager {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Tested before each open attempt, not during the pause between them. If opens take no time, a
// busy port is tried at 0, 350, ... 2450 ms, eight times, and given up at 2800 ms.
constexpr milliseconds kPortDeadline{2500};
constexpr milliseconds kPortBusyRetry{350};
constexpr milliseconds kPortSettle{60};
constexpr milliseconds kProbeTimeout{5000};
constexpr milliseconds kLateProbeTimeout{2500};
// Positions in the probe order, not drivers run, count here. With 30 drivers that all time out,
// one port takes up to 12 x 5 s + 18 x 2.5 s = 105 s, so the likely driver belongs at the front.
constexpr size_t kFullTimeoutDrivers = 12;
constexpr milliseconds kDeniedRecheck{650};
constexpr milliseconds kReleaseSettle{450};
constexpr milliseconds kHealDriverStart{2200};
constexpr milliseconds kHealUpsdSettle{1000};
constexpr size_t kMaxCacheEntries = 256;
constexpr size_t kCacheFileMaxBytes = 64 * 1024;
constexpr std::string_view kCacheFile = "known_serial_ports.json";

std::string normalisePort(std::string_view port) { return trimSpace(port); }

std::string lockedPortMessage(const std::string& ports) {
  return gofmt("Port %s is currently locked (Access Denied) by another monitoring program or background Windows service.",
               ports);
}

// Only a character device is handed to a driver as its port: a port text from a file or the
// page must not make a driver open and write to an ordinary file.
bool isCharacterDevice(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a serial device passes; a path that cannot be
  // examined counts as no device.
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Who a unit says it is: its cleaned serial, maker and model.
struct UnitIdentity {
  std::string serial, maker, model;
};

// Device text compared as a person would: blanks collapsed, letter case ignored.
bool sameText(std::string_view a, std::string_view b) {
  const auto fa = splitFields(a), fb = splitFields(b);
  // The four-iterator std::equal also compares the number of words, so "Back-UPS" does not match
  // "Back-UPS Pro".
  return std::equal(fa.begin(), fa.end(), fb.begin(), fb.end(),
                    [](const std::string& x, const std::string& y) { return equalFoldAscii(x, y); });
}

// Reads back what probeSingleComPort stored in the options. Each text is cleaned again here, so a
// placeholder serial among the options counts as unknown.
UnitIdentity storedIdentity(const DeviceOptions& opts, const std::string& driver) {
  UnitIdentity id{cleanDiscoveredSerial(optionOr(opts, "cached_serial")), cleanDeviceText(optionOr(opts, "vendor")),
                  cleanDeviceText(optionOr(opts, "model"))};
  // The name discovery gives a unit that told no model says nothing about the unit.
  if (id.model == gofmt("Serial UPS (%s)", driver)) id.model.clear();
  return id;
}

// Takes device.* before ups.*, separately for each fact, so the maker may come from device.mfr and
// the model from ups.model. probeSingleComPort builds the stored vendor and model in the same
// order; if the two differed, a unit could fail to match its own record.
UnitIdentity answeredIdentity(const DumpVars& vars) {
  const auto var = [&](const char* k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : cleanDeviceText(it->second);
  };
  UnitIdentity id;
  id.serial = cleanDiscoveredSerial(var("device.serial"));
  if (id.serial.empty()) id.serial = cleanDiscoveredSerial(var("ups.serial"));
  id.maker = var("device.mfr");
  if (id.maker.empty()) id.maker = var("ups.mfr");
  id.model = var("device.model");
  if (id.model.empty()) id.model = var("ups.model");
  return id;
}

// A port name may pass to another unit (an adapter re-plugged, a second UPS): the serial decides
// when both sides know one, else the maker and model. Only a fact both sides know can tell the
// units apart, so a unit that says too little to compare is taken, as before.
bool sameUnit(const UnitIdentity& stored, const UnitIdentity& answered) {
  // Two known serials settle it either way, even if the model texts differ. With a serial on one
  // side only, the texts decide: stored maker "Eaton", model "5PX" against maker "EATON" and no
  // model is taken as the same unit.
  if (!stored.serial.empty() && !answered.serial.empty()) return equalFoldAscii(stored.serial, answered.serial);
  for (auto [mine, theirs] : {std::pair{&stored.maker, &answered.maker}, std::pair{&stored.model, &answered.model}}) {
    if (!mine->empty() && !theirs->empty() && !sameText(*mine, *theirs)) return false;
  }
  return true;
}

}  // namespace

// "ttyUSB0" becomes "/dev/ttyUSB0"; a text with a slash is only trimmed, so applying this twice
// changes nothing. Empty input stays empty instead of turning into the directory "/dev/".
std::string formatNutComPortArg(std::string_view port) {
  std::string p = trimSpace(port);
  if (!p.empty() && p.find('/') == std::string::npos) p = "/dev/" + p;
  return p;
}

// Tries an exclusive open until it gets a final outcome or the deadline passes. Callers tell the
// results apart by three fields: ready, busy after the deadline, or a message for a rejected
// configuration. A plain open failure sets none of them, and the caller decides whether to go on.
ComPortReadiness checkComPortReady(std::string_view port, Clock& clock) {
  const std::string path = formatNutComPortArg(normalisePort(port));
  const SteadyTime deadline = clock.steadyNow() + kPortDeadline;
  bool tried = false;
  for (;;) {
    if (clock.steadyNow() >= deadline) return {false, tried, {}};
    tried = true;
    const platform::SerialOpenResult r = platform::tryExclusiveSerialOpen(path);
    switch (r.outcome) {
      case platform::SerialOpenOutcome::Opened:
        // Leaves a short pause between this test and the driver that will open the same port next.
        clock.sleepFor(kPortSettle);
        return {true, false, {}};
      // The message makes probeSingleComPort stop before it runs a driver, and it becomes the
      // warning of a scan that finds no device.
      case platform::SerialOpenOutcome::ConfigRejected:
        return {false, false,
                gofmt("Windows USB-to-Serial driver rejected port configuration on %s (SetCommState failed: %v). "
                      "Roll back the USB-to-RS232 adapter driver in Device Manager to an older compatible version "
                      "or replace the serial adapter.",
                      path, r.errorText)};
      case platform::SerialOpenOutcome::Busy:
        clock.sleepFor(kPortBusyRetry);
        // Continues the outer for loop, which tests the deadline before the next attempt.
        continue;
      case platform::SerialOpenOutcome::Failed:
        return {false, false, {}};
    }
  }
}

std::vector<std::string> NutManager::GetComPorts() {
  std::vector<std::string> ports = opts_.serialPorts ? opts_.serialPorts() : platform::listSerialPorts();
  // Trimming comes first so that a blank name is seen as empty and "ttyS1 " as a duplicate of
  // "ttyS1". The sort must precede std::unique, which removes only neighbouring duplicates.
  for (auto& p : ports) p = normalisePort(p);
  std::erase_if(ports, [](const std::string& p) { return p.empty(); });
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}


// The cache is a hint about which driver to try first, so an absent, unreadable or malformed file
// simply gives an empty one.
SerialCache NutManager::loadSerialCache() {
  SerialCache cache;
  auto r = platform::readStateFile(StateDir / kCacheFile, kCacheFileMaxBytes);
  if (!r || r->missing) return cache;
  auto j = json::parse(r->bytes);
  if (!j || !j->is_object()) return cache;
  for (const auto& [port, driver] : j->items()) {
    if (cache.size() >= kMaxCacheEntries) break;
    // Only a plain driver name can name a program: anything else in the file is ignored.
    if (!driver.is_string() || !isValidDriverName(driver.get<std::string>())) continue;
    cache[port] = driver.get<std::string>();
  }
  return cache;
}

void NutManager::saveSerialCache(const SerialCache& cache) {
  json::Json o = json::Json::object();
  for (const auto& [port, driver] : cache) o[port] = driver;
  const std::string text = json::dump(o, true);
  const fs::path path = StateDir / kCacheFile;
  // Written in place; a failed write only costs the next scan its head start.
  {
    // The block closes the stream, and so flushes the text, before the file mode is set. A file
    // cut short is no valid JSON and loads as an empty cache.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
  }
  (void)::chmod(path.c_str(), 0644);
}

// Runs the driver for a single dump, with its settings on the command line: -s gives the unit a
// name without an entry in ups.conf, and -x passes the port. portArg must already be a full device
// path, since it is used as given.
NutManager::CmdResult NutManager::runSerialProbe(const std::string& driver, const std::string& portArg,
                                                  milliseconds timeout) {
  std::vector<std::string> args = {"-s", "probe_dev", "-x", "port=" + portArg, "-d", "1"};
  for (auto& a : userArgs()) args.push_back(a);
  return runCmd(timeout, (BinDir / driver).string(), args);
}

// Returns the first driver's device whose dump is valid. Otherwise busy means another program
// holds the port, a message means the port rejected its configuration, and an empty result means
// that no driver got an answer. The cache is changed in place, so the caller's next port sees the
// update.
ComProbe NutManager::probeSingleComPort(const std::string& portIn, const std::vector<std::string>& drivers,
                                        SerialCache& cache, const ProgressFn& progress) {
  const std::string port = normalisePort(portIn);
  ComPortReadiness ready = checkComPortReady(port, clock_);
  if (!ready.message.empty()) {
    LogTrace("[COM %s] %s", port, ready.message);
    return {std::nullopt, false, ready.message};
  }
  if (ready.busy && !ready.ready) {
    LogTrace("[COM %s] Port is exclusively locked (Access Denied) by another running UPS service or serial program!",
             port);
    return {std::nullopt, true, {}};
  }

  const std::string portArg = formatNutComPortArg(port);
  // An open that failed for a reason other than being busy also arrives here. A name with no
  // device behind it ends now, before a run of every driver; an existing device still gets its
  // probes.
  if (!isCharacterDevice(portArg)) {
    LogTrace("[COM %s] No such serial device; not probed.", port);
    return {};
  }

  std::vector<std::string> order;
  const auto cached = cache.find(port);
  // The cached driver goes first and is left out of the rest: with drivers a, b, c and c cached,
  // the order is c, a, b. It is tried even if the discovered list lacks it.
  if (cached != cache.end()) order.push_back(cached->second);
  for (const auto& d : drivers) {
    if (cached == cache.end() || d != cached->second) order.push_back(d);
  }

  for (size_t pos = 0; pos < order.size(); ++pos) {
    const std::string& driver = order[pos];
    struct stat st {};
    // The cached name comes from a file and its program may be gone, so each name is checked
    // before it is run. A skipped name still uses up its position for the timeout choice.
    if (!isValidDriverName(driver) || ::stat((BinDir / driver).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (progress) progress(gofmt("Scanning %s (%s)...", port, driver));
    LogTrace("[COM %s] Probing serial driver %s ...", port, driver);
    const milliseconds timeout = pos < kFullTimeoutDrivers ? kProbeTimeout : kLateProbeTimeout;
    CmdResult run = runSerialProbe(driver, portArg, timeout);

    const std::string lower = toLowerAscii(run.output);
    // The driver's own words tell a lost port from a silent one. After a pause the port is tested
    // again; if it is free the same driver gets one more run, whose output is judged as it stands,
    // without a third try.
    if (lower.find("access is denied") != std::string::npos || lower.find("permission denied") != std::string::npos) {
      LogTrace("[COM %s] Driver %s reported Access Denied \u2014 checking if port was grabbed by external service...",
               port, driver);
      clock_.sleepFor(kDeniedRecheck);
      ComPortReadiness again = checkComPortReady(port, clock_);
      if (!again.message.empty()) return {std::nullopt, false, again.message};
      if (again.busy && !again.ready) return {std::nullopt, true, {}};
      run = runSerialProbe(driver, portArg, timeout);
    }

    OneshotDump dump = validateNutOneshotDump(run.output);
    if (dump.valid) {
      // Saved at once, so the match survives a scan that ends before its last port.
      cache[port] = driver;
      saveSerialCache(cache);
      const auto var = [&](const char* k) {
        auto it = dump.vars.find(k);
        return it == dump.vars.end() ? std::string() : cleanDeviceText(it->second);
      };
      std::string maker = var("device.mfr");
      if (maker.empty()) maker = var("ups.mfr");
      std::string model = var("device.model");
      if (model.empty()) model = var("ups.model");
      // storedIdentity recognises exactly this text as "model unknown". Change both together, or a
      // recovered unit that does tell its model would be compared with the made-up name and
      // refused.
      if (model.empty()) model = gofmt("Serial UPS (%s)", driver);
      // With no maker the joined text starts with a blank, which the trim removes.
      OptionMap opts{{"vendor", maker}, {"model", model}, {"desc", trimSpace(maker + " " + model)}};
      enrichOptionsFromDumpVars(opts, dump.vars);
      DeviceDescriptor d;
      d.Source = gofmt("COM (%s)", port);
      d.Driver = driver;
      d.Port = portArg;
      d.Options = makeOptions(std::move(opts));
      LogTrace("[COM %s] Matched driver %s -> %s %s", port, driver, maker, model);
      return {std::move(d), false, {}};
    }
    // The cached driver ran and gave no valid dump, so its entry is dropped. The pos test must
    // stay first: after the erase the iterator cached is invalid, and later rounds must not look
    // at it.
    if (pos == 0 && cached != cache.end() && cached->second == driver) {
      cache.erase(port);
      saveSerialCache(cache);
    }
  }
  return {};
}

// Probes the ports one after another with one shared cache. A warning is returned only when no
// device was found.
ComScan NutManager::ScanCOMWithProgress(const ProgressFn& progress) {
  const std::vector<std::string> ports = GetComPorts();
  const std::vector<std::string> drivers = DiscoverSerialDriverBinaries();
  LogTrace("RS-232 COM Scan initiated. Ports=%v, Drivers=%d", ports, drivers.size());
  ComScan out;
  if (ports.empty()) {
    out.warning =
        "No physical RS-232 COM ports detected (Bluetooth virtual ports ignored). Check your USB-to-Serial adapter in "
        "Device Manager.";
    return out;
  }
  if (drivers.empty()) {
    out.warning = "No NUT serial drivers found in nut-engine/bin.";
    return out;
  }
  SerialCache cache = loadSerialCache();
  std::vector<std::string> messages;
  std::vector<std::string> locked;
  for (const auto& port : ports) {
    ComProbe p = probeSingleComPort(port, drivers, cache, progress);
    if (p.device) out.devices.push_back(std::move(*p.device));
    if (!p.message.empty()) messages.push_back(p.message);
    if (p.busy) locked.push_back(port);
  }
  LogTrace("RS-232 COM Scan finished: %d device(s) found, lockedPorts=%v, driverFaults=%d.", out.devices.size(),
           locked, messages.size());
  // Once a device is found, locked or faulty ports are left to the trace log.
  if (!out.devices.empty()) return out;
  // The most specific cause wins: a configuration fault, then a locked port, then plain silence.
  if (!messages.empty()) {
    out.warning = joinWith(messages, " ");
  } else if (!locked.empty()) {
    out.warning = lockedPortMessage(joinWith(locked, ", "));
  } else {
    out.warning = gofmt("Scanned RS-232 port(s) %s, but no UPS responded.", joinWith(ports, ", "));
  }
  return out;
}

// Drops the warning, so a scan that could not run looks here like one that found nothing: a
// successful, empty list.
Result<std::vector<DeviceDescriptor>> NutManager::ScanCOM() { return ScanCOMWithProgress().devices; }

// Does for one named port what the scan does for the list, including reading and updating the
// cache, but turns each failure into its own message.
ComPortProbe NutManager::ProbeSpecificComPort(const std::string& portIn, const ProgressFn& progress) {
  const std::string port = normalisePort(portIn);
  if (port.empty()) return {std::nullopt, "Empty serial COM port."};
  const std::vector<std::string> drivers = DiscoverSerialDriverBinaries();
  if (drivers.empty()) return {std::nullopt, "No NUT serial drivers found in nut-engine/bin."};
  SerialCache cache = loadSerialCache();
  ComProbe p = probeSingleComPort(port, drivers, cache, progress);
  if (!p.message.empty()) return {std::nullopt, p.message};
  if (p.busy) return {std::nullopt, lockedPortMessage(port)};
  if (p.device) return {std::move(p.device), {}};
  return {std::nullopt, gofmt("No UPS responded on RS-232 port %s.", port)};
}

// Takes the process out of driverProcs_ under the lock and ends it after the lock is released, so
// other users of mu_ do not wait for the driver to stop. A name without an entry returns at once,
// without the settling pause.
void NutManager::ReleaseStaleComDriver(const std::string& upsName) {
  ProcPtr proc;
  {
    std::lock_guard lk(mu_);
    auto it = driverProcs_.find(upsName);
    if (it == driverProcs_.end()) return;
    proc = std::move(it->second);
    driverProcs_.erase(it);
  }
  LogTrace("[COM Auto-Heal] Releasing stale serial driver process for %s", upsName);
  endProcess(proc, "driver " + upsName);
  clock_.sleepFor(kReleaseSettle);
}

// Looks for the same unit with its known driver, first on its own port, then on ports no other
// serial device claims. It does not end an old driver before probing; ReleaseStaleComDriver does
// that. True means the unit was found and the restart was attempted, even if a start failed; false
// leaves dev and the registry unchanged.
bool NutManager::RecoverStaleComDevice(DeviceDescriptor& dev, std::vector<DeviceDescriptor>& registry) {
  std::vector<std::string> held;
  for (const auto& other : registry) {
    // The device's own registry entry must not count as held by another unit.
    if (other.UpsName == dev.UpsName || !startsWith(other.Source, "COM")) continue;
    const std::string p = formatNutComPortArg(normalisePort(other.Port));
    if (!p.empty()) held.push_back(p);
  }
  const std::string own = formatNutComPortArg(normalisePort(dev.Port));
  std::vector<std::string> candidates;
  if (!own.empty()) candidates.push_back(own);
  for (const auto& p : GetComPorts()) {
    const std::string arg = formatNutComPortArg(p);
    // With own port /dev/ttyUSB0, /dev/ttyUSB1 held and ports ttyUSB0 to ttyUSB2 listed, the
    // candidates are /dev/ttyUSB0 and /dev/ttyUSB2.
    if (arg == own || std::find(held.begin(), held.end(), arg) != held.end()) continue;
    // GetComPorts removes equal names, but "ttyS0" and "/dev/ttyS0" become equal only in this
    // form.
    if (std::find(candidates.begin(), candidates.end(), arg) != candidates.end()) continue;
    candidates.push_back(arg);
  }
  // The name becomes part of a program path, so it is checked before the first run; it stays the
  // same for every candidate.
  if (!isValidDriverName(dev.Driver)) return false;
  const UnitIdentity stored = storedIdentity(dev.Options, dev.Driver);

  for (const auto& candidate : candidates) {
    if (!isCharacterDevice(candidate)) continue;
    // Waits out a port that is still held for a moment; the answer itself is not needed.
    (void)checkComPortReady(candidate, clock_);
    const CmdResult run = runSerialProbe(dev.Driver, candidate, kProbeTimeout);
    const OneshotDump dump = validateNutOneshotDump(run.output);
    if (!dump.valid) continue;
    // A valid dump proves that some unit answers, not that it is this one. Without this test, a
    // second UPS on a free port could be taken over under this device's name.
    if (const UnitIdentity answered = answeredIdentity(dump.vars); !sameUnit(stored, answered)) {
      LogTrace("[COM Auto-Heal] %s: another unit answers on %s (serial=%s, maker=%s, model=%s; expected serial=%s, "
               "maker=%s, model=%s); not adopted, still looking.",
               dev.UpsName, candidate, answered.serial, answered.maker, answered.model, stored.serial, stored.maker,
               stored.model);
      continue;
    }
    LogTrace("[COM Auto-Heal] %s recovered on %s (driver=%s)", dev.UpsName, candidate, dev.Driver);
    // Compares text: a stored "ttyUSB0" differs from "/dev/ttyUSB0", so it too is rewritten to the
    // full path and the configuration written again.
    if (candidate != dev.Port) {
      dev.Port = candidate;
      dev.Source = gofmt("COM (%s)", candidate);
      // The registry copy holds the caller's device by reference: write what it now says.
      for (auto& d : registry) {
        // dev may itself be an element of the registry, in which case it already has the new
        // values; other entries with its name are brought into line.
        if (d.UpsName == dev.UpsName && &d != &dev) {
          d.Port = dev.Port;
          d.Source = dev.Source;
        }
      }
      // Must follow the loop above, because the configuration is written from the registry. A
      // failure is logged and the driver is still started, with the new port passed directly.
      if (auto w = WriteConfigs(registry); !w) LogTrace("[COM Auto-Heal] Writing the NUT configuration failed: %v", w.error());
    }
    if (auto st = startSingleDriver(dev.UpsName, dev.Source, dev.Driver, dev.Port, dev.Options); !st) {
      LogTrace("Failed starting driver %s: %v", dev.Driver, st.error());
    }
    // Gives the driver time to come up before upsd is restarted; the second pause does the same
    // for upsd before the caller reads again.
    clock_.sleepFor(kHealDriverStart);
    (void)RestartUpsd();  // a failed start is in the trace log; the loop reads again either way
    clock_.sleepFor(kHealUpsdSettle);
    return true;
  }
  return false;
}

}  // namespace vorda::nutmanager
