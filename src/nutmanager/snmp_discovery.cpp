// SNMP discovery and qualification: which agents answer on the configured targets and the
// local /24 networks, and how each one will be monitored.

#include "nutmanager/snmp_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "collector/device_uid.h"
#include "common/text.h"
#include "nutmanager/nut_manager.h"
#include "nutmanager/snmpv3_words.h"
#include "platform/process.h"
#include "snmp/client.h"
#include "snmp/library.h"

namespace vorda::nutmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stage 1 waits are short because most LAN addresses may be silent. At one 750 ms wait each, 1024
// silent addresses on 64 threads make 16 rounds, about 12 s.
constexpr auto kStage1ClientTimeout = 750ms;
constexpr auto kStage1V3Timeout = 1100ms;
constexpr auto kSingleV3Timeout = 1200ms;
constexpr auto kSingleClientTimeout = 900ms;
constexpr auto kRfc1628Timeout = 1500ms;
// Bounds one whole driver run. A host is tried with two mibs settings, so a silent one can hold a
// stage 2 thread for about 14 s here alone.
constexpr auto kSnmpUpsTimeout = 7s;
constexpr const char* kUpsMib = "1.3.6.1.2.1.33.1";
constexpr const char* kUpsIdent = "1.3.6.1.2.1.33.1.1";

// What stage 1 hands to stage 2. A ver of "v3" with an empty comm means the v3 probe answered;
// "v3" with a community means an explicit target stayed silent, and qualification may still fall
// back to that community.
struct liveHost {
  std::string ip;
  std::string comm;
  std::string ver;
  std::string sysOID;
  bool isExplicit = false;
};

// Enabled settings with a blank security name count as off, so such a configuration goes straight
// to the community probes.
bool v3Usable(const dpapi::SnmpV3Credentials& v3) { return v3.Enabled && !trimSpace(v3.SecName).empty(); }

std::string trimDots(std::string_view text) {
  const std::string s = trimSpace(text);
  const auto b = s.find_first_not_of('.');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of('.') - b + 1);
}

// Runs task(0) .. task(n-1) on at most limit threads; indices are handed out in order.
template <typename F>
void runBounded(std::size_t n, std::size_t limit, F task) {
  // Each fetch_add hands an index to exactly one thread, so no target runs twice. Tasks do run at
  // the same time on one shared task object, so whatever they write in common needs a lock of its
  // own.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < n;) {
      try {
        task(k);
      } catch (...) {
        // One target's failure leaves it out; the scan goes on.
      }
    }
  };
  {
    // The jthreads join when this block ends, so all tasks are finished before runBounded returns.
    // The callers' lambdas capture locals by reference and depend on that.
    std::vector<std::jthread> workers;
    try {
      for (std::size_t i = 0; i < std::min(n, limit); ++i) workers.emplace_back(worker);
    } catch (const std::system_error&) {
      // Fewer threads than asked: the ones that started share the work.
    }
    // With no thread at all the caller does the work itself. For n = 0 this call finds index 0 out
    // of range and returns at once.
    if (workers.empty()) worker();
  }
}

// A value for ups.conf in double quotes; nullopt for text that cannot be written safely.
std::optional<std::string> confValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // A line break inside a value would end its line in ups.conf and let the rest be read as
    // another setting. The unsigned cast keeps UTF-8 bytes of 0x80 and above from looking like
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // Quote and backslash are escaped so the value ends only at the closing quote: a"b is written
    // as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string dumpValue(const DumpVars& vars, const char* key) {
  auto it = vars.find(key);
  return it == vars.end() ? std::string() : it->second;
}

// Callers end the prefix with a dot, so "….1.1.1." cannot also match a sibling such as "….1.1.10".
// Blank values are passed over in favour of a later one.
std::string firstUnder(const snmp::ValueMap& values, std::string_view prefix) {
  for (const auto& [oid, v] : values) {
    if (oid.starts_with(prefix) && !trimSpace(v.Str).empty()) return trimSpace(v.Str);
  }
  return {};
}

}  // namespace

// ---- pure pieces ----

