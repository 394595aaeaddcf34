/*
 * Checks how the user behind a loopback TCP connection is found. A connection is named by the
 * peer's address and port together with the server's local port, and the answer is empty when
 * nothing matches. The first test looks users up in a fixed table laid out like Linux's
 * /proc/net/tcp; the second opens real connections and compares both lookups with the user that
 * made them.
 */
#include "shell/peer_uid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorda::shell {
namespace {

constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:D431 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
    "   1: 0100007F:9C40 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0100007F:D431 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
    "   3: 0200007F:9C41 0100007F:D431 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
    "   4: 0200007F:9C41 0100007F:D431 01 00000000:00000000 00:00000000 00000000 65534        0 4 1\n";

TEST(PeerUid, TableLookup) {
  struct Case {
    const char* addr;
    int peerPort, localPort;
    std::optional<uid_t> want;
  };
  // The third row pairs one client's address with the other's port, so both have to match. 70000
  // is beyond the largest port, 65535.
  const Case cases[] = {
      {"127.0.0.1", 0x9C40, 0xD431, 1000},   // the client's own row, not the server's mirror row
      {"127.0.0.2", 0x9C41, 0xD431, 65534},  // any 127/8 address; the lingering row says nothing
      {"127.0.0.1", 0x9C41, 0xD431, std::nullopt},
      {"127.0.0.1", 0x9C40, 0x1234, std::nullopt},
      {"not-an-address", 0x9C40, 0xD431, std::nullopt},
      {"127.0.0.1", 70000, 0xD431, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackPeerUidFromTable(kTable, c.addr, c.peerPort, c.localPort), c.want) << c.addr << " " << c.peerPort;
}

// A real connection from this process and one from another user.
TEST(PeerUid, LiveConnectionsReportTheirOwner) {
  const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind left the port at 0, so the kernel picked a free one. `a` now holds it and serves as
  // the address to connect to.
  const int localPort = ntohs(a.sin_port);

  auto acceptPeer = [&](uid_t expect) {
    sockaddr_in p{};
    socklen_t plen = sizeof p;
    const int c = ::accept(srv, reinterpret_cast<sockaddr*>(&p), &plen);
    ASSERT_GE(c, 0);
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &p.sin_addr, addr, sizeof addr);
    EXPECT_EQ(loopbackPeerUid(addr, ntohs(p.sin_port), localPort), std::optional<uid_t>(expect));
    // The kernel answers here (the table is only its stand-in).
    auto kernel = loopbackPeerUidFromKernel(addr, ntohs(p.sin_port), localPort);
    ASSERT_TRUE(kernel) << kernel.error().message();
    EXPECT_EQ(*kernel, std::optional<uid_t>(expect));
    // A port with no connection is nobody's.
    auto none = loopbackPeerUidFromKernel(addr, ntohs(p.sin_port) == 1 ? 2 : 1, localPort);
    // Finding nobody is a successful lookup with an empty value, not an error.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    ::close(c);
  };

  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This returns before anyone accepts, because the listen queue takes the connection; one thread
  // can therefore play both sides.
  ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  acceptPeer(::geteuid());
  ::close(own);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to switch users";
  // `ready` tells the parent that the child is connected, and `done` tells the child that it may
  // exit.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. The socket is
    // made after the switch so that it belongs to the new user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    char b = 0;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(done[0], &b, 1);  // keep the socket open until the parent looked
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  // The child is now blocked reading `done`, so its socket is still open while the owner is looked
  // up.
  acceptPeer(65534);
  (void)!::write(done[1], &b, 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(srv);
}

}  // namespace
}  // namespace vorda::shell
