#include "mibstore/mib_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "mibstore/oid_lookup.h"

namespace vorda::mibstore {

namespace {

// Verifies profiles signed by the cloud service (a build setting).
constexpr std::string_view kCloudProfileKeyHex = VORDA_CLOUD_PROFILE_KEY_HEX;

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  return std::filesystem::path(p.string() + std::string(suffix));
}

enum class FileState { Missing, Empty, Good, Bad };

struct LoadedFile {
  FileState state = FileState::Missing;
  CompiledIndexFile index;
};

LoadedFile readIndex(const std::filesystem::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return {};
  if (bytes->empty()) return {FileState::Empty, {}};
  auto decoded = decodeIndexFile(*bytes);
  if (!decoded) return {FileState::Bad, {}};
  return {FileState::Good, std::move(*decoded)};
}

}  // namespace

Status atomicWriteJSON(const std::filesystem::path& path, const json::Json& value, bool rotateBackup) {
  std::string bytes;
  try {
    bytes = json::dump(value, true);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  const auto tmp = withSuffix(path, ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + tmp.string() + ": " + errnoText());
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = errnoText();
      ::close(fd);
      return fail("write " + tmp.string() + ": " + why);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = errnoText();
    ::close(fd);
    return fail("sync " + tmp.string() + ": " + why);
  }
  if (::close(fd) != 0) return fail("close " + tmp.string() + ": " + errnoText());
  std::error_code ec;
  if (rotateBackup && std::filesystem::exists(path, ec))
    (void)std::rename(path.c_str(), withSuffix(path, ".bak").c_str());  // a lost backup does not stop the save
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp.string() + ": " + errnoText());
  return {};
}

