/*
 * Turns the text a driver run prints into a variable map and decides from that map whether a
 * device answered. The text is cut to a size limit, split into lines and matched against two line
 * forms, which feed the same map through putVar. The verdict needs a sign of a live device as well
 * as telemetry, identity or further variables. The option builder reads the finished map by
 * lower-case name and passes serials through the placeholder filter.
 */
#include "nutmanager/oneshot_dump.h"

#include <re2/re2.h>

#include "common/text.h"

namespace vorda::nutmanager {
namespace {

constexpr std::size_t kMaxDumpBytes = 1u << 20;
constexpr std::size_t kMaxDumpLine = 4096;
constexpr std::size_t kMaxDumpVars = 2048;

// Device text: control characters become blanks.
std::string printable(std::string v) {
  for (char& c : v) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps UTF-8 text from being blanked.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return v;
}

void putVar(DumpVars& vars, std::string key, std::string value) {
  // At the limit a new name is dropped, but a stored name still takes its later value.
  if (vars.size() >= kMaxDumpVars && !vars.contains(key)) return;
  vars[std::move(key)] = printable(std::move(value));
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string stripQuotes(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

bool startsWithAny(std::string_view key, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

OneshotDump validateNutOneshotDump(std::string_view output) {
  static const RE2 kSetInfo(R"re((?i)SETINFO\s+([A-Za-z0-9_.\-]+)\s+"([^"]*)")re");
  static const RE2 kKeyValue(R"(^\s*([a-z]+\.[a-z0-9_.\-]+)\s*:\s*(.+)$)");
  OneshotDump d;
  if (output.size() > kMaxDumpBytes) output = output.substr(0, kMaxDumpBytes);
  if (toLowerAscii(output).find("data stale") != std::string::npos) return d;
  for (std::string_view raw : splitLines(output)) {
    if (raw.size() > kMaxDumpLine) continue;  // no driver prints such a line
    const std::string line = trimSpace(raw);
    std::string key, value;
    // SETINFO may stand anywhere in the line, while the "key: value" form must fill it.
    if (RE2::PartialMatch(line, kSetInfo, &key, &value)) {
      putVar(d.vars, toLowerAscii(key), trimSpace(value));
    } else if (RE2::FullMatch(line, kKeyValue, &key, &value)) {
      putVar(d.vars, toLowerAscii(key), stripQuotes(trimSpace(value)));
    }
  }
  std::string status;
  for (const char* k : {"ups.status", "device.status", "outlet.status"}) {
    auto it = d.vars.find(k);
    if (it != d.vars.end() && !trimSpace(it->second).empty()) {
      status = trimSpace(it->second);
      break;
    }
  }
  const bool device = (!status.empty() && toUpperAscii(status) != "WAIT") || d.vars.contains("input.source");
  if (!device) return d;
  int telemetry = 0;
  int nonDriver = 0;
  for (const auto& [key, value] : d.vars) {
    if (startsWithAny(key, {"input.", "output.", "battery.", "outlet.", "ambient.", "pv."}) ||
        key.ends_with(".mfr") || key.ends_with(".model") || key.ends_with(".serial")) {
      ++telemetry;
    }
    if (!key.starts_with("driver.")) ++nonDriver;
  }
  // ups.status "OL" with nothing but driver.* beside it gives telemetry 0 and nonDriver 1, so it
  // is not valid; adding ups.load makes nonDriver 2 and the dump valid.
  d.valid = telemetry >= 1 || nonDriver > 1;
  return d;
}

std::string cleanDiscoveredSerial(std::string_view serial) {
  const std::string trimmed = trimSpace(serial);
  std::string core = toLowerAscii(trimmed);
  const auto b = core.find_first_not_of("_- \t\r\n");
  if (b == std::string::npos) return {};
  // The core serves the comparison alone: "--N/A--" becomes "n/a" and is rejected, while "-A12-"
  // is returned with its dashes and letter case.
  core = core.substr(b, core.find_last_not_of("_- \t\r\n") - b + 1);
  for (const char* placeholder : {"na", "n/a", "none", "null", "unset", "unknown", "unavailable"}) {
    if (core == placeholder) return {};
  }
  if (core.find_first_not_of('0') == std::string::npos) return {};
  return trimmed;
}

void enrichOptionsFromDumpVars(OptionMap& options, const DumpVars& vars) {
  auto get = [&](const char* k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  std::string serial = cleanDiscoveredSerial(get("device.serial"));
  // A placeholder in device.serial counts as no serial, so ups.serial still gets its turn.
  if (serial.empty()) serial = cleanDiscoveredSerial(get("ups.serial"));
  if (!serial.empty()) options["cached_serial"] = serial;
  const std::string type = trimSpace(get("device.type"));
  if (!type.empty()) options["cached_type"] = type;
}

}  // namespace vorda::nutmanager
