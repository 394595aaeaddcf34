#include "trapreceiver/trap_receiver.h"

#include "common/gofmt.h"

namespace vorda::trapreceiver {

std::unique_ptr<TrapReceiver> TrapReceiver::NewTrapReceiver(mibstore::MibStore*, Callback onTrap, LogFn log) {
  return std::unique_ptr<TrapReceiver>(new TrapReceiver(std::move(onTrap), std::move(log)));
}

Status TrapReceiver::StartOrRebind(bool enabled, int64_t port) {
  std::lock_guard lk(mu_);
  if (port < 1 || port > 65535) port = 162;
  if (!enabled) {
    if (log_) log_("SNMP Trap Receiver disabled in configuration.");
    return {};
  }
  return fail(gofmt("SNMP trap reception is not available in this build (port %d)", port));
}

void TrapReceiver::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
}

void TrapReceiver::SyncDevices(const std::vector<nutmanager::DeviceDescriptor>&,
                               const std::map<std::string, std::string>&, const std::vector<std::string>&,
                               const dpapi::SnmpV3Credentials&) {
  std::lock_guard lk(mu_);
}

}  // namespace vorda::trapreceiver
