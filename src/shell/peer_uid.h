#pragma once
// Who is on the other end of a loopback TCP connection. A browser cookie for 127.0.0.1 is sent to
// every port of that address, so a page of another local user could lift the session cookie;
// the page server therefore also checks that the connecting socket belongs to our own user.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace vorda::shell {

// The owner of the IPv4 socket peerAddr:peerPort connected to 127.0.0.1:localPort; nullopt
// when there is no such connection. Asked of the kernel for that one socket; where the kernel
// cannot be asked, read from a /proc/net/tcp table (which costs time for every socket listed).
std::optional<uid_t> loopbackPeerUid(std::string_view peerAddr, int peerPort, int localPort,
                                     const std::filesystem::path& table = "/proc/net/tcp");

// The kernel's answer alone (sock_diag); an error when it cannot be asked.
Result<std::optional<uid_t>> loopbackPeerUidFromKernel(std::string_view peerAddr, int peerPort, int localPort);

// Same, from the table's text (one header line, then one socket a line).
std::optional<uid_t> loopbackPeerUidFromTable(std::string_view tableText, std::string_view peerAddr, int peerPort,
                                              int localPort);

}  // namespace vorda::shell
