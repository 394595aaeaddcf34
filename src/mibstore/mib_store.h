#pragma once
// The MIB library as the core sees it. Until vendor MIB import lands, no profile covers any
// device and nothing is added to a reading.

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "collector/telemetry.h"
#include "dpapi/credentials.h"

namespace vorda::mibstore {

struct ProfileInfo {
  bool found = false;
  std::string moduleName;
  std::string source;  // "user_import" or "cloud_signed"
};

class MibStore {
 public:
  // Creates the folder mibs/imported in the state folder; never fails.
  static std::unique_ptr<MibStore> NewMibStore(const std::filesystem::path& appRoot);

  ProfileInfo ProfileInfoForSysOID(std::string_view sysOID) const;
  collector::MetricMap CollectSupplementalMetrics(const std::string& target, const std::string& snmpVersion,
                                                  const std::string& community,
                                                  const dpapi::SnmpV3Credentials& v3,
                                                  const std::string& sysOID);
  void ClearCloudCooldown();

 private:
  explicit MibStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  mutable std::shared_mutex mu_;
};

}  // namespace vorda::mibstore