bool isVirtualAdapter(std::string_view name) {
  // Words match anywhere in the name and in any case, so "tap0" and "MyVPN" are both virtual.
  // Linux's "lo" matches none of them; the interface's loopback flag excludes it instead.
  const std::string n = toLowerAscii(name);
  for (const char* w : {"tap", "vpn", "zerotier", "tailscale", "wireguard", "wsl", "vethernet", "hyper-v", "vmware",
                        "virtualbox", "loopback", "bluetooth", "npcap"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

// Separates a device that reports measurements from one that only names itself. One reading is
// enough for qualifySnmpHost to choose the driver.
bool hasRealSnmpTelemetry(const DumpVars& vars) {
  for (const char* k : {"input.voltage", "input.l1-n.voltage", "input.l1.voltage", "output.voltage",
                        "output.l1-n.voltage", "output.l1.voltage", "battery.charge", "battery.voltage", "ups.load",
                        "outlet.voltage", "pv.voltage"}) {
    const std::string v = trimSpace(dumpValue(vars, k));
    if (v.empty()) continue;
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // The whole text must be a number: "230.0" counts, while "0", "n/a" and "12 V" do not. Zero is
    // refused because it does not show a live reading.
    if (end == v.c_str() + v.size() && d > 0) return true;
  }
  return false;
}

std::string cutDeviceName(std::string_view name, std::size_t maxBytes) {
  // Trimming comes after the cut, since cutting between two words can leave a blank at the end.
  return trimSpace(cutUtf8(name, maxBytes));
}

std::optional<std::vector<NetInterface>> listSystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs returns one entry per address, so an interface with an IPv4 and an IPv6 address
    // appears at least twice. Entries are merged by name, and the flags of all of them are
    // combined.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(NetInterface{a->ifa_name, false, false, false, {}});
      // push_back may move the vector's storage, so the iterator is taken afresh before it is used
      // below.
      it = out.end() - 1;
    }
    it->up = it->up || (a->ifa_flags & IFF_UP) != 0;
    it->loopback = it->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address still registers the interface and its flags; only the address is
    // missing.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(static_cast<const void*>(a->ifa_addr));
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) it->addresses.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(static_cast<const void*>(a->ifa_addr));
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) it->addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> lanAddressesFromInterfaces(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> out;
  std::set<std::uint32_t> seen;
  for (const NetInterface& ifc : interfaces) {
    if (!ifc.up || ifc.loopback || ifc.addressesFailed || isVirtualAdapter(ifc.name)) continue;
    for (const std::string& text : ifc.addresses) {
      std::uint8_t b[4] = {};
      in_addr v4{};
      in6_addr v6{};
      if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memcpy(b, &v4, 4);
      } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(b, &v6.s6_addr[12], 4);
      } else {
        continue;
      }
      // Leaves out loopback and every address that starts with 169, which includes the IPv4
      // link-local range.
      if (b[0] == 127 || b[0] == 169) continue;
      const std::uint32_t prefix = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
      if (!seen.insert(prefix).second) continue;
      for (int host = 1; host <= 254; ++host) {
        if (host == b[3]) continue;
        out.push_back(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], host));
        // One /24 gives 253 addresses, so four give 1012 and a fifth adds only its first 12 before
        // the limit of 1024 ends the list. Interface order therefore decides which networks are
        // covered.
        if (out.size() >= kMaxLanTargets) return out;
      }
    }
  }
  return out;
}

// ---- the scan ----

std::vector<std::string> NutManager::getLocalLanIPs() {
  std::vector<std::string> out;
  if (opts_.lanTargets) {
    out = opts_.lanTargets();
  } else if (auto ifs = listSystemInterfaces()) {
    out = lanAddressesFromInterfaces(*ifs);
  }
  // The interface list is already limited; this applies the same limit to a list from
  // opts_.lanTargets. When the interfaces cannot be listed the result is empty and only explicit
  // targets are scanned.
  if (out.size() > kMaxLanTargets) out.resize(kMaxLanTargets);
  return out;
}

