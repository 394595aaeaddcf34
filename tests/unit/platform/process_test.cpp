/*
 * Runs real programs through runCaptured and Process::start and checks what comes back: exit code,
 * terminating signal, captured output or log file. launch() and sh() build the options, and the
 * helpers that read /proc look at the outcome from outside, so a test does not have to rely on
 * what Process says about itself. Tests that depend on a child having reached some state poll for
 * it with test::waitUntil before they act. Long sleeps of 1000 seconds stand for children that do
 * not end by themselves; a time-out or stop() has to end them.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::platform {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// An env of nullopt leaves the option unset, which differs from a given list: a list becomes the
// whole environment, as the case that prints exactly A=1 and B=x y shows.
LaunchOptions launch(std::vector<std::string> argv,
                     std::optional<std::vector<std::string>> env = std::nullopt) {
  LaunchOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  return o;
}
LaunchOptions sh(const std::string& script) { return launch({"/bin/sh", "-c", script}); }

// exitCode is -1 when there is no exit status to report, that is after death by a signal or when
// nothing could be started. ok says whether RunResult::succeeded holds a value.
struct ExitCase {
  const char* name;
  LaunchOptions opts;
  int exitCode;
  bool ok;
  std::string output;
};

TEST(RunCaptured, ExitCodesAndOutput) {
  const std::vector<ExitCase> cases = {
      {"success", sh("echo hi"), 0, true, "hi\n"},
      {"non-zero exit", sh("echo partial; exit 7"), 7, false, "partial\n"},
      {"stdout and stderr in write order", sh("echo a; echo b >&2; echo c"), 0, true, "a\nb\nc\n"},
      {"killed by a signal", sh("kill -9 $$"), -1, false, ""},
      {"missing program", launch({"/nonexistent/prog"}), -1, false, ""},
      {"empty argv", launch({}), -1, false, ""},
      {"stdin is empty", launch({"/bin/cat"}), 0, true, ""},
      {"environment replaced", launch({"/usr/bin/env"}, std::vector<std::string>{"A=1", "B=x y"}),
       0, true, "A=1\nB=x y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The minute is only a ceiling for a slow machine; these children end at once, so timedOut has
    // to stay false.
    RunResult r = runCaptured(c.opts, milliseconds(60'000));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.succeeded.has_value(), c.ok);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(RunCaptured, WorkingFolder) {
  test::TempDir dir;
  LaunchOptions o = launch({"/bin/pwd"});
  o.workDir = dir.path();
  RunResult r = runCaptured(o, milliseconds(60'000));
  ASSERT_EQ(r.exitCode, 0);
  // pwd ends its output with a line feed, which substr drops. The expected side is made canonical
  // because the temporary folder may be reached through a symbolic link, while the child reports
  // the resolved path.
  EXPECT_EQ(fs::path(r.output.substr(0, r.output.size() - 1)), fs::canonical(dir.path()));
}

TEST(RunCaptured, LargeOutputIsDrainedWhileWaiting) {
  // Far more than a pipe holds: the child would block for ever if nobody read.
  RunResult r = runCaptured(launch({"/usr/bin/head", "-c", "5000000", "/dev/zero"}),
                            milliseconds(60'000));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), 5'000'000u);

  // The cap limits what is kept, not what is read: of 300000 bytes the first 1000 stay, yet the
  // child must still get rid of the other 299000. If reading stopped at the cap, head would block
  // on a full pipe or die from a closed one, and the exit code would not be 0.
  RunResult capped = runCaptured(launch({"/usr/bin/head", "-c", "300000", "/dev/zero"}),
                                 milliseconds(60'000), 1000);
  EXPECT_EQ(capped.exitCode, 0);
  EXPECT_EQ(capped.output.size(), 1000u);
}

TEST(RunCaptured, TimeOutReturnsOutputSoFarWithExitCodeOne) {
  struct Case {
    const char* name;
    std::string script;
  };
  for (const Case& c : std::vector<Case>{
           {"child runs on", "echo started; exec sleep 1000"},
           {"child ignores TERM", "trap '' TERM; echo started; while :; do sleep 1; done"},
       }) {
    SCOPED_TRACE(c.name);
    // With exec the sleep takes the place of the shell and TERM ends it; the second script ignores
    // TERM, so only KILL can. Both report exit code 1 with timedOut set, not the -1 of a child
    // killed by a signal in an ordinary run.
    RunResult r = runCaptured(sh(c.script), milliseconds(300));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.succeeded.has_value());
    EXPECT_EQ(r.output, "started\n");
  }
}

// Searches the command line of each process for the marker. A shell started with -c carries its
// script there, so it matches as well as the sleep it launched, and a false result means that both
// are gone.
bool anyProcessRuns(const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = test::readText(e.path() / "cmdline");
    if (cmd.find(marker) != std::string::npos) return true;
  }
  return false;
}

// A grandchild that keeps the pipe open after the child is gone neither turns the child's
// result into a time-out nor outlives the run.
TEST(RunCaptured, GrandchildHoldingTheOutputIsEndedAndTheChildsResultStands) {
  // The process id becomes the fraction of the sleep time: for id 4242 the argument is 1000.4242,
  // which sleep accepts and which keeps parallel test runs from matching each other's processes.
  const std::string marker = "1000." + std::to_string(::getpid());
  // The background sleep inherits the output pipe, so end of file does not come when the shell
  // exits with 3. A run that waited for it would reach the 20 second limit and report a time-out.
  RunResult r = runCaptured(sh("echo started; sleep " + marker + " & exit 3"), milliseconds(20000));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_TRUE(test::waitUntil([&] { return !anyProcessRuns(marker); }, std::chrono::seconds(5)));

  // Also after a time-out.
  const std::string marker2 = "1001." + std::to_string(::getpid());
  RunResult t = runCaptured(sh("echo started; sleep " + marker2 + " & sleep 1000"), milliseconds(300));
  EXPECT_TRUE(t.timedOut);
  EXPECT_TRUE(test::waitUntil([&] { return !anyProcessRuns(marker2); }, std::chrono::seconds(5)));
}

// The process must still exist: this form of directory_iterator throws when the folder cannot be
// opened.
std::set<std::string> openFds(pid_t pid) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(Process, ChildGetsOnlyStandardDescriptors) {
  // A descriptor some other part of the agent opened without close-on-exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  test::TempDir dir;
  LaunchOptions o = launch({"/bin/sleep", "1000"});
  // With a log file, descriptors 1 and 2 lead to that file, and only 0 is left to point at
  // /dev/null.
  o.logFile = dir / "out.log";
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  // Look once the program runs: before its exec the child may still hold set-up descriptors.
  const fs::path exe = fs::path("/proc") / std::to_string((*p)->pid()) / "exe";
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // The error_code form gives an empty path on failure, so an unreadable link means another
        // round of polling and not an exception.
        std::error_code ec;
        return fs::read_symlink(exe, ec).filename() == "sleep";
      },
      std::chrono::seconds(10)));
  // The dynamic loader of the new program holds a descriptor for a moment while it loads
  // libraries; one inherited from the agent would stay.
  const std::set<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(test::waitUntil([&] { return openFds((*p)->pid()) == standard; }, std::chrono::seconds(10)))
      << openFds((*p)->pid()).size() << " descriptors open";
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string((*p)->pid()) / "fd" / "0"),
            fs::path("/dev/null"));
  // A group whose id is the child's own pid can be signalled as a whole without reaching the test
  // process.
  EXPECT_EQ(::getpgid((*p)->pid()), (*p)->pid()) << "own process group";
  EXPECT_TRUE((*p)->stop());
  EXPECT_EQ((*p)->termSignal(), SIGTERM);
  ::close(leaky);
}

TEST(Process, LogFileIsTruncatedAndGetsBothStreams) {
  test::TempDir dir;
  test::writeText(dir / "p.log", "old content that must go\n");
  LaunchOptions o = sh("echo out; echo err >&2");
  o.logFile = dir / "p.log";
  auto p = Process::start(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->waitFor(milliseconds(60'000)));
  EXPECT_EQ((*p)->exitCode(), 0);
  // Both lines survive only if the two streams share one file offset or append; with separate
  // offsets the second write would land on top of the first.
  EXPECT_EQ(test::readText(dir / "p.log"), "out\nerr\n");
}

TEST(Process, StopEscalatesToKillAndEndsTheGroup) {
  test::TempDir dir;
  // An ignored signal stays ignored across exec, so the sleep shrugs off TERM like its shell. The
  // pid is written before "ready" is printed, which means that child.pid is complete once the log
  // shows "ready"; the final wait keeps the shell alive.
  LaunchOptions o = sh("trap '' TERM; sleep 1000 & echo $! > " + (dir / "child.pid").string() +
                       "; echo ready; wait");
  o.logFile = dir / "p.log";
  auto p = Process::start(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(test::waitUntil([&] { return test::readText(dir / "p.log") == "ready\n"; },
                              milliseconds(30'000)));
  const pid_t grandchild = std::stoi(test::readText(dir / "child.pid"));
  // TERM has no effect here, so stop() has to use up the short first wait of 100 ms and go on to
  // KILL, which the terminating signal below confirms.
  EXPECT_TRUE((*p)->stop(milliseconds(100), milliseconds(30'000)));
  EXPECT_EQ((*p)->termSignal(), SIGKILL);
  EXPECT_EQ((*p)->exitCode(), -1);
  // The background sleep was in the same group (it ignores TERM too); it is gone as well.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        // Once its shell is dead the sleep belongs to another parent and may remain a zombie until
        // that one collects it. State Z after the closing parenthesis therefore counts as ended,
        // as does a missing entry.
        std::string st = test::readText(fs::path("/proc") / std::to_string(grandchild) / "stat");
        return st.empty() || st.find(") Z ") != std::string::npos;
      },
      milliseconds(30'000)));
  EXPECT_FALSE((*p)->signal(SIGTERM)) << "a reaped child is never signalled";
}

TEST(Process, StartFailureIsReported) {
  test::TempDir dir;
  test::writeText(dir / "not-exec", "#!/bin/sh\n");
  // Three ways for exec to fail: no such file, a file without execute permission, and a folder.
  // The failure must come back from start() itself, not later as an exit code.
  for (const fs::path& prog : {dir / "missing", dir / "not-exec", dir.path()}) {
    SCOPED_TRACE(prog.string());
    auto p = Process::start(launch({prog.string()}));
    EXPECT_FALSE(p);
  }
}

TEST(Process, ConcurrentWaitersReapOnce) {
  auto p = Process::start(launch({"/bin/sh", "-c", "exit 5"}));
  ASSERT_TRUE(p);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { (*p)->wait(); });
  // Destroying a jthread joins it, so all four waiters have returned before the exit code is read.
  waiters.clear();
  EXPECT_EQ((*p)->exitCode(), 5);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool reaped(pid_t pid) {
  const std::string st = test::readText(fs::path("/proc") / std::to_string(pid) / "stat");
  return st.empty();  // a zombie still has its /proc entry; a reaped child has none
}

// Children that end by themselves are reaped as they end, with nobody waiting on them, and keep
// their result; however many run, they cost no thread each.
TEST(Process, ChildrenAreReapedAsTheyEndWithoutAThreadEach) {
  auto first = Process::start(launch({"/bin/sh", "-c", "exit 3"}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(test::waitUntil([&] { return reaped((*first)->pid()); }, std::chrono::seconds(30)))
      << "left a zombie";
  EXPECT_EQ((*first)->exitCode(), 3);

  // Counted after a first child has come and gone, so a helper thread shared by all children would
  // already be included. Twenty more children must then add nothing.
  const size_t before = threadCount();
  std::vector<std::shared_ptr<Process>> running;
  for (int i = 0; i < 20; ++i) {
    auto p = Process::start(launch({"/bin/sleep", "1000"}));
    ASSERT_TRUE(p);
    running.push_back(*p);
  }
  EXPECT_EQ(threadCount(), before);
  for (auto& p : running) EXPECT_TRUE(p->stop());
}

// A waiter with a stop token sleeps until the child ends or the stop comes, whichever is first.
TEST(Process, WaitReturnsOnStopWhileTheChildRuns) {
  auto p = Process::start(launch({"/bin/sleep", "1000"}));
  ASSERT_TRUE(p);
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return (*p)->wait(stop.get_token()); });
  // The stop may arrive before or after the other thread has begun to wait; wait() has to return
  // in both orders.
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // False means that the stop ended the wait and not the child, which is still running and has to
  // be stopped separately.
  EXPECT_FALSE(waited.get());
  EXPECT_TRUE((*p)->stop());
}

}  // namespace
}  // namespace vorda::platform