std::vector<uint8_t> decodeEd25519PublicKey(std::string_view hex) {
  if (hex.size() != 64) return {};
  std::vector<uint8_t> out;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

MibSnmpIo defaultMibSnmpIo() {
  MibSnmpIo io;
  io.get = [](const std::string& target, const std::string& version, const std::string& community,
              const std::vector<std::string>& oids, const dpapi::SnmpV3Credentials& v3,
              std::chrono::milliseconds timeout) {
    return snmp::GetMultiUniversal(target, version, community, oids, v3, timeout);
  };
  io.walk = [](const std::string& target, const std::string& version, const std::string& community,
               const std::string& root, int maxRows, const dpapi::SnmpV3Credentials& v3,
               std::chrono::milliseconds timeout) {
    return snmp::WalkSubtreeUniversalWithStatus(target, version, community, root, maxRows, v3, timeout);
  };
  io.passport = [](const std::string& target, const std::string& version, const std::string& community,
                   const dpapi::SnmpV3Credentials& v3) {
    return snmp::ReadSystemPassport(target, version, community, v3);
  };
  return io;
}

namespace {
MibSnmpIo completeIo(MibSnmpIo io) {
  MibSnmpIo d = defaultMibSnmpIo();
  if (!io.get) io.get = std::move(d.get);
  if (!io.walk) io.walk = std::move(d.walk);
  if (!io.passport) io.passport = std::move(d.passport);
  return io;
}
}  // namespace

MibStore::MibStore(const std::filesystem::path& baseDir, MibStoreOptions options)
    : baseDir_(baseDir),
      importedDir_(baseDir / "imported"),
      indexPath_(baseDir / "compiled_mib_index.json"),
      cloudPath_(baseDir / "cloud_verified_profiles.json"),
      cloudPubKey_(decodeEd25519PublicKey(options.cloudPubKeyHex.empty() ? kCloudProfileKeyHex
                                                                         : std::string_view(options.cloudPubKeyHex))),
      portal_(std::move(options.portal)),
      clock_(options.clock ? *options.clock : SystemClock::instance()),
      io_(completeIo(std::move(options.io))) {}

std::unique_ptr<MibStore> MibStore::NewMibStore(const std::filesystem::path& appRoot, MibStoreOptions options) {
  // Without the folders the store is empty and imports fail with their own error.
  (void)ensureAgentStateDir(appRoot);
  const auto dir = agentStateDir(appRoot) / "mibs";
  (void)makeDirs(dir / "imported", 0700);
  auto store = std::unique_ptr<MibStore>(new MibStore(dir, std::move(options)));
  store->loadFromDisk();
  return store;
}

void MibStore::loadFromDisk() {
  MutexLock lk(mu_);
  state_.modules.clear();
  state_.liveCache.clear();
  // The cloud file first, so that a module in both files keeps the user index's version.
  for (const bool cloud : {true, false}) {
    const auto& path = cloud ? cloudPath_ : indexPath_;
    LoadedFile f = readIndex(path);
    bool& bad = cloud ? state_.cloudFileBad : state_.userFileBad;
    bad = f.state == FileState::Bad;
    if (f.state == FileState::Missing || f.state == FileState::Bad) {
      LoadedFile b = readIndex(withSuffix(path, ".bak"));
      if (b.state == FileState::Good) f = std::move(b);
    }
    if (f.state != FileState::Good) continue;
    for (auto& [name, m] : f.index.Modules) state_.modules[name] = normalizeCompiledModule(std::move(m));
  }
  rebuildLookupTablesLocked();
}

void MibStore::putModuleLocked(CompiledMibModule m) {
  std::string name = m.ModuleName;
  state_.modules[name] = normalizeCompiledModule(std::move(m));
}

void MibStore::rebuildLookupTablesLocked() {
  std::unordered_map<std::string, MibObjectDef> objects;
  std::unordered_map<std::string, MibTrapDef> traps;
  for (const auto& [_, m] : state_.modules) {
    for (const auto& [key, o] : m.Objects) objects[trimOid(key)] = o;
    for (const auto& [key, t] : m.Traps) {
      traps[trimOid(key)] = t;
      if (!t.AltOID.empty()) traps[trimOid(t.AltOID)] = t;
    }
  }
  state_.objectsByOID = std::move(objects);
  state_.trapsByOID = std::move(traps);
  InvalidateControlCache();
}

Status MibStore::saveIndexLocked(bool cloud) {
  CompiledIndexFile f;
  f.SchemaVersion = 1;
  f.UpdatedAt = utcNowRfc3339();
  for (const auto& [name, m] : state_.modules)
    if ((m.Source == kSourceCloudSigned) == cloud) f.Modules[name] = m;
  bool& bad = cloud ? state_.cloudFileBad : state_.userFileBad;
  // A file that did not decode is no backup: the good one beside it stays until this save holds.
  auto st = atomicWriteJSON(cloud ? cloudPath_ : indexPath_, toJson(f), !bad);
  if (st) bad = false;
  return st;
}

bool MibStore::HasProfileForSysOID(std::string_view sysOID) const {
  const std::string oid = trimOid(sysOID);
  if (oid.empty()) return false;
  MutexLock lk(mu_);
  for (const auto& [_, m] : state_.modules)
    if (moduleCoversSysOID(oid, m).exact) return true;
  return false;
}

ProfileInfo MibStore::ProfileInfoForSysOID(std::string_view sysOID) const {
  const std::string oid = trimOid(sysOID);
  if (oid.empty()) return {};
  MutexLock lk(mu_);
  const CompiledMibModule* partial = nullptr;
  for (const auto& [_, m] : state_.modules) {
    const auto cover = moduleCoversSysOID(oid, m);
    if (cover.exact) return {true, m.ModuleName, m.Source};
    if (cover.partial && !partial) partial = &m;
  }
  if (partial) return {true, partial->ModuleName, partial->Source};
  return {};
}

std::optional<MibTrapDef> MibStore::LookupTrap(std::string_view oid) const {
  const std::string t = trimOid(oid);
  MutexLock lk(mu_);
  auto it = state_.trapsByOID.find(t);
  if (it == state_.trapsByOID.end()) return std::nullopt;
  return it->second;
}

ObjectLookup MibStore::LookupObject(std::string_view oid) const {
  MutexLock lk(mu_);
  return lookupObjectIn(oid, state_.objectsByOID);
}

std::vector<LoadedMibEntry> MibStore::ListLoadedMibs() const {
  std::vector<LoadedMibEntry> out;
  {
    MutexLock lk(mu_);
    for (const auto& [_, m] : state_.modules) {
      LoadedMibEntry e;
      e.FileName = trimSpace(m.FileName);
      if (e.FileName.empty()) e.FileName = m.ModuleName;
      if (!m.EnterpriseRoots.empty())
        e.EnterpriseOID = m.EnterpriseRoots.front();
      else if (!m.VerifiedSysOIDs.empty())
        e.EnterpriseOID = m.VerifiedSysOIDs.front();
      e.Verified = m.Source == kSourceCloudSigned || !m.VerifiedSysOIDs.empty() || !m.Objects.empty();
      out.push_back(std::move(e));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LoadedMibEntry& a, const LoadedMibEntry& b) { return a.FileName < b.FileName; });
  return out;
}

json::Json MibStore::SummaryStats() const {
  size_t modules = 0, objects = 0, traps = 0;
  std::vector<std::string> names;
  {
    MutexLock lk(mu_);
    modules = state_.modules.size();
    objects = state_.objectsByOID.size();
    for (const auto& [_, m] : state_.modules) {
      traps += m.Traps.size();
      names.push_back(fmt::format("{} ({} vars, {} traps)", m.ModuleName, m.Objects.size(), m.Traps.size()));
    }
  }
  std::sort(names.begin(), names.end());
  json::Json j = json::Json::object();
  j["modules"] = modules;
  j["objects"] = objects;
  j["traps"] = traps;
  j["module_names"] = json::textList(names);
  return j;
}

SymbolTable MibStore::collectKnownModuleSymbols() const {
  SymbolTable out;
  MutexLock lk(mu_);
  for (const auto& [_, m] : state_.modules)
    for (const auto& [name, oid] : m.Symbols) out.emplace(name, oid);
  return out;
}

bool MibStore::ModuleCoversSysOID(std::string_view moduleName, std::string_view sysOID) const {
  const std::string oid = trimOid(sysOID);
  if (oid.empty()) return false;
  MutexLock lk(mu_);
  auto it = state_.modules.find(std::string(moduleName));
  if (it == state_.modules.end()) return false;
  const auto cover = moduleCoversSysOID(oid, it->second);
  return cover.exact || cover.partial;
}

std::optional<CompiledMibModule> MibStore::moduleByName(std::string_view name) const {
  MutexLock lk(mu_);
  auto it = state_.modules.find(std::string(name));
  if (it == state_.modules.end()) return std::nullopt;
  return it->second;
}

bool MibStore::hasLiveCacheEntry(const std::string& key) const {
  MutexLock lk(mu_);
  return state_.liveCache.contains(key);
}

void MibStore::ClearCloudCooldown() {
  MutexLock lk(mu_);
  state_.checkedCloud.clear();
}

}  // namespace vorda::mibstore
