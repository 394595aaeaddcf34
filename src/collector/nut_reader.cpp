#include "collector/nut_reader.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/text.h"

namespace vorda::collector {
namespace {

using SteadyClock = std::chrono::steady_clock;

// White space as the protocol's line grammar knows it.
bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int msUntil(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Waits for events on fd until the deadline; false on time-out or poll failure.
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = msUntil(deadline);
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) {
      if (ms == 0) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

struct HostPort {
  std::string host, port;
};

std::optional<HostPort> splitAddr(std::string_view addr) {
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

// A non-blocking connected socket, or -1 when no address answered within the time-out.
int dial(std::string_view addr, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  const auto hp = splitAddr(addr);
  if (!hp) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res) != 0 || !res) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) continue;
    int r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) continue;
    if (r != 0) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) {
        if (msUntil(deadline) == 0) return -1;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    return fd.release();
  }
  return -1;
}

bool sendAll(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads line-feed-terminated lines with a deadline and size bounds.
class LineReader {
 public:
  LineReader(int fd, size_t maxLine, size_t maxTotal) : fd_(fd), maxLine_(maxLine), maxTotal_(maxTotal) {}

  // The next line without its line feed; nullopt on any failure (closed, deadline, too long,
  // a last line without a line feed).
  std::optional<std::string_view> next(SteadyClock::time_point deadline) {
    // Lines are handed out from start_ on; the buffer is compacted only when it must grow.
    for (;;) {
      const size_t lf = buf_.find('\n', scanFrom_);
      if (lf != std::string::npos) {
        if (lf - start_ > maxLine_) return std::nullopt;
        const std::string_view line = std::string_view(buf_).substr(start_, lf - start_);
        start_ = scanFrom_ = lf + 1;
        return line;
      }
      if (buf_.size() - start_ > maxLine_) return std::nullopt;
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

 private:
  bool fill(SteadyClock::time_point deadline) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        total_ += static_cast<size_t>(n);
        if (total_ > maxTotal_) return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waitFor(fd_, POLLIN, deadline)) return false;
    }
  }

  int fd_;
  size_t maxLine_, maxTotal_;
  std::string buf_;
  size_t start_ = 0, scanFrom_ = 0, total_ = 0;
};

