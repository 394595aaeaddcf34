#include "app/app.h"

#include <cstdio>

#include "app/app_root.h"
#include "common/files.h"
#include "common/gofmt.h"

namespace vorda::app {

inline constexpr const char* kVersion = "1.0";

std::unique_ptr<App> App::NewApp(const std::string& appRoot, bool consoleMode, bool minimizedMode, LogFn log) {
  migrateStrayBuildBinState(appRoot);
  AgentConfig cfg = loadAgentConfig(appRoot);
  return std::unique_ptr<App>(new App(appRoot, std::move(cfg), consoleMode, minimizedMode, std::move(log)));
}

App::App(std::string root, AgentConfig cfg, bool consoleMode, bool minimizedMode, LogFn log)
    : appRoot_(std::move(root)),
      cfg_(std::move(cfg)),
      consoleMode_(consoleMode),
      minimizedMode_(minimizedMode),
      log_(std::move(log)),
      tasks_([this](const std::string& s) { logTrace(s); }) {}

void App::logTrace(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
}

AgentConfig App::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

void App::saveConfigToDisk() {
  AgentConfig copy = config();
  (void)writeAgentConfig(appRoot_, copy);  // an unwritable file is ignored, as before
}

void App::startup() {
  (void)makeDirs(stateDir(appRoot_), 0700);
  saveConfigToDisk();
  const AgentConfig cfg = config();
  logTrace(gofmt("VordaAgent v%s (Powered by NUT Driver) initialized at %s (Host: %s)", kVersion, appRoot_,
                 cfg.GatewayID));
}

void App::gracefulTeardown() {
  std::call_once(teardownOnce_, [this] {
    shuttingDown_ = true;
    stopCh_.request_stop();
    std::lock_guard op(opMu_);
    tasks_.shutdown();
  });
}

}  // namespace vorda::app
