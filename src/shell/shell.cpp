/*
 * Runs the shell from start to orderly shutdown around one page server. run() prepares the private
 * folder, starts the server, publishes a launch link in a file, then sleeps on an eventfd until
 * quit() or a signal writes to it. Links work once, so the file is rewritten whenever one is used,
 * and browser windows get a link of their own. serving_ gates events, link files and windows,
 * while fileMu_ guards the files and linkCurrent_.
 */
#include "shell/shell.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"
#include "shell/runtime_dir.h"

namespace vorda::shell {
namespace fs = std::filesystem;

namespace {

// The quit descriptor of the running shell, for the signal handler (one shell runs at a time).
std::atomic<int> gQuitFd{-1};

// Does only what is allowed in a signal handler: a lock-free load and a write. errno is restored
// because the interrupted code may be about to read it.
void onQuitSignal(int) {
  const int saved = errno;
  const int fd = gQuitFd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved;
}

// Routes SIGTERM and SIGINT to the eventfd for the lifetime of the object. The descriptor is
// published before the handlers go in and withdrawn after the old ones are back, so our handler
// finds it set while installed.
class QuitSignals {
 public:
  explicit QuitSignals(int fd) {
    gQuitFd.store(fd);
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    // Restarts interrupted system calls elsewhere in the process; poll is not restarted by it,
    // hence the EINTR case in run().
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
  }
  ~QuitSignals() {
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    gQuitFd.store(-1);
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

// Works on one input character at a time, so an ampersand it produces is not escaped again: "a&b"
// gives "a&amp;b". Single quotes pass unchanged, so attribute values must stand in double quotes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Shell::Shell(ShellOptions options)
    : opts_(std::move(options)), window_([this] { presentWindow(); }) {
  // Non-blocking, so neither a signal handler nor quit() can hang in write. A failure here
  // surfaces only in run().
  quitFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!opts_.launcher) opts_.launcher = launchDetached;
  PageServerOptions po;
  po.pagePath = opts_.pagePath;
  po.iconPath = opts_.iconPath;
  po.log = opts_.log;
  // Each used link leaves the file stale, so the server's callback replaces it at once.
  po.onLaunchUsed = [this] { refreshLaunchFile(); };
  server_ = std::make_unique<PageServer>(std::move(po));
  // The page's own window actions; they need the bridge only. Binding fails only on a bad or
  // repeated name, and these two are fixed and distinct.
  (void)server_->bindRuntime("WindowHide", [this](const Json& args) -> Result<Json> {
    if (!args.is_array() || !args.empty()) return fail("no arguments are taken");
    hide();
    return Json(nullptr);
  });
  (void)server_->bindRuntime("BrowserOpenURL", [this](const Json& args) -> Result<Json> {
    if (!args.is_array() || args.size() != 1 || !args[0].is_string()) return fail("expected one link");
    if (auto st = openLink(args[0].get<std::string>()); !st) return fail(st.error());
    return Json(nullptr);
  });
}

// The server's callbacks capture this, so it is stopped before any member is destroyed.
Shell::~Shell() {
  server_->stop();
}

void Shell::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

Status Shell::bind(std::string name, BoundMethod method) { return server_->bind(std::move(name), std::move(method)); }

// Events outside the serving period are dropped and do not reach the replay buffer either.
void Shell::emit(std::string_view event, const Json& payload) {
  if (!serving_.load()) return;
  server_->emit(event, payload);
}

void Shell::show() { window_.show(); }
void Shell::unminimise() { window_.unminimise(); }
void Shell::setAlwaysOnTop(bool on) { window_.setAlwaysOnTop(on); }
void Shell::hide() { window_.hide(); }
WindowState Shell::windowState() const { return window_.state(); }

// The check comes before the launcher, so a refused link starts no process. The link travels as
// one list element.
Status Shell::openLink(std::string_view url) {
  if (auto st = checkExternalLink(url); !st) return st;
  if (auto st = opts_.launcher({"xdg-open", std::string(url)}); !st) {
    return fail(Error::wrap("open link in browser", st.error()));
  }
  return {};
}

int Shell::port() const { return server_->port(); }

fs::path Shell::launchFile() const { return dir_ / "launch-url"; }

void Shell::refreshLaunchFile() {
  if (!serving_.load()) return;
  std::lock_guard lk(fileMu_);
  // Cleared first so that either failure below leaves it false and ensureLaunchFile() tries again.
  linkCurrent_ = false;
  auto url = server_->newLaunchUrl();
  if (!url) {
    log(fmt::format("[UI] Cannot make a launch link: {}", url.error().message()));
    return;
  }
  if (auto st = writeFileAtomic(launchFile(), *url + "\n", 0600); !st) {
    // What the file holds (if anything) was used already: better no file than a dead link.
    std::error_code ec;
    fs::remove(launchFile(), ec);
    log(fmt::format("[UI] Cannot write the launch link file ({}); a later launch or opening the window writes a "
                    "fresh one",
                    st.error().message()));
    return;
  }
  linkCurrent_ = true;
}

void Shell::ensureLaunchFile() {
  {
    // The lock ends with this block because refreshLaunchFile() takes the same mutex. Two callers
    // may both refresh; the later file simply replaces the earlier.
    std::lock_guard lk(fileMu_);
    if (linkCurrent_) return;
  }
  refreshLaunchFile();
}

void Shell::presentWindow() {
  if (!serving_.load()) return;
  // The link file may have been used up while the disk was full: opening again makes a new one.
  ensureLaunchFile();
  const bool display = opts_.display.value_or(hasDisplay());
  if (!display) {
    log(fmt::format("[UI] No display: open the page with the link in {}", launchFile().string()));
    return;
  }
  // A separate link from the one in the launch file, so the browser does not use that one up.
  auto url = server_->newLaunchUrl();
  if (!url) {
    log(fmt::format("[UI] Cannot make a launch link: {}", url.error().message()));
    return;
  }
  // The link stays off every command line (others can read those): the browser gets a private
  // file that forwards it.
  const fs::path opener = dir_ / "open.html";
  // The page forwards after 0 seconds; the anchor remains for a browser that does not follow the
  // refresh.
  const std::string html = fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url={0}\">"
      "<title>{1}</title><a href=\"{0}\">{1}</a>\n",
      htmlEscape(*url), htmlEscape(opts_.title.empty() ? "VordaAgent" : opts_.title));
  {
    // Held for the write only; the launcher runs without it.
    std::lock_guard lk(fileMu_);
    if (auto st = writeFileAtomic(opener, html, 0600); !st) {
      log(fmt::format("[UI] Cannot write {}: {}", opener.string(), st.error().message()));
      return;
    }
  }
  if (auto st = opts_.launcher({"xdg-open", opener.string()}); !st) {
    log(fmt::format("[UI] Cannot open the browser ({}); the link is in {}", st.error().message(),
                    launchFile().string()));
  }
}

// Exceptions end here, so a failing hook cannot skip the wait loop or the clean-up in run().
void Shell::runHook(const char* name, const std::function<void(Shell&)>& hook) {
  if (!hook) return;
  try {
    hook(*this);
  } catch (const std::exception& e) {
    log(fmt::format("[UI] {} hook failed: {}", name, e.what()));
  } catch (...) {
    log(fmt::format("[UI] {} hook failed", name));
  }
}

Status Shell::run() {
  // The exchange lets exactly one caller through, even with several threads; a run that fails
  // later still counts.
  if (ran_.exchange(true)) return fail("the shell runs only once");
  if (!quitFd_) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  if (opts_.runtimeDir.empty()) {
    auto d = userRuntimeDir();
    if (!d) return fail(d.error());
    dir_ = *d;
  } else {
    dir_ = opts_.runtimeDir;
    if (auto st = ensurePrivateDir(dir_); !st) return fail(Error::wrap("shell", st.error()));
  }

  // In place before the server starts and until run() returns: a signal during start-up stays in
  // the eventfd counter, and one during clean-up does not cut it short.
  QuitSignals signals(quitFd_.get());
  if (auto st = server_->start(); !st) return st;
  // Must precede refreshLaunchFile(), which returns without writing while this is false.
  serving_.store(true);
  refreshLaunchFile();
  log(fmt::format("[UI] Page server on 127.0.0.1:{}; launch link in {}", server_->port(), launchFile().string()));

  // Runs before later launches are taken and before the window is shown. A quit() from the hook is
  // kept and ends the loop at its first poll.
  runHook("start-up", opts_.onStartup);
  if (opts_.instanceLock != nullptr) {
    auto cb = opts_.onSecondInstanceLaunch;
    auto handOver = [this, cb](const LaunchRequest& l) {
      // A later launch is how a user without a window asks for the page again.
      ensureLaunchFile();
      if (cb) cb(l);
    };
    // Failure here costs only the hand-over; the shell carries on.
    if (auto st = opts_.instanceLock->serve(handOver, [this](const std::string& line) { log(line); }); !st) {
      log(fmt::format("[UI] Later launches cannot be taken: {}", st.error().message()));
    }
  }
  if (!opts_.startHidden) show();

  while (true) {
    pollfd pfd{quitFd_.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log(fmt::format("[UI] Shell wait failed: {}", std::strerror(errno)));
      break;
    }
    uint64_t v = 0;
    // One read takes the whole counter and resets it: three quit requests give v = 3 and a single
    // exit. A failed read goes back to waiting.
    if (::read(quitFd_.get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) break;
  }

  // Later launches stop first, then the hooks run while the page server still answers and events
  // still flow. serving_ falls before the files are removed, so later refresh calls return early.
  if (opts_.instanceLock != nullptr) opts_.instanceLock->stopServing();
  runHook("before-close", opts_.onBeforeClose);
  runHook("shutdown", opts_.onShutdown);
  serving_.store(false);
  server_->stop();
  {
    std::lock_guard lk(fileMu_);
    std::error_code ec;
    fs::remove(launchFile(), ec);
    fs::remove(dir_ / "open.html", ec);
  }
  return {};
}

// Only adds to the counter; the teardown happens on the thread inside run(). A call before run()
// is remembered.
void Shell::quit() {
  if (!quitFd_) return;
  const uint64_t one = 1;
  (void)!::write(quitFd_.get(), &one, sizeof one);
}

}  // namespace vorda::shell
