/*
 * Lists, checks and runs the control commands of UPS devices for the local page and for cloud
 * messages. A target is resolved to a copied device, its supported commands are discovered over
 * SNMP or from the NUT driver, and the request must match that list before anything is sent.
 * Device commands from both origins pass through one function that applies the permission checks
 * and reports the outcome; cloud messages first face a replay check and an age check. Registry and
 * settings are guarded by mu_, the command caches by cmdMu_, and neither is held while a device is
 * asked.
 */
#include "app/app_commands.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "app/app.h"
#include "app/app_settings.h"
#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"
#include "snmp/library.h"

namespace vorda::app {
namespace {

using nutmanager::DeviceDescriptor;
using nutmanager::optionOr;

// The catalogue: one record per NUT instant-command name.
const DeviceCommandOption* catalogueRecord(std::string_view nativeCmd) {
  static const std::string kQuickWarn =
      "Runs a basic battery self-test without interrupting power to the connected load. We recommend running this "
      "test at a safe and convenient time for your equipment and business operations.";
  static const std::string kDeepWarn =
      "Runs an in-depth battery analysis test without interrupting power to the connected load. Please keep in mind "
      "that available battery backup time will be limited immediately after the test until the batteries recharge. "
      "We recommend running this test at a safe and convenient time for your equipment and business operations.";
  static const std::string kStandbyWarn =
      "Warning: Enabling UPS Standby will turn off output power, and all equipment connected to this UPS will shut "
      "down immediately. Please make sure all connected systems are safely powered off before continuing.";
  static const std::string kStandbyOffWarn =
      "Disabling UPS Standby will turn the UPS output ON and supply power to all connected equipment.";
  static const std::string kQuickDesc = "Runs a basic battery self-test without interrupting power to the load.";
  static const std::string kEnableDesc = "Enables the UPS audible alarm beeper.";
  static const std::string kDisableDesc = "Disables the UPS audible alarm beeper.";
  static const std::string kStandbyDesc =
      "Places the UPS into Standby mode and turns off output power to connected equipment.";
  // Each record is filled by position, so the values must follow the field order of
  // DeviceCommandOption: ID, label, description, category, dangerous, confirm level, confirm
  // warning, native name. Several native names may share one command ID, as load.off and
  // shutdown.stayoff do, so the native name is the key. The table is static, which keeps the
  // returned pointers valid.
  static const std::vector<DeviceCommandOption> records = {
      {"battery.test.quick", "Start Quick Battery Test", kQuickDesc, "diagnostics", false, "info", kQuickWarn,
       "test.battery.start.quick"},
      {"battery.test.quick", "Start Battery Self-Test", kQuickDesc, "diagnostics", false, "info", kQuickWarn,
       "test.battery.start"},
      {"battery.test.deep", "Start Deep Battery Calibration",
       "Runs an in-depth battery analysis test without interrupting power to the load.", "diagnostics", false,
       "warning", kDeepWarn, "test.battery.start.deep"},
      {"battery.test.stop", "Stop Battery Test", "Stops an active battery test in progress.", "diagnostics", false, "",
       "", "test.battery.stop"},
      {"beeper.mute", "Mute Audible Alarm", "Temporarily silences the UPS beeper during an active alarm.",
       "diagnostics", false, "", "", "beeper.mute"},
      {"beeper.enable", "Enable Audible Beeper", kEnableDesc, "diagnostics", false, "", "", "beeper.enable"},
      {"beeper.enable", "Enable Audible Beeper", kEnableDesc, "diagnostics", false, "", "", "beeper.on"},
      {"beeper.disable", "Disable Audible Beeper", kDisableDesc, "diagnostics", false, "", "", "beeper.disable"},
      {"beeper.disable", "Disable Audible Beeper", kDisableDesc, "diagnostics", false, "", "", "beeper.off"},
      {"ups.standby.enable", "Enable UPS Standby (Turn Output Off)", kStandbyDesc, "power", true, "danger",
       kStandbyWarn, "load.off"},
      {"ups.standby.enable", "Enable UPS Standby (Turn Output Off)", kStandbyDesc, "power", true, "danger",
       kStandbyWarn, "shutdown.stayoff"},
      {"ups.standby.disable", "Disable UPS Standby (Turn Output On)",
       "Exits UPS Standby mode and restores active output power.", "power", false, "warning", kStandbyOffWarn,
       "load.on"},
      {"shutdown.stop", "Cancel Pending UPS Shutdown", "Stops an active UPS shutdown countdown timer.", "power", false,
       "", "", "shutdown.stop"},
  };
  // The comparison is exact, so callers pass lower-case names; an unknown name gives null.
  for (const auto& r : records)
    if (r.NativeCmd == nativeCmd) return &r;
  return nullptr;
}

// This test decides throughout the file whether a device is driven over SNMP or through NUT
// instant commands.
bool isSnmpDriver(std::string_view driver) { return driver == "snmp-ups" || driver == "ietf-snmp"; }

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Gives each command answer the same four keys, whether it ran, failed or was refused.
json::Json commandResult(bool ok, const std::string& status, const std::string& commandID,
                         const std::string& message) {
  json::Json r = json::Json::object();
  r["ok"] = ok;
  r["status"] = status;
  r["command_id"] = commandID;
  r["message"] = message;
  return r;
}

// Digits of a fixed width at s[pos..]; false when any is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any character is read, so a caller may ask for a position beyond the end of a
  // short string.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// The last three keys appear only when they have a value, so readers must treat them as optional;
// beeper.mute, for example, has no confirm keys.
json::Json toJson(const DeviceCommandOption& o) {
  json::Json j = json::Json::object();
  j["command_id"] = o.CommandID;
  j["label"] = o.Label;
  j["description"] = o.Description;
  j["category"] = o.Category;
  j["dangerous"] = o.Dangerous;
  if (!o.ConfirmLevel.empty()) j["confirm_level"] = o.ConfirmLevel;
  if (!o.ConfirmWarning.empty()) j["confirm_warning"] = o.ConfirmWarning;
  if (!o.NativeCmd.empty()) j["native_cmd"] = o.NativeCmd;
  return j;
}

// An empty list becomes an empty array, not null.
json::Json toJson(const std::vector<DeviceCommandOption>& l) {
  json::Json a = json::Json::array();
  for (const auto& o : l) a.push_back(toJson(o));
  return a;
}

// Only "true" grants permission, in any case and with outer blanks ignored; "1", "yes" or a blank
// value leaves commands off.
bool isDeviceCommandsAllowedOption(const nutmanager::DeviceOptions& options) {
  return equalFoldAscii(trimSpace(optionOr(options, "allow_commands")), "true");
}

// Turns the driver's names into catalogue options. The output order is fixed here and does not
// follow the input, and where two native names mean the same command only the preferred one is
// added, so no command ID appears twice. A driver listing both beeper.on and beeper.enable yields
// just the beeper.enable record. Names outside the catalogue are dropped here but remain in
// rawCmds.
std::vector<DeviceCommandOption> mapNutCommandsToOptions(const std::vector<std::string>& names) {
  std::set<std::string> have;
  for (const auto& n : names) have.insert(toLowerAscii(trimSpace(n)));
  auto has = [&](const char* n) { return have.count(n) > 0; };
  std::vector<DeviceCommandOption> out;
  // The lookup result is dereferenced unchecked, so each name passed to add needs a record in the
  // catalogue.
  auto add = [&](const char* n) { out.push_back(*catalogueRecord(n)); };
  if (has("test.battery.start.quick")) add("test.battery.start.quick");
  else if (has("test.battery.start")) add("test.battery.start");
  if (has("test.battery.start.deep")) add("test.battery.start.deep");
  if (has("test.battery.stop")) add("test.battery.stop");
  if (has("beeper.mute")) add("beeper.mute");
  if (has("beeper.enable")) add("beeper.enable");
  else if (has("beeper.on")) add("beeper.on");
  // beeper.off stands in for disabling only if the driver has no beeper.mute; with both of these
  // and no beeper.disable, only the mute is offered.
  if (has("beeper.disable")) add("beeper.disable");
  else if (has("beeper.off") && !has("beeper.mute")) add("beeper.off");
  if (has("load.off")) add("load.off");
  else if (has("shutdown.stayoff")) add("shutdown.stayoff");
  if (has("load.on")) add("load.on");
  if (has("shutdown.stop")) add("shutdown.stop");
  return out;
}

// Accepts "2024-05-01 12:00:00", and the T layout with an optional fraction and a required zone,
// such as "2024-05-01T12:00:00.25+02:00". Anything else gives no time, and the cloud command
// carrying it is refused.
std::optional<WallTime> parseCommandIssuedTime(std::string_view in) {
  const std::string s = trimSpace(in);
  int Y, M, D, h, m, sec;
  // The order matters: the length test must pass before s[4] and the later separators are read
  // directly. The separator at position 10 is left for below, as it selects the layout.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  // Years outside what the clock's nanoseconds can hold are no issue time.
  if (Y < 1900 || Y > 2200) return std::nullopt;
  // A rough range test; whether the day exists in that month is settled after the conversion. A
  // leap second written as 60 is refused.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  long offsetSec = 0;
  if (s[10] == ' ') {
    if (s.size() != 19) return std::nullopt;  // the zone-less layout: read as UTC
  } else if (s[10] == 'T') {
    if (pos < s.size() && s[pos] == '.') {
      // Counts all the fraction digits, while only the first nine enter nanos; the rest are
      // skipped without rounding.
      size_t n = 0;
      ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
        ++n, ++pos;
      }
      if (n == 0) return std::nullopt;
      // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven more
      // multiplications make it 250000000.
      for (size_t k = n; k < 9; ++k) nanos *= 10;
    }
    if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
      offsetSec = 0;
    } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
      int oh, om;
      // The branch condition has already fixed the zone at exactly six characters ending the text,
      // so only digits and ranges are left to check.
      if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
      // "+02:00" gives 7200, which is subtracted at the end, so 12:00:00+02:00 becomes 10:00:00
      // UTC.
      offsetSec = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    } else {
      // A T time with no zone, or with text after the zone, ends here.
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the machine's zone, and it normalises impossible
  // dates: 30 February 2023 turns into 2 March, so the day no longer equals D.
  const time_t t = ::timegm(&tm);
  std::tm back{};
  if (!::gmtime_r(&t, &back) || back.tm_mday != D) return std::nullopt;  // 31 February and the like
  return WallTime(std::chrono::seconds(t - offsetSec)) +
         std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nanos));
}