const MetricValue* find(const MetricMap& m, const char* name) {
  const auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool isValidNutUpsName(std::string_view n) {
  if (n.size() < 4 || n.size() > 64) return false;
  if (!equalFoldAscii(n.substr(0, 3), "ups")) return false;
  for (const char c : n.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// Unescapes into out, reusing its storage.
void unescapeInto(std::string_view q, std::string& out) {
  out.clear();
  out.reserve(q.size());
  size_t from = 0;
  for (size_t i = q.find('\\'); i != std::string_view::npos && i + 1 < q.size(); i = q.find('\\', i + 1)) {
    if (q[i + 1] != '"' && q[i + 1] != '\\') continue;
    out.append(q.substr(from, i - from));
    from = ++i;  // the escaped character is kept, and never starts an escape itself
  }
  out.append(q.substr(from));
}

// The line without outer blanks. Lines of the protocol start and end with ASCII non-blanks,
// which no Unicode blank can end or begin with: those are the whole line, without a copy.
std::string_view trimmedLine(std::string_view raw, std::string& spill) {
  const auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !isLineSpace(c) && c != '\v'; };
  if (!raw.empty() && plain(raw.front()) && plain(raw.back())) return raw;
  spill = trimSpace(raw);
  return spill;
}

}  // namespace

std::string unescapeNutValue(std::string_view q) {
  std::string out;
  unescapeInto(q, out);
  return out;
}

bool parseNutVarLine(std::string_view line, std::string& name, std::string& value) {
  // VAR, blanks, device, blanks, name, blanks, then a quoted value running to the line's end.
  if (!line.starts_with("VAR")) return false;
  size_t i = 3;
  const auto skipSpace = [&]() {
    const size_t s = i;
    while (i < line.size() && isLineSpace(line[i])) ++i;
    return i > s;
  };
  const auto skipWord = [&]() {
    const size_t s = i;
    while (i < line.size() && !isLineSpace(line[i])) ++i;
    return i > s;
  };
  if (!skipSpace() || !skipWord() || !skipSpace()) return false;
  const size_t nameStart = i;
  if (!skipWord()) return false;
  const size_t nameEnd = i;
  if (!skipSpace()) return false;
  if (line.size() - i < 2 || line[i] != '"' || line.back() != '"') return false;
  name.assign(line.substr(nameStart, nameEnd - nameStart));
  unescapeInto(line.substr(i + 1, line.size() - i - 2), value);
  return true;
}

NutVarListParser::Step NutVarListParser::feedLine(std::string_view raw) {
  std::string spill;  // holds the line only when it had outer blanks
  const std::string_view line = trimmedLine(raw, spill);
  if (line.empty()) return Step::More;
  if (line.starts_with("ERR ")) {
    error_ = trimSpace(line.substr(4));
    return Step::Error;
  }
  if (line.starts_with("BEGIN LIST VAR")) return Step::More;
  if (line.starts_with("END LIST VAR")) return Step::End;
  if (parseNutVarLine(line, name_, value_)) metrics_.insert_or_assign(name_, parseTypedValue(name_, value_));
  return Step::More;
}

void finishNutSnapshot(TelemetrySnapshot& snap, MetricMap&& metrics) {
  if (metrics.empty()) {
    snap.Error = "NO-VARIABLES";
    return;
  }
  if (const auto* state = find(metrics, "driver.state")) {
    const std::string s = toLowerAscii(trimSpace(metricAsText(*state)));
    if (s.starts_with("init.") || s.starts_with("cleanup.")) {
      snap.Error = "DRIVER-INITIALIZING";
      return;
    }
  }
  std::string status;
  for (const char* name : {"ups.status", "device.status", "outlet.status"}) {
    if (const auto* v = find(metrics, name)) {
      status = metricAsText(*v);
      break;
    }
  }
  if (equalFoldAscii(trimSpace(status), "WAIT")) {
    snap.Error = "DRIVER-INITIALIZING";
    return;
  }
  bool published = false;
  for (const auto& [name, value] : metrics) {
    if (!name.starts_with("driver.") && !name.starts_with("server.") && name != "ups.status") {
      published = true;
      break;
    }
  }
  if (!published) {
    snap.Error = "DRIVER-INITIALIZING";
    return;
  }
  const std::string enriched = enrichNut285StatusTokens(status, metrics);
  if (!enriched.empty()) metrics.insert_or_assign("ups.status", enriched);
  normalizeNutMetrics(metrics);
  auto map = std::make_shared<MetricMap>(std::move(metrics));
  snap.OnlineCommunication = true;
  snap.Error.reset();
  snap.Status = std::make_shared<StatusInfo>(BuildStatusInfo(enriched));
  snap.DeviceUID = BuildStableDeviceUID(snap.GatewayID, snap.UpsName, "", "", nullptr, "", map.get());
  snap.Metrics = std::move(map);
}

TelemetrySnapshot CollectNutTcpAddr(std::string_view addr, std::string_view gatewayID, std::string_view upsName,
                                    std::string_view description) {
  return CollectNutTcpAddr(addr, gatewayID, upsName, description, NutReadLimits{});
}

TelemetrySnapshot CollectNutTcpAddr(std::string_view addr, std::string_view gatewayID, std::string_view upsName,
                                    std::string_view description, const NutReadLimits& limits) {
  TelemetrySnapshot snap;
  snap.Timestamp = nowUnixFloat();
  snap.GatewayID = std::string(gatewayID);
  snap.UpsName = std::string(upsName);
  snap.Description = std::string(description);
  snap.DeviceUID = cleanToken(gatewayID) + "_" + cleanToken(upsName);
  snap.OnlineCommunication = false;
  snap.Error = "OFFLINE";
  snap.Metrics = std::make_shared<MetricMap>();

  // The name goes onto a protocol line unquoted: only slot names are sent.
  if (!isValidNutUpsName(upsName)) {
    snap.Error = std::string(kInvalidUpsNameError);
    return snap;
  }

  std::string target = trimSpace(addr);
  if (target.empty()) target = std::string(kDefaultUpsdAddr);
  Fd fd(dial(target, limits.connectTimeout));
  if (fd.get() < 0) {
    snap.Error = "UPSD-NOT-RUNNING";
    return snap;
  }

  LineReader reader(fd.get(), limits.maxLineBytes, limits.maxReplyBytes);
  const auto deadline = SteadyClock::now() + limits.exchangeTimeout;
  std::optional<MetricMap> complete;
  if (!sendAll(fd.get(), "LIST VAR " + std::string(upsName) + "\n", deadline)) {
    snap.Error = "TCP-WRITE-ERROR";
  } else {
    NutVarListParser parser;
    for (;;) {
      const auto line = reader.next(deadline);
      if (!line) {
        snap.Error = "TCP-READ-ERROR";
        break;
      }
      const auto step = parser.feedLine(*line);
      if (step == NutVarListParser::Step::Error) {
        snap.Error = parser.errorCode();
        break;
      }
      if (step == NutVarListParser::Step::End) {
        complete = std::move(parser.metrics());
        break;
      }
    }
  }

  // Always say goodbye; what happens here does not change the reading.
  const auto closeDeadline = SteadyClock::now() + limits.closeTimeout;
  if (sendAll(fd.get(), "LOGOUT\n", closeDeadline)) (void)reader.next(closeDeadline);
  fd.reset();

  if (complete) finishNutSnapshot(snap, std::move(*complete));
  return snap;
}

}  // namespace vorda::collector
