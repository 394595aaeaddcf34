// Cost of reading a device from upsd: parsing a 200-variable LIST VAR reply, and one full
// reading over loopback next to a bare exchange of the same lines with the same server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collector/nut_reader.h"

namespace {

using vorda::collector::CollectNutTcpAddr;
using vorda::collector::NutVarListParser;

// A reply as a real driver gives it: typed numbers, texts, escapes, a status.
std::string listVarReply(int vars) {
  // The four fixed lines count towards vars, which is why the loop starts at 4: 200 gives these
  // four and 196 generated ones. A vars below 4 still yields all four.
  std::string r = "BEGIN LIST VAR ups1\n";
  r += "VAR ups1 ups.status \"OL CHRG\"\n";
  r += "VAR ups1 ups.serial \"000123AB\"\n";
  r += "VAR ups1 device.mfr \"Maker Co\"\n";
  r += "VAR ups1 battery.charger.status \"charging\"\n";
  for (int i = 4; i < vars; ++i) {
    const std::string name = "ups.bench" + std::to_string(i);
    // The remainder picks one of four value shapes in turn: i = 4 gives ups.bench4.voltage with
    // 204.5, and i = 7 gives ups.bench7.id with 07, digits that start with a zero.
    switch (i % 4) {
      case 0: r += "VAR ups1 " + name + ".voltage \"" + std::to_string(200 + i % 50) + ".5\"\n"; break;
      case 1: r += "VAR ups1 " + name + ".count \"" + std::to_string(i * 7) + "\"\n"; break;
      case 2: r += "VAR ups1 " + name + ".text \"some \\\"quoted\\\" text " + std::to_string(i) + "\"\n"; break;
      default: r += "VAR ups1 " + name + ".id \"0" + std::to_string(i) + "\"\n"; break;
    }
  }
  r += "END LIST VAR ups1\n";
  return r;
}

// The views point into text and leave out the line feed, so the string must outlive them. Anything
// after the last line feed is dropped; the replies built here end with one.
std::vector<std::string_view> splitLines(const std::string& text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.emplace_back(text.data() + start, lf - start);
  return lines;
}

void BM_ParseListVar200(benchmark::State& state) {
  const std::string reply = listVarReply(200);
  const auto lines = splitLines(reply);
  for (auto _ : state) {
    // A fresh parser each round, because its metrics are moved out into the snapshot below.
    NutVarListParser parser;
    for (const auto line : lines)
      if (parser.feedLine(line) != NutVarListParser::Step::More) break;
    vorda::collector::TelemetrySnapshot snap;
    snap.GatewayID = "OFFICE-PC";
    snap.UpsName = "ups1";
    vorda::collector::finishNutSnapshot(snap, std::move(parser.metrics()));
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseListVar200);

// Serves the canned reply to every connection on 127.0.0.1 until destroyed.
class ScriptedUpsd {
 public:
  explicit ScriptedUpsd(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // sin_port stays 0 from the zeroed struct, so bind takes a free port from the kernel and
    // getsockname reads back which one.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, since run() polls fd_, which must be listening by then.
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedUpsd() {
    // The order matters: an idle run() sees stop_ within one 50 ms poll, and the socket is closed
    // only once the thread that polls it has ended. A client still connected holds up the join
    // until it sends LOGOUT or closes.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  // Connections are served one at a time. The request itself isn't checked: the first complete
  // line, whatever it says, brings the canned reply.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[512];
      bool replied = false;
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // Input accumulates over receives, so a command split between two of them is still found.
        // The flag keeps the line feed of LOGOUT from sending the reply a second time.
        if (!replied && in.find('\n') != std::string::npos) {
          (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          replied = true;
        }
        if (in.find("LOGOUT\n") != std::string::npos) {
          (void)::send(c, "OK Goodbye\n", 11, MSG_NOSIGNAL);
          break;
        }
      }
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FullReadLoopback(benchmark::State& state) {
  ScriptedUpsd server(listVarReply(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto snap = CollectNutTcpAddr(server.addr(), "OFFICE-PC", "ups1", "");
    if (!snap.OnlineCommunication) state.SkipWithError("reading failed");
    benchmark::DoNotOptimize(snap);
  }
}
// Wall time, because the benchmark thread spends part of each exchange waiting for the server
// thread.
BENCHMARK(BM_FullReadLoopback)->Arg(20)->Arg(200)->UseRealTime();

// The same exchange with nothing but blocking socket calls and a search for the end line.
void BM_BareExchangeLoopback(benchmark::State& state) {
  ScriptedUpsd server(listVarReply(static_cast<int>(state.range(0))));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  std::string in;
  char buf[16384];
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect failed");
    (void)::send(fd, "LIST VAR ups1\n", 14, MSG_NOSIGNAL);
    in.clear();
    // BEGIN LIST VAR doesn't contain this text, so the loop runs on to the closing line, or ends
    // early when the server closes or recv fails.
    while (in.find("END LIST VAR") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    (void)::send(fd, "LOGOUT\n", 7, MSG_NOSIGNAL);
    (void)::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_BareExchangeLoopback)->Arg(20)->Arg(200)->UseRealTime();

}  // namespace