// Decodes the alternative keys side by side (command_id and id, command and instcmd, issued_at and
// timestamp). Choosing between them is left to handleInboundCloudCommand.
Result<inboundCloudCommandEnvelope> decodeInboundCloudCommand(std::string_view payload) {
  inboundCloudCommandEnvelope e;
  json::Fields f;
  f.add("command_id", e.command_id)
      .add("id", e.id)
      .add("type", e.type)
      .add("action", e.action)
      .add("device_uid", e.device_uid)
      .add("ups_name", e.ups_name)
      .add("command", e.command)
      .add("instcmd", e.instcmd)
      .add("param", e.param)
      .add("issued_at", e.issued_at)
      .add("timestamp", e.timestamp);
  if (auto st = f.decode(payload); !st) return fail(st.error());
  return e;
}

// ---------------------------------------------------------------------------------------------
// The App's command operations.

FoundDevice App::findDeviceByUpsOrUID(const std::string& targetIn) const {
  // The result is a copy made under mu_, so callers can use it for slow device traffic without the
  // lock. A blank target or no match leaves found false.
  FoundDevice out;
  const std::string target = trimSpace(targetIn);
  if (target.empty()) return out;
  MutexLock lk(mu_);
  for (size_t i = 0; i < registry_.devices.size(); ++i) {
    const DeviceDescriptor& d = registry_.devices[i];
    collector::TelemetrySnapshot snap;
    if (auto it = registry_.snapshots.find(d.UpsName); it != registry_.snapshots.end()) snap = it->second;
    // Without a stored UID one is computed, so a device that has no snapshot yet can still be
    // addressed by UID. It goes into the copy only, not into the registry.
    if (snap.DeviceUID.empty()) {
      snap.DeviceUID = collector::BuildStableDeviceUID(shared_.cfg.GatewayID, d.UpsName, d.Source, d.Driver,
                                                       d.Options.get(), d.Port, snap.Metrics.get());
    }
    // Slot name and UID are compared without regard to case, and the first device in list order
    // wins.
    if (equalFoldAscii(d.UpsName, target) || equalFoldAscii(snap.DeviceUID, target)) {
      out.index = static_cast<int>(i);
      out.found = true;
      out.dev = d;
      // The copy gets its own options map.
      if (d.Options) out.dev.Options = nutmanager::makeOptions(*d.Options);
      out.snap = std::move(snap);
      return out;
    }
  }
  return out;
}

