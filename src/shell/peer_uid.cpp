#include "shell/peer_uid.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

std::optional<uid_t> loopbackPeerUid(std::string_view peerAddr, int peerPort, int localPort,
                                     const std::filesystem::path& table) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return loopbackPeerUidFromTable(ss.str(), peerAddr, peerPort, localPort);
}

}  // namespace vorda::shell
