#include "platform/line_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace vorda::platform {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// A listening socket on 127.0.0.1 and the peer side of the one connection it accepts.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
  }
  std::string addr() const { return joinHostPort("127.0.0.1", port_); }
  UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// Everything the peer sends until it closes (bounded, so a broken side cannot hang the test).
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return out + "<stuck>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(LineConnection, AddressesThatAreNoHostAndPortDialNothing) {
  for (const char* addr : {"", "127.0.0.1", "127.0.0.1:", ":3493", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80x",
                           "127.0.0.1:-1", "::1:3493", "[::1", "[::1]3493", "[::1]:"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(dialTcp(addr, 200ms));
  }
  // Nobody listens on a port that was free a moment ago.
  EXPECT_FALSE(LineConnection::dial(joinHostPort("127.0.0.1", test::freeTcpPort()), 200ms));
}

TEST(LineConnection, JoinsHostAndPortAsDialled) {
  EXPECT_EQ(joinHostPort("127.84.93.1", 53493), "127.84.93.1:53493");
  EXPECT_EQ(joinHostPort("::1", 3493), "[::1]:3493");
}

TEST(LineConnection, ExchangesLinesAndSaysGoodbye) {
  Listener server;
  auto conn = LineConnection::dial(server.addr(), 2000ms);
  ASSERT_TRUE(conn);
  UniqueFd peer = server.accept();
  ASSERT_TRUE(peer);

  ASSERT_TRUE(conn->send("LIST VAR ups1\n", in(2000ms)));
  // Lines split across writes, several in one write, and a carriage return kept as data.
  for (std::string_view chunk : {"BEGIN LIST", " VAR ups1\nVAR ups1 a \"1\"\r\nEND LIST VAR ups1\n"})
    ASSERT_EQ(::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
  for (std::string_view want : {"BEGIN LIST VAR ups1", "VAR ups1 a \"1\"\r", "END LIST VAR ups1"}) {
    auto line = conn->readLine(in(2000ms));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, want);
  }

  // The peer never answers the goodbye: it is sent all the same and the connection closed.
  conn->closeWith("LOGOUT\n", 50ms);
  EXPECT_EQ(drain(peer.get()), "LIST VAR ups1\nLOGOUT\n");
  EXPECT_FALSE(conn->send("x\n", in(100ms)));
  EXPECT_FALSE(conn->readLine(in(100ms)));
}

TEST(LineReader, FailsOnEveryBoundAndOnATruncatedLastLine) {
  struct Case {
    const char* name;
    std::string sent;
    bool closeAfter;
    int linesBeforeFailure;
  };
  const LineLimits limits{8, 32};
  const std::vector<Case> cases = {
      {"line of the largest size, then silence until the deadline", "12345678\n", false, 1},
      {"line one byte too long", "123456789\n", false, 0},
      {"too long without any line feed yet", "123456789", false, 0},
      {"more than the total read", "1234567\n1234567\n1234567\n1234567\n1\n", false, 0},
      {"last line without a line feed", "ok\npartial", true, 1},
      {"closed with nothing", "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd mine(sv[0]), peer(sv[1]);
    ASSERT_EQ(::send(peer.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    if (c.closeAfter) peer.reset();
    LineReader reader(mine.get(), limits);
    for (int i = 0; i < c.linesBeforeFailure; ++i) EXPECT_TRUE(reader.next(in(200ms))) << i;
    EXPECT_FALSE(reader.next(in(50ms)));
  }
}

TEST(LineReader, APeerThatTricklesBytesCannotStretchTheDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]), peer(sv[1]);
  // A byte every 20 ms for 3 s and never a line feed: every single wait is short.
  std::jthread trickle([&](std::stop_token st) {
    for (int i = 0; i < 150 && !st.stop_requested(); ++i) {
      (void)::send(peer.get(), "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
  });
  LineReader reader(mine.get(), LineLimits{});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.next(in(200ms)));
  // Ends near the deadline, far before the peer stops (a wait restarted per read would not).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  trickle.request_stop();
}

}  // namespace
}  // namespace vorda::platform
