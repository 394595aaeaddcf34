#pragma once
// Who is on the other end of a loopback TCP connection. A browser cookie for 127.0.0.1 is sent to
// every port of that address, so a page of another local user could lift the session cookie;
// the page server therefore also checks that the connecting socket belongs to our own user.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vorda::shell {

// The owner of the IPv4 socket peerAddr:peerPort connected to 127.0.0.1:localPort, read from a
// /proc/net/tcp table; nullopt when no such connection is listed.
std::optional<uid_t> loopbackPeerUid(std::string_view peerAddr, int peerPort, int localPort,
                                     const std::filesystem::path& table = "/proc/net/tcp");

// Same, from the table's text (one header line, then one socket a line).
std::optional<uid_t> loopbackPeerUidFromTable(std::string_view tableText, std::string_view peerAddr, int peerPort,
                                              int localPort);

}  // namespace vorda::shell
