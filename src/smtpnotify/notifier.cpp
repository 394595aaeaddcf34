#include "smtpnotify/notifier.h"

#include "common/text.h"

namespace vorda::smtpnotify {

void Notifier::RemoveDeviceState(const std::string& deviceUID) {
  const std::string id = trimSpace(deviceUID);
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  states_.erase(id);
}

}  // namespace vorda::smtpnotify
