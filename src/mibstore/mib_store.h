#pragma once
// The MIB store: the agent's library of compiled vendor MIB modules.
//
// Files, in the folder mibs of the state folder:
//   compiled_mib_index.json        every module whose source is not "cloud_signed"
//   cloud_verified_profiles.json   every module whose source is "cloud_signed"
//   imported/                      copies of imported MIB files (never read here)
// Each index file is replaced atomically (".tmp", flush, rename); the version before the last
// write stays as ".bak". Loading reads a missing or undecodable file's ".bak" instead, and a
// backup is not overwritten by the next save while the file beside it is the one that failed.
// Missing files give an empty store; the store never logs.
//
// One lock guards everything; operations ending in "Locked" expect the caller to hold it
// (mutex()). Lookups are hash lookups and never wait on network work. Every query returns copies.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/telemetry.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "dpapi/credentials.h"
#include "mibstore/mib_module.h"
#include "mibstore/smi_parser.h"

namespace vorda::mibstore {

struct ProfileInfo {
  bool found = false;
  std::string moduleName;
  std::string source;  // "user_import" or "cloud_signed"
};

// One writable control a device's MIB offers, as the command path runs it.
struct MibWritableAction {
  std::string CommandID;
  std::string Label;
  std::string Description;
  std::string Category;
  bool Dangerous = false;
  std::string ConfirmLevel;
  std::string ConfirmWarning;
  std::string ObjectName;
  std::string EnumLabel;
  std::string OID;
  int SetType = 0;  // the SET's BER tag: 2 integer, 6 object identifier, ...
  int64_t SetInt = 0;
  std::string SetOID;
};

struct SnmpControlDiscovery {
  std::vector<MibWritableAction> actions;
  std::optional<bool> remoteControlEnabled;  // what the card says of its remote-control setting
};

// Writes value as two-space-indented JSON to path + ".tmp", flushes it and renames it over path;
// the old path becomes path + ".bak" unless rotateBackup is false.
Status atomicWriteJSON(const std::filesystem::path& path, const json::Json& value, bool rotateBackup = true);

// The built-in verification key of signed cloud profiles; empty when hex does not decode.
std::vector<uint8_t> decodeEd25519PublicKey(std::string_view hex);

class MibStore {
 public:
  // Creates the folder mibs/imported in the state folder (a failure is ignored) and loads both files.
  static std::unique_ptr<MibStore> NewMibStore(const std::filesystem::path& appRoot);

  bool HasProfileForSysOID(std::string_view sysOID) const EXCLUDES(mu_);
  // Exact cover first, else a partial one (enterprise root only).
  ProfileInfo ProfileInfoForSysOID(std::string_view sysOID) const EXCLUDES(mu_);
  std::optional<MibTrapDef> LookupTrap(std::string_view oid) const EXCLUDES(mu_);
  ObjectLookup LookupObject(std::string_view oid) const EXCLUDES(mu_);
  std::vector<LoadedMibEntry> ListLoadedMibs() const EXCLUDES(mu_);
  // modules, objects (distinct OIDs), traps (each trap once), module_names.
  json::Json SummaryStats() const EXCLUDES(mu_);
  SymbolTable collectKnownModuleSymbols() const EXCLUDES(mu_);
  void loadFromDisk() EXCLUDES(mu_);

  Mutex& mutex() const VORDA_THREAD_ATTR(lock_returned(mu_)) { return mu_; }
  // Adds or replaces a module by its name (normalised); the caller rebuilds and saves.
  void putModuleLocked(CompiledMibModule m) REQUIRES(mu_);
  void rebuildLookupTablesLocked() REQUIRES(mu_);
  // Writes the cloud file (cloud) or the user index.
  Status saveIndexLocked(bool cloud) REQUIRES(mu_);
  // Live-OID cache of the MIB readers, keyed by device address "|" module name.
  void clearLiveCacheLocked() REQUIRES(mu_) { state_.liveCache.clear(); }
  void dropLiveCacheEntryLocked(const std::string& key) REQUIRES(mu_) { state_.liveCache.erase(key); }

  const std::vector<uint8_t>& cloudPubKey() const { return cloudPubKey_; }
  const std::filesystem::path& baseDir() const { return baseDir_; }
  const std::filesystem::path& importedDir() const { return importedDir_; }

  collector::MetricMap CollectSupplementalMetrics(const std::string& target, const std::string& snmpVersion,
                                                  const std::string& community,
                                                  const dpapi::SnmpV3Credentials& v3,
                                                  const std::string& sysOID);
  // Forgets when each sysObjectID was last looked up in the cloud.
  void ClearCloudCooldown() EXCLUDES(mu_);
  // The writable controls of an SNMP device; none until MIB control actions land.
  SnmpControlDiscovery DiscoverSnmpControlActions(const std::string& target, const std::string& snmpVersion,
                                                  const std::string& community, const std::string& sysOID,
                                                  const dpapi::SnmpV3Credentials& v3, bool forced);

 private:
  explicit MibStore(const std::filesystem::path& baseDir);

  const std::filesystem::path baseDir_;
  const std::filesystem::path importedDir_;
  const std::filesystem::path indexPath_;
  const std::filesystem::path cloudPath_;
  const std::vector<uint8_t> cloudPubKey_;

  mutable Mutex mu_;
  struct {
    std::map<std::string, CompiledMibModule> modules;
    std::unordered_map<std::string, MibObjectDef> objectsByOID;
    std::unordered_map<std::string, MibTrapDef> trapsByOID;
    std::map<std::string, std::vector<std::string>> liveCache;
    std::map<std::string, std::chrono::system_clock::time_point> checkedCloud;
    // The file on disk did not decode and was loaded from its backup: keep that backup.
    bool userFileBad = false;
    bool cloudFileBad = false;
  } state_ GUARDED_BY(mu_);
};

}  // namespace vorda::mibstore
