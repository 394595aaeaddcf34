// The page server against other local users and misbehaving connections: strangers are closed
// at accept, before they can hold a thread or send a header, and the owner's page keeps being
// answered meanwhile. Acting as another user needs root (tests drop to "nobody" in a child).

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "shell/page_server.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace vorda::shell {
namespace {

struct Identity {
  uid_t uid;
  gid_t gid;
};

std::optional<Identity> nobody() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return Identity{pw->pw_uid, pw->pw_gid};
}

int dialRaw(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a child saw of its connections.
struct Report {
  int opened = 0;
  int closedByServer = 0;    // ended by the server (closed or reset) before the child let go
  long bytesFromServer = 0;  // anything the server answered
  long bytesSent = 0;
};

// A child process, as another user or as ourselves, that opens connections to the server and
// holds them: it sends the start of a request on each, then one more header byte on each every
// 200 ms (or nothing, when idle), until it is told to stop.
class Holder {
 public:
  // settleMs: how long, once told to stop, it waits on each connection for the server to end it.
  Holder(int port, std::optional<Identity> as, int count, bool trickle, int settleMs) {
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      ::_exit(run(port, as, count, trickle, settleMs, ready[1], stop[0]));
    }
    ::close(ready[1]);
    ::close(stop[0]);
    fromChild_ = platform::UniqueFd(ready[0]);
    toChild_ = platform::UniqueFd(stop[1]);
  }
  ~Holder() {
    toChild_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // True once every connection was made and had its first bytes sent.
  bool waitReady() {
    char c = 0;
    return ::read(fromChild_.get(), &c, 1) == 1 && c == 'R';
  }

  Report finish() {
    toChild_.reset();
    Report r{};
    const ssize_t n = ::read(fromChild_.get(), &r, sizeof r);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (n != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) r.opened = -1;
    return r;
  }

 private:
  // In the child: system calls only (the parent has threads).
  static int run(int port, std::optional<Identity> as, int count, bool trickle, int settleMs, int ready, int stop) {
    if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) return 3;
    static int fds[1024];
    static bool open[1024];
    if (count > 1024) return 4;
    Report r{};
    static const char kStart[] = "GET / HTTP/1.1\r\nX-Slow: ";
    for (int i = 0; i < count; ++i) {
      fds[i] = dialRaw(port);
      if (fds[i] < 0) return 5;
      open[i] = true;
      ++r.opened;
      if (trickle) {
        const ssize_t n = ::send(fds[i], kStart, sizeof kStart - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) r.bytesSent += n;
      }
    }
    if (::write(ready, "R", 1) != 1) return 6;
    while (true) {
      pollfd p{stop, POLLIN, 0};
      if (::poll(&p, 1, 200) != 0) break;  // told to stop (the pipe closed)
      for (int i = 0; i < count; ++i) {
        if (!open[i]) continue;
        char buf[512];
        const ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        bool ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (got > 0) r.bytesFromServer += got;
        if (!ended && trickle) {
          const ssize_t n = ::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n == 1) ++r.bytesSent;
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
        }
        if (ended) {
          open[i] = false;
          ++r.closedByServer;
        }
      }
    }
    // Connections the server is about to close get a moment, all together, to show it (a
    // failure limit; the owner's are not waited for).
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < count; ++i) {
      if (!open[i]) continue;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      pollfd p{fds[i], POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, static_cast<int>(std::max(0L, settleMs - spent))) == 1) {
        char buf[512];
        const ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) r.bytesFromServer += got;
        if (got <= 0) ++r.closedByServer;
      }
    }
    return ::write(ready, &r, sizeof r) == sizeof r ? 0 : 7;
  }

  pid_t pid_ = -1;
  platform::UniqueFd fromChild_, toChild_;
};