// Finds what a device can do, by one of two routes. SNMP devices are asked through the MIB store,
// which also gets the forced flag; other drivers list their instant commands through the manager,
// with results kept in nutCmdCache. An offline device gives an empty result on both routes.
// Forcing skips reading the cache but still refreshes it.
DiscoveredCommands App::discoverCommandsForDevice(bool forced, const FoundDevice& device,
                                                  const dpapi::SnmpV3Credentials& v3) {
  DiscoveredCommands out;
  const DeviceDescriptor& dev = device.dev;
  // Falls back to the slot name when there is no UID, which is why forgetCachedCommands erases
  // under both.
  const std::string key = device.snap.DeviceUID.empty() ? dev.UpsName : device.snap.DeviceUID;
  if (isSnmpDriver(dev.Driver)) {
    if (!mibStore_ || !device.snap.OnlineCommunication) return out;
    std::string version = trimSpace(optionOr(dev.Options, "snmp_version"));
    if (version.empty()) version = "v2c";
    // This community is for reading; executeCommandInternal writes with the separate
    // WriteCommunity from the sealed store.
    std::string community = trimSpace(optionOr(dev.Options, "community"));
    if (community.empty()) community = "public";
    auto found = mibStore_->DiscoverSnmpControlActions(dev.Port, version, community, optionOr(dev.Options, "sys_oid"),
                                                       v3, forced);
    for (const auto& a : found.actions) {
      // For SNMP the object name takes the place of the native command, so both routes fill the
      // same option type.
      out.options.push_back({a.CommandID, a.Label, a.Description, a.Category, a.Dangerous, a.ConfirmLevel,
                             a.ConfirmWarning, a.ObjectName});
    }
    // Moved only after the loop above has finished reading it.
    out.actions = std::move(found.actions);
    out.remoteControlEnabled = found.remoteControlEnabled;
    return out;
  }
  if (dev.Driver == nutmanager::kVirtualDriverHid || !device.snap.OnlineCommunication) return out;
  if (!forced) {
    MutexLock lk(cmdMu_);
    auto it = cmds_.nutCmdCache.find(key);
    // A stale entry is not erased here, just ignored until a new listing overwrites it.
    if (it != cmds_.nutCmdCache.end() && clock_.steadyNow() - it->second.updatedAt < kNutCmdCacheTtl) {
      out.options = it->second.options;
      out.rawCmds = it->second.rawCmds;
      return out;
    }
  }
  // Listed outside every lock: two discoveries may both list; the later entry stays.
  auto listed = manager_->ListInstantCommands(dev.UpsName);
  // A failed listing leaves the cache untouched, so the next call asks the driver again.
  if (!listed) return out;
  out.rawCmds = std::move(*listed);
  out.options = mapNutCommandsToOptions(out.rawCmds);
  MutexLock lk(cmdMu_);
  // The raw names are kept beside the mapped options because execution can fall back to a name
  // outside the catalogue. An empty list is cached too.
  cmds_.nutCmdCache[key] = cachedNutCmdList{out.rawCmds, out.options, clock_.steadyNow()};
  return out;
}

