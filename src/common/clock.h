#pragma once
// Time source for every component with timers. Production uses SystemClock; unit tests use
// FakeClock, whose time moves only when the test says so.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vorda {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // Sleeps for d, or less when the stop token is triggered. Returns false when stopped.
  virtual bool sleepFor(Duration d, std::stop_token stop = {}) = 0;

  // Unix seconds as a floating-point number.
  double unixSeconds() const {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(Duration d, std::stop_token stop = {}) override;

  static SystemClock& instance();
};

// Manual clock for tests. Sleepers wait until advance() moves time past their deadline; with
// autoAdvance set, a sleep moves time forward itself and returns at once.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime now() const override;
  SteadyTime steadyNow() const override;
  bool sleepFor(Duration d, std::stop_token stop = {}) override;

  void advance(Duration d);
  // Steps the wall clock alone (as an NTP correction would); steady time is unchanged.
  void setWall(WallTime t);
  void setAutoAdvance(bool on);
  // Number of threads currently blocked in sleepFor.
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  WallTime wall_;
  SteadyTime steady_;
  bool autoAdvance_ = false;
  int sleepers_ = 0;
};

}  // namespace vorda
