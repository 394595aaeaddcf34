/*
 * Derives a device identifier that stays the same across readings, from the most specific evidence
 * available: hardware serial, then a cached identifier, then USB ids or a network or serial port,
 * and last the slot name. Each part passes through the same token cleaning, so spelling
 * differences in separators do not produce a second identifier. The serial path works on views
 * into the metrics, the options or a caller's spill string, which must all outlive those views;
 * the rarer fallbacks build ordinary strings.
 */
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

// Never empty, so an identifier always has a first part and the prefix checks below have something
// to match.
std::string gatewayToken(std::string_view gatewayID) {
  std::string g = cleanToken(gatewayID);
  return g.empty() ? "HOST" : g;
}

std::string option(const DeviceOptions* options, std::string_view key) {
  if (!options) return {};
  const auto it = options->find(key);
  return it == options->end() ? std::string() : it->second;
}

// The view points into the map's own string and is valid only while options is unchanged.
std::string_view optionView(const DeviceOptions* options, std::string_view key) {
  if (!options) return {};
  const auto it = options->find(key);
  return it == options->end() ? std::string_view() : std::string_view(it->second);
}

// The metric's value as text, trimmed; "" when absent. A number is written into spill.
std::string_view metricTextView(const MetricMap* metrics, std::string_view name, std::string& spill) {
  if (!metrics) return {};
  const auto it = metrics->find(name);
  if (it == metrics->end()) return {};
  if (const auto* text = std::get_if<std::string>(&it->second)) return trimSpaceView(*text);
  // The returned view points into spill, so the caller must keep spill alive and unmodified while
  // using the view.
  spill = metricAsText(it->second);
  return trimSpaceView(spill);
}