// Runs the driver once against one target and returns its captured output. An empty result also
// stands for a run that never began: a value that cannot be quoted, no temporary folder or a
// failed write. The caller's dump validation decides whether the output is usable.
std::string NutManager::runSnmpUpsProbe(const std::string& target, const std::string& version,
                                        const std::string& community, const dpapi::SnmpV3Credentials& v3,
                                        const std::string& mibs) {
  // Communities and pass phrases go to the driver through a private ups.conf, never its
  // arguments: any local user can read another process's command line.
  std::vector<std::pair<std::string, std::string>> settings = {{"driver", "snmp-ups"}, {"port", target}};
  if (version == "v3") {
    const std::string level = normalizeNutV3SecLevel(v3.SecLevel);
    settings.insert(settings.end(), {{"snmp_version", "v3"}, {"secLevel", level}, {"secName", trimSpace(v3.SecName)}});
    // Only the secrets that the level uses are written: "authNoPriv" brings the authentication
    // pair, "authPriv" both pairs, "noAuthNoPriv" neither.
    if (level == "authNoPriv" || level == "authPriv") {
      settings.insert(settings.end(), {{"authProtocol", normalizeNutV3AuthProto(v3.AuthProtocol)},
                                       {"authPassword", v3.AuthPassword}});
    }
    if (level == "authPriv") {
      settings.insert(settings.end(), {{"privProtocol", normalizeNutV3PrivProto(v3.PrivProtocol)},
                                       {"privPassword", v3.PrivPassword}});
    }
  } else {
    settings.insert(settings.end(), {{"community", community}, {"snmp_version", version}});
  }
  settings.emplace_back("mibs", mibs);
  std::string conf = "[probe_snmp]\n";
  for (const auto& [key, value] : settings) {
    auto quoted = confValue(value);
    if (!quoted) return {};  // a line break or control character: no run
    conf += "  " + key + " = " + *quoted + "\n";
  }

  std::string tmpl = (opts_.shortStateBase / "vorda-snmpprobe-XXXXXX").string();
  // mkdtemp fills in the X characters in place and creates the folder with mode 0700, so other
  // users cannot reach the file even before its own mode is set.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  const fs::path dir = tmpl;
  std::string output;
  {
    const fs::path file = dir / "ups.conf";
    std::ofstream out(file, std::ios::binary);
    ::chmod(file.c_str(), 0600);
    out << conf;
    out.close();
    // Tested after close, which flushes, so a full disk shows up here and the driver is never
    // started on a partial configuration.
    if (out) {
      platform::LaunchOptions lo;
      lo.argv = {(BinDir / "snmp-ups").string(), "-a", "probe_snmp", "-d", "1"};
      for (auto& a : userArgs()) lo.argv.push_back(a);
      std::vector<std::string> env;
      for (std::string& e : nutEnv()) {
        // The inherited paths are dropped and replaced by the probe's folder. The driver then
        // reads this configuration, and probes running in parallel keep their state apart.
        if (startsWith(e, "NUT_CONFPATH=") || startsWith(e, "NUT_STATEPATH=")) continue;
        env.push_back(std::move(e));
      }
      env.push_back("NUT_CONFPATH=" + dir.string());
      env.push_back("NUT_STATEPATH=" + dir.string());
      lo.env = std::move(env);
      lo.workDir = BinDir;
      output = platform::runCaptured(std::move(lo), kSnmpUpsTimeout).output;
    }
  }
  std::error_code ec;
  // Reached whether or not the driver ran, so the secrets do not stay on disk. The error code
  // overload keeps a failed removal from throwing away the output.
  fs::remove_all(dir, ec);
  return output;
}

