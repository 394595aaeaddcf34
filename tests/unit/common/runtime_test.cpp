/*
 * Exercises atomic file replacement, a manually advanced clock, a background task runner and the
 * private agent state folder. Tests that depend on what another thread or process has reached poll
 * with test::waitUntil under a limit in seconds, so a hang shows up as a failed check. In the
 * clock tests the sleeping thread is declared last, so it is joined before the clock and flags it
 * refers to are destroyed. One test forks a child to work under a tight address-space limit, which
 * leaves the test process itself unrestricted.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/task_runner.h"
#include "support/test_support.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesWholeFileWithModeAndNoLeftovers) {
  test::TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(writeFileAtomic(target, "first", 0600));
  ASSERT_TRUE(writeFileAtomic(target, "second", 0600));
  EXPECT_EQ(test::readText(target), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits that stat also returns in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts the folder's entries: 1 is the target alone, while a temporary file left by either
  // write would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, ConcurrentWritersNeverTear) {
  test::TempDir dir;
  const auto target = dir / "cfg.json";
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w) {
    // w is captured by value because the loop changes it while earlier threads are still running.
    writers.emplace_back([&, w] {
      const std::string body(4096, static_cast<char>('a' + w));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(writeFileAtomic(target, body));
    });
  }
  // Destroying the jthreads joins them, so the read below sees the file after the last write.
  writers.clear();
  const std::string got = test::readText(target);
  ASSERT_EQ(got.size(), 4096u);
  // Each body repeats one letter, 'a' to 'h', so any byte that differs from the first would mean
  // two writers' contents were mixed.
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST(AtomicWrite, MissingFolderFails) {
  test::TempDir dir;
  EXPECT_FALSE(writeFileAtomic(dir / "no" / "such" / "file", "x"));
  EXPECT_FALSE(readFile(dir / "absent"));
}

TEST(FakeClock, SleepersWakeOnlyWhenAdvancedPastDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread t([&] {
    clock.sleepFor(std::chrono::seconds(5));
    woke = true;
  });
  // The sleeper must be registered before the clock moves, otherwise the 4 seconds could pass
  // before its sleep had begun.
  ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() == 1; }, std::chrono::seconds(5)));
  clock.advance(std::chrono::seconds(4));
  // Real time for a wrongly woken thread to set the flag; without it the check could pass just
  // because that thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(woke);
  // 4 + 1 reaches the 5 second deadline exactly, so equality has to be enough to wake the sleeper.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(test::waitUntil([&] { return woke.load(); }, std::chrono::seconds(5)));
}

TEST(FakeClock, StopTokenEndsSleepAndWallStepLeavesSteady) {
  FakeClock clock;
  std::stop_source src;
  std::atomic<int> result{-1};
  // result stays -1 during the sleep, then becomes 1 for a full sleep or 0 for one ended by the
  // stop token.
  std::jthread t([&] { result = clock.sleepFor(std::chrono::hours(1), src.get_token()) ? 1 : 0; });
  ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() == 1; }, std::chrono::seconds(5)));
  src.request_stop();
  EXPECT_TRUE(test::waitUntil([&] { return result.load() == 0; }, std::chrono::seconds(5)));
  const auto steady = clock.steadyNow();
  // Moves only the wall clock, two hours back; the steady reading must stay equal.
  clock.setWall(clock.now() - std::chrono::hours(2));
  EXPECT_EQ(clock.steadyNow(), steady);
}

TEST(TaskRunner, CatchesCountsJoinsAndRefusesAfterShutdown) {
  std::vector<std::string> logs;
  std::mutex mu;
  TaskRunner runner([&](const std::string& s) {
    std::lock_guard lk(mu);
    logs.push_back(s);
  });
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(runner.spawn("ok", [&] { ++ran; }));
  // An exception leaving a thread's function would terminate the process, so the runner has to
  // catch it, count it and log it.
  ASSERT_TRUE(runner.spawn("bad", [] { throw std::runtime_error("kaput"); }));
  // This task ends only on a stop request, so shutdown must request the stop before it joins.
  ASSERT_TRUE(runner.spawn("waits", TaskRunner::Task([](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  })));
  runner.shutdown();
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(runner.failures(), 1u);
  EXPECT_EQ(runner.running(), 0u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("kaput"), std::string::npos);
  EXPECT_FALSE(runner.spawn("late", [] {}));
}

TEST(TaskRunner, BoundsConcurrentTasks) {
  TaskRunner runner({}, 2);
  std::atomic<bool> release{false};
  // Holds its slot until release is set, which keeps both slots taken while the third spawn is
  // tried.
  auto block = [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EXPECT_TRUE(runner.spawn("a", block));
  EXPECT_TRUE(runner.spawn("b", block));
  EXPECT_FALSE(runner.spawn("c", block));
  release = true;
  // Must follow the release, since the blocked tasks would otherwise never finish. Once idle, the
  // slots are free for "d".
  runner.waitIdle();
  EXPECT_TRUE(runner.spawn("d", [] {}));
}

}  // namespace
}  // namespace vorda

namespace vorda {
namespace {

// When no thread can be made, spawn refuses the task and shutdown still returns.
TEST(TaskRunner, ThreadCreationFailureIsRefusedNotCounted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{};
    // 256 << 20 is 268435456 bytes, 256 MiB, which the stacks of many live threads soon use up.
    lim.rlim_cur = lim.rlim_max = 256ull << 20;
    ::setrlimit(RLIMIT_AS, &lim);
    std::atomic<bool> release{false};
    int refused = 0;
    {
      // The task cap lies far above the 2000 attempts, so a refusal here cannot come from the cap.
      TaskRunner runner({}, 100000);
      for (int i = 0; i < 2000 && refused == 0; ++i) {
        if (!runner.spawn("t", [&] {
              while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }))
          ++refused;
      }
      // The tasks ignore stop requests and watch only this flag, so it must be set before shutdown
      // joins them.
      release = true;
      runner.shutdown();
    }
    ::_exit(refused > 0 ? 0 : 3);
  }
  int status = 0;
  // WNOHANG keeps the wait from blocking, so a child stuck in shutdown fails the test after 60
  // seconds.
  ASSERT_TRUE(test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
  // False if a signal ended the child, as when an uncaught thread-creation error aborts it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace vorda

namespace vorda {
namespace {

TEST(AgentStateDir, CreatedPrivateAndNarrowedWhenOpen) {
  test::TempDir root;
  const auto dir = agentStateDir(root.path());
  EXPECT_EQ(dir, root.path() / "nut-engine/var/state/ups");
  ASSERT_TRUE(ensureAgentStateDir(root.path()));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir.parent_path()), 0755u);
  ::chmod(dir.c_str(), 0755);
  // The folder now exists with mode 0755, so this call has to narrow an existing folder, not just
  // create one.
  ASSERT_TRUE(ensureAgentStateDir(root.path()));
  EXPECT_EQ(mode(dir), 0700u);
}

}  // namespace
}  // namespace vorda
