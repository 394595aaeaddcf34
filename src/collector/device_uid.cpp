#include "collector/device_uid.h"

#include <algorithm>
#include <array>

#include "collector/status.h"
#include "common/text.h"

namespace vorda::collector {
namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string gatewayToken(std::string_view gatewayID) {
  std::string g = cleanToken(gatewayID);
  return g.empty() ? "HOST" : g;
}

std::string option(const DeviceOptions* options, const std::string& key) {
  if (!options) return {};
  const auto it = options->find(key);
  return it == options->end() ? std::string() : it->second;
}

// The metric's value as text, trimmed; "" when absent.
std::string metricText(const MetricMap* metrics, const std::string& name) {
  if (!metrics) return {};
  const auto it = metrics->find(name);
  return it == metrics->end() ? std::string() : trimSpace(metricAsText(it->second));
}

std::string joinParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '_';
    out += p;
  }
  return out;
}

}  // namespace

std::string cleanToken(std::string_view s) {
  const std::string t = trimSpace(s);
  std::string out;
  out.reserve(t.size());
  bool inRun = false;
  for (const char c : t) {
    if (isAsciiAlnum(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  const size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

std::string CleanHardwareSerial(std::string_view serial) {
  std::string t = trimSpace(serial);
  std::string probe = toLowerAscii(t);
  const size_t b = probe.find_first_not_of("_- \t\r\n");
  probe = b == std::string::npos ? std::string() : probe.substr(b, probe.find_last_not_of("_- \t\r\n") - b + 1);
  static constexpr std::array<std::string_view, 8> kPlaceholders = {
      "", "na", "n/a", "none", "null", "unset", "unknown", "unavailable"};
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), probe) != kPlaceholders.end()) return {};
  if (probe.find_first_not_of('0') == std::string::npos) return {};
  return t;
}

std::string ExtractCleanSerial(const MetricMap* metrics) {
  if (!metrics) return {};
  for (const char* name : {"device.serial", "ups.serial"}) {
    const auto it = metrics->find(name);
    if (it == metrics->end()) continue;
    std::string s = CleanHardwareSerial(metricAsText(it->second));
    if (!s.empty()) return s;
  }
  return {};
}

std::string SanitizeNutModelName(std::string_view makerIn, std::string_view modelIn) {
  const std::string maker = trimSpace(makerIn);
  std::string model = trimSpace(modelIn);
  if (const size_t at = toLowerAscii(model).find(". send id "); at != std::string::npos && at > 0)
    model = trimSpace(std::string_view(model).substr(0, at));
  if (toLowerAscii(model).starts_with("unknown ") && model.size() > 8)
    model = trimSpace(std::string_view(model).substr(8)) + " UPS";
  if (model.empty()) return maker.empty() ? "Generic Power Device" : maker;
  if (maker.empty()) return model;
  const std::string lowerModel = toLowerAscii(model);
  const std::string lowerMaker = toLowerAscii(maker);
  if (lowerModel.starts_with(lowerMaker)) return model;
  const auto words = splitBlanks(lowerMaker);
  if (!words.empty() && lowerModel.find(words.front()) == std::string::npos) return maker + " " + model;
  return model;
}

bool isBareSlotUID(std::string_view gatewayID, std::string_view uid) {
  const std::string prefix = toLowerAscii(gatewayToken(gatewayID)) + "_ups";
  const std::string u = toLowerAscii(trimSpace(uid));
  if (!u.starts_with(prefix)) return false;
  return std::all_of(u.begin() + static_cast<std::ptrdiff_t>(prefix.size()), u.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string BuildStableDeviceUID(std::string_view gatewayID, std::string_view upsName,
                                 std::string_view source, std::string_view driver,
                                 const DeviceOptions* options, std::string_view port,
                                 const MetricMap* metrics) {
  const std::string g = gatewayToken(gatewayID);

  std::string makerText = metricText(metrics, "device.mfr");
  if (makerText.empty()) makerText = metricText(metrics, "ups.mfr");
  if (makerText.empty()) makerText = option(options, "vendor");
  const std::string m = cleanToken(makerText);

  std::string serial = ExtractCleanSerial(metrics);
  if (serial.empty()) serial = CleanHardwareSerial(option(options, "cached_serial"));
  if (serial.empty()) serial = CleanHardwareSerial(option(options, "serial"));
  const size_t nz = serial.find_first_not_of('0');
  const std::string s = cleanToken(nz == std::string::npos ? std::string_view() : std::string_view(serial).substr(nz));
  if (!s.empty()) return joinParts({g, m, s});

  if (options) {
    const std::string cached = trimSpace(option(options, "cached_uid"));
    if (!cached.empty() && toLowerAscii(cached).starts_with(toLowerAscii(g) + "_") &&
        !isBareSlotUID(gatewayID, cached))
      return cached;
  }

  std::string v = cleanToken(toUpperAscii(option(options, "vendorid")));
  std::string p = cleanToken(toUpperAscii(option(options, "productid")));
  if ((v.empty() || p.empty()) && metrics) {
    if (v.empty() && metrics->contains("ups.vendorid"))
      v = cleanToken(toUpperAscii(metricAsText(metrics->at("ups.vendorid"))));
    if (p.empty() && metrics->contains("ups.productid"))
      p = cleanToken(toUpperAscii(metricAsText(metrics->at("ups.productid"))));
  }

  std::string key;
  if (!v.empty() && !p.empty()) {
    key = "USB_" + v + "_" + p;
  } else {
    std::string_view portView = port;
    std::string trimmedPort = trimSpace(portView);
    if (trimmedPort.starts_with("\\\\.\\")) trimmedPort.erase(0, 4);
    const std::string a = cleanToken(trimmedPort);
    const std::string src = toUpperAscii(trimSpace(source));
    const std::string drv = toLowerAscii(trimSpace(driver));
    const bool snmp = src.starts_with("SNMP") || drv == "snmp-ups" || drv == "ietf-snmp" || drv == "netxml-ups";
    if (snmp && !a.empty()) {
      key = "SNMP_" + a;
    } else if (src.starts_with("COM")) {
      const std::string d = cleanToken(driver);
      if (!d.empty() && !a.empty()) key = "SER_" + d + "_" + a;
      else if (!d.empty() || !a.empty()) key = "SER_" + (d.empty() ? a : d);
    }
  }
  if (!key.empty()) return joinParts({g, m, key});
  return joinParts({g, m, cleanToken(upsName)});
}

}  // namespace vorda::collector
