#pragma once
// Bounds the trap receiver's log lines as a whole. A per-sender limit cannot bound the log when
// senders are free to vary their address, so within each interval only the first `perKind`
// lines of each kind are written; the rest are counted, and once the interval is over one
// summary line says how many of each kind were left out. The first lines of every kind stay
// visible, so a real problem (a wrong community, a device that is not registered) still shows.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/mutex.h"

namespace vorda::trapreceiver {

enum class TrapLogKind { Unregistered, OverRate, Refused, Unreadable };
inline constexpr std::size_t kTrapLogKinds = 4;

struct TrapLogLimits {
  Duration interval = std::chrono::seconds(60);
  std::size_t perKind = 10;  // lines of each kind written per interval
};

class TrapLogBudget {
 public:
  TrapLogBudget(const Clock& clock, TrapLogLimits limits);

  struct Verdict {
    bool write = false;   // the line may be written
    std::string summary;  // the summary of an interval that ended: written before the line
  };
  // Counts a line of this kind and says whether it may be written.
  Verdict admit(TrapLogKind kind) EXCLUDES(mu_);
  // The summary of an interval that has ended with lines left out, or empty.
  std::string takeDueSummary() EXCLUDES(mu_);
  // How long until that summary is due; none while no line was left out.
  std::optional<Duration> untilSummary() const EXCLUDES(mu_);

 private:
  std::string rollOverLocked(SteadyTime now) REQUIRES(mu_);

  const Clock& clock_;
  const TrapLogLimits limits_;
  mutable Mutex mu_;
  struct {
    SteadyTime start{};
    bool started = false;
    std::array<std::size_t, kTrapLogKinds> written{};
    std::array<std::size_t, kTrapLogKinds> leftOut{};
  } window_ GUARDED_BY(mu_);
};

}  // namespace vorda::trapreceiver