class PageServerStrangers : public ::testing::Test {
 protected:
  void start(PageServerOptions o = {}) {
    test::writeText(dir_ / "index.html", "<!doctype html><title>up</title>");
    o.pagePath = dir_ / "index.html";
    server_ = std::make_unique<PageServer>(o);
    ASSERT_TRUE(server_->start());
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    auto url = server_->newLaunchUrl();
    ASSERT_TRUE(url);
    test::HttpClient c(server_->port());
    auto res = c.get(url->substr(server_->origin().size()), {{"Host", host_}});
    ASSERT_TRUE(res);
    const std::string set = res->header("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    ASSERT_FALSE(cookie_.empty());
  }

  // The owner's page request; the time-out is only a failure limit.
  std::optional<long> ownerGetsThePage() {
    test::HttpClient c(server_->port(), std::chrono::seconds(10));
    auto res = c.get("/", {{"Host", host_}, {"Cookie", cookie_}});
    if (!res) return std::nullopt;
    if (res->body.find("<title>up</title>") == std::string::npos) return -res->status;
    return res->status;
  }

  test::TempDir dir_;
  std::unique_ptr<PageServer> server_;
  std::string host_, cookie_;
};

TEST_F(PageServerStrangers, TheOwnersPageAnswersWhileOthersHoldConnections) {
  start();
  struct Case {
    const char* name;
    std::optional<Identity> as;
    int count;
    bool trickle;
    bool refusedAtAccept;
  };
  // Our own user's connections are admitted and each holds a thread of its own.
  std::vector<Case> cases = {{"the owner, 20 slow headers", std::nullopt, 20, true, false}};
  if (const auto other = nobody()) {
    cases.insert(cases.begin(), {{"another user, 20 slow headers", other, 20, true, true},
                                 {"another user, 500 idle connections", other, 500, false, true}});
  } else {
    std::cerr << "another user's connections need root; only the owner's are tried\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holder holder(server_->port(), c.as, c.count, c.trickle, c.refusedAtAccept ? 10000 : 0);
    ASSERT_TRUE(holder.waitReady());
    // The child holds (or tries to hold) its connections while the owner asks for the page.
    EXPECT_EQ(ownerGetsThePage(), 200);
    const Report r = holder.finish();
    ASSERT_EQ(r.opened, c.count);
    EXPECT_EQ(r.bytesFromServer, 0) << "nothing is answered to a request not yet complete";
    if (c.refusedAtAccept) {
      EXPECT_EQ(r.closedByServer, c.count) << "every stranger's connection was closed";
    } else {
      EXPECT_EQ(r.closedByServer, 0) << "the owner's trickling connections stay open";
    }
  }
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A child that sends 12,500 header lines of 8 KB (100 MB) on each of `count` connections as
// fast as the server takes them; returns the bytes it got rid of.
long floodHeaders(int port, std::optional<Identity> as, int count) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  static char line[8192];
  std::memset(line, 'a', sizeof line);
  std::memcpy(line, "X-Flood: ", 9);
  line[sizeof line - 2] = '\r';
  line[sizeof line - 1] = '\n';
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(3);
    long sent = 0;
    for (int c = 0; c < count; ++c) {
      const int fd = dialRaw(port);
      if (fd < 0) ::_exit(4);
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      static const char kStart[] = "GET / HTTP/1.1\r\n";
      bool open = ::send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL) > 0;
      for (int i = 0; open && i < 12500; ++i) {
        const ssize_t n = ::send(fd, line, sizeof line, MSG_NOSIGNAL);
        if (n <= 0) open = false;
        else sent += n;
      }
      ::close(fd);
    }
    ::_exit(::write(pipefd[1], &sent, sizeof sent) == sizeof sent ? 0 : 5);
  }
  ::close(pipefd[1]);
  long sent = -1;
  if (::read(pipefd[0], &sent, sizeof sent) != sizeof sent) sent = -1;
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return sent;
}

TEST_F(PageServerStrangers, ManyHeaderLinesDoNotGrowTheProcess) {
  const auto other = nobody();
  start();
  struct Case {
    const char* name;
    std::optional<Identity> as;
    int count;
  };
  std::vector<Case> cases = {{"the owner", std::nullopt, 4}};
  if (other) cases.insert(cases.begin(), Case{"another user", other, 4});
  constexpr long kFloodBytes = 12500L * 8192;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = rssKiB();
    const long sent = floodHeaders(server_->port(), c.as, c.count);
    ASSERT_GE(sent, 0);
    // The server stops taking lines early (the header limit) instead of keeping them all.
    EXPECT_LT(sent, c.count * kFloodBytes / 10);
    EXPECT_LT(rssKiB() - before, 16 * 1024) << "KiB grown";
    EXPECT_EQ(ownerGetsThePage(), 200);
  }
}

// The owner's connections too get a bounded time for their headers: one that goes quiet, and
// one that sends a byte every 200 ms (which never looks idle).
TEST_F(PageServerStrangers, AnOwnersConnectionThatDoesNotFinishItsHeadersIsClosed) {
  struct Case {
    const char* name;
    unsigned int idleSeconds, headerSeconds;
    bool trickle;
  };
  const Case cases[] = {
      {"goes quiet", 1, 60, false},
      {"trickles", 60, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageServerOptions o;
    o.idleTimeoutSeconds = c.idleSeconds;
    o.headerTimeoutSeconds = c.headerSeconds;
    start(o);
    const platform::UniqueFd fd(dialRaw(server_->port()));
    ASSERT_TRUE(fd);
    ASSERT_GT(::send(fd.get(), "GET / HTTP/1.1\r\nX-Slow: ", 24, MSG_NOSIGNAL), 0);
    // The server ends it by itself (the 15 s are only a failure limit).
    bool closed = false;
    std::string got;
    for (int tick = 0; tick < 75 && !closed; ++tick) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) == 1) {
        char buf[256];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        closed = n <= 0;
      } else if (c.trickle && ::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) {
        closed = true;
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("<title>up</title>"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorda::shell
