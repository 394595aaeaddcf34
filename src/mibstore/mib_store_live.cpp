// Live MIB reads: which modules cover a device, and reading one module's objects from it.
#include <algorithm>
#include <set>

#include "common/text.h"
#include "mibstore/mib_store.h"

namespace vorda::mibstore {

namespace {

using std::chrono::milliseconds;

// Age counts from the discovery walk that filled the entry. Cached reads don't renew it, so even a
// device polled all the time is walked again after 600 seconds.
constexpr auto kLiveCacheTtl = std::chrono::seconds(600);
constexpr size_t kGetBatch = 6;
constexpr auto kGetTimeout = milliseconds(1200);
constexpr int kDynamicWalkRows = 60;
constexpr auto kDynamicWalkTimeout = milliseconds(1000);
constexpr int kDiscoveryWalkRows = 150;
constexpr auto kDiscoveryWalkTimeout = milliseconds(1200);

// OIDs compare as text, not arc by arc, so an OID ending in ".10" sorts before one ending in ".9".
void sortHits(std::vector<MibLiveHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const MibLiveHit& a, const MibLiveHit& b) { return a.oid < b.oid; });
}

}  // namespace

// Picks the modules that cover sysOID, reads each through the cache and merges the hits into one
// metric map. A blank sysOID or a read without hits gives an empty map.
collector::MetricMap MibStore::CollectSupplementalMetrics(const std::string& target, const std::string& snmpVersion,
                                                          const std::string& community,
                                                          const dpapi::SnmpV3Credentials& v3,
                                                          const std::string& sysOID) {
  const std::string oid = trimOid(sysOID);
  if (oid.empty()) return {};
  std::vector<CompiledMibModule> exact, partial;
  {
    // Modules are copied out so that the lock is released before the slow network reads; the read
    // method also takes mu_ itself.
    MutexLock lk(mu_);
    for (const auto& [_, m] : state_.modules) {
      if (m.Objects.empty()) continue;
      const auto cover = moduleCoversSysOID(oid, m);
      if (cover.exact)
        exact.push_back(m);
      else if (cover.partial)
        partial.push_back(m);
    }
  }
  // Partial matches count only when no module matches exactly: with one exact and three partial,
  // one module is read.
  const auto& candidates = exact.empty() ? partial : exact;
  std::vector<MibLiveHit> hits;
  for (const auto& m : candidates) {
    LiveRead r = collectModuleHitsWithStatus(target, snmpVersion, community, true, m, v3);
    // Hits are taken over before the abort check, so what a device sent before failing is still
    // reported.
    hits.insert(hits.end(), std::make_move_iterator(r.hits.begin()), std::make_move_iterator(r.hits.end()));
    if (r.aborted) break;  // a dead device costs one time-out, not one per module
  }
  if (hits.empty()) return {};
  return buildSupplementalMapFromHits(hits);
}

