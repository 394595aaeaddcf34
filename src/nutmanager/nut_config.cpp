/*
 * Builds the text of NUT's configuration files and the environment for its programs; nothing here
 * writes to disk or keeps state between calls. NutManager::WriteConfigs first has empty slot names
 * filled in, then renders each text and writes it out itself. Slot names, driver names and option
 * keys go into ups.conf unquoted, so each must pass its character check, while free-form values go
 * through quoting instead. The upsd limits are computed in two steps: the wanted open-file count
 * is requested first, and MAXCONN is then derived from what was granted.
 */
#include "nutmanager/nut_config.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "common/gofmt.h"
#include "common/text.h"
#include "nutmanager/snmpv3_words.h"

namespace vorda::nutmanager {
namespace {

// The empty string fails, so the name checks built on this need no test of their own for it. The
// ranges are spelled out to keep the result independent of the locale.
bool allChars(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A decimal integer with an optional sign, as the whole text; nullopt otherwise.
std::optional<long long> parseDecimal(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus, so one plus is removed first. Trailing
  // characters ("5s") and numbers too large for long long both give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keys that are agent bookkeeping or identity texts, or that the section writes itself.
bool neverWritten(std::string_view key) {
  // The comparison is exact, including letter case. Pass phrases stored among the options are held
  // back here; those from the SNMPv3 credentials are written separately.
  static constexpr std::string_view kKeys[] = {
      "desc",          "vendor",         "model",        "sys_oid",     "mib_coverage",
      "mib_profile_mode", "allow_commands", "verified_online", "cached_uid", "cached_serial",
      "cached_type",   "authPassword",   "privPassword", "pollonly",    "pollinterval",
      // Fixed lines of every section; a second copy from the map would contradict them.
      "driver",        "port"};
  if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys)) return true;
  return startsWith(key, "cached_") || startsWith(key, "fp_");
}

}  // namespace

std::string nutQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool isValidSlotName(std::string_view name) {
  // Allows one to nine digits: "ups1" passes, "ups" and a ten-digit number do not.
  if (!startsWith(name, "ups") || name.size() == 3 || name.size() > 3 + 9) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isValidDriverName(std::string_view name) { return name.size() <= 64 && allChars(name, "_-"); }

bool isValidOptionKey(std::string_view key) { return key.size() <= 64 && allChars(key, "_.-"); }

// The first pass finds the highest number in use, the second counts on from it, so a new name
// cannot clash with an existing one. With "ups2", "", "ups7", "" the empty ones become ups8 and
// ups9; gaps such as ups3 are not filled.
void assignSlotNames(std::vector<DeviceDescriptor>& devices) {
  long long highest = 0;
  for (const auto& d : devices) {
    const std::string n = toLowerAscii(trimSpace(d.UpsName));
    if (!startsWith(n, "ups")) continue;
    if (auto v = parseDecimal(std::string_view(n).substr(3)); v && *v > highest) highest = *v;
  }
  for (auto& d : devices) {
    if (!trimSpace(d.UpsName).empty()) continue;
    d.UpsName = "ups" + std::to_string(++highest);
  }
}

int optionIntAtLeast(const DeviceOptions& opts, std::string_view key, int minimum) {
  auto raw = optionValue(opts, key);
  if (!raw) return minimum;
  auto v = parseDecimal(*raw);
  // A value beyond the int range also falls back to the minimum rather than being clamped to the
  // top. With minimum 5, "3" gives 5 and "30" gives 30.
  if (!v || *v < minimum || *v > std::numeric_limits<int>::max()) return minimum;
  return static_cast<int>(*v);
}

UpsConf renderUpsConf(const std::vector<DeviceDescriptor>& devices, std::string_view binDir,
                      const dpapi::SnmpV3Credentials* v3) {
  UpsConf out;
  std::string driverPath(binDir);
  // Must come before quoting, which would otherwise double every backslash.
  std::replace(driverPath.begin(), driverPath.end(), '\\', '/');
  std::string& t = out.text;
  t = "driverpath = " + nutQuote(driverPath) + "\n";

  for (const auto& d : devices) {
    if (isVirtualDriver(d.Driver)) continue;
    if (!isValidSlotName(d.UpsName)) {
      out.skipped.push_back(gofmt("device %q left out of ups.conf: invalid slot name", d.UpsName));
      continue;
    }
    if (!isValidDriverName(d.Driver)) {
      out.skipped.push_back(gofmt("device %s left out of ups.conf: invalid driver name %q",
                                  d.UpsName, d.Driver));
      continue;
    }
    const bool usbhid = d.Driver == "usbhid-ups";
    const bool snmp = d.Driver == "snmp-ups";
    t += "\n[" + d.UpsName + "]\n";
    t += "    driver = " + d.Driver + "\n";
    t += "    port = " + nutQuote(d.Port) + "\n";
    t += "    pollinterval = " + std::to_string(optionIntAtLeast(d.Options, "pollinterval", 5)) + "\n";
    if (usbhid) {
      t += "    pollonly\n";
      t += "    pollfreq = " + nutQuote(std::to_string(optionIntAtLeast(d.Options, "pollfreq", 15))) + "\n";
    } else if (snmp) {
      t += "    pollfreq = " + nutQuote(std::to_string(optionIntAtLeast(d.Options, "pollfreq", 10))) + "\n";
    }
    // A version of only spaces counts as absent and gets v2c. The same flag later keeps the blank
    // entry in the map from adding a second snmp_version line.
    const bool versionBlank = trimSpace(optionOr(d.Options, "snmp_version")).empty();
    if (snmp && versionBlank) t += "    snmp_version = " + nutQuote("v2c") + "\n";

    if (d.Options) {
      for (const auto& [key, value] : *d.Options) {  // std::map: ascending byte order
        if (neverWritten(key) || value.empty()) continue;
        // For these two drivers the floored pollfreq is already written above; for other drivers
        // the option passes through as given.
        if ((usbhid || snmp) && key == "pollfreq") continue;
        if (snmp && key == "snmp_version" && versionBlank) continue;
        if (!isValidOptionKey(key)) {
          out.skipped.push_back(gofmt("option %q of %s left out of ups.conf: invalid key", key, d.UpsName));
          continue;
        }
        const bool lower = key == "vendorid" || key == "productid";
        t += "    " + key + " = " + nutQuote(lower ? toLowerAscii(value) : value) + "\n";
      }
    }

    // SNMPv3 pass phrases travel in this private file, never on a command line.
    if (snmp && v3 && v3->Enabled && optionOr(d.Options, "snmp_version") == "v3") {
      // The normalized level decides which phrases are written: authNoPriv gets only the
      // authentication phrase, authPriv both, any other level none. An empty phrase leaves its
      // line out.
      const std::string level = normalizeNutV3SecLevel(v3->SecLevel);
      if ((level == "authNoPriv" || level == "authPriv") && !v3->AuthPassword.empty()) {
        t += "    authPassword = " + nutQuote(v3->AuthPassword) + "\n";
      }
      if (level == "authPriv" && !v3->PrivPassword.empty()) {
        t += "    privPassword = " + nutQuote(v3->PrivPassword) + "\n";
      }
    }
  }
  return out;
}

std::string renderNutConf() { return "MODE=standalone\n"; }

uint64_t upsdWantedOpenFiles(size_t devices) {
  return uint64_t{devices} + kUpsdSpareConnections + kUpsdOwnDescriptors;
}

int upsdMaxConn(size_t devices, uint64_t openFiles) {
  // upsd counts every driver socket against MAXCONN: with 64 and some sixty drivers it accepts
  // no reader at all, so the floor grows with the device list.
  constexpr uint64_t kBase = 64, kReaderRoom = 32, kCap = 1'000'000;
  const uint64_t floor = std::max<uint64_t>(kBase, uint64_t{devices} + kReaderRoom);
  const uint64_t wanted = uint64_t{devices} + kUpsdSpareConnections;
  // The values are unsigned, so a limit below upsd's own descriptors must give 0 instead of
  // wrapping round.
  const uint64_t room = openFiles > kUpsdOwnDescriptors ? openFiles - kUpsdOwnDescriptors : 0;
  // The floor wins over the descriptor room. Ten devices with 1024 open files give min(16394, 992)
  // = 992; fifty devices with 100 give 82, although the room is only 68. The cap keeps the result
  // within int.
  return static_cast<int>(std::min(kCap, std::max(floor, std::min(wanted, room))));
}

std::string renderUpsdConf(std::string_view listenIp, int port, int maxConn) {
  return gofmt("MAXAGE 30\nMAXCONN %d\nLISTEN %s %d\n", maxConn, listenIp, port);
}

// The passwords go in unquoted, which suits the hexadecimal tokens ensurePasswords makes.
// ExecuteInstantCommand logs in as upsadmin and needs both rights: SET for the kill-power flag,
// instcmds for the command itself.
std::string renderUpsdUsers(std::string_view monitorPassword, std::string_view adminPassword) {
  return gofmt(
      "[monuser]\n    password = %s\n    upsmon primary\n\n"
      "[upsadmin]\n    password = %s\n    actions = SET\n    instcmds = ALL\n",
      monitorPassword, adminPassword);
}

std::vector<std::string> buildNutEnv(const std::vector<std::string>& base, std::string_view etcDir,
                                     std::string_view statePath, std::string_view pidPath,
                                     std::string_view binDir, std::string_view sbinDir) {
  std::vector<std::string> env;
  std::string agentPath;
  bool havePath = false;
  for (const auto& e : base) {
    // Sixteen characters cover the longest prefix compared below (15), so long values are not
    // converted for nothing.
    const std::string up = toUpperAscii(std::string_view(e).substr(0, std::min<size_t>(e.size(), 16)));
    if (startsWith(up, "PATH=")) {
      // The agent's own PATH value, kept after the engine folders (exact name first).
      if (!havePath || startsWith(e, "PATH=")) agentPath = e.substr(5);
      // Remembers that some spelling was seen: from then on only an exact "PATH=" replaces the
      // value. "Path=/a" followed by "PATH=/b" keeps /b, and so does the reverse order.
      havePath = true;
      continue;
    }
    if (startsWith(up, "NUT_CONFPATH=") || startsWith(up, "NUT_STATEPATH=") ||
        startsWith(up, "NUT_ALTPIDPATH=")) {
      continue;
    }
    env.push_back(e);
  }
  auto slashes = [](std::string_view p) {
    std::string s(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  env.push_back("NUT_CONFPATH=" + slashes(etcDir));
  env.push_back("NUT_STATEPATH=" + slashes(statePath));
  env.push_back("NUT_ALTPIDPATH=" + slashes(pidPath));
  // The engine's folders come first, so its programs are found before others of the same name on
  // the agent's PATH.
  std::string path = "PATH=" + std::string(binDir) + ":" + std::string(sbinDir);
  if (havePath) path += ":" + agentPath;
  env.push_back(std::move(path));
  return env;
}

}  // namespace vorda::nutmanager