// Tries the sources from best to weakest: snmp-ups with live readings, the built-in RFC 1628
// reader, an snmp-ups match with identity only, and last a placeholder for an explicit target. The
// first that fits is returned; nullopt leaves the host out.
std::optional<DeviceDescriptor> NutManager::qualifySnmpHost(const std::string& target, const std::string& community,
                                                            const std::string& versionIn, const std::string& sysOid,
                                                            bool isExplicit, const dpapi::SnmpV3Credentials& v3) {
  std::string version = trimSpace(versionIn).empty() ? std::string("v2c") : versionIn;
  std::string oid = trimDots(sysOid);
  std::string description, name;

  // 1. Identity.
  snmp::SystemPassport pass = snmp::ReadSystemPassport(target, version, community, v3);
  bool havePassport = !pass.sysObjectID.empty() || !pass.sysDescr.empty();
  // Some agents speak only v1. If v1 answers where v2c did not, all later steps and the stored
  // options use v1.
  if (!havePassport && version == "v2c") {
    snmp::SystemPassport v1 = snmp::ReadSystemPassport(target, "v1", community, v3);
    if (!v1.sysObjectID.empty() || !v1.sysDescr.empty()) {
      pass = std::move(v1);
      havePassport = true;
      version = "v1";
    }
  }
  if (havePassport) {
    // The identifier found by the stage 1 probe wins; the passport fills it in when that probe
    // brought none.
    if (oid.empty()) oid = trimDots(pass.sysObjectID);
    description = trimSpace(pass.sysDescr);
    name = trimSpace(pass.sysName);
  }

  const auto source = gofmt("SNMP (%s)", target);
  auto addCredentials = [&](OptionMap& o, const std::string& ver) {
    if (ver != "v3") o["community"] = community;
  };

  // 2. snmp-ups, when the engine has it.
  std::optional<DeviceDescriptor> identityOnly;
  std::error_code ec;
  if (fs::exists(BinDir / "snmp-ups", ec)) {
    // "auto" lets the driver choose its MIB, and "ietf" then forces the standard one. A result
    // with readings ends the loop, so the second run happens only when the first gave none.
    for (const std::string mibs : {"auto", "ietf"}) {
      const OneshotDump dump = validateNutOneshotDump(runSnmpUpsProbe(target, version, community, v3, mibs));
      if (!dump.valid) continue;
      std::string vendor = dumpValue(dump.vars, "device.mfr");
      if (vendor.empty()) vendor = dumpValue(dump.vars, "ups.mfr");
      std::string model = dumpValue(dump.vars, "device.model");
      if (model.empty()) model = dumpValue(dump.vars, "ups.model");
      if (model.empty()) model = "SNMP UPS (" + target + ")";
      const std::string driverVersion = toLowerAscii(trimSpace(dumpValue(dump.vars, "driver.version.data")));
      // The driver can settle on the standard MIB by itself under "auto": a data version such as
      // "IETF MIB 1.5" is lowered to "ietf mib 1.5" and counts as standard_rfc1628, not full_nut.
      const std::string coverage =
          (mibs == "ietf" || driverVersion.starts_with("ietf")) ? "standard_rfc1628" : "full_nut";
      OptionMap o = {{"pollinterval", "5"},
                     {"pollfreq", "10"},
                     {"snmp_version", version},
                     {"mibs", mibs},
                     {"vendor", vendor},
                     {"model", model},
                     {"desc", collector::SanitizeNutModelName(vendor, model)},
                     {"sys_oid", oid},
                     {"mib_coverage", coverage}};
      enrichOptionsFromDumpVars(o, dump.vars);
      addCredentials(o, version);
      if (version == "v3") {
        const std::string level = normalizeNutV3SecLevel(v3.SecLevel);
        o["secLevel"] = level;
        o["secName"] = trimSpace(v3.SecName);
        if (level != "noAuthNoPriv") o["authProtocol"] = normalizeNutV3AuthProto(v3.AuthProtocol);
        if (level == "authPriv") o["privProtocol"] = normalizeNutV3PrivProto(v3.PrivProtocol);
      }
      if (hasRealSnmpTelemetry(dump.vars)) {
        LogTrace("[SNMP Stage 2] Qualified %s via snmp-ups (%s, mibs=%s, coverage=%s): %s %s", target, version, mibs,
                 coverage, vendor, model);
        return DeviceDescriptor{"", source, "snmp-ups", target, makeOptions(std::move(o))};
      }
      // Only the first identity is kept, so one from "auto" is not replaced by one from "ietf". It
      // is held back because the RFC 1628 reader may still find a device with readings.
      if (!identityOnly) {
        o["mib_coverage"] = "unsupported_private";
        identityOnly = DeviceDescriptor{"", source, "snmp-ups", target, makeOptions(std::move(o))};
      }
      LogTrace("[SNMP Stage 2] %s matched snmp-ups (mibs=%s) identity (%s %s) but 0 live V/Batt metrics; checking "
               "direct RFC 1628...",
               target, mibs, vendor, model);
    }
  }

  // 3. The agent's own RFC 1628 reader.
  std::vector<std::string> versions;
  if (version == "v3") {
    // An empty community means the v3 probe succeeded and there is nothing to fall back on. With a
    // community, v3 was only assumed for a silent target, so v2c and v1 are tried as well.
    versions = community.empty() ? std::vector<std::string>{"v3"} : std::vector<std::string>{"v3", "v2c", "v1"};
  } else {
    versions = {"v2c", "v1"};
  }
  const snmp::SnmpV2cClient client{kRfc1628Timeout};
  for (const std::string& ver : versions) {
    const bool answers =
        ver == "v3" ? !snmp::WalkSubtreeUniversalWithStatus(target, "v3", community, kUpsMib, 4, v3, kRfc1628Timeout)
                           .values.empty()
                    : client.ProbeIetfRfc1628(target, community, ver);
    // For v3 a single value under the UPS MIB is enough to count as an answer.
    if (!answers) continue;
    const snmp::WalkResult ident =
        snmp::WalkSubtreeUniversalWithStatus(target, ver, community, kUpsIdent, 8, v3, kRfc1628Timeout);
    std::string maker = firstUnder(ident.values, "1.3.6.1.2.1.33.1.1.1.");
    std::string model = firstUnder(ident.values, "1.3.6.1.2.1.33.1.1.2.");
    // The driver may have recognised the maker or model where the standard identity group is
    // blank, so its names fill only the gaps.
    if (identityOnly) {
      if (maker.empty()) maker = optionOr(identityOnly->Options, "vendor");
      if (model.empty()) model = optionOr(identityOnly->Options, "model");
    }
    if (model.empty()) model = "Standard RFC1628 UPS (" + target + ")";
    LogTrace("[SNMP Stage 2] Qualified %s via built-in RFC 1628 table-walk collector (%s): %s %s", target, ver, maker,
             model);
    OptionMap o = {{"snmp_version", ver},
                   {"vendor", maker},
                   {"model", model},
                   {"desc", collector::SanitizeNutModelName(maker, model)},
                   {"sys_oid", oid},
                   {"mib_coverage", "standard_rfc1628"}};
    if (identityOnly) {
      if (auto serial = optionValue(identityOnly->Options, "cached_serial")) o["cached_serial"] = *serial;
    }
    addCredentials(o, ver);
    return DeviceDescriptor{"", source, std::string(kVirtualDriverRfc1628), target, makeOptions(std::move(o))};
  }

  // Returned only now because a device known by name alone is worth less than one the RFC 1628
  // reader can monitor.
  if (identityOnly) return identityOnly;

  // 4. An explicit target with a private sysObjectID waits for a MIB profile.
  if (isExplicit && !oid.empty()) {
    std::string label = !description.empty() ? description : !name.empty() ? name : "Enterprise SNMP UPS (" + target + ")";
    // Cut at a character boundary: 64 bytes may end inside a UTF-8 sequence.
    label = cutDeviceName(label, 64);
    LogTrace("[SNMP Stage 2] Explicit target %s responded with private sysObjectID %s (awaiting MIB profile).", target,
             oid);
    OptionMap o = {{"snmp_version", version}, {"vendor", ""},       {"model", label},
                   {"desc", label},           {"sys_oid", oid},     {"mib_coverage", "unsupported_private"}};
    addCredentials(o, version);
    return DeviceDescriptor{"", source, std::string(kVirtualDriverRfc1628), target, makeOptions(std::move(o))};
  }
  return std::nullopt;
}

