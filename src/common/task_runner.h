#pragma once
// Runs background work on threads it owns: counts the running tasks, catches what they throw,
// and joins them all on shutdown. Nothing is started after shutdown began.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vorda {

class TaskRunner {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using Task = std::function<void(std::stop_token)>;

  explicit TaskRunner(LogFn log = {}, size_t maxTasks = 256);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts the task on a thread of its own. Returns false (and runs nothing) after shutdown
  // began or when maxTasks are already running.
  bool spawn(std::string name, Task task);
  bool spawn(std::string name, std::function<void()> task) {
    return spawn(std::move(name), Task([t = std::move(task)](std::stop_token) { t(); }));
  }

  size_t running() const;
  size_t failures() const;
  // Waits until no task runs.
  void waitIdle();
  // Asks every task to stop, refuses new ones and joins all threads. Idempotent.
  void shutdown();

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };
  void reapLocked();

  LogFn log_;
  size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> tasks_;
  size_t running_ = 0;
  size_t failures_ = 0;
  bool stopping_ = false;
};

}  // namespace vorda
