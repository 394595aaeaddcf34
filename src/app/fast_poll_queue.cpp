/*
 * Keeps a bounded first-in, first-out list of reasons and lets a thread sleep until one arrives,
 * the time runs out or either stop token fires. push and waitForWake meet under mu_: the waiter
 * publishes a pointer to its local stop source, and push triggers it.
 */
#include "app/fast_poll_queue.h"

namespace vorda::app {

bool FastPollQueue::push(std::string reason) {
  std::lock_guard lk(mu_);
  if (items_.size() >= kSlots) return false;
  items_.push_back(std::move(reason));
  if (waiter_) waiter_->request_stop();
  return true;
}

std::optional<std::string> FastPollQueue::pop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  std::string r = std::move(items_.front());
  items_.pop_front();
  return r;
}

size_t FastPollQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

FastPollQueue::WakeResult FastPollQueue::waitForWake(Clock& clock, Duration d, std::stop_token a,
                                                     std::stop_token b) {
  const auto stopped = [&] { return a.stop_requested() || b.stop_requested(); };
  if (stopped()) return {Wake::Stopped, {}};
  // The clock sleeps on one stop token; the queue and both stop signals all trigger this one.
  std::stop_source wake;
  {
    std::lock_guard lk(mu_);
    if (!items_.empty()) {
      WakeResult r{Wake::FastPoll, std::move(items_.front())};
      items_.pop_front();
      return r;
    }
    // Set under the same lock as the empty check, so no push can slip between the two unnoticed.
    waiter_ = &wake;
  }
  bool timerEnded = false;
  {
    std::stop_callback onA(a, [&wake] { wake.request_stop(); });
    std::stop_callback onB(b, [&wake] { wake.request_stop(); });
    timerEnded = clock.sleepFor(d, wake.get_token());
  }
  std::lock_guard lk(mu_);
  // Cleared under the lock before wake is destroyed; otherwise push could use a dangling pointer.
  waiter_ = nullptr;
  if (stopped()) return {Wake::Stopped, {}};
  // After a full sleep Timer wins, and a reason queued meanwhile stays for the next wait.
  if (!timerEnded && !items_.empty()) {
    WakeResult r{Wake::FastPoll, std::move(items_.front())};
    items_.pop_front();
    return r;
  }
  return {Wake::Timer, {}};
}

}  // namespace vorda::app
