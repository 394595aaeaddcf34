/*
 * Plays a serial UPS on the master side of a pseudo-terminal, whose slave side a driver opens by
 * name. A background thread collects input up to a carriage return and writes the matching reply.
 * A mutex guards the status and identity texts that tests may change meanwhile; the silent flag
 * and the query count are atomic. Stopping joins the thread before the terminal is locked.
 */
#include "support/q1_ups.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace vorda::test {
namespace {

std::string pad(std::string s, size_t width) {
  // Cuts as well as fills, so columns stay fixed: at width 10, "SIM-Q1" gets four blanks.
  s.resize(width, ' ');
  return s;
}

}  // namespace

Q1Ups::Q1Ups() {
  char name[128] = {};
  // Holding the slave side open too keeps the master from seeing a hangup when a driver closes the
  // port.
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // Raw like a serial line: no echo, no line editing, carriage returns kept.
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  port_ = name;
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

Q1Ups::~Q1Ups() {
  stop();
  if (master_ >= 0) ::close(master_);
}

void Q1Ups::setStatusLine(std::string line) {
  std::lock_guard lk(mu_);
  status_ = std::move(line);
}

void Q1Ups::setIdentity(std::string maker, std::string model) {
  std::lock_guard lk(mu_);
  maker_ = std::move(maker);
  model_ = std::move(model);
}

void Q1Ups::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
  // Locked, the pty refuses every new open (EIO) while the master keeps its number taken.
  int lock = 1;
  if (master_ >= 0) (void)::ioctl(master_, TIOCSPTLCK, &lock);
}

void Q1Ups::serve(std::stop_token st) {
  std::string pending;
  while (!st.stop_requested()) {
    pollfd p{master_, POLLIN, 0};
    // The 100 ms limit lets the loop notice a stop request while no input comes.
    if (::poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
    char buf[256];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    if (pending.size() > 4096) pending.clear();
    // A read may end mid-command: "Q1\rI\rF" gives two commands, and "F" waits for its carriage
    // return.
    for (size_t cr; (cr = pending.find('\r')) != std::string::npos;) {
      const std::string cmd = pending.substr(0, cr);
      pending.erase(0, cr + 1);
      std::string reply;
      // The command is already removed, so it is neither counted nor answered later.
      if (silent_) continue;
      if (cmd == "Q1") {
        ++queries_;
        std::lock_guard lk(mu_);
        reply = "(" + status_ + "\r";
      } else if (cmd == "I") {
        // Maker in 15 columns, model in 10, version in 10, each after one blank.
        std::lock_guard lk(mu_);
        reply = "#" + pad(maker_, 15) + " " + pad(model_, 10) + " V1.0      \r";
      } else if (cmd == "F") {
        reply = "#230.0 004 12.00 50.0\r";
      } else {
        reply = cmd + "\r";
      }
      (void)!::write(master_, reply.data(), reply.size());
    }
  }
}

}  // namespace vorda::test