// Appends the clean token of s (see cleanToken) to out.
void appendCleanToken(std::string& out, std::string_view s) {
  // Only text added by this call is trimmed at the end; what out already held stays. For example "
  // AB--12/ " appends "AB_12".
  const size_t start = out.size();
  bool inRun = true;  // no separator at the start
  for (const char c : trimSpaceView(s)) {
    if (isAsciiAlnum(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  if (out.size() > start && out.back() == '_') out.pop_back();  // nor at the end
}

// Appends "_" and the clean token of s to a non-empty out; nothing when that token is empty.
void appendPart(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  out += '_';
  appendCleanToken(out, s);
  // The length is still mark + 1 when the token was empty, so the separator is taken back too.
  if (out.size() == mark + 1) out.resize(mark);
}

// The serial without the placeholder forms, as a view of serial; "" for a placeholder.
std::string_view cleanSerialView(std::string_view serial) {
  const std::string_view t = trimSpaceView(serial);
  // The serial without its outer separators, compared without regard to case.
  constexpr std::string_view kOuter = "_- \t\r\n";
  const size_t b = t.find_first_not_of(kOuter);
  if (b == std::string_view::npos) return {};
  // Only the comparison ignores outer separators: "-N/A-" has the core "N/A" and is rejected,
  // while "_AB12" is returned with its underscore.
  const std::string_view core = t.substr(b, t.find_last_not_of(kOuter) - b + 1);
  static constexpr std::array<std::string_view, 7> kPlaceholders = {"na",    "n/a",     "none",       "null",
                                                                     "unset", "unknown", "unavailable"};
  for (const std::string_view p : kPlaceholders)
    if (equalFoldAscii(core, p)) return {};
  if (core.find_first_not_of('0') == std::string_view::npos) return {};
  return t;
}

// The first usable serial of device.serial, then ups.serial, as a view; a number is written
// into spill. "" when none.
std::string_view metricSerialView(const MetricMap* metrics, std::string& spill) {
  if (!metrics) return {};
  for (std::string_view name : {"device.serial", "ups.serial"}) {
    const auto it = metrics->find(name);
    if (it == metrics->end()) continue;
    std::string_view s;
    if (const auto* text = std::get_if<std::string>(&it->second)) {
      s = cleanSerialView(*text);
    } else {
      spill = metricAsText(it->second);
      s = cleanSerialView(spill);
    }
    // A placeholder in device.serial does not end the search; ups.serial still gets its turn, and
    // may then overwrite spill because no view into it is in use.
    if (!s.empty()) return s;
  }
  return {};
}

std::string joinParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t size = 0;
  for (const auto p : parts) size += p.size() + 1;
  out.reserve(size);
  for (const auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '_';
    out += p;
  }
  return out;
}

}  // namespace

std::string cleanToken(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendCleanToken(out, s);
  return out;
}

std::string CleanHardwareSerial(std::string_view serial) { return std::string(cleanSerialView(serial)); }

std::string ExtractCleanSerial(const MetricMap* metrics) {
  std::string spill;
  return std::string(metricSerialView(metrics, spill));
}

std::string SanitizeNutModelName(std::string_view makerIn, std::string_view modelIn) {
  const std::string maker = trimSpace(makerIn);
  std::string model = trimSpace(modelIn);
  // The position found in the lower-case copy is valid in model because ASCII folding keeps the
  // length. Text that starts with the marker is not cut, as nothing would remain.
  if (const size_t at = toLowerAscii(model).find(". send id "); at != std::string::npos && at > 0)
    model = trimSpace(std::string_view(model).substr(0, at));
  // "Unknown 1500VA" becomes "1500VA UPS"; the 8 is the length of "unknown " with its blank.
  if (toLowerAscii(model).starts_with("unknown ") && model.size() > 8)
    model = trimSpace(std::string_view(model).substr(8)) + " UPS";
  if (model.empty()) return maker.empty() ? "Generic Power Device" : maker;
  if (maker.empty()) return model;
  const std::string lowerModel = toLowerAscii(model);
  const std::string lowerMaker = toLowerAscii(maker);
  if (lowerModel.starts_with(lowerMaker)) return model;
  // The maker is added only when its first word is missing from the model: "Acme Power" with
  // "Smart Acme 5" stays "Smart Acme 5", but with "Smart 5" gives "Acme Power Smart 5".
  const auto words = splitBlanks(lowerMaker);
  if (!words.empty() && lowerModel.find(words.front()) == std::string::npos) return maker + " " + model;
  return model;
}

bool isBareSlotUID(std::string_view gatewayID, std::string_view uid) {
  const std::string prefix = toLowerAscii(gatewayToken(gatewayID)) + "_ups";
  const std::string u = toLowerAscii(trimSpace(uid));
  if (!u.starts_with(prefix)) return false;
  // Digits are optional, since all_of holds for an empty range: for gateway "gw-1", both
  // "GW_1_UPS" and "gw_1_ups2" match, but "gw_1_ups2_x" does not.
  return std::all_of(u.begin() + static_cast<std::ptrdiff_t>(prefix.size()), u.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string BuildStableDeviceUID(std::string_view gatewayID, std::string_view upsName,
                                 std::string_view source, std::string_view driver,
                                 const DeviceOptions* options, std::string_view port,
                                 const MetricMap* metrics) {
  // Asked for on every reading: the serial shape is built in place, from views.
  std::string makerSpill, serialSpill;
  // makerText and serial may both point into spill strings and are used together below, hence one
  // spill for each. Reusing makerSpill for ups.mfr is fine because the first view was empty.
  std::string_view makerText = metricTextView(metrics, "device.mfr", makerSpill);
  if (makerText.empty()) makerText = metricTextView(metrics, "ups.mfr", makerSpill);
  if (makerText.empty()) makerText = optionView(options, "vendor");

  // A serial read from the device wins over a cached one, and that over a configured one.
  std::string_view serial = metricSerialView(metrics, serialSpill);
  if (serial.empty()) serial = cleanSerialView(optionView(options, "cached_serial"));
  if (serial.empty()) serial = cleanSerialView(optionView(options, "serial"));
  // Leading zeros are dropped, so "000123" and "123" give the same identifier.
  const size_t nz = serial.find_first_not_of('0');
  const std::string_view serialDigits = nz == std::string_view::npos ? std::string_view() : serial.substr(nz);
  {
    std::string uid;
    uid.reserve(gatewayID.size() + makerText.size() + serialDigits.size() + 2);
    appendCleanToken(uid, gatewayID);
    if (uid.empty()) uid = "HOST";
    const size_t withGateway = uid.size();
    appendPart(uid, makerText);
    const size_t withMaker = uid.size();
    appendPart(uid, serialDigits);
    // Returns only if the serial added something. Gateway "gw1", maker "Acme" and serial "0012"
    // give "gw1_Acme_12"; a serial with no letters or digits, such as "##", falls through to the
    // next shapes.
    if (uid.size() > withMaker) return uid;
    uid.resize(withGateway);
  }

  const std::string g = gatewayToken(gatewayID);
  const std::string m = cleanToken(makerText);

  if (options) {
    const std::string cached = trimSpace(option(options, "cached_uid"));
    // A cached identifier counts only if it carries this gateway's prefix and names more than a
    // slot; otherwise one made under another gateway name, or before better evidence was known,
    // would stick.
    if (!cached.empty() && toLowerAscii(cached).starts_with(toLowerAscii(g) + "_") &&
        !isBareSlotUID(gatewayID, cached))
      return cached;
  }

  // Upper case makes "0a1b" and "0A1B" the same id. Options come first; metrics fill in only the
  // half that is missing.
  std::string v = cleanToken(toUpperAscii(option(options, "vendorid")));
  std::string p = cleanToken(toUpperAscii(option(options, "productid")));
  if ((v.empty() || p.empty()) && metrics) {
    if (v.empty() && metrics->contains("ups.vendorid"))
      v = cleanToken(toUpperAscii(metricAsText(metrics->at("ups.vendorid"))));
    if (p.empty() && metrics->contains("ups.productid"))
      p = cleanToken(toUpperAscii(metricAsText(metrics->at("ups.productid"))));
  }

  std::string key;
  // Both halves are required; a single id falls through to the port rules.
  if (!v.empty() && !p.empty()) {
    key = "USB_" + v + "_" + p;
  } else {
    std::string_view portView = port;
    std::string trimmedPort = trimSpace(portView);
    if (trimmedPort.starts_with("\\\\.\\")) trimmedPort.erase(0, 4);
    const std::string a = cleanToken(trimmedPort);
    const std::string src = toUpperAscii(trimSpace(source));
    const std::string drv = toLowerAscii(trimSpace(driver));
    // Either the source or the driver name is enough to mark a network device, whose port text
    // then becomes the key: "ups.lan:161" gives "SNMP_ups_lan_161".
    const bool snmp = src.starts_with("SNMP") || drv == "snmp-ups" || drv == "ietf-snmp" || drv == "netxml-ups";
    if (snmp && !a.empty()) {
      key = "SNMP_" + a;
    } else if (src.starts_with("COM")) {
      const std::string d = cleanToken(driver);
      // Driver and port are both used when present, and either one alone is accepted.
      if (!d.empty() && !a.empty()) key = "SER_" + d + "_" + a;
      else if (!d.empty() || !a.empty()) key = "SER_" + (d.empty() ? a : d);
    }
  }
  if (!key.empty()) return joinParts({g, m, key});
  // The slot name is the last resort, so this identifier changes when the slot is renamed.
  // joinParts leaves out an empty maker without doubling the separator.
  return joinParts({g, m, cleanToken(upsName)});
}

}  // namespace vorda::collector
