#pragma once
// The desktop shell on Linux: the page server, the window model, the launch URL, the quit
// signals and the single-instance hand-over, driven by one blocking run().
//
//   shell::ShellOptions o;
//   o.title = "VordaAgent v1.0 (Powered by NUT Driver)";
//   o.pagePath = root / "frontend/dist/index.html";
//   o.startHidden = minimized;
//   o.instanceLock = &lock;                        // taken before the App was built
//   o.onSecondInstanceLaunch = [&](const shell::LaunchRequest& l) { ... };
//   o.onStartup = [&](shell::Shell& s) { ... };   // s is the context for window calls/events
//   o.onBeforeClose = [&](shell::Shell&) { ... };
//   o.onShutdown = [&](shell::Shell&) { ... };
//   shell::Shell sh(std::move(o));
//   sh.bind("GetDashboardState", [&](const Json& args) -> Result<Json> { ... });
//   Status st = sh.run();                          // returns after SIGTERM/SIGINT or quit()
//
// run(): start the page server on 127.0.0.1 (free port); write a fresh launch URL to the 0600
// file "launch-url" of the runtime folder (never to the log); onStartup; start taking later
// launches; show the window unless startHidden; wait for quit() or SIGTERM/SIGINT; stop taking
// later launches; onBeforeClose (it cannot veto); onShutdown (page events still reach the
// page); stop the server; remove the launch files; return. Hooks run on the thread that
// called run(); their exceptions are caught and logged.
//
// Showing the window opens the page with a fresh launch URL in the default browser when a
// display exists. The URL never appears on a command line: xdg-open gets a 0600 file
// "open.html" in the runtime folder that forwards the browser to it. Without a display the
// launch-URL file is the way in. A used link is replaced at once; when the replacement cannot
// be written (a full disk) the file is removed, and the next showing of the window or the next
// later launch writes a fresh link.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/unique_fd.h"
#include "shell/browser.h"
#include "shell/page_server.h"
#include "shell/single_instance.h"
#include "shell/window.h"

namespace vorda::shell {

class Shell;

struct ShellOptions {
  std::string title;
  std::filesystem::path pagePath;
  std::filesystem::path iconPath;  // served as /favicon.ico; empty: none
  bool startHidden = false;
  // Folder of the launch files; empty: userRuntimeDir().
  std::filesystem::path runtimeDir;

  std::function<void(Shell&)> onStartup;
  std::function<void(Shell&)> onBeforeClose;
  std::function<void(Shell&)> onShutdown;

  // Optional: a lock that acquire()d as the primary instance. Later launches are delivered to
  // onSecondInstanceLaunch one after the other on the lock's thread, from after onStartup
  // until the quit begins.
  SingleInstanceLock* instanceLock = nullptr;
  std::function<void(const LaunchRequest&)> onSecondInstanceLaunch;

  // Opens things in the browser; empty: launchDetached (xdg-open). Tests inject a recorder.
  Launcher launcher;
  // Whether a display exists; empty: hasDisplay().
  std::optional<bool> display;
  LogFn log;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // A method the page may call; see PageServer::bind. Before or during run().
  Status bind(std::string name, BoundMethod method);
  // A page event with one JSON payload; dropped before run() started the server.
  void emit(std::string_view event, const Json& payload);

  // Window actions (thread-safe). show() opens the page when a display exists.
  void show();
  void unminimise();
  void setAlwaysOnTop(bool on);
  void hide();
  WindowState windowState() const;

  // Opens an https link in the default browser; anything else is refused.
  Status openLink(std::string_view url);

  // Blocks until the shell is asked to quit; see above. One run per Shell.
  Status run();
  // Asks run() to end (thread-safe, also before run()).
  void quit();

  // Valid while run() serves.
  int port() const;
  std::filesystem::path launchFile() const;

 private:
  void log(const std::string& line) const;
  void presentWindow();
  void refreshLaunchFile();
  // Writes a fresh launch link unless the file holds one that was not used yet.
  void ensureLaunchFile();
  void runHook(const char* name, const std::function<void(Shell&)>& hook);

  ShellOptions opts_;
  platform::UniqueFd quitFd_;  // declared before the server and window: closed after both are gone
  std::unique_ptr<PageServer> server_;
  Window window_;
  std::filesystem::path dir_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> ran_{false};
  mutable std::mutex fileMu_;
  bool linkCurrent_ = false;  // fileMu_: the launch file holds a link that was not used yet
};

}  // namespace vorda::shell
