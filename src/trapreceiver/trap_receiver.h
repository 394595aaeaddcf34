#pragma once
// The SNMP trap receiver as the core sees it. Until the receiver lands it never listens.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "dpapi/credentials.h"
#include "nutmanager/device_descriptor.h"

namespace vorda::mibstore {
class MibStore;
}

namespace vorda::trapreceiver {

// One authorised, decoded trap.
struct IncomingTrapEvent {
  double ReceivedAt = 0;
  std::string SourceAddress;
  int SourcePort = 0;
  std::string Version;
  std::vector<std::string> MatchedUpsNames;
  std::string TrapOID;
  std::map<std::string, std::string> Varbinds;
};

class TrapReceiver {
 public:
  using Callback = std::function<void(const IncomingTrapEvent&)>;
  using LogFn = std::function<void(const std::string&)>;

  static std::unique_ptr<TrapReceiver> NewTrapReceiver(mibstore::MibStore* store, Callback onTrap, LogFn log);

  Status StartOrRebind(bool enabled, int64_t port);
  void Stop();
  void SyncDevices(const std::vector<nutmanager::DeviceDescriptor>& devices,
                   const std::map<std::string, std::string>& uidBySlot, const std::vector<std::string>& communities,
                   const dpapi::SnmpV3Credentials& v3);

 private:
  TrapReceiver(Callback onTrap, LogFn log) : onTrap_(std::move(onTrap)), log_(std::move(log)) {}
  std::mutex mu_;
  Callback onTrap_;
  LogFn log_;
  bool stopped_ = false;
};

}  // namespace vorda::trapreceiver