// Unforced, because each telemetry batch calls it for its devices and a fresh cache entry spares
// the driver a new listing.
std::vector<std::string> App::cachedSupportedCommandIDs(const FoundDevice& device,
                                                        const dpapi::SnmpV3Credentials& v3) {
  std::vector<std::string> ids;
  if (!device.snap.OnlineCommunication) return ids;
  for (const auto& o : discoverCommandsForDevice(false, device, v3).options) ids.push_back(o.CommandID);
  return ids;
}

// Erasing a key that is not there does nothing, so the caller need not know which of the two was
// used.
void App::forgetCachedCommands(const std::string& uid, const std::string& slot) {
  MutexLock lk(cmdMu_);
  cmds_.nutCmdCache.erase(uid);
  cmds_.nutCmdCache.erase(slot);
}

void App::forgetAllCachedCommands() {
  MutexLock lk(cmdMu_);
  cmds_.nutCmdCache.clear();
}

// Gathers what the page needs to offer commands for one device. An unknown target still gets an
// answer, with found false, an empty command list and only the settings that do not depend on a
// device.
json::Json App::GetDeviceControlState(const std::string& target) {
  bool master = false;
  {
    MutexLock lk(mu_);
    master = shared_.cfg.CommandsMasterEnabled;
  }
  const dpapi::SnmpV3Credentials v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  // This general answer serves an unknown target and a non-SNMP device; for an SNMP device it is
  // replaced below.
  bool writeCommunity = snmpWriteCredentialStored(v3, "");
  json::Json s = json::Json::object();
  const FoundDevice device = findDeviceByUpsOrUID(target);
  if (!device.found) {
    s["found"] = false;
    s["master_enabled"] = master;
    s["write_community_configured"] = writeCommunity;
    s["commands"] = json::Json::array();
    return s;
  }
  const DeviceDescriptor& dev = device.dev;
  // Forced, so the page sees the current list, and a NUT device's refreshed cache entry then
  // serves the command the user picks.
  const DiscoveredCommands cmds = discoverCommandsForDevice(true, device, v3);
  const bool snmp = isSnmpDriver(dev.Driver);
  bool hasProfile = false;
  std::string moduleName;
  const std::string sysOID = optionOr(dev.Options, "sys_oid");
  if (snmp && mibStore_ && !sysOID.empty()) {
    auto info = mibStore_->ProfileInfoForSysOID(sysOID);
    hasProfile = info.found;
    if (info.found) moduleName = info.moduleName;
  }
  std::string version = trimSpace(optionOr(dev.Options, "snmp_version"));
  if (snmp && version.empty()) version = "v2c";
  // An SNMP device writes with the credential of its own version: a v3 user does not let a
  // v1/v2c device write, nor a community a v3 device.
  if (snmp) writeCommunity = snmpWriteCredentialStored(v3, version);
  s["found"] = true;
  s["ups_name"] = dev.UpsName;
  s["device_uid"] = device.snap.DeviceUID;
  s["model"] = resolveDeviceDisplayModel(dev, device.snap);
  s["bus"] = dev.Source;
  s["driver"] = dev.Driver;
  s["online"] = device.snap.OnlineCommunication;
  s["master_enabled"] = master;
  s["device_allowed"] = isDeviceCommandsAllowedOption(dev.Options);
  s["is_snmp"] = snmp;
  s["snmp_version"] = version;
  s["write_community_configured"] = writeCommunity;
  // Three answers are possible: true, false, or null when the device is not SNMP or discovery
  // found no value.
  s["remote_ctrl_hardware_enabled"] =
      snmp && cmds.remoteControlEnabled ? json::Json(*cmds.remoteControlEnabled) : json::Json(nullptr);
  s["has_mib_profile"] = hasProfile;
  s["mib_module_name"] = moduleName;
  s["is_basic_win_hid"] = dev.Driver == nutmanager::kVirtualDriverHid;
  s["commands"] = toJson(cmds.options);
  return s;
}

// The empty ID makes the shared path generate one, and the origin marks the outcome as coming from
// the page.
json::Json App::ExecuteDeviceCommand(const std::string& target, const std::string& command, const std::string& param) {
  return executeCommandInternal("local_ui", "", target, command, param);
}

