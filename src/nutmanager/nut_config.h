#pragma once
// The NUT configuration files as texts, and the checks on every name that reaches them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dpapi/credentials.h"
#include "nutmanager/device_descriptor.h"

namespace vorda::nutmanager {

// NUT's quoted form: double quotes around the value, backslash and double quote escaped with a
// backslash, carriage returns and line feeds dropped.
std::string nutQuote(std::string_view value);

// Slot names as the agent gives them: "ups" and decimal digits.
bool isValidSlotName(std::string_view name);
// A driver program name: letters, digits, '_' and '-'.
bool isValidDriverName(std::string_view name);
// A ups.conf option key: letters, digits, '_', '.' and '-'.
bool isValidOptionKey(std::string_view key);

// Gives "ups<N+1>", "ups<N+2>", ... in list order to devices whose trimmed name is empty, where N
// is the highest number among names that read "ups<number>" (trimmed, any letter case).
void assignSlotNames(std::vector<DeviceDescriptor>& devices);

// Integer option value with a floor: absent, unparsable or below `minimum` gives `minimum`.
int optionIntAtLeast(const DeviceOptions& opts, std::string_view key, int minimum);

struct UpsConf {
  std::string text;
  // One line per device or option left out because a name failed its check (no values).
  std::vector<std::string> skipped;
};

// ups.conf for the devices. v3 holds the SNMPv3 settings to hand to snmp-ups devices whose
// snmp_version is exactly "v3" (nullptr: none, e.g. not enabled or not loadable).
UpsConf renderUpsConf(const std::vector<DeviceDescriptor>& devices, std::string_view binDir,
                      const dpapi::SnmpV3Credentials* v3);

std::string renderNutConf();
// upsd serves every local user over loopback TCP, and each idle connection holds one of its
// MAXCONN slots: the room given is far beyond what the agent uses, so that other users' idle
// connections do not lock the agent's readers out.
inline constexpr size_t kUpsdSpareConnections = 16384;
// Descriptors upsd keeps for itself beside its connections (standard streams, files).
inline constexpr size_t kUpsdOwnDescriptors = 32;

// The open-file limit upsd should run with for a device list of this size.
uint64_t upsdWantedOpenFiles(size_t devices);
// MAXCONN for a device list of this size when upsd may open `openFiles` descriptors: room for
// the drivers, the agent's readers and the spare connections, as far as the limit allows, and
// never less than the drivers plus 32 readers (at least 64).
int upsdMaxConn(size_t devices, uint64_t openFiles);
std::string renderUpsdConf(std::string_view listenIp, int port, int maxConn = 64);
std::string renderUpsdUsers(std::string_view monitorPassword, std::string_view adminPassword);

// The environment of every NUT program: base without any NUT_CONFPATH, NUT_STATEPATH,
// NUT_ALTPIDPATH or PATH entry (names in any letter case), then those four set for the engine.
std::vector<std::string> buildNutEnv(const std::vector<std::string>& base, std::string_view etcDir,
                                     std::string_view statePath, std::string_view pidPath,
                                     std::string_view binDir, std::string_view sbinDir);

}  // namespace vorda::nutmanager
