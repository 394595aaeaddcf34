/*
 * Lets callers sleep in real or simulated time, with a stop token able to end the wait early. The
 * fake clock guards wall and steady time with one mutex: a sleeper computes a steady deadline and
 * blocks, and advance() moves both times, then wakes sleepers to recheck it.
 */
#include "common/clock.h"

#include <thread>

namespace vorda {

bool SystemClock::sleepFor(Duration d, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is constantly false, so wait_for yields false on timeout and on stop alike;
  // stop_requested tells them apart.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

WallTime FakeClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

SteadyTime FakeClock::steadyNow() const {
  std::lock_guard lk(mu_);
  return steady_;
}

bool FakeClock::sleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (autoAdvance_) {
    if (stop.stop_requested()) return false;
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    cv_.notify_all();
    return true;
  }
  // The deadline uses steady time, so setWall cannot shorten or lengthen a sleep.
  const SteadyTime deadline = steady_ + d;
  ++sleepers_;
  cv_.notify_all();
  const bool reached = cv_.wait(lk, stop, [&] { return steady_ >= deadline; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::setWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

void FakeClock::setAutoAdvance(bool on) {
  {
    std::lock_guard lk(mu_);
    autoAdvance_ = on;
  }
  cv_.notify_all();
}

int FakeClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace vorda
