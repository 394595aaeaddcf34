// The launch link on a full disk: a used link whose successor cannot be written, and a start
// that cannot write one, are both mended by a later launch or the next opening once there is
// room again.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "shell/shell.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "support/tmpfs_mount.h"

namespace vorda::shell {
namespace {
namespace fs = std::filesystem;

constexpr char kKey[] = "VordaAgent-SingleInstanceLock";

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  bool has(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Opens the page with the link in the file; the status of the answer (0 without a link).
long useLink(const Shell& shell) {
  if (!fs::exists(shell.launchFile())) return 0;
  std::string url = test::readText(shell.launchFile());
  while (!url.empty() && url.back() == '\n') url.pop_back();
  const std::string origin = "http://127.0.0.1:" + std::to_string(shell.port());
  if (!url.starts_with(origin)) return 0;
  test::HttpClient c(shell.port());
  auto res = c.get(url.substr(origin.size()), {{"Host", origin.substr(7)}});
  return res ? res->status : 0;
}

TEST(LaunchLink, ComesBackAfterTheDiskWasFull) {
  enum class Mend { LaterLaunch, Opening };
  struct Case {
    const char* what;
    bool startFull;  // the disk is full before the start; else it fills after the first link
    Mend mend;
  };
  const Case cases[] = {
      {"used up on a full disk, mended by a later launch", false, Mend::LaterLaunch},
      {"started on a full disk, mended by the next opening", true, Mend::Opening},
      {"started on a full disk, mended by a later launch", true, Mend::LaterLaunch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TmpfsMount disk(256 << 10);
    if (!disk.ok()) GTEST_SKIP() << disk.reason();
    test::TempDir pages;
    test::writeText(pages / "index.html", "<!doctype html><title>up</title>");
    const fs::path run = disk / "run";

    Lines log;
    SingleInstanceLock lock(kKey, run);
    ASSERT_TRUE(lock.acquire({}).value());
    std::promise<void> started;
    std::mutex mu;
    int handedOver = 0;
    ShellOptions o;
    o.pagePath = pages / "index.html";
    o.runtimeDir = run;
    o.startHidden = true;
    o.display = false;
    o.log = log.fn();
    o.instanceLock = &lock;
    o.onStartup = [&](Shell&) { started.set_value(); };
    o.onSecondInstanceLaunch = [&](const LaunchRequest&) {
      std::lock_guard lk(mu);
      ++handedOver;
    };
    Shell shell(std::move(o));
    if (c.startFull) {
      ASSERT_TRUE(disk.fill());
    }
    auto done = std::async(std::launch::async, [&] { return shell.run(); });
    started.get_future().wait();

    if (!c.startFull) {
      ASSERT_EQ(useLink(shell), 200);
      // The replacement went in; now the disk fills and the next link gets used up.
      ASSERT_TRUE(disk.fill());
      ASSERT_EQ(useLink(shell), 200);
    }
    ASSERT_TRUE(test::waitUntil([&] { return log.has("Cannot write the launch link file"); },
                                std::chrono::seconds(10)));
    // No dead link is left for the user to try.
    EXPECT_FALSE(fs::exists(shell.launchFile()));

    disk.release();
    if (c.mend == Mend::LaterLaunch) {
      SingleInstanceLock later(kKey, run);
      auto r = later.acquire({{"--minimized"}, "/"});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(*r);  // handed over
      ASSERT_TRUE(test::waitUntil(
          [&] {
            std::lock_guard lk(mu);
            return handedOver == 1;
          },
          std::chrono::seconds(10)));
    } else {
      shell.show();
    }
    EXPECT_EQ(useLink(shell), 200);
    // And the link after that one is written as usual.
    EXPECT_EQ(useLink(shell), 200);

    shell.quit();
    ASSERT_TRUE(done.get());
  }
}

}  // namespace
}  // namespace vorda::shell
