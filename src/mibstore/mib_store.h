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
#include <functional>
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
#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "dpapi/credentials.h"
#include "mibstore/mib_module.h"
#include "mibstore/mib_live.h"
#include "mibstore/smi_parser.h"
#include "portal/portal.h"
#include "snmp/library.h"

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

  friend bool operator==(const MibWritableAction&, const MibWritableAction&) = default;
};
json::Json toJson(const MibWritableAction& a);

struct SnmpControlDiscovery {
  std::vector<MibWritableAction> actions;
  std::optional<bool> remoteControlEnabled;  // what the card says of its remote-control setting
};

// The action an enumeration value of a writable object stands for, if any.
std::optional<MibWritableAction> classifyMibEnumAction(int64_t value, std::string_view label, const MibObjectDef& obj);
// Writable objects never offered as controls (agent, trap, schedule and network settings).
bool isAdminOrScheduleWritableObject(std::string_view name);

// One SNMP device an import is tried on.
struct ActiveSnmpDeviceTarget {
  std::string UpsName;
  std::string Target;
  std::string SnmpVersion;
  std::string Community;
  std::string SysOID;
  int64_t CurrentVars = 0;
};

struct MibImportResult {
  bool Success = false;
  std::string ModuleName;
  std::string EnterpriseOID;
  int64_t ObjectsParsed = 0;
  int64_t TrapsParsed = 0;
  int64_t LiveMatchedVars = 0;
  std::string MatchedUpsName;
  std::string Message;
};
json::Json toJson(const MibImportResult& r);

struct CloudUpgradeResult {
  bool Upgraded = false;
  std::string ModuleName;
  std::vector<std::string> UnlockedNutKeys;
  int64_t LiveMibVars = 0;
  int64_t TrapsCount = 0;
};

// Small helpers of the cloud evaluation.
std::vector<std::string> appendUniqueSysOID(std::vector<std::string> list, std::string_view oid);
bool hasMeaningfulMetric(const collector::MetricMap& metrics, const std::string& key);
int countMeaningfulBaseMetrics(const collector::MetricMap& metrics);

// The SNMP reads the store makes; the defaults are the snmp component's (tests count or fail them).
struct MibSnmpIo {
  std::function<snmp::GetResult(const std::string& target, const std::string& version, const std::string& community,
                                const std::vector<std::string>& oids, const dpapi::SnmpV3Credentials& v3,
                                std::chrono::milliseconds timeout)>
      get;
  std::function<snmp::WalkResult(const std::string& target, const std::string& version, const std::string& community,
                                 const std::string& root, int maxRows, const dpapi::SnmpV3Credentials& v3,
                                 std::chrono::milliseconds timeout)>
      walk;
  std::function<snmp::SystemPassport(const std::string& target, const std::string& version,
                                     const std::string& community, const dpapi::SnmpV3Credentials& v3)>
      passport;
};
MibSnmpIo defaultMibSnmpIo();

struct MibStoreOptions {
  // Hex text of the Ed25519 key that verifies signed cloud profiles; empty: the built-in one.
  std::string cloudPubKeyHex;
  // The cloud portal's profile lookups; null: none (no cloud profile is ever fetched).
  std::shared_ptr<portal::PortalClient> portal;
  Clock* clock = nullptr;  // null: the system clock
  MibSnmpIo io;            // empty functions: their defaults
};

// Writes value as two-space-indented JSON to path + ".tmp", flushes it and renames it over path;
// the old path becomes path + ".bak" unless rotateBackup is false.
Status atomicWriteJSON(const std::filesystem::path& path, const json::Json& value, bool rotateBackup = true);

// The built-in verification key of signed cloud profiles; empty when hex does not decode.
std::vector<uint8_t> decodeEd25519PublicKey(std::string_view hex);

class MibStore {
 public:
  // Creates the folder mibs/imported in the state folder (a failure is ignored) and loads both files.
  static std::unique_ptr<MibStore> NewMibStore(const std::filesystem::path& appRoot, MibStoreOptions options = {});

  bool HasProfileForSysOID(std::string_view sysOID) const EXCLUDES(mu_);
  // Exact cover first, else a partial one (enterprise root only).
  ProfileInfo ProfileInfoForSysOID(std::string_view sysOID) const EXCLUDES(mu_);
  // Whether the module of that name covers the sysObjectID, exactly or by enterprise root.
  bool ModuleCoversSysOID(std::string_view moduleName, std::string_view sysOID) const EXCLUDES(mu_);
  std::optional<MibTrapDef> LookupTrap(std::string_view oid) const EXCLUDES(mu_);
  ObjectLookup LookupObject(std::string_view oid) const EXCLUDES(mu_);
  std::vector<LoadedMibEntry> ListLoadedMibs() const EXCLUDES(mu_);
  // modules, objects (distinct OIDs), traps (each trap once), module_names.
  json::Json SummaryStats() const EXCLUDES(mu_);
  SymbolTable collectKnownModuleSymbols() const EXCLUDES(mu_);
  std::optional<CompiledMibModule> moduleByName(std::string_view name) const EXCLUDES(mu_);
  void loadFromDisk() EXCLUDES(mu_);

