#pragma once
// Pieces of the SNMP discovery that need no network: the LAN address list, the adapter filter,
// the telemetry test of a driver dump and the snmp-ups words for the SNMPv3 settings. The scan
// itself (ScanSNMP, QualifySingleSnmpEndpoint) is part of NutManager.
//
// Network safety: the scan's LAN targets come from one source, NutManagerOptions::lanTargets
// (tests give loopback addresses only); by default it is lanAddressesFromInterfaces over the
// system's interfaces. Whatever the source gives, at most kMaxLanTargets addresses are probed,
// and the system source never leaves the /24 of an interface address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nutmanager/oneshot_dump.h"

namespace vorda::nutmanager {

inline constexpr std::size_t kMaxLanTargets = 1024;
inline constexpr std::size_t kStage1Parallel = 64;
inline constexpr std::size_t kStage2Parallel = 12;

// One network interface as the LAN list sees it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool addressesFailed = false;        // its addresses could not be listed
  std::vector<std::string> addresses;  // textual IPv4 or IPv6 addresses
};

// The system's interfaces (getifaddrs); nullopt when they cannot be listed.
std::optional<std::vector<NetInterface>> listSystemInterfaces();

// prefix.1 .. prefix.254 of each new /24 of an usable IPv4 address (the address itself left
// out), at most kMaxLanTargets addresses.
std::vector<std::string> lanAddressesFromInterfaces(const std::vector<NetInterface>& interfaces);

// True for virtual, tunnel, loopback and Bluetooth adapter names.
bool isVirtualAdapter(std::string_view name);

// True when the dump holds a live electrical value above 0.
bool hasRealSnmpTelemetry(const DumpVars& vars);

// A name cut to at most maxBytes bytes at a character boundary, blanks trimmed.
std::string cutDeviceName(std::string_view name, std::size_t maxBytes = 64);

}  // namespace vorda::nutmanager
