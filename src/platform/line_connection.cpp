#include "platform/line_connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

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
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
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

UniqueFd dialTcp(std::string_view addr, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  const auto hp = splitHostPort(addr);
  if (!hp) return UniqueFd();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res) != 0 || !res) return UniqueFd();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    const int r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) continue;
    if (r != 0) {
      if (!waitReady(fd.get(), POLLOUT, deadline)) {
        if (pollMsUntil(deadline) == 0) return UniqueFd();
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    return fd;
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
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      total_ += static_cast<size_t>(n);
      if (total_ > limits_.maxTotalBytes) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitReady(fd_, POLLIN, deadline)) return false;
  }
}

std::optional<LineConnection> LineConnection::dial(std::string_view addr, std::chrono::milliseconds connectTimeout,
                                                   LineLimits limits) {
  UniqueFd fd = dialTcp(addr, connectTimeout);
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
