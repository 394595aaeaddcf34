#pragma once
// The e-mail alert component as the core sees it. Until SMTP alerts land it sends nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vorda::smtpnotify {

class Notifier {
 public:
  using LogFn = std::function<void(const std::string&)>;

  Notifier(std::filesystem::path appRoot, LogFn log) : appRoot_(std::move(appRoot)), log_(std::move(log)) {}

  void RemoveDeviceState(const std::string& deviceUID);

  const std::chrono::seconds flapCooldown{180};
  const std::chrono::seconds rateWindow{600};
  const int maxPerWindow = 12;

 private:
  std::mutex mu_;
  std::filesystem::path appRoot_;
  LogFn log_;
  std::map<std::string, int> states_;
};

}  // namespace vorda::smtpnotify