// Runs one command or refuses it. The order of the checks decides which reason the user hears:
// blocked names, master switch, unknown device, device permission, offline, unsupported. Only then
// is anything sent to the device.
json::Json App::executeCommandInternal(const std::string& origin, const std::string& commandIDIn,
                                       const std::string& target, const std::string& commandIn,
                                       const std::string& param) {
  const std::string command = trimSpace(commandIn);
  std::string commandID = commandIDIn;
  if (commandID.empty()) commandID = gofmt("local_%d", unixNanos(clock_.now()));
  // Returned before end exists, so an empty command is neither recorded nor published.
  if (command.empty()) return commandResult(false, "rejected", commandID, "Command name is empty.");

  const FoundDevice device = findDeviceByUpsOrUID(target);
  const DeviceDescriptor& dev = device.dev;
  // For an unknown device the trimmed target takes the UID's place, so the record still shows what
  // was asked for.
  const std::string uid = device.found ? device.snap.DeviceUID : trimSpace(target);
  const std::string slot = device.found ? dev.UpsName : std::string();
  const std::string source = device.found ? dev.Source : std::string();
  // The way out for the results below: it records and publishes the outcome, schedules a fresh
  // poll if the command ran, and builds the reply. Using it keeps the log, the events and the
  // answer in agreement.
  auto end = [&](const std::string& status, const std::string& message, const std::string& recordSlot,
                 const std::string& recordedCommand) {
    recordAndPublishCommandOutcome(origin, commandID, recordSlot, uid, source, recordedCommand, status,
                                   status == "executed" ? "info" : "warning", message);
    if (status == "executed") schedulePostCommandTelemetrySync();
    return commandResult(status == "executed", status, commandID, message);
  };

  // Tested ahead of the switches, so these names are refused even where all commands are allowed.
  for (const char* blocked : {"ups.output.reboot", "shutdown.reboot", "shutdown.return"}) {
    if (equalFoldAscii(command, blocked))
      return end("rejected", gofmt("Command %q is disabled and no longer supported.", command), slot, command);
  }
  bool master = false;
  {
    MutexLock lk(mu_);
    master = shared_.cfg.CommandsMasterEnabled;
  }
  if (!master) {
    return end("rejected", "Blocked by security policy: Device Commands Master Switch is DISABLED.", slot, command);
  }
  if (!device.found) {
    // The slot is still empty here, and passing it on would file the event under "system";
    // "unknown" keeps the two apart.
    return end("rejected", gofmt("Target UPS device %q was not found on this gateway.", target), "unknown", command);
  }
  const std::string model = resolveDeviceDisplayModel(dev, device.snap);
  if (!isDeviceCommandsAllowedOption(dev.Options)) {
    return end("rejected", gofmt("Blocked by security policy: Commands are DISABLED for %s (%s).", slot, model), slot,
               command);
  }
  if (!device.snap.OnlineCommunication)
    return end("failed", gofmt("Cannot execute command while %s is offline.", model), slot, command);

  const dpapi::SnmpV3Credentials v3 = dpapi::LoadSnmpV3Credentials(appRoot_).record;
  DiscoveredCommands cmds = discoverCommandsForDevice(false, device, v3);
  // An empty result may come from a cached empty list or a failed listing, so the device is asked
  // once more before the command is called unsupported.
  if (cmds.options.empty() && cmds.rawCmds.empty()) cmds = discoverCommandsForDevice(true, device, v3);

  if (isSnmpDriver(dev.Driver)) {
    const mibstore::MibWritableAction* action = nullptr;
    for (const auto& a : cmds.actions) {
      // The action's enum label is accepted as well as its command ID; the first match is used.
      if (equalFoldAscii(a.CommandID, command) || equalFoldAscii(a.EnumLabel, command)) {
        action = &a;
        break;
      }
    }
    if (!action) {
      return end("rejected",
                 gofmt("Command %q is not supported by SNMP UPS %s (import manufacturer .mib if private OIDs are "
                       "required).",
                       command, model),
                 slot, command);
    }
    std::string version = trimSpace(optionOr(dev.Options, "snmp_version"));
    if (version.empty()) version = "v2c";
    // The dots are trimmed for the comparison below only; the general write passes action->OID
    // unchanged.
    std::string oid = action->OID;
    while (!oid.empty() && oid.front() == '.') oid.erase(0, 1);
    while (!oid.empty() && oid.back() == '.') oid.pop_back();
    Status st;
    // The RFC 1628 battery test object, when its value is itself an OID, has its own verified
    // write, which is also told whether the request is a stop. Other objects take the general
    // single write.
    if (oid == "1.3.6.1.2.1.33.1.7.1.0" && action->SetType == 6) {
      st = snmp::SetRfc1628BatteryTestWithVerify(dev.Port, version, trimSpace(optionOr(dev.Options, "community")),
                                                 v3.WriteCommunity, equalFoldAscii(action->CommandID, "battery.test.stop"),
                                                 v3, action->SetOID, std::chrono::seconds(3));
    } else {
      // Type 6 is the ASN.1 tag of an object identifier, so the value comes from SetOID; other
      // types send the integer.
      snmp::SetValue value = action->SetType == 6 ? snmp::SetValue(action->SetOID) : snmp::SetValue(action->SetInt);
      st = snmp::SetSingleUniversal(dev.Port, version, v3.WriteCommunity, action->OID,
                                    static_cast<std::uint8_t>(action->SetType), v3, value, std::chrono::seconds(3));
    }
    // Recorded under the action's ID, so a request made by enum label appears in the log under the
    // same name as one made by ID.
    if (!st) return end("failed", st.error().message(), slot, action->CommandID);
    return end("executed", gofmt("%s sent via SNMP %s (%s)", action->Label, toUpperAscii(version), action->ObjectName),
               slot, action->CommandID);
  }

  std::string native, label;
  bool power = false;
  bool matched = false;
  for (const auto& o : cmds.options) {
    // "ups.standby.enable" and "load.off" both select the load.off record when the driver has it,
    // and the catalogue's native name is what gets sent.
    if (equalFoldAscii(o.CommandID, command) || equalFoldAscii(o.NativeCmd, command)) {
      matched = true;
      native = o.NativeCmd;
      label = o.Label;
      // Both conditions are needed: ups.standby.disable is in the power category but not
      // dangerous, so it goes out with power false.
      power = o.Dangerous && o.Category == "power";
      break;
    }
  }
  // With no catalogue match, the driver's own list is searched, so a command outside the catalogue
  // can still run if the driver names it.
  if (native.empty()) {
    for (const auto& raw : cmds.rawCmds) {
      if (!equalFoldAscii(raw, command)) continue;
      const std::string lower = toLowerAscii(raw);
      // Skipped names leave native empty, so asking for driver.killpower ends as an unsupported
      // command.
      if (lower == "driver.killpower" || lower == "shutdown.reboot" || lower == "shutdown.return") continue;
      native = raw;
      // There is no record to consult here, so the name decides: anything starting with load.off
      // or shutdown. counts as a power command.
      power = startsWith(lower, "load.off") || startsWith(lower, "shutdown.");
      if (!matched) label = command;
      break;
    }
  }
  if (native.empty()) {
    return end("rejected", gofmt("Command %q is not supported by driver %s on %s.", command, dev.Driver, model), slot,
               command);
  }
  // Only this route uses param; an SNMP action carries its own value.
  if (auto st = manager_->ExecuteInstantCommand(slot, native, param, power); !st)
    return end("failed", st.error().message(), slot, command);
  return end("executed", gofmt("%s (%s) accepted by %s", label, native, model), slot, command);
}

