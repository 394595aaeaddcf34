/*
 * Assembles the support report as one JSON text. BuildReport takes the hardware inventory, reads
 * sanitised tails of the log files, fills the tree, and then shortens the logs step by step until
 * the text fits the upload limit. The remaining functions derive the installation's identifier and
 * turn upload results and error answers into something to display. An unreadable log only leaves
 * its field empty; failing to write the JSON is the one error BuildReport returns.
 */
#include "diagnostics/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "common/gofmt.h"
#include "common/text.h"
#include "diagnostics/sanitize.h"
#include "platform/digest.h"
#include "platform/machine_id.h"
#include "platform/unique_fd.h"

namespace vorda::diagnostics {
namespace fs = std::filesystem;

namespace {

// Fixed for ever: changing it changes every installation's identifier.
constexpr std::string_view kInstallHashPrefix = "vordaagent-install:";
static_assert(kInstallHashPrefix.size() == 19);

// Limits how many driver log names are collected. Sorting happens afterwards, so in a larger
// folder the directory's own order decides which ones are included.
constexpr size_t kMaxDriverLogs = 256;
// Byte budgets tried in turn, largest first. The trace gets the full figure, the upsd log half and
// each driver log a third: 98304 allows 98304, 49152 and 32768.
constexpr std::array<long long, 4> kShrinkSteps = {184320, 98304, 49152, 16384};

// Files that hold secrets on this platform: never read, whatever folder they are found in.
bool refusedLogName(const std::string& lowerBase) {
  if (lowerBase.ends_with(".dat")) return true;  // the sealed secret files
  static const std::array<std::string_view, 4> kNutSecrets = {"ups.conf", "upsd.users", "upsd.conf", "upsmon.conf"};
  return std::find(kNutSecrets.begin(), kNutSecrets.end(), lowerBase) != kNutSecrets.end();
}

std::string rfc3339Utc(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf.data(), n);
}

using platform::sha256Hex;

// A member read with any letter case of its key.
const json::Json* memberFold(const json::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins over one that differs in case, whatever their order in the object.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string textMember(const json::Json& obj, std::string_view key) {
  const json::Json* v = memberFold(obj, key);
  // Missing, non-string and blank values all come back empty, so callers need a single test before
  // trying the next source.
  return v && v->is_string() ? trimSpace(v->get<std::string>()) : std::string();
}

Result<std::string> serialise(const json::Json& j) {
  try {
    // Invalid UTF-8, which a log can easily contain, is replaced; the default handler would throw
    // and lose the report.
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

json::Json toJson(const ReportUploadResult& r) {
  json::Json j = json::Json::object();
  j["success"] = r.success;
  j["report_id"] = r.report_id;
  // The key is left out when the time is unknown, so a reader never gets an empty timestamp.
  if (!r.received_at.empty()) j["received_at"] = r.received_at;
  j["message"] = r.message;
  return j;
}

std::string readLogFileTailSanitized(const fs::path& path, int n) {
  if (refusedLogName(toLowerAscii(path.filename().string()))) return {};
  // No links: a link named like a log could point at a file that holds secrets.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  struct stat st {};
  // The check uses the open descriptor, so it applies to the very file that is read, even if the
  // path is replaced meanwhile. Pipes, devices and empty files end here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (size > kMaxLogReadBytes) {
    // Starts kMaxLogReadBytes before the end, which bounds the work on a huge log; the first line
    // read may therefore be incomplete.
    if (::lseek(fd.get(), static_cast<off_t>(size - kMaxLogReadBytes), SEEK_SET) < 0) return {};
  }
  std::string buf(kMaxLogReadBytes, '\0');
  size_t got = 0;
  // One read may return less than asked, so it repeats until the buffer is full or the file ends.
  // A log that grows meanwhile cannot exceed the buffer, and an interrupted call is tried again.
  while (got < buf.size()) {
    const ssize_t r = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {};
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == 0) return {};
  // Drops the unused zero bytes so that they do not reach the line splitter.
  buf.resize(got);
  return TailAndSanitizeLines(buf, n);
}

std::string ComputeInstallHash(std::string_view guid, const fs::path& machineIdPath) {
  // The configured GUID has priority, and the machine id is read only when it is blank. If neither
  // exists, the hash covers the prefix alone. The result keeps the first 16 hex digits, which is
  // 64 bits.
  std::string id = trimSpace(guid);
  if (id.empty()) {
    if (auto read = platform::readMachineId(machineIdPath)) id = *read;
  }
  std::string data(kInstallHashPrefix);
  data += id;
  return sha256Hex(data).substr(0, 16);
}

Result<std::string> BuildReport(const ReportBuildInput& in, const ReportEnvironment& env) {
  const HostOSVersionInfo os = ReadHostOSVersionInfo(env.inventory);
  const auto usb = CollectUsbPowerInventory(in.ConfiguredUsbHints, env.inventory);
  const auto ports = CollectSerialPortInventory(in.ActiveComPorts, env.inventory);

  std::string trace;
  std::string upsdLog;
  std::vector<std::pair<std::string, std::string>> driverLogs;  // key, tail; in name order
  if (!in.AppRoot.empty()) {
    const fs::path root(in.AppRoot);
    trace = readLogFileTailSanitized(root / "usb_debug_trace.txt", kTraceTailLines);
    const fs::path logDir = root / "nut-engine" / "var" / "log";
    upsdLog = readLogFileTailSanitized(logDir / "upsd.log", kNutLogTailLines);
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(logDir, ec);
    // A missing folder sets ec and yields no names; an error midway stops the loop but keeps the
    // names found so far.
    for (fs::directory_iterator end; !ec && it != end && names.size() < kMaxDriverLogs; it.increment(ec)) {
      std::error_code e2;
      if (it->symlink_status(e2).type() != fs::file_type::regular) continue;
      const std::string name = it->path().filename().string();
      const std::string lower = toLowerAscii(name);
      // The test uses the lower-cased name, but the original is stored because it is needed to
      // open the file.
      if (lower.starts_with("driver_") && lower.ends_with(".log")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string tail = readLogFileTailSanitized(logDir / name, kNutLogTailLines);
      if (tail.empty()) continue;
      std::string key = name;
      // "driver_ups1.log" is reported under the key "ups1". Stripping respects case, so
      // "Driver_ups1.log" keeps its prefix.
      if (key.starts_with("driver_")) key.erase(0, 7);
      if (key.ends_with(".log")) key.erase(key.size() - 4);
      driverLogs.emplace_back(std::move(key), std::move(tail));
    }
  }
  // The trace file is preferred; the in-memory log is used only if the file gave nothing, and goes
  // through the same line limit and sanitising.
  if (trace.empty()) trace = TailAndSanitizeLines(in.InMemoryTraceLog, kTraceTailLines);

  json::Json p = json::Json::object();
  p["schema"] = kReportSchema;
  const std::string trigger = trimSpace(in.Trigger);
  p["trigger"] = trigger.empty() ? "manual_ui" : trigger;
  p["command_id"] = trimSpace(in.CommandID);
  const std::string version = trimSpace(in.AgentVersion);
  p["agent_version"] = version.empty() ? "1.0" : version;
  p["generated_at"] = rfc3339Utc(env.now);
  p["paired"] = in.Paired;
  const std::string gateway = trimSpace(in.GatewayID);
  p["gateway_id"] = gateway.empty() ? trimSpace(in.Hostname) : gateway;
  p["hostname"] = trimSpace(in.Hostname);
  p["install_hash"] = ComputeInstallHash(in.MachineGUID, env.machineIdPath);

  json::Json system = json::Json::object();
  system["os"] = "linux";
  system["arch"] = os.arch;
  system["windows_caption"] = os.caption;
  system["windows_build"] = os.build;
  system["engine_status"] = trimSpace(in.EngineStatus);
  system["cloud_connected"] = in.CloudConnected;
  system["trap_receiver_status"] = trimSpace(in.TrapReceiverStatus);
  p["system"] = std::move(system);

  json::Json hw = json::Json::object();
  hw["usb_power_devices"] = json::Json::array();
  for (const auto& d : usb) hw["usb_power_devices"].push_back(toJson(d));
  hw["serial_ports"] = json::Json::array();
  for (const auto& s : ports) hw["serial_ports"].push_back(toJson(s));
  hw["configured_devices"] = json::Json::array();
  for (const auto& d : in.ConfiguredDevices) {
    json::Json j = json::Json::object();
    j["name"] = trimSpace(d.name);
    j["bus"] = trimSpace(d.bus);
    j["driver"] = trimSpace(d.driver);
    j["vendor"] = SanitizeDiagnosticText(trimSpace(d.vendor));
    j["model"] = SanitizeDiagnosticText(trimSpace(d.model));
    j["online"] = d.online;
    hw["configured_devices"].push_back(std::move(j));
  }
  hw["loaded_mibs"] = json::Json::array();
  for (const auto& m : in.LoadedMibs) {
    json::Json j = json::Json::object();
    j["file_name"] = m.file_name;
    j["enterprise_oid"] = m.enterprise_oid;
    j["verified"] = m.verified;
    hw["loaded_mibs"].push_back(std::move(j));
  }
  p["hardware_inventory"] = std::move(hw);

  // Rebuilds the logs from the full tails on each call, so a smaller budget cuts the original text
  // and not an already shortened one. Zero means no cut.
  auto fillLogs = [&](long long v) {
    json::Json logs = json::Json::object();
    logs["usb_debug_trace"] = v > 0 ? TruncateTailBytes(trace, v) : trace;
    logs["upsd_log"] = v > 0 ? TruncateTailBytes(upsdLog, v / 2) : upsdLog;
    logs["driver_logs"] = json::Json::object();
    for (const auto& [key, tail] : driverLogs) logs["driver_logs"][key] = v > 0 ? TruncateTailBytes(tail, v / 3) : tail;
    p["logs"] = std::move(logs);
  };
  fillLogs(0);
  auto text = serialise(p);
  if (!text) return text;
  // The size is tested before each cut, so the report keeps the largest logs that fit. The rest of
  // the tree is left untouched.
  for (long long v : kShrinkSteps) {
    if (text->size() <= kMaxReportBytes) return text;
    fillLogs(v);
    text = serialise(p);
    if (!text) return text;
  }
  if (text->size() <= kMaxReportBytes) return text;
  // Many driver logs add up even at the smallest budget: 16384 / 3 is 5461 bytes each, and 256 of
  // them come to about 1.4 million. Dropping them keeps the trace and the upsd log.
  p["logs"]["driver_logs"] = json::Json::object();
  return serialise(p);
}

// Looks for a sentence in error.message, then in error itself if it is a string, then in the
// top-level message. A blank text moves on to the next place. An HTML page from a proxy is not
// JSON and gives "Diagnostic service returned HTTP 502."
std::string extractDiagErrorMessage(long status, std::string_view body) {
  const std::string fallback = gofmt("Diagnostic service returned HTTP %d.", status);
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return fallback;
  const json::Json& obj = *parsed;
  if (const json::Json* err = memberFold(obj, "error")) {
    if (err->is_object()) {
      if (auto m = textMember(*err, "message"); !m.empty()) return m;
    } else if (err->is_string()) {
      if (auto m = trimSpace(err->get<std::string>()); !m.empty()) return m;
    }
  }
  if (auto m = textMember(obj, "message"); !m.empty()) return m;
  return fallback;
}

}  // namespace vorda::diagnostics
