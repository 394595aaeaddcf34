#pragma once
// Net-SNMP's protocol OIDs for our USM protocol names, shared by the files of this component that
// call the library (requests and trap unpacking). Nothing outside src/snmp includes this header.

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <cstddef>

#include "snmp/library.h"

namespace vorda::snmp {

struct ProtocolOid {
  oid* arcs = nullptr;  // the library's own tables; Net-SNMP's session fields are not const
  std::size_t len = 0;
};

ProtocolOid authOid(AuthProtocol p);
ProtocolOid privOid(PrivProtocol p);

}  // namespace vorda::snmp