// Reports one outcome to the log, then to the event store and the MQTT transport where these
// exist. Refusals made before a device was looked up come through here as well.
void App::recordAndPublishCommandOutcome(const std::string& origin, const std::string& commandID,
                                         const std::string& upsNameIn, const std::string& deviceUID,
                                         const std::string& source, const std::string& command,
                                         const std::string& status, const std::string& severity,
                                         const std::string& message) {
  // An outcome without a slot name is filed under "system", in the events and in the cloud message
  // alike.
  const std::string upsName = upsNameIn.empty() ? std::string("system") : upsNameIn;
  manager_->LogTrace("[Command:%s] %s on %s (%s) -> %s: %s", origin, command, upsName, deviceUID,
                     toUpperAscii(status), message);
  if (eventStore_) {
    collector::UpsEventRecord rec;
    rec.UpsName = upsName;
    rec.DeviceUID = deviceUID;
    rec.SourceIP = source;
    // For command events this field holds the origin, such as local_ui or cloud_mqtt.
    rec.SnmpVersion = origin;
    // Any status other than executed or rejected is stored as COMMAND_FAILED.
    rec.EventType = status == "executed" ? "COMMAND_EXECUTED" : status == "rejected" ? "COMMAND_REJECTED"
                                                                                     : "COMMAND_FAILED";
    rec.Severity = severity;
    rec.Summary = gofmt("[%s] %s -> %s", command, toUpperAscii(status), message);
    rec.Details = nlohmann::json{{"command_id", commandID}, {"command", command}, {"origin", origin},
                                 {"status", status},        {"message", message}};
    (void)eventStore_->AppendEvent(std::move(rec));  // a failed write is counted by the store
  }
  // Asks whether the transport is configured, not whether it is connected, so results are handed
  // over during an outage too. The hook runs under the same condition.
  if (mqttTransport_ && mqttTransport_->IsConfigured()) {
    const std::map<std::string, std::string> details{{"command_id", commandID}, {"device_uid", deviceUID},
                                                     {"ups_name", upsName},     {"command", command},
                                                     {"origin", origin},        {"status", status},
                                                     {"message", message}};
    mqttTransport_->PublishEvent(upsName, "COMMAND_RESULT", details);
    if (hooks_.onCloudEvent) hooks_.onCloudEvent(upsName, "COMMAND_RESULT", details);
  }
}

// Polls twice, at once and again 1.8 seconds later, because a device may show the effect of a
// command only some time after accepting it.
void App::schedulePostCommandTelemetrySync() {
  (void)triggerFastPoll("post_command_immediate");  // a full queue drops it
  (void)tasks_.spawn("post-command-followup", [this](std::stop_token stop) {
    // A stop during the wait ends the task without the second poll.
    if (clock_.sleepFor(std::chrono::milliseconds(1800), stop)) (void)triggerFastPoll("post_command_followup");
  });
}

