#pragma once
// The MIB store's trap and object lookups as the trap decoder asks for them.

#include "mibstore/mib_store.h"
#include "trapreceiver/trap_decoder.h"

namespace vorda::trapreceiver {

class MibStoreTrapLookup : public TrapMibLookup {
 public:
  explicit MibStoreTrapLookup(const mibstore::MibStore& store) : store_(store) {}
  std::optional<MibTrapInfo> LookupTrap(std::string_view oid) const override;
  std::optional<MibObjectInfo> LookupObject(std::string_view oid) const override;

 private:
  const mibstore::MibStore& store_;
};

}  // namespace vorda::trapreceiver