std::vector<DeviceDescriptor> NutManager::ScanSNMP(const std::vector<std::string>& communitiesIn,
                                                   const std::vector<std::string>& explicitTargets, bool lanScan,
                                                   const dpapi::SnmpV3Credentials& v3) {
  const std::vector<std::string> communities =
      communitiesIn.empty() ? std::vector<std::string>{"public"} : communitiesIn;
  std::vector<std::string> targets;
  std::set<std::string> explicitSet;
  for (const std::string& t : explicitTargets) {
    std::string target = trimSpace(t);
    if (target.empty() || explicitSet.contains(target)) continue;
    explicitSet.insert(target);
    targets.push_back(std::move(target));
  }
  if (lanScan) {
    // Seeded with the explicit targets, so an address that is also on the LAN is probed once and
    // keeps its explicit treatment.
    std::set<std::string> listed(targets.begin(), targets.end());
    for (std::string& ip : getLocalLanIPs()) {
      if (listed.insert(ip).second) targets.push_back(std::move(ip));
    }
  }
  const bool v3On = v3Usable(v3);
  LogTrace("SNMP Scan initiated across %d target IP(s), communities=%d, v3Enabled=%v", targets.size(),
           communities.size(), v3.Enabled);
  if (targets.empty()) return {};

  // Stage 1: who answers, and to what.
  std::mutex liveMu;
  std::vector<liveHost> live;
  const snmp::SnmpV2cClient client{kStage1ClientTimeout};
  runBounded(targets.size(), kStage1Parallel, [&](std::size_t i) {
    const std::string& target = targets[i];
    const bool isExplicit = explicitSet.contains(target);
    std::optional<liveHost> host;
    // SNMPv3 credentials go only to targets the user named, never to every address of the LAN.
    if (v3On && isExplicit) {
      const snmp::ProbeV3Result p = snmp::ProbeAgentV3(target, v3, kStage1V3Timeout);
      if (p.ok) host = liveHost{target, "", "v3", p.sysObjectID, isExplicit};
    }
    // Reached by LAN addresses, and by explicit targets whose v3 probe failed or was not made.
    if (!host) {
      const snmp::ProbeResult p = client.ProbeAgent(target, communities);
      if (p.found) host = liveHost{target, p.community, p.version, p.sysObjectID, isExplicit};
    }
    // A silent explicit target still goes on to stage 2, where the waits are longer and the driver
    // gets its own try. The first community goes with it so that a v3 guess can fall back.
    if (!host && isExplicit) {
      host = liveHost{target, communities.front(), v3On ? "v3" : "v2c", "", true};
    }
    if (host) {
      std::lock_guard lk(liveMu);
      // Hosts are added as their probes finish, so the order of live, and later of result, can
      // differ from one scan to the next.
      live.push_back(std::move(*host));
    }
  });
  LogTrace("[SNMP Stage 1] Responsive SNMP agents: %d", live.size());
  if (live.empty()) return {};

  // Stage 2: how each live agent will be monitored.
  std::mutex resultMu;
  std::vector<DeviceDescriptor> result;
  runBounded(live.size(), kStage2Parallel, [&](std::size_t i) {
    const liveHost& h = live[i];
    auto d = qualifySnmpHost(h.ip, h.comm, h.ver, h.sysOID, h.isExplicit, v3);
    if (d) {
      std::lock_guard lk(resultMu);
      result.push_back(std::move(*d));
    }
  });
  LogTrace("SNMP Scan finished: %d UPS/PDU device(s) qualified.", result.size());
  return result;
}

