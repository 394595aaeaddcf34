#pragma once
// The diagnostics component as the core sees it. Until reports land it uploads nothing.

#include <chrono>
#include <mutex>
#include <set>
#include <string>

namespace vorda::diagnostics {

class Manager {
 public:
  const std::chrono::seconds manualCooldown{30};
  const std::chrono::seconds reportTimeout{15};
  const std::chrono::seconds anonymousTimeout{5};

 private:
  std::mutex mu_;
  std::set<std::string> sentAnonymousHashes_;
};

}  // namespace vorda::diagnostics
