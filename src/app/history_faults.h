#pragma once
// Failed writes of the history stores, as the operator sees them: one trace line per kind and
// interval (with the failures since the last line), never one per row, so a full disk does not
// flood the log it cannot write either.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"

namespace vorda::app {

class HistoryWriteFaults {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::minutes(10);

  HistoryWriteFaults(Clock& clock, std::function<void(const std::string&)> log, Duration interval = kDefaultInterval);

  // One failed write of the kind ("Voltage history", "Event history"). Logs it when the kind
  // has no line yet in the current interval; otherwise only counts it for the next line.
  void noteFailure(const std::string& kind, const Error& e);

 private:
  struct KindState {
    std::optional<SteadyTime> lastLine;
    uint64_t unreported = 0;  // failures since lastLine that got no line of their own
  };

  Clock& clock_;
  const std::function<void(const std::string&)> log_;
  const Duration interval_;
  std::mutex mu_;
  std::map<std::string, KindState> kinds_;  // mu_
};

}  // namespace vorda::app