// With useCache, a fresh cached OID set is read first, and a discovery walk runs only when there
// is none or it yields no hits. Without it, the cache is neither read nor written. When aborted is
// set, hits may still hold a partial result.
MibStore::LiveRead MibStore::collectModuleHitsWithStatus(const std::string& target, const std::string& snmpVersion,
                                                         const std::string& community, bool useCache,
                                                         const CompiledMibModule& module,
                                                         const dpapi::SnmpV3Credentials& v3) {
  const CompiledMibModule m = normalizeCompiledModule(module);
  LiveRead out;
  if (m.Objects.empty()) return out;
  const std::string key = target + "|" + m.ModuleName;

  // Gives nullopt for an OID that the module doesn't define, which drops foreign rows a walk
  // brings back.
  const auto toHit = [&m](const std::string& rawOid, const snmp::SnmpValue& v) -> std::optional<MibLiveHit> {
    const std::string oid = trimOid(rawOid);
    ObjectLookup found = lookupObjectInModule(oid, m);
    if (!found.found) return std::nullopt;
    return MibLiveHit{oid, found.instanceSuffix, std::move(found.def), v};
  };

  if (useCache) {
    std::optional<cachedLiveOidSet> cached;
    {
      MutexLock lk(mu_);
      auto it = state_.liveCache.find(key);
      // An entry aged exactly 600 seconds is already stale. The entry is copied, so it stays
      // usable after the lock is released.
      if (it != state_.liveCache.end() && clock_.steadyNow() - it->second.updatedAt < kLiveCacheTtl &&
          (!it->second.staticOIDs.empty() || !it->second.dynamicRoots.empty()))
        cached = it->second;
    }
    if (cached) {
      const auto& oids = cached->staticOIDs;
      // Fourteen OIDs go out as batches of 6, 6 and 2; std::min keeps the last one inside the
      // list.
      for (size_t start = 0; start < oids.size(); start += kGetBatch) {
        const std::vector<std::string> batch(oids.begin() + static_cast<std::ptrdiff_t>(start),
                                             oids.begin() + static_cast<std::ptrdiff_t>(std::min(start + kGetBatch, oids.size())));
        snmp::GetResult got = io_.get(target, snmpVersion, community, batch, v3, kGetTimeout);
        if (got.error && snmp::IsTransportError(*got.error)) {
          out.aborted = true;
          return out;
        }
        // An error without values in the first batch ends the read even if it is no transport
        // error. In later batches such an error skips only that batch.
        if (start == 0 && got.values.empty() && got.error) {
          out.hits.clear();
          out.aborted = true;
          return out;
        }
        if (got.error) continue;
        for (const auto& [oid, v] : got.values)
          if (auto h = toHit(oid, v)) out.hits.push_back(std::move(*h));
      }
      // Rows under these roots can change between discoveries, so they are walked afresh instead
      // of fetched by remembered OID.
      for (const auto& root : cached->dynamicRoots) {
        snmp::WalkResult w = io_.walk(target, snmpVersion, community, root, kDynamicWalkRows, v3, kDynamicWalkTimeout);
        if (w.transportFailure) {
          out.aborted = true;
          return out;
        }
        for (const auto& [oid, v] : w.values)
          if (auto h = toHit(oid, v)) out.hits.push_back(std::move(*h));
      }
      if (!out.hits.empty()) {
        sortHits(out.hits);
        return out;
      }
    }
  }

  // Discovery walk of the module's subtrees.
  const auto& roots = m.ObjectSubtrees.empty() ? m.EnterpriseRoots : m.ObjectSubtrees;
  // Roots may overlap; an OID returned by two walks is counted once, for the first.
  std::set<std::string> seen;
  std::vector<std::string> staticOIDs, dynamicRoots;
  for (const auto& root : roots) {
    snmp::WalkResult w = io_.walk(target, snmpVersion, community, root, kDiscoveryWalkRows, v3, kDiscoveryWalkTimeout);
    bool rootIsDynamic = false;
    for (const auto& [rawOid, v] : w.values) {
      const std::string oid = trimOid(rawOid);
      if (!seen.insert(oid).second) continue;
      auto h = toHit(oid, v);
      if (!h) continue;
      // One dynamic object is enough to have its whole root walked on cached reads.
      if (isDynamicAlarmObject(h->obj))
        rootIsDynamic = true;
      else
        staticOIDs.push_back(oid);
      out.hits.push_back(std::move(*h));
    }
    if (rootIsDynamic) dynamicRoots.push_back(trimOid(root));
    // Rows received before the failure are kept, but returning here leaves the cache untouched, so
    // an incomplete OID set is never stored.
    if (w.transportFailure) {
      sortHits(out.hits);
      out.aborted = true;
      return out;
    }
  }
  sortHits(out.hits);
  std::sort(staticOIDs.begin(), staticOIDs.end());
  std::sort(dynamicRoots.begin(), dynamicRoots.end());
  // std::unique removes only neighbouring duplicates, so the sort must come first.
  dynamicRoots.erase(std::unique(dynamicRoots.begin(), dynamicRoots.end()), dynamicRoots.end());
  // An empty discovery isn't stored, so the next call walks again.
  if (useCache && (!staticOIDs.empty() || !dynamicRoots.empty())) {
    MutexLock lk(mu_);
    state_.liveCache[key] = cachedLiveOidSet{std::move(staticOIDs), std::move(dynamicRoots), clock_.steadyNow()};
  }
  return out;
}

}  // namespace vorda::mibstore
