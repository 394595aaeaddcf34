#include "common/task_runner.h"

#include <exception>
#include <system_error>

namespace vorda {

TaskRunner::TaskRunner(LogFn log, size_t maxTasks) : log_(std::move(log)), max_(maxTasks) {}

TaskRunner::~TaskRunner() { shutdown(); }

bool TaskRunner::spawn(std::string name, Task task) {
  std::lock_guard lk(mu_);
  reapLocked();
  if (stopping_ || running_ >= max_) return false;
  ++running_;
  auto& entry = tasks_.emplace_back();
  Entry* self = &entry;
  try {
    entry.thread = std::jthread([this, self, name = std::move(name), task = std::move(task)](std::stop_token st) {
    std::string failure;
    try {
      task(st);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty() && log_) {
      try {
        log_("background task " + name + " failed: " + failure);
      } catch (...) {
      }
    }
    std::lock_guard lk2(mu_);
    if (!failure.empty()) ++failures_;
    self->done = true;
    --running_;
    cv_.notify_all();
  });
  } catch (const std::system_error&) {
    // No thread could be made (thread or memory limit): undo the count so shutdown never waits
    // for a task that never started.
    tasks_.pop_back();
    --running_;
    return false;
  }
  return true;
}

void TaskRunner::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      // The thread has left its body; joining is immediate.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TaskRunner::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

size_t TaskRunner::failures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

void TaskRunner::waitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

void TaskRunner::shutdown() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& e : tasks_) e.thread.request_stop();
  }
  // Join outside the lock: finishing tasks take it.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
  all.splice(all.end(), tasks_);
  lk.unlock();
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace vorda
