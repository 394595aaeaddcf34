#include "mibstore/mib_store.h"

#include "common/paths.h"
#include "common/files.h"
#include "common/text.h"

namespace vorda::mibstore {

std::unique_ptr<MibStore> MibStore::NewMibStore(const std::filesystem::path& appRoot) {
  // Without the folders the store is empty and imports fail with their own error.
  (void)ensureAgentStateDir(appRoot);
  const auto dir = agentStateDir(appRoot) / "mibs";
  (void)makeDirs(dir / "imported", 0700);
  return std::unique_ptr<MibStore>(new MibStore(dir));
}

ProfileInfo MibStore::ProfileInfoForSysOID(std::string_view sysOID) const {
  std::shared_lock lk(mu_);
  std::string oid = trimSpace(sysOID);
  while (!oid.empty() && oid.front() == '.') oid.erase(oid.begin());
  while (!oid.empty() && oid.back() == '.') oid.pop_back();
  // No compiled modules yet: nothing covers any identifier.
  return {};
}

collector::MetricMap MibStore::CollectSupplementalMetrics(const std::string&, const std::string&, const std::string&,
                                                          const dpapi::SnmpV3Credentials&, const std::string&) {
  return {};
}

void MibStore::ClearCloudCooldown() { std::unique_lock lk(mu_); }

SnmpControlDiscovery MibStore::DiscoverSnmpControlActions(const std::string&, const std::string&, const std::string&,
                                                          const std::string&, const dpapi::SnmpV3Credentials&, bool) {
  return {};
}

}  // namespace vorda::mibstore