// Holds opMu_ throughout, so a teardown or another holder of that lock cannot interleave with
// saving and publishing the switch.
std::string App::SetCommandsMasterEnabled(bool on) {
  MutexLock op(opMu_);
  // A teardown that got the lock first has saved the configuration and closed the stores.
  if (shuttingDown_) return kShuttingDownMessage;
  DeviceList devices;
  SnapshotMap snaps;
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    // Set before the batch below is built, because buildAgentV1Devices reads the switch from this
    // configuration.
    shared_.cfg.CommandsMasterEnabled = on;
    devices = registry_.devices;
    snaps = registry_.snapshots;
    gatewayID = shared_.cfg.GatewayID;
  }
  saveConfigToDisk();
  manager_->SetCommandsMasterEnabled(on);
  const char* word = on ? "ENABLED (Unlocked)" : "DISABLED (Locked)";
  manager_->LogTrace("[Security] Device Commands Master Switch -> %s", word);
  if (eventStore_) {
    collector::UpsEventRecord rec;
    rec.UpsName = "system";
    rec.DeviceUID = gatewayID;
    rec.SnmpVersion = "security";
    rec.EventType = "MASTER_COMMANDS_TOGGLED";
    rec.Severity = "info";
    rec.Summary = gofmt("Device Commands Master Switch set to %s", word);
    (void)eventStore_->AppendEvent(std::move(rec));  // a failed write is counted by the store
  }
  // Forced because the filters see only snapshots: flipping the switch changes no reading, so an
  // ordinary batch could be held back and the cloud would keep the old state.
  dispatchSmartDeadbandTelemetry(devices, snaps, true);
  emitEvent("dashboard-fast-refresh", true);
  return "OK";
}

// Finds the device by slot name or UID, as findDeviceByUpsOrUID does, but works on the registry
// entry itself because the option has to be changed there.
std::string App::SetDeviceCommandsAllowed(const std::string& targetIn, bool allowed) {
  const std::string target = trimSpace(targetIn);
  if (target.empty()) return "No UPS device selected.";
  MutexLock op(opMu_);
  // A teardown that got the lock first has saved the device list.
  if (shuttingDown_) return kShuttingDownMessage;
  DeviceList devices;
  SnapshotMap snaps;
  std::string slot, uid;
  {
    MutexLock lk(mu_);
    for (auto& d : registry_.devices) {
      std::string devUID;
      if (auto it = registry_.snapshots.find(d.UpsName); it != registry_.snapshots.end()) devUID = it->second.DeviceUID;
      // With no stored UID one is computed just for the comparison; a device without a snapshot
      // passes null metrics.
      if (devUID.empty()) {
        auto it = registry_.snapshots.find(d.UpsName);
        devUID = collector::BuildStableDeviceUID(shared_.cfg.GatewayID, d.UpsName, d.Source, d.Driver,
                                                 d.Options.get(), d.Port,
                                                 it != registry_.snapshots.end() ? it->second.Metrics.get() : nullptr);
      }
      if (!equalFoldAscii(d.UpsName, target) && !equalFoldAscii(devUID, target)) continue;
      // Copies of the list taken earlier share the old map: replace it, never change it.
      d.Options = nutmanager::withOption(d.Options, "allow_commands", allowed ? "true" : "false");
      // A filled slot also serves as the sign that a device was found, tested after the loop.
      slot = d.UpsName;
      uid = devUID;
      break;
    }
    if (slot.empty()) return "Target UPS device was not found.";
    // Copied after the change, so both the saved list and the forced batch carry the new
    // permission.
    devices = registry_.devices;
    snaps = registry_.snapshots;
  }
  saveActiveDevicesRuntime(devices, snaps);
  manager_->LogTrace("[Security] Per-device commands for %s (%s) -> allow=%v", slot, uid, allowed);
  dispatchSmartDeadbandTelemetry(devices, snaps, true);
  emitEvent("dashboard-fast-refresh", true);
  return "OK";
}

// A blank community goes through the same save and is logged as cleared. The messages tell only
// what happened and leave the value out.
std::string App::SaveSnmpWriteCommunity(const std::string& community) {
  if (auto st = dpapi::SaveSnmpWriteCommunity(appRoot_, community); !st) {
    manager_->LogTrace("[Security] Failed encrypting SNMP Write Community: %v", st.error());
    return "Failed to encrypt SNMP Write Community: " + st.error().message();
  }
  // Done only once the save has succeeded, so settings held in memory do not outlive the stored
  // ones they came from.
  snmpV3Settings_.invalidate();
  if (!trimSpace(community).empty()) {
    manager_->LogTrace("[Security] Saved DPAPI-encrypted SNMP Write Community");
  } else {
    manager_->LogTrace("[Security] Cleared SNMP Write Community from DPAPI storage");
  }
  emitEvent("dashboard-fast-refresh", true);
  return "OK";
}