// The scan's two stages for one named endpoint, without threads and with slightly longer probe
// waits. The endpoint counts as explicit throughout, so a private identifier alone can qualify it.
std::optional<DeviceDescriptor> NutManager::QualifySingleSnmpEndpoint(const std::string& targetIn,
                                                                      const std::string& deviceCommunity,
                                                                      const std::vector<std::string>& configured,
                                                                      const dpapi::SnmpV3Credentials& v3) {
  const std::string target = trimSpace(targetIn);
  if (target.empty()) return std::nullopt;
  std::vector<std::string> communities;
  auto add = [&](std::string c) {
    c = trimSpace(c);
    if (!c.empty() && std::find(communities.begin(), communities.end(), c) == communities.end()) {
      communities.push_back(std::move(c));
    }
  };
  // The device's own community goes first, so it also becomes the fallback when nothing answers.
  // Blanks and repeats are skipped.
  add(deviceCommunity);
  for (const std::string& c : configured) add(c);
  if (communities.empty()) communities.push_back("public");
  LogTrace("[SNMP Single-Refresh] Re-qualifying endpoint %s (v3Enabled=%v)...", target, v3.Enabled);
  const bool v3On = v3Usable(v3);
  if (v3On) {
    const snmp::ProbeV3Result p = snmp::ProbeAgentV3(target, v3, kSingleV3Timeout);
    if (p.ok) {
      // A v3 answer that leads to no descriptor does not end the attempt; the communities are
      // tried next.
      if (auto d = qualifySnmpHost(target, "", "v3", p.sysObjectID, true, v3)) return d;
    }
  }
  const snmp::SnmpV2cClient client{kSingleClientTimeout};
  const snmp::ProbeResult p = client.ProbeAgent(target, communities);
  if (p.found) return qualifySnmpHost(target, p.community, p.version, p.sysObjectID, true, v3);
  // Nothing answered the probes, so the endpoint is qualified on the same assumptions the scan
  // makes for a silent explicit target.
  return qualifySnmpHost(target, communities.front(), v3On ? "v3" : "v2c", "", true, v3);
}

}  // namespace vorda::nutmanager
