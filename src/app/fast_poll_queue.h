#pragma once
// Fast-poll requests: 16 slots of reason texts; senders never block, a full queue drops the
// request; only the monitoring loop takes from it.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vorda::app {

class FastPollQueue {
 public:
  static constexpr size_t kSlots = 16;
  // False (and nothing queued) when all slots are taken.
  bool push(std::string reason);
  std::optional<std::string> pop();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> items_;
};

}  // namespace vorda::app
