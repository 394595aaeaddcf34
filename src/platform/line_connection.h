#pragma once
// A client connection spoken one text line at a time (upsd's network protocol): dial with a
// time-out, send, and read line-feed-terminated lines under a deadline the caller holds for a
// whole exchange, with a cap on each line and on everything read. Every socket is non-blocking
// and close-on-exec; nothing here blocks past the deadline it is given.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace vorda::platform {

using Deadline = std::chrono::steady_clock::time_point;

// Milliseconds from now to the deadline for one poll() (0 once it passed), at most a minute: a
// far deadline is waited for in steps.
int pollMsUntil(Deadline deadline);

// Waits until fd is ready for `events` (poll flags); false at the deadline or on error.
bool waitReady(int fd, short events, Deadline deadline);

// Sends all of data by the deadline without blocking (also on a socket whose reads block);
// false when the peer is gone, on an error or at the deadline.
bool sendAll(int fd, std::string_view data, Deadline deadline);

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, int port);

// Whether the reads and writes of a dialled socket block (a LineReader's do).
enum class SocketMode { NonBlocking, Blocking };

// A connected TCP socket to addr ("host:port", "[v6]:port"), or none when the address is
// malformed or no resolved address answered within the time-out. A blocking socket keeps a send
// time-out (SO_SNDTIMEO) that ended at the connect deadline.
UniqueFd dialTcp(std::string_view addr, std::chrono::milliseconds timeout,
                 SocketMode mode = SocketMode::NonBlocking);

// Bounds of one connection's reading.
struct LineLimits {
  size_t maxLineBytes = 64 * 1024;         // a longer line is a read error
  size_t maxTotalBytes = 8 * 1024 * 1024;  // so is reading more than this in all
};

// Reads line-feed-terminated lines from a descriptor it does not own, whose reads block: each
// wait is one read bounded by a receive time-out (SO_RCVTIMEO) that the reader sets to end at
// the deadline (a millisecond of slack before it is set again).
class LineReader {
 public:
  LineReader(int fd, LineLimits limits) : fd_(fd), limits_(limits) {
    // Room for a short reply at once, instead of an allocation and a copy per doubling; kept
    // under the size glibc serves from its large-chunk lists, whose use sweeps its fast lists.
    buf_.reserve(kInitialRoom);
  }

  // The next line without its line feed, valid until the next call; nullopt on any failure
  // (closed, deadline, too long, a last line without a line feed).
  std::optional<std::string_view> next(Deadline deadline);

 private:
  bool fill(Deadline deadline);
  bool armReceiveTimeout(Deadline deadline, std::chrono::steady_clock::time_point now);

  static constexpr size_t kInitialRoom = 960;

  int fd_;
  LineLimits limits_;
  std::chrono::microseconds armedFor_{0};  // the receive time-out last set; 0 before any
  std::string buf_;
  size_t start_ = 0, scanFrom_ = 0, total_ = 0;
};

// One dialled connection with its line reader; its socket's reads block (see LineReader).
class LineConnection {
 public:
  // None when dialTcp finds no answer.
  static std::optional<LineConnection> dial(std::string_view addr, std::chrono::milliseconds connectTimeout,
                                            LineLimits limits = {});

  // The reader keeps the descriptor's number, which the move keeps too.
  LineConnection(LineConnection&&) noexcept = default;
  LineConnection& operator=(LineConnection&&) = delete;
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // Both fail once the connection is closed.
  bool send(std::string_view data, Deadline deadline) { return fd_ && sendAll(fd_.get(), data, deadline); }
  std::optional<std::string_view> readLine(Deadline deadline) {
    if (!fd_) return std::nullopt;
    return reader_.next(deadline);
  }

  // Sends a last line (a goodbye), gives the peer up to `wait` for one answer line, and closes;
  // neither the answer nor its absence is reported.
  void closeWith(std::string_view lastLine, std::chrono::milliseconds wait);

 private:
  LineConnection(UniqueFd fd, LineLimits limits) : fd_(std::move(fd)), reader_(fd_.get(), limits) {}

  UniqueFd fd_;
  LineReader reader_;
};

}  // namespace vorda::platform
