#include "app/fast_poll_queue.h"

namespace vorda::app {

bool FastPollQueue::push(std::string reason) {
  std::lock_guard lk(mu_);
  if (items_.size() >= kSlots) return false;
  items_.push_back(std::move(reason));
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

}  // namespace vorda::app