// Takes a raw broker message through decoding, poll requests, the replay check and the age check,
// in that order, before a command may run. Messages dropped as malformed or repeated are only
// logged; those refused for their issue time are also recorded and published.
void App::handleInboundCloudCommand(const std::string& topic, const std::string& payload) {
  // A command message is a few hundred bytes; a huge one is not decoded nor remembered.
  constexpr size_t kMaxCommandPayload = 64 * 1024;
  auto decoded = payload.size() > kMaxCommandPayload ? Result<inboundCloudCommandEnvelope>(fail("too large"))
                                                     : decodeInboundCloudCommand(payload);
  if (!decoded) {
    manager_->LogTrace("[CloudCommand] Ignored malformed JSON on %s (%d bytes)", topic, payload.size());
    return;
  }
  const inboundCloudCommandEnvelope& env = *decoded;
  std::string commandID = trimSpace(env.command_id);
  if (commandID.empty()) commandID = trimSpace(env.id);
  std::string command = trimSpace(env.command);
  if (command.empty()) command = trimSpace(env.instcmd);

  // Both fields are joined, so the words below are found whichever one holds them.
  const std::string kind = toLowerAscii(trimSpace(env.type + env.action));
  // A message with no command and no kind, such as an empty object, also counts as a poll request.
  // One with a command never does, whatever its type says. Polls leave here without the replay and
  // age checks, as they run no command.
  if (command.empty() && (kind.empty() || kind.find("poll") != std::string::npos ||
                          kind.find("sync") != std::string::npos || kind.find("ping") != std::string::npos)) {
    (void)triggerFastPoll("cloud_sync_request");  // a full queue drops it
    return;
  }

  // A message without an identifier is remembered by its text, so that a replay of it is
  // refused as well.
  const std::string seenKey = commandID.empty() ? "payload:" + payload : commandID;
  {
    MutexLock lk(cmdMu_);
    if (!cmds_.seenCommandIDs) cmds_.seenCommandIDs.emplace();
    auto& seen = *cmds_.seenCommandIDs;
    // Steady time keeps the memory of seen messages independent of changes to the wall clock.
    const SteadyTime now = clock_.steadyNow();
    // Pruned before the lookup, so an identifier older than kSeenCommandTtl counts as new again
    // and the map does not grow without end.
    std::erase_if(seen, [&](const auto& e) { return now - e.second > kSeenCommandTtl; });
    if (seen.count(seenKey)) {
      if (commandID.empty()) {
        manager_->LogTrace("[CloudCommand] Ignored replayed command without command_id");
      } else {
        manager_->LogTrace("[CloudCommand] Ignored duplicate command_id=%s", commandID);
      }
      return;
    }
    // Remembered before the age check and the run, so an identifier is used up even when its
    // command is refused or fails; a retry needs a new one.
    seen.emplace(seenKey, now);
  }
  // Made up only after the replay check, since a fresh number per message would make each copy
  // look new.
  if (commandID.empty()) commandID = gofmt("cloud_%d", unixNanos(clock_.now()));

  // The UID is preferred; the slot name is used only when the UID is blank.
  std::string target = trimSpace(env.device_uid);
  if (target.empty()) target = trimSpace(env.ups_name);

  // Only a fresh, dated command runs: without an issue time a captured message could be
  // replayed at any later time.
  const std::string issued = env.issued_at.empty() ? env.timestamp : env.issued_at;
  const auto when = parseCommandIssuedTime(issued);
  // No device has been looked up yet, so the names are reported as the message gave them.
  auto reject = [&](const std::string& message) {
    recordAndPublishCommandOutcome("cloud_mqtt", commandID, env.ups_name, env.device_uid, "cloud", command,
                                   "rejected", "warning", message);
  };
  if (!when) {
    reject("Rejected cloud command without a valid issue time (issued_at).");
    return;
  }
  // Positive for the past and negative for the future: a command dated 30 seconds ahead gives -30,
  // which the second test turns back into 30. An age exactly at the limit still passes.
  const double age = std::chrono::duration<double>(clock_.now() - *when).count();
  if (age > static_cast<double>(kCloudCommandMaxAge.count())) {
    reject(gofmt("Rejected expired cloud command (age %.0fs exceeds %ds safety window).", std::round(age),
                 kCloudCommandMaxAge.count()));
    return;
  }
  if (-age > static_cast<double>(kCloudCommandMaxAge.count())) {
    reject(gofmt("Rejected cloud command issued in the future (%.0fs ahead exceeds %ds safety window).",
                 std::round(-age), kCloudCommandMaxAge.count()));
    return;
  }

  json::Json result;
  // Concerns the agent and not a UPS, so it does not go through executeCommandInternal and its
  // device checks.
  if (equalFoldAscii(command, "agent.diagnostics.upload")) {
    // Only here, after the freshness and replay checks, may the cloud ask for an upload.
    result = handleCloudDiagnosticsUploadCommand(commandID);
  } else {
    result = executeCommandInternal("cloud_mqtt", commandID, target, command, env.param);
  }
  // Without ctx_ the page events are skipped, but the command has already run and been reported.
  if (ctx_.load()) {
    emitEvent("cloud-command-event", result);
    emitEvent("dashboard-fast-refresh", true);
  }
}

}  // namespace vorda::app
