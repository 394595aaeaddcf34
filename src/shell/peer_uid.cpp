#include "shell/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace vorda::shell {
namespace {

// The table writes an IPv4 address as the 32-bit value in host order, in hex, then ":PORT".
std::optional<std::string> endpointKey(std::string_view addr, int port) {
  in_addr a{};
  const std::string text(addr);
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1 || port < 0 || port > 65535) return std::nullopt;
  return fmt::format("{:08X}:{:04X}", a.s_addr, port);
}

}  // namespace

std::optional<uid_t> loopbackPeerUidFromTable(std::string_view tableText, std::string_view peerAddr, int peerPort,
                                              int localPort) {
  const auto peer = endpointKey(peerAddr, peerPort);
  const auto local = endpointKey("127.0.0.1", localPort);
  if (!peer || !local) return std::nullopt;
  std::istringstream in{std::string(tableText)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w && f.size() < 8) f.push_back(w);
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (f.size() < 8) continue;
    if (f[1] != *peer || f[2] != *local) continue;
    // A closed connection lingering in TIME_WAIT is listed with uid 0 and may share its
    // endpoints with a new one; it has no owner.
    if (f[3] == "06") continue;
    uid_t uid = 0;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || p != f[7].data() + f[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

Result<std::optional<uid_t>> loopbackPeerUidFromKernel(std::string_view peerAddr, int peerPort, int localPort) {
  in_addr peer{};
  const std::string text(peerAddr);
  if (::inet_pton(AF_INET, text.c_str(), &peer) != 1 || peerPort < 0 || peerPort > 65535 || localPort < 0 ||
      localPort > 65535) {
    return std::optional<uid_t>{};
  }
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return fail(fmt::format("sock_diag: {}", errnoText()));
  timeval tv{1, 0};
  // The kernel answers at once; the time-out only guards the accepting thread should it not.
  // Without it the wait is unbounded, which is no reason to refuse the lookup.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // One exact lookup: the peer's own socket, whose local end is peerAddr:peerPort.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(peerPort));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(localPort));
  msg.req.id.idiag_src[0] = peer.s_addr;
  msg.req.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(fmt::format("sock_diag: {}", errnoText()));
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return fail(fmt::format("sock_diag: {}", errnoText()));
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<size_t>(n))) return fail("sock_diag: short answer");
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("sock_diag: short error");
    nlmsgerr e{};
    std::memcpy(&e, buf + NLMSG_HDRLEN, sizeof e);
    if (e.error == -ENOENT) return std::optional<uid_t>{};
    return fail(fmt::format("sock_diag: {}", errnoText(-e.error)));
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return fail("sock_diag: unexpected answer");
  }
  inet_diag_msg m{};
  std::memcpy(&m, buf + NLMSG_HDRLEN, sizeof m);
  // A closed connection lingering in TIME_WAIT has no owner.
  if (m.idiag_state == TCP_TIME_WAIT) return std::optional<uid_t>{};
  return std::optional<uid_t>(m.idiag_uid);
}

std::optional<uid_t> loopbackPeerUid(std::string_view peerAddr, int peerPort, int localPort,
                                     const std::filesystem::path& table) {
  if (auto k = loopbackPeerUidFromKernel(peerAddr, peerPort, localPort)) return *k;
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return loopbackPeerUidFromTable(ss.str(), peerAddr, peerPort, localPort);
}

}  // namespace vorda::shell
