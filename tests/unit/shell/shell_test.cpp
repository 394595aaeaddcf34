/*
 * Runs a Shell from startup to quit with a recording launcher in place of real programs, and
 * checks callback order, file modes, window state and the links it hands out. A Fixture supplies
 * options whose callbacks write to its own order list. Tests that need a live shell put the
 * blocking run() on a second thread, wait for the started promise, act on the shell, then ask it
 * to quit and collect the result. The order list is compared after run() has returned, so that
 * read takes no lock.
 */
#include "shell/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "common/files.h"
#include "shell/runtime_dir.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace vorda::shell {
namespace {

// Records what the shell asked to start instead of starting it.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  // The returned function keeps a pointer to this Recorder, which must outlive the Shell; the
  // tests declare the Fixture first, so it is destroyed last.
  Launcher launcher() {
    return [this](const std::vector<std::string>& argv) -> Status {
      std::lock_guard lk(mu);
      runs.push_back(argv);
      return {};
    };
  }
  // Hands out a copy made under the lock, so a test can index it while the shell's thread may
  // still add launches.
  std::vector<std::vector<std::string>> all() {
    std::lock_guard lk(mu);
    return runs;
  }
};

struct Fixture {
  test::TempDir dir;
  Recorder rec;
  std::mutex mu;
  std::vector<std::string> order;
  // A promise can be set once, so a Fixture serves a single run; a second startup would throw.
  std::promise<void> started;

  ShellOptions options(bool display, bool hidden) {
    test::writeText(dir / "index.html", "<!doctype html><title>up</title>");
    ShellOptions o;
    o.title = "VordaAgent v1.0 (Powered by NUT Driver)";
    o.pagePath = dir / "index.html";
    o.runtimeDir = dir / "run";
    o.startHidden = hidden;
    o.display = display;
    o.launcher = rec.launcher();
    // The note comes before set_value, so "startup" is already in the list when the waiting test
    // wakes.
    o.onStartup = [this](Shell&) { note("startup"); started.set_value(); };
    o.onBeforeClose = [this](Shell&) { note("before-close"); };
    o.onShutdown = [this](Shell& s) {
      note("shutdown");
      s.emit("app-shutting-down", true);
    };
    return o;
  }
  void note(const std::string& s) {
    std::lock_guard lk(mu);
    order.push_back(s);
  }
};

// A failed stat gives 0, so a missing file fails the comparison with 0600 or 0700 instead of
// passing unnoticed.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Shell, TermSignalRunsBeforeCloseThenShutdownAndRunReturns) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Fixture f;
    Shell shell(f.options(false, false));
    auto done = std::async(std::launch::async, [&] { return shell.run(); });
    // An unhandled SIGTERM or SIGINT would end the test process itself, so the signal waits until
    // startup has been reported.
    f.started.get_future().wait();
    const auto file = shell.launchFile();
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    const std::string url = test::readText(file);
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(shell.port()) + "/launch/")) << url;
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(done.get());
    EXPECT_EQ(f.order, (std::vector<std::string>{"startup", "before-close", "shutdown"}));
    EXPECT_FALSE(std::filesystem::exists(file));
    // No display: nothing was started.
    EXPECT_TRUE(f.rec.all().empty());
  }
}

TEST(Shell, AQuitAskedBeforeRunStillEndsInOrder) {
  Fixture f;
  Shell shell(f.options(false, false));
  // No second thread is needed: the pending quit lets run() return by itself, yet startup must
  // still come before the closing callbacks.
  shell.quit();
  ASSERT_TRUE(shell.run());
  EXPECT_EQ(f.order, (std::vector<std::string>{"startup", "before-close", "shutdown"}));
  EXPECT_FALSE(shell.run());  // one run per shell
}

TEST(Shell, ShowingTheWindowOpensThePageWithoutPuttingTheLinkOnACommandLine) {
  Fixture f;
  Shell shell(f.options(true, false));
  auto done = std::async(std::launch::async, [&] { return shell.run(); });
  f.started.get_future().wait();
  // The page may be opened after the startup callback, so the launch is polled for.
  ASSERT_TRUE(test::waitUntil([&] { return !f.rec.all().empty(); }, std::chrono::seconds(30)));
  auto runs = f.rec.all();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[0][0], "xdg-open");
  const std::filesystem::path opener = runs[0][1];
  // Other users can often read command lines in the process list, so the argument names a 0600
  // file and the link stands inside it.
  EXPECT_EQ(runs[0][1].find("/launch/"), std::string::npos);
  EXPECT_EQ(modeOf(opener), 0600u);
  EXPECT_NE(test::readText(opener).find("http://127.0.0.1:" + std::to_string(shell.port()) + "/launch/"),
            std::string::npos);
  EXPECT_TRUE(shell.windowState().visible);
  shell.quit();
  ASSERT_TRUE(done.get());
}

TEST(Shell, RestoreSequenceAndHiddenStart) {
  Fixture f;
  Shell shell(f.options(true, true));
  auto done = std::async(std::launch::async, [&] { return shell.run(); });
  f.started.get_future().wait();
  EXPECT_FALSE(shell.windowState().visible);
  EXPECT_TRUE(f.rec.all().empty());
  shell.show();
  shell.unminimise();
  shell.setAlwaysOnTop(true);
  shell.setAlwaysOnTop(false);
  EXPECT_EQ(shell.windowState(), (WindowState{true, false, false}));
  // Of the calls above one opens the page; the rest change state without a second launch.
  EXPECT_EQ(f.rec.all().size(), 1u);
  shell.hide();
  EXPECT_FALSE(shell.windowState().visible);
  shell.quit();
  ASSERT_TRUE(done.get());
}

TEST(Shell, OnlyHttpsLinksAreOpened) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The scheme matches in either case, but a host is required and blanks or control characters are
  // refused. "--help" stands for text the opener would read as an option.
  const Case cases[] = {
      {"https://example.com/docs?a=1", true},
      {"HTTPS://example.com", true},
      {"http://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///path", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"--help", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    Shell shell(f.options(true, true));
    EXPECT_EQ(shell.openLink(c.url).has_value(), c.ok);
    auto runs = f.rec.all();
    if (c.ok) {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0], (std::vector<std::string>{"xdg-open", c.url}));
    } else {
      EXPECT_TRUE(runs.empty());
    }
  }
}

TEST(Shell, AUsedLaunchLinkIsReplacedInTheFile) {
  Fixture f;
  Shell shell(f.options(false, true));
  auto done = std::async(std::launch::async, [&] { return shell.run(); });
  f.started.get_future().wait();
  const std::string origin = "http://127.0.0.1:" + std::to_string(shell.port());
  const std::string host = origin.substr(7);
  test::HttpClient c(shell.port());
  for (int i = 0; i < 2; ++i) {
    // Read afresh in each round, because the link fetched in round one should have been replaced
    // by round two.
    std::string url = test::readText(shell.launchFile());
    while (!url.empty() && url.back() == '\n') url.pop_back();
    auto res = c.get(url.substr(origin.size()), {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The page can hide the window through the bridge.
    const std::string cookie = res->header("Set-Cookie");
    // Cutting at the first ';' leaves the name=value pair, without the attributes a browser would
    // not send back; "[]" is an empty argument list.
    auto hide = c.post("/api/runtime/WindowHide",
                       {{"Host", host}, {"Origin", origin}, {"Cookie", cookie.substr(0, cookie.find(';'))}}, "[]");
    ASSERT_TRUE(hide);
    EXPECT_EQ(hide->status, 200);
  }
  shell.quit();
  ASSERT_TRUE(done.get());
}

}  // namespace
}  // namespace vorda::shell
