#pragma once
// The MIB library as the core sees it. Until vendor MIB import lands, no profile covers any
// device and nothing is added to a reading.

#include <filesystem>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>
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
  // The writable controls of an SNMP device; none until MIB profiles land.
  SnmpControlDiscovery DiscoverSnmpControlActions(const std::string& target, const std::string& snmpVersion,
                                                  const std::string& community, const std::string& sysOID,
                                                  const dpapi::SnmpV3Credentials& v3, bool forced);

 private:
  explicit MibStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  mutable std::shared_mutex mu_;
};

}  // namespace vorda::mibstore
