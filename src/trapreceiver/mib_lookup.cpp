/*
 * Hands the decoder's OID queries to the MIB store and moves the strings of each hit into the
 * decoder's own structs, with a miss becoming an empty optional.
 */
#include "trapreceiver/mib_lookup.h"

namespace vorda::trapreceiver {

std::optional<MibTrapInfo> MibStoreTrapLookup::LookupTrap(std::string_view oid) const {
  auto def = store_.LookupTrap(oid);
  if (!def) return std::nullopt;
  return MibTrapInfo{std::move(def->Name), std::move(def->Module), std::move(def->Severity), std::move(def->Summary)};
}

std::optional<MibObjectInfo> MibStoreTrapLookup::LookupObject(std::string_view oid) const {
  auto hit = store_.LookupObject(oid);
  // Object lookups report a miss by a flag, unlike the trap lookup above.
  if (!hit.found) return std::nullopt;
  return MibObjectInfo{std::move(hit.def.Name), std::move(hit.def.Module), std::move(hit.def.Description),
                       std::move(hit.def.Enums), std::move(hit.instanceSuffix)};
}

}  // namespace vorda::trapreceiver
