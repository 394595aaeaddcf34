// Entry point: parse the command line, take the single-instance lock, build the application
// object and hand it to the desktop shell.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_root.h"
#include "app/automation_args.h"
#include "app/command_line.h"
#include "app/page_calls.h"
#include "app/setup_firewall.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "tray/desktop_tray.h"

namespace {
namespace fs = std::filesystem;
using vorda::fail;
using vorda::Result;
using vorda::json::Json;

class ShellAdapter final : public vorda::app::ShellContext {
 public:
  explicit ShellAdapter(vorda::shell::Shell& s) : s_(s) {}
  void emit(const std::string& event, const Json& payload) override { s_.emit(event, payload); }
  void show() override { s_.show(); }
  void unminimise() override { s_.unminimise(); }
  void setAlwaysOnTop(bool on) override { s_.setAlwaysOnTop(on); }
  void hide() override { s_.hide(); }
  void quit() override { s_.quit(); }

 private:
  vorda::shell::Shell& s_;
};

// The tray icon images: shipped beside the program, else in the source tree (development runs).
fs::path trayIconFolder(const std::string& root) {
  const fs::path inRoot = fs::path(root) / "resources" / "tray";
  std::error_code ec;
  if (fs::is_directory(inRoot, ec)) return inRoot;
  return fs::path(VORDA_SOURCE_DIR) / "resources" / "tray";
}

fs::path pagePath(const std::string& root) {
  const fs::path inRoot = fs::path(root) / "frontend" / "dist" / "index.html";
  std::error_code ec;
  if (fs::exists(inRoot, ec)) return inRoot;
  return fs::path(VORDA_SOURCE_DIR) / "frontend" / "dist" / "index.html";
}

void bindMethods(vorda::shell::Shell& sh, vorda::app::App& app) {
  // Binding fails only on a bad or repeated name; the names are fixed and distinct.
  for (const std::string& name : vorda::app::pageMethodNames()) {
    (void)sh.bind(name, [&app, name](const Json& args) -> Result<Json> {
      // Arguments of the wrong shape are refused before anything runs.
      auto call = vorda::app::preparePageCall(name, args);
      if (!call) return fail(call.error());
      return (*call)(app);
    });
  }
}

int runAgent(const std::vector<std::string>& args, bool consoleMode, bool minimizedMode) {
  signal(SIGPIPE, SIG_IGN);

  // Secrets given as "-" or "@FILE" are read here, by the launch that has the terminal and the
  // file, so they never stand on a command line other users can read.
  auto resolved = vorda::app::resolveSecretArguments(args, vorda::app::readSecretFromStdin);
  if (!resolved) {
    std::fprintf(stderr, "%s\n", resolved.error().message().c_str());
    return 2;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Taken before anything opens a database or moves state, so a later launch never disturbs
  // the running instance.
  vorda::shell::SingleInstanceLock lock(vorda::app::kSingleInstanceKey);
  auto primary = lock.acquire({*resolved, cwd.string()});
  if (!primary) {
    std::fprintf(stderr, "%s\n", primary.error().message().c_str());
    return 1;
  }
  if (!*primary) return 0;

  vorda::app::AppOptions ao;
  ao.appRoot = vorda::app::resolveAppRoot();
  ao.consoleMode = consoleMode;
  ao.minimizedMode = minimizedMode;
  ao.args = *resolved;
  // The desktop icon when a session bus with a status-notifier host and a display exist; else none shows.
  ao.trayBackend = [folder = trayIconFolder(ao.appRoot)] {
    return vorda::tray::chooseTrayBackend({.available = {}, .make = {}, .iconFolder = folder});
  };
  auto app = vorda::app::App::NewApp(ao);

  vorda::shell::ShellOptions so;
  so.title = vorda::app::kWindowTitle;
  so.pagePath = pagePath(ao.appRoot);
  so.iconPath = trayIconFolder(ao.appRoot) / "vorda-agent-normal.svg";
  so.startHidden = minimizedMode;
  so.instanceLock = &lock;
  so.log = [&app](const std::string& line) { app->manager().traceLine(line); };
  std::unique_ptr<ShellAdapter> adapter;
  so.onStartup = [&](vorda::shell::Shell& s) {
    adapter = std::make_unique<ShellAdapter>(s);
    app->startup(adapter.get());
  };
  so.onBeforeClose = [&](vorda::shell::Shell&) { (void)app->beforeClose(); };
  so.onShutdown = [&](vorda::shell::Shell&) { app->shutdown(); };
  so.onSecondInstanceLaunch = [&](const vorda::shell::LaunchRequest& l) {
    app->onSecondInstanceLaunch(l.args, l.workingDir);
  };
  vorda::shell::Shell shell(std::move(so));
  bindMethods(shell, *app);
  auto st = shell.run();
  // Every thread of ours ends before main returns, so none races static destructors.
  app->gracefulTeardown();
  app->joinBackgroundTasks();
  app->detachShell();
  if (!st) throw std::runtime_error(st.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "vorda-agent";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = vorda::app::parseFlags(vorda::app::agentFlags(), args);
  if (auto d = vorda::app::decideFlags(parsed, program); d.exitCode >= 0) {
    std::fputs(d.stderrText.c_str(), stderr);
    return d.exitCode;
  }
  try {
    if (parsed.flag("setup-firewall")) return vorda::app::runSetupFirewallCLI();
    return runAgent(args, parsed.flag("console"), parsed.flag("minimized"));
  } catch (const std::exception& e) {
    char when[64] = {};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", when, e.what());
    return 1;
  }
}
