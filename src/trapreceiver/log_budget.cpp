/*
 * Counts log lines by kind within one time window that all callers share under the mutex. admit()
 * opens the window, spends each kind's allowance and counts the excess; the first call after the
 * interval closes it and gets the summary. When no further line arrives, untilSummary() tells how
 * long to wait and takeDueSummary() then closes the window instead.
 */
#include "trapreceiver/log_budget.h"

#include <numeric>

#include "common/gofmt.h"

namespace vorda::trapreceiver {

TrapLogBudget::TrapLogBudget(const Clock& clock, TrapLogLimits limits) : clock_(clock), limits_(limits) {}

std::string TrapLogBudget::rollOverLocked(SteadyTime now) {
  std::string summary;
  const auto& n = window_.leftOut;
  const std::size_t total = std::accumulate(n.begin(), n.end(), std::size_t{0});
  if (total > 0) {
    summary = gofmt(
        "SNMP Trap log limit: %d more line(s) not written in the last %d s (unregistered sender %d, over the "
        "per-sender rate %d, refused %d, unreadable %d)",
        total, std::chrono::duration_cast<std::chrono::seconds>(now - window_.start).count(),
        n[static_cast<std::size_t>(TrapLogKind::Unregistered)], n[static_cast<std::size_t>(TrapLogKind::OverRate)],
        n[static_cast<std::size_t>(TrapLogKind::Refused)], n[static_cast<std::size_t>(TrapLogKind::Unreadable)]);
  }
  window_.start = now;
  window_.started = true;
  window_.written.fill(0);
  window_.leftOut.fill(0);
  return summary;
}

TrapLogBudget::Verdict TrapLogBudget::admit(TrapLogKind kind) {
  const SteadyTime now = clock_.steadyNow();
  MutexLock lk(mu_);
  Verdict v;
  // On the first call the counts are all zero, so the roll-over only starts the window and the
  // summary stays empty. A later window starts at the call that closed the last one, not on a
  // fixed grid.
  if (!window_.started || now - window_.start >= limits_.interval) v.summary = rollOverLocked(now);
  const auto k = static_cast<std::size_t>(kind);
  if (window_.written[k] < limits_.perKind) {
    ++window_.written[k];
    v.write = true;
  } else {
    ++window_.leftOut[k];
  }
  return v;
}

std::string TrapLogBudget::takeDueSummary() {
  const SteadyTime now = clock_.steadyNow();
  MutexLock lk(mu_);
  if (!window_.started || now - window_.start < limits_.interval) return {};
  const auto& n = window_.leftOut;
  // With nothing left out the window stays as it is, and the next admit() renews it.
  if (std::accumulate(n.begin(), n.end(), std::size_t{0}) == 0) return {};
  return rollOverLocked(now);
}

std::optional<Duration> TrapLogBudget::untilSummary() const {
  const SteadyTime now = clock_.steadyNow();
  MutexLock lk(mu_);
  const auto& n = window_.leftOut;
  if (!window_.started || std::accumulate(n.begin(), n.end(), std::size_t{0}) == 0) return std::nullopt;
  const SteadyTime due = window_.start + limits_.interval;
  // An overdue summary gives zero, not a negative wait.
  return due > now ? Duration(due - now) : Duration::zero();
}

}  // namespace vorda::trapreceiver
