#pragma once
// The one application object: owns the configuration, the components and the agent's state.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/agent_config.h"
#include "common/task_runner.h"

namespace vorda::app {

class App {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // Resolves nothing itself: takes the application root, moves development state, loads the
  // configuration. Starts nothing.
  static std::unique_ptr<App> NewApp(const std::string& appRoot, bool consoleMode, bool minimizedMode,
                                     LogFn log = {});

  // The shell's start-up hook.
  void startup();
  // The shell's shutdown hook: stops everything once.
  void gracefulTeardown();

  void saveConfigToDisk();

  AgentConfig config() const;
  const std::string& appRoot() const { return appRoot_; }
  bool shuttingDown() const { return shuttingDown_.load(); }

 private:
  App(std::string root, AgentConfig cfg, bool consoleMode, bool minimizedMode, LogFn log);
  void logTrace(const std::string& line) const;

  std::string appRoot_;
  mutable std::mutex mu_;  // state lock
  std::mutex opMu_;        // operation lock, always taken before mu_
  AgentConfig cfg_;
  bool consoleMode_;
  bool minimizedMode_;
  LogFn log_;
  std::atomic<bool> shuttingDown_{false};
  std::stop_source stopCh_;
  std::once_flag teardownOnce_;
  TaskRunner tasks_;
};

}  // namespace vorda::app