  Mutex& mutex() const VORDA_THREAD_ATTR(lock_returned(mu_)) { return mu_; }
  // Adds or replaces a module by its name (normalised); the caller rebuilds and saves.
  void putModuleLocked(CompiledMibModule m) REQUIRES(mu_);
  // Also empties the control-action cache.
  void rebuildLookupTablesLocked() REQUIRES(mu_);
  // Writes the cloud file (cloud) or the user index.
  Status saveIndexLocked(bool cloud) REQUIRES(mu_);
  // Live-OID cache of the MIB readers, keyed by device address "|" module name.
  void clearLiveCacheLocked() REQUIRES(mu_) { state_.liveCache.clear(); }
  void dropLiveCacheEntryLocked(const std::string& key) REQUIRES(mu_) { state_.liveCache.erase(key); }
  bool hasLiveCacheEntry(const std::string& key) const EXCLUDES(mu_);

  const std::vector<uint8_t>& cloudPubKey() const { return cloudPubKey_; }
  const std::filesystem::path& baseDir() const { return baseDir_; }
  const std::filesystem::path& importedDir() const { return importedDir_; }

  // ---- live reads (mib_store_live.cpp) ----
  // Raw "mib." values and canonical NUT metrics of the modules covering sysOID (exact covers,
  // else enterprise-root covers); empty when none covers it or nothing was read.
  collector::MetricMap CollectSupplementalMetrics(const std::string& target, const std::string& snmpVersion,
                                                  const std::string& community,
                                                  const dpapi::SnmpV3Credentials& v3,
                                                  const std::string& sysOID) EXCLUDES(mu_);
  struct LiveRead {
    std::vector<MibLiveHit> hits;
    bool aborted = false;  // a transport failure ended the read
  };
  // One module on one device: cached instance GETs plus alarm-table walks, else a discovery walk.
  LiveRead collectModuleHitsWithStatus(const std::string& target, const std::string& snmpVersion,
                                       const std::string& community, bool useCache, const CompiledMibModule& module,
                                       const dpapi::SnmpV3Credentials& v3) EXCLUDES(mu_);

  // ---- import and signed cloud profiles (mib_store_import.cpp) ----
  MibImportResult ImportAndVerifyMibFile(const std::string& fileName, std::string_view content,
                                         const std::vector<ActiveSnmpDeviceTarget>& targets,
                                         const dpapi::SnmpV3Credentials& v3) EXCLUDES(mu_);
  CloudUpgradeResult FetchAndEvaluateCloudProfile(const std::string& baseURL, const std::string& target,
                                                  const std::string& snmpVersion, const std::string& community,
                                                  const dpapi::SnmpV3Credentials& v3, const std::string& sysOID,
                                                  const collector::MetricMap& baseMetrics) EXCLUDES(mu_);
  // A verified module for sysOID from the portal, at most one lookup per sysOID per cooldown.
  std::optional<CompiledMibModule> fetchVerifiedCloudModule(const std::string& baseURL, const std::string& sysOID,
                                                            Duration cooldown) EXCLUDES(mu_);
  // Forgets when each sysObjectID was last looked up in the cloud.
  void ClearCloudCooldown() EXCLUDES(mu_);

  // ---- writable control actions (mib_store_actions.cpp) ----
  SnmpControlDiscovery DiscoverSnmpControlActions(const std::string& target, const std::string& snmpVersion,
                                                  const std::string& community, const std::string& sysOID,
                                                  const dpapi::SnmpV3Credentials& v3, bool forced)
      EXCLUDES(mu_, controlMu_);
  void InvalidateControlCache() EXCLUDES(controlMu_);

 private:
  MibStore(const std::filesystem::path& baseDir, MibStoreOptions options);
  void installImportedModule(CompiledMibModule m, const std::string& fileName, std::string_view content)
      EXCLUDES(mu_);

  const std::filesystem::path baseDir_;
  const std::filesystem::path importedDir_;
  const std::filesystem::path indexPath_;
  const std::filesystem::path cloudPath_;
  const std::vector<uint8_t> cloudPubKey_;
  const std::shared_ptr<portal::PortalClient> portal_;
  Clock& clock_;
  const MibSnmpIo io_;

  struct cachedLiveOidSet {
    std::vector<std::string> staticOIDs;
    std::vector<std::string> dynamicRoots;
    SteadyTime updatedAt{};
  };
  // Lock order: mu_ before controlMu_ (a rebuild empties the control cache).
  mutable Mutex mu_ ACQUIRED_BEFORE(controlMu_);
  struct {
    std::map<std::string, CompiledMibModule> modules;
    std::unordered_map<std::string, MibObjectDef> objectsByOID;
    std::unordered_map<std::string, MibTrapDef> trapsByOID;
    std::map<std::string, cachedLiveOidSet> liveCache;
    std::map<std::string, SteadyTime> checkedCloud;
    // The file on disk did not decode and was loaded from its backup: keep that backup.
    bool userFileBad = false;
    bool cloudFileBad = false;
  } state_ GUARDED_BY(mu_);

  struct cachedControlSet {
    std::vector<MibWritableAction> actions;
    std::optional<bool> remoteCtrlEnabled;
    size_t moduleCount = 0;
    SteadyTime updatedAt{};
  };
  mutable Mutex controlMu_;
  std::map<std::string, cachedControlSet> controlCache_ GUARDED_BY(controlMu_);
};

}  // namespace vorda::mibstore
