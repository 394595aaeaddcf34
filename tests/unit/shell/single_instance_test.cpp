#include "shell/single_instance.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace vorda::shell {
namespace {

constexpr char kKey[] = "VordaAgent-SingleInstanceLock";

// Collects the launches handed to the running instance.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> got;

  void add(const LaunchRequest& l) {
    std::lock_guard lk(mu);
    got.push_back(l);
    cv.notify_all();
  }
  std::vector<LaunchRequest> waitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got.size() >= n; });
    return got;
  }
};

// Collects log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  SingleInstanceLock::LogFn fn() {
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
  size_t count(std::string_view text) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// A connection to the lock's socket that sends what it is given.
platform::UniqueFd connectTo(const std::filesystem::path& socket) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.c_str(), socket.string().size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Runs fn in a forked child and returns its exit code.
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A later launch as the entry point does it: 0 handed over, 1 error, 3 became primary.
int laterLaunch(const std::filesystem::path& dir, LaunchRequest self) {
  SingleInstanceLock lock(kKey, dir);
  auto r = lock.acquire(self);
  if (!r) return 1;
  return *r ? 3 : 0;
}

TEST(SingleInstance, LaterLaunchesHandOverArgumentsAndWorkingFolderThenExitZero) {
  test::TempDir dir;
  Inbox inbox;
  SingleInstanceLock first(kKey, dir.path());
  auto r = first.acquire({{"--console"}, "/"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  struct stat st {};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(first.serve([&](const LaunchRequest& l) { inbox.add(l); }));

  EXPECT_EQ(inChild([&] { return laterLaunch(dir.path(), {{"--scan-snmp", "-scan-usb", "DUMP-STATE"}, "/srv/x"}); }), 0);
  EXPECT_EQ(inChild([&] { return laterLaunch(dir.path(), {{}, "/home/u"}); }), 0);
  auto got = inbox.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"--scan-snmp", "-scan-usb", "DUMP-STATE"}));
  EXPECT_EQ(got[0].workingDir, "/srv/x");
  EXPECT_TRUE(got[1].args.empty());
  EXPECT_EQ(got[1].workingDir, "/home/u");
}

TEST(SingleInstance, LaunchesWaitingBeforeServeAreDeliveredOnceItStarts) {
  test::TempDir dir;
  Inbox inbox;
  SingleInstanceLock first(kKey, dir.path());
  ASSERT_TRUE(first.acquire({}).value());
  // The later launch connects while the first is still building; it is answered once serving.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(laterLaunch(dir.path(), {{"x", "--scan-usb"}, "/"}));
  ASSERT_TRUE(first.serve([&](const LaunchRequest& l) { inbox.add(l); }));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(inbox.waitFor(1)[0].args, (std::vector<std::string>{"x", "--scan-usb"}));
}

TEST(SingleInstance, ADeadInstanceLeavesNoLockBehind) {
  test::TempDir dir;
  {
    SingleInstanceLock gone(kKey, dir.path());
    ASSERT_TRUE(gone.acquire({}).value());
  }
  // A socket file of a crashed instance does not stop the next one either.
  test::writeText(dir / (std::string(kKey) + ".sock"), "stale");
  SingleInstanceLock next(kKey, dir.path());
  auto r = next.acquire({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(SingleInstance, BadKeysAndFoldersAreRefused) {
  test::TempDir dir;
  EXPECT_FALSE(SingleInstanceLock("../x", dir.path()).acquire({}));
  EXPECT_FALSE(SingleInstanceLock("", dir.path()).acquire({}));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_FALSE(SingleInstanceLock(kKey, dir.path()).acquire({}));  // open to others
}

TEST(SingleInstance, HandOverDecoding) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"args":["a","b"],"cwd":"/"})", true},
      {R"({"args":[]})", true},
      {R"({"cwd":"/"})", false},
      {R"({"args":[1]})", false},
      {R"({"args":[],"cwd":5})", false},
      {R"([])", false},
      {"{", false},
      {R"({"args":[],"cwd":"/","run":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeLaunch(c.text).has_value(), c.ok);
  }
  EXPECT_TRUE(decodeLaunch(encodeLaunch({std::vector<std::string>(256, "x"), "/"})));
  EXPECT_FALSE(decodeLaunch(encodeLaunch({std::vector<std::string>(257, "x"), "/"})));
  LaunchRequest l{{"pair-code", "UPS-1\n2", "ü"}, "/tmp/a b"};
  auto back = decodeLaunch(encodeLaunch(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, l.args);
  EXPECT_EQ(back->workingDir, l.workingDir);
}

TEST(SingleInstance, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  test::TempDir dir;
  Inbox inbox;
  LogLines logged;
  SingleInstanceLock first(kKey, dir.path());
  ASSERT_TRUE(first.acquire({}).value());
  ASSERT_TRUE(first.serve([&](const LaunchRequest& l) { inbox.add(l); }, logged.fn()));
  // Open the way on the file system, so only the peer check stands between them.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(first.socketPath().c_str(), 0666), 0);

  const std::string path = first.socketPath().string();
  const std::string msg = encodeLaunch({{"--exec-cmd=ups1:load.off"}, "/"});
  // 0: connected, sent, and got no answer; 2: could not connect; 1: the instance answered.
  const int rc = inChild([&] {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) return 5;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);

  // A launch of our own uid after it is delivered, and it is the only one.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(inChild([&] { return laterLaunch(dir.path(), {{"mine"}, "/"}); }), 0);
  auto got = inbox.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"mine"});
  EXPECT_TRUE(logged.has("[Security] Refused a second-instance hand-over from uid " + std::to_string(uid)));
}

}  // namespace
}  // namespace vorda::shell

