#include "platform/line_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace vorda::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct HostPort {
  std::string host, port;
};

std::optional<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    hp.host = std::string(addr.substr(1, close - 1));
    hp.port = std::string(addr.substr(close + 2));
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = std::string(addr.substr(0, colon));
    hp.port = std::string(addr.substr(colon + 1));
    if (hp.host.find(':') != std::string::npos) return std::nullopt;  // bare IPv6 needs brackets
  }
  unsigned port = 0;
  const auto [ptr, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.host.empty() || hp.port.empty() || ec != std::errc() || ptr != hp.port.data() + hp.port.size() ||
      port == 0 || port > 65535)
    return std::nullopt;
  return hp;
}

}  // namespace

int pollMsUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

bool waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = pollMsUntil(deadline);
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) {
      if (ms == 0) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

bool sendAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // Never blocks, also on a descriptor whose reads do.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string joinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

namespace {

// A timeval of the time left until the deadline: at least a microsecond, at most a minute.
timeval timevalUntil(Deadline deadline, SteadyClock::time_point now = SteadyClock::now()) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
  left = std::clamp<std::chrono::microseconds>(left, std::chrono::microseconds(1), std::chrono::minutes(1));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  return tv;
}

// Connects fd to ai by the deadline; true once connected.
bool connectBy(int fd, const addrinfo* ai, Deadline deadline, SocketMode mode) {
  if (mode == SocketMode::Blocking) {
    // A blocking connect ends at the send time-out; it waits once, in the one call.
    const timeval tv = timevalUntil(deadline);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
  }
  const int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (r == 0) return true;
  // A time-out (EINPROGRESS) or a signal (EINTR) leaves the attempt running: wait for its end.
  if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) return false;
  if (!waitReady(fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

UniqueFd dialTcp(std::string_view addr, std::chrono::milliseconds timeout, SocketMode mode) {
  const auto deadline = SteadyClock::now() + timeout;
  const auto hp = splitHostPort(addr);
  if (!hp) return UniqueFd();
  const int nonBlocking = mode == SocketMode::NonBlocking ? SOCK_NONBLOCK : 0;
  const auto attempt = [&](const addrinfo* ai) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | nonBlocking | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd && !connectBy(fd.get(), ai, deadline, mode)) fd.reset();
    return fd;
  };

  // An address literal (upsd on loopback, every poll) is the one address the resolver would
  // give: connect to it without the resolver's work.
  uint16_t port = 0;  // checked above: 1 to 65535
  std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  sockaddr_storage literal{};
  addrinfo direct{};
  direct.ai_socktype = SOCK_STREAM;
  direct.ai_protocol = IPPROTO_TCP;
  direct.ai_addr = reinterpret_cast<sockaddr*>(&literal);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&literal); ::inet_pton(AF_INET, hp->host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    direct.ai_family = AF_INET;
    direct.ai_addrlen = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal);
             ::inet_pton(AF_INET6, hp->host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    direct.ai_family = AF_INET6;
    direct.ai_addrlen = sizeof(sockaddr_in6);
  }
  if (direct.ai_family != 0) {
    if (SteadyClock::now() >= deadline) return UniqueFd();
    return attempt(&direct);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res) != 0 || !res) return UniqueFd();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (SteadyClock::now() >= deadline) return UniqueFd();
    if (UniqueFd fd = attempt(ai)) return fd;
  }
  return UniqueFd();
}

std::optional<std::string_view> LineReader::next(Deadline deadline) {
  // Lines are handed out from start_ on; the buffer is compacted only when it must grow.
  for (;;) {
    const size_t lf = buf_.find('\n', scanFrom_);
    if (lf != std::string::npos) {
      if (lf - start_ > limits_.maxLineBytes) return std::nullopt;
      const std::string_view line = std::string_view(buf_).substr(start_, lf - start_);
      start_ = scanFrom_ = lf + 1;
      return line;
    }
    if (buf_.size() - start_ > limits_.maxLineBytes) return std::nullopt;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    } else if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    scanFrom_ = buf_.size();
    if (!fill(deadline)) return std::nullopt;
  }
}

bool LineReader::fill(Deadline deadline) {
  // Called only when the buffer holds no whole line. One blocking read waits for the peer and
  // takes everything it has sent; a receive time-out ending at the deadline bounds the wait.
  // (Reading first and waiting on EAGAIN costs two extra system calls per wait.)
  char chunk[16384];
  for (;;) {
    const auto now = SteadyClock::now();
    const bool due = now >= deadline;
    if (!due && !armReceiveTimeout(deadline, now)) return false;
    // At the deadline only what is there already is taken.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, due ? MSG_DONTWAIT : 0);
    if (n > 0) {
      total_ += static_cast<size_t>(n);
      if (total_ > limits_.maxTotalBytes) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (due) return false;  // else the time-out ran out: the next round looks at the deadline
  }
}

bool LineReader::armReceiveTimeout(Deadline deadline, SteadyClock::time_point now) {
  // Set again only when the one in force would end more than a millisecond past the deadline:
  // once per exchange while it is quick, at most once a millisecond while it drags.
  if (armedFor_.count() > 0 && now + armedFor_ <= deadline + std::chrono::milliseconds(1)) return true;
  const timeval tv = timevalUntil(deadline, now);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  armedFor_ = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  return true;
}

std::optional<LineConnection> LineConnection::dial(std::string_view addr, std::chrono::milliseconds connectTimeout,
                                                   LineLimits limits) {
  // Reads block under the reader's receive time-out; sends stay non-blocking by their flag.
  UniqueFd fd = dialTcp(addr, connectTimeout, SocketMode::Blocking);
  if (!fd) return std::nullopt;
  return LineConnection(std::move(fd), limits);
}

void LineConnection::closeWith(std::string_view lastLine, std::chrono::milliseconds wait) {
  const auto deadline = SteadyClock::now() + wait;
  // What the peer answers, if anything, changes nothing for the caller.
  if (sendAll(fd_.get(), lastLine, deadline)) (void)reader_.next(deadline);
  fd_.reset();
}

}  // namespace vorda::platform
