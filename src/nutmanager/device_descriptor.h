#pragma once
// One registered device: the registry entry of the whole agent.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorda::nutmanager {

// Device options: an immutable map shared between readers; changed only by replacing the
// pointer with a modified copy. Null means "no options".
using OptionMap = std::map<std::string, std::string, std::less<>>;  // looked up by views without a copy
using DeviceOptions = std::shared_ptr<const OptionMap>;

struct DeviceDescriptor {
  std::string UpsName;  // slot name "ups%d"
  std::string Source;   // "USB (%s:%s)", "COM (%s)", "SNMP (%s)", ...
  std::string Driver;   // NUT driver program name, or "win-hid-ups" / "ietf-snmp"
  std::string Port;
  DeviceOptions Options;  // JSON key "options"

  friend bool operator==(const DeviceDescriptor& a, const DeviceDescriptor& b) {
    const bool sameOptions = (a.Options == b.Options) ||
                             (a.Options && b.Options && *a.Options == *b.Options) ||
                             (!a.Options && b.Options && b.Options->empty()) ||
                             (a.Options && !b.Options && a.Options->empty());
    return a.UpsName == b.UpsName && a.Source == b.Source && a.Driver == b.Driver &&
           a.Port == b.Port && sameOptions;
  }
};

inline constexpr std::string_view kVirtualDriverHid = "win-hid-ups";
inline constexpr std::string_view kVirtualDriverRfc1628 = "ietf-snmp";

inline bool isVirtualDriver(std::string_view driver) {
  return driver == kVirtualDriverHid || driver == kVirtualDriverRfc1628;
}

inline DeviceOptions makeOptions(OptionMap m) { return std::make_shared<const OptionMap>(std::move(m)); }

// The value of key, or nullopt when the key (or the whole map) is absent.
inline std::optional<std::string> optionValue(const DeviceOptions& opts, std::string_view key) {
  if (!opts) return std::nullopt;
  auto it = opts->find(key);
  if (it == opts->end()) return std::nullopt;
  return it->second;
}

// The value of key, or an empty text.
inline std::string optionOr(const DeviceOptions& opts, std::string_view key, std::string_view fallback = {}) {
  // Asked several times per reading: the value is copied once, not through an optional.
  if (!opts) return std::string(fallback);
  const auto it = opts->find(key);
  return it == opts->end() ? std::string(fallback) : it->second;
}

// A copy of opts with key set to value (opts itself is never changed).
inline DeviceOptions withOption(const DeviceOptions& opts, std::string key, std::string value) {
  OptionMap m = opts ? *opts : OptionMap{};
  m[std::move(key)] = std::move(value);
  return makeOptions(std::move(m));
}

// A copy of opts without key.
inline DeviceOptions withoutOption(const DeviceOptions& opts, std::string_view key) {
  OptionMap m = opts ? *opts : OptionMap{};
  m.erase(std::string(key));
  return makeOptions(std::move(m));
}

}  // namespace vorda::nutmanager
