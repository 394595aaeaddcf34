// The engine start of every operation that changes the device list, and its retry: an engine
// that could not start (a full disk, a missing program) is tried again from the monitoring loop
// until it runs, instead of leaving every NUT device unread for good.

#include <algorithm>

#include "app/app.h"
#include "common/gofmt.h"

namespace vorda::app {

namespace {

constexpr Duration kFirstRetryPause = std::chrono::seconds(2);
// Short enough that the devices read again within a minute of the cause going away.
constexpr Duration kLongestRetryPause = std::chrono::seconds(30);
constexpr Duration kRetryWarmup = std::chrono::seconds(20);

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

Status App::startEngineFor(DeviceList& devices) {
  const Status written = manager_->WriteConfigs(devices);
  if (!written) LogTrace("Failed writing NUT configuration: %v", written.error());
  // Started even on a stale configuration: the devices it still holds are read meanwhile.
  const Status started = manager_->StartEngine(devices);  // what failed is in the trace log too
  const Status& result = !written ? written : started;
  if (!result) {
    scheduleEngineRetry(result.error());
    return result;
  }
  engineRetry_ = {};
  return {};
}

void App::cancelEngineRetry() { engineRetry_ = {}; }

void App::scheduleEngineRetry(const Error& e) {
  EngineRetry& r = engineRetry_;
  r.pause = r.pending ? std::min(r.pause * 2, kLongestRetryPause) : kFirstRetryPause;
  r.pending = true;
  r.nextTry = clock_.steadyNow() + r.pause;
  LogTrace("NUT engine not running (%v); next start attempt in %d s.", e, wholeSeconds(r.pause));
}

void App::retryEngineStartIfDue() {
  if (!engineRetry_.pending || clock_.steadyNow() < engineRetry_.nextTry) return;
  DeviceList devices;
  {
    MutexLock lk(mu_);
    devices = registry_.devices;
  }
  if (devices.empty()) {
    cancelEngineRetry();
    return;
  }
  const int attempt = ++engineRetry_.attempts;
  LogTrace("Retrying the NUT engine start for %d device(s) (attempt %d)...", devices.size(), attempt);
  if (!startEngineFor(devices)) return;  // scheduled again, with a longer pause
  {
    MutexLock lk(mu_);
    engine_.engineWarmupUntil = clock_.steadyNow() + kRetryWarmup;
  }
  LogTrace("NUT engine started after %d retry attempt(s).", attempt);
}

}  // namespace vorda::app
