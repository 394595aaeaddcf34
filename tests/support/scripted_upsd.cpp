/*
 * Runs a small line-based TCP server on one background thread, which accepts a client, answers it
 * until it leaves, and then takes the next. The constructor binds and listens before it starts
 * that thread, so a client can connect as soon as the object exists. Each request line is recorded
 * under mu_ before the script is asked for a reply, so a test that has seen the reply also finds
 * the line. The destructor sets stop_ and joins; both loops check the flag between polls of at
 * most 50 ms.
 */
#include "support/scripted_upsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vorda::test {

ScriptedUpsd::ScriptedUpsd(Script script, int port, const std::string& ip) : script_(std::move(script)), ip_(ip) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listen_ >= 0) ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("scripted upsd: bad address");
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 8) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_ >= 0) ::close(listen_);
    throw std::runtime_error("scripted upsd: cannot listen");
  }
  // getsockname has written the bound address back into a, so this is the real port even when port
  // 0 left the choice to the kernel.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedUpsd::~ScriptedUpsd() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_);
}

std::vector<std::vector<std::string>> ScriptedUpsd::connections() const {
  std::lock_guard lk(mu_);
  return conns_;
}

std::vector<std::string> ScriptedUpsd::lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : conns_) out.insert(out.end(), c.begin(), c.end());
  return out;
}

size_t ScriptedUpsd::connectionCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void ScriptedUpsd::serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index = 0;
    {
      std::lock_guard lk(mu_);
      index = conns_.size();
      // The entry is added at accept time, so a client that sends nothing still counts.
      conns_.emplace_back();
    }
    serveOne(fd, index);
    ::close(fd);
  }
}

void ScriptedUpsd::serveOne(int fd, size_t index) {
  std::string buf;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r == 0) continue;
    if (r < 0) return;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One recv may bring several lines or part of one: "A\nB" yields A, and B waits in buf for its
    // line feed.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      {
        std::lock_guard lk(mu_);
        conns_[index].push_back(line);
      }
      // Called without mu_ held, so the script may itself call lines() or connections() without a
      // deadlock.
      const std::string reply = script_(index, line);
      if (!reply.empty()) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (line == "LOGOUT") return;
    }
  }
}

std::string answerOk(const std::string& line) {
  if (line == "LOGOUT") return "OK Goodbye\n";
  return "OK\n";
}

}  // namespace vorda::test
