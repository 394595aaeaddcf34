/*
 * Limits log lines about failed history writes, separately for each kind. The decision is made
 * under the mutex; the log callback runs after its release, so a slow callback does not hold up
 * other writers.
 */
#include "app/history_faults.h"

#include "common/gofmt.h"

namespace vorda::app {

HistoryWriteFaults::HistoryWriteFaults(Clock& clock, std::function<void(const std::string&)> log, Duration interval)
    : clock_(clock), log_(std::move(log)), interval_(interval) {}

void HistoryWriteFaults::noteFailure(const std::string& kind, const Error& e) {
  uint64_t earlier = 0;
  {
    std::lock_guard lk(mu_);
    KindState& k = kinds_[kind];
    const SteadyTime now = clock_.steadyNow();
    // With ten minutes, failures at minutes 0, 3 and 7 give one line, and one at minute 10 logs
    // again, adding "2 more".
    if (k.lastLine && now - *k.lastLine < interval_) {
      ++k.unreported;
      return;
    }
    earlier = k.unreported;
    k.unreported = 0;
    k.lastLine = now;
  }
  if (!log_) return;
  std::string line = gofmt("[History] %s could not be written to disk: %v", kind, e);
  if (earlier > 0) line += gofmt(" (%d more failed writes since the last report)", earlier);
  log_(line);
}

}  // namespace vorda::app
