#pragma once
// The object search shared by the store's table and a single module's table.

#include <string>
#include <string_view>

#include "mibstore/mib_module.h"

namespace vorda::mibstore {

// objects maps trimmed OIDs to definitions (std::map or std::unordered_map).
template <typename Map>
ObjectLookup lookupObjectIn(std::string_view oid, const Map& objects) {
  const auto find = [&objects](const std::string& key) -> const MibObjectDef* {
    auto it = objects.find(key);
    return it == objects.end() ? nullptr : &it->second;
  };
  const std::string t = trimOid(oid);
  if (t.empty()) return {};
  if (const MibObjectDef* d = find(t)) return {true, *d, ""};
  // An instance: at most 6 arcs below an object whose OID has at least 7 arcs.
  std::string prefix = t;
  for (int step = 0; step < 6; ++step) {
    const size_t dot = prefix.rfind('.');
    if (dot == std::string::npos || dot == 0) break;
    prefix.resize(dot);
    if (oidArcCount(prefix) < 7) break;
    if (const MibObjectDef* d = find(prefix)) return {true, *d, t.substr(prefix.size() + 1)};
  }
  return {};
}

}  // namespace vorda::mibstore