namespace vorda::shell {
namespace {

// A launch that arrives while the running instance is quitting waits for it and becomes the
// one instance, instead of waiting for an answer that never comes and failing.
TEST(SingleInstance, LaunchDuringQuitTakesOverOnceTheRunningInstanceIsGone) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  auto first = std::make_unique<SingleInstanceLock>("VordaAgent-SingleInstanceLock", dir.path());
  ASSERT_TRUE(first->acquire({}).value());
  ASSERT_TRUE(first->serve([](const LaunchRequest&) {}));
  first->stopServing();  // the quit has begun

  std::atomic<int> outcome{-1};
  std::jthread later([&] {
    SingleInstanceLock next("VordaAgent-SingleInstanceLock", dir.path());
    auto r = next.acquire({{"--console"}, "/"});
    outcome = r ? (*r ? 1 : 0) : 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(outcome.load(), -1) << "waits while the quitting instance still holds the lock";
  first.reset();
  ASSERT_TRUE(test::waitUntil([&] { return outcome.load() != -1; }, std::chrono::seconds(20)));
  EXPECT_EQ(outcome.load(), 1);
}

}  // namespace
}  // namespace vorda::shell

namespace vorda::shell {
namespace {

TEST(SingleInstance, BrokenHandOversAreLoggedAndDropped) {
  test::TempDir dir;
  Inbox inbox;
  LogLines logged;
  SingleInstanceLock first(kKey, dir.path());
  ASSERT_TRUE(first.acquire({}).value());
  ASSERT_TRUE(first.serve([&](const LaunchRequest& l) { inbox.add(l); }, logged.fn()));
  struct Case {
    const char* name;
    std::string message;
    const char* logLine;
  };
  const Case cases[] = {
      {"not JSON", "{", "Dropped a malformed second-instance hand-over"},
      {"no argument list", R"({"cwd":"/"})", "Dropped a malformed second-instance hand-over"},
      {"over 1 MiB", std::string((1u << 20) + 1, 'a'), "Dropped a second-instance hand-over that was cut off or too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = logged.count(c.logLine);
    auto fd = connectTo(first.socketPath());
    ASSERT_TRUE(fd);
    (void)!::send(fd.get(), c.message.data(), c.message.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    char reply[8];
    EXPECT_LE(::recv(fd.get(), reply, sizeof reply, 0), 0) << "no acknowledgement";
    EXPECT_TRUE(test::waitUntil([&] { return logged.count(c.logLine) > before; }, std::chrono::seconds(10)));
  }
  EXPECT_EQ(inChild([&] { return laterLaunch(dir.path(), {{"after"}, "/"}); }), 0);
  EXPECT_EQ(inbox.waitFor(1)[0].args, std::vector<std::string>{"after"});
}

// Same-user peers that send a byte now and then neither hold up a later launch nor stay
// connected past the hand-over deadline.
TEST(SingleInstance, SlowPeersDoNotHoldUpALaterLaunch) {
  test::TempDir dir;
  Inbox inbox;
  LogLines logged;
  SingleInstanceLock first(kKey, dir.path(), {}, std::chrono::seconds(1));
  ASSERT_TRUE(first.acquire({}).value());
  ASSERT_TRUE(first.serve([&](const LaunchRequest& l) { inbox.add(l); }, logged.fn()));
  constexpr char kTimedOut[] = "Dropped a second-instance hand-over that did not arrive in time";

  // More slow peers than are read side by side; each sends a byte every 200 ms until it is cut off.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> slow;
  std::atomic<int> connected{0};
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([&] {
      auto fd = connectTo(first.socketPath());
      if (!fd) return;
      ++connected;
      while (!stop && ::send(fd.get(), "{", 1, MSG_NOSIGNAL) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ASSERT_TRUE(test::waitUntil([&] { return connected.load() == 20; }, std::chrono::seconds(10)));
  EXPECT_EQ(inChild([&] { return laterLaunch(dir.path(), {{"--console"}, "/"}); }), 0);
  EXPECT_EQ(inbox.waitFor(1)[0].args, std::vector<std::string>{"--console"});
  // Every slow peer is dropped at its deadline, with a log line each.
  EXPECT_TRUE(test::waitUntil([&] { return logged.count(kTimedOut) == 20; }, std::chrono::seconds(30)));
  stop = true;
}

}  // namespace
}  // namespace vorda::shell
