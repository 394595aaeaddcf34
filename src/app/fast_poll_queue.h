#pragma once
// Fast-poll requests: 16 slots of reason texts; senders never block, a full queue drops the
// request; only the monitoring loop takes from it, waiting on the queue, a timer and the stop
// signals at once.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/clock.h"

namespace vorda::app {

class FastPollQueue {
 public:
  static constexpr size_t kSlots = 16;

  enum class Wake { Timer, FastPoll, Stopped };
  struct WakeResult {
    Wake kind = Wake::Timer;
    std::string reason;  // the request's reason when kind is FastPoll
  };

  // False (and nothing queued) when all slots are taken.
  bool push(std::string reason);
  std::optional<std::string> pop();
  size_t size() const;

  // Waits with a new timer of d on the clock until the timer ends, a request is queued (taken
  // at once when one is already waiting) or either stop token is triggered. One waiter at a time.
  WakeResult waitForWake(Clock& clock, Duration d, std::stop_token a, std::stop_token b = {});

 private:
  mutable std::mutex mu_;
  std::deque<std::string> items_;
  std::stop_source* waiter_ = nullptr;  // the running wait's wake-up, under mu_
};

}  // namespace vorda::app
