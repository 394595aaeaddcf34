#pragma once
// A serial UPS of the Megatec/Q1 kind on a pseudo-terminal, for the real nutdrv_qx driver: it
// answers "Q1", "I" and "F" and echoes every other command, as such UPSs do.
//
// The pty's number stays taken for the Q1Ups's whole life, even after stop(): a test on a busy
// machine must never see another run's simulator handed the number it just let go of.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vorda::test {

class Q1Ups {
 public:
  Q1Ups();  // opens the pty and starts answering; throws when no pty can be made
  ~Q1Ups();
  Q1Ups(const Q1Ups&) = delete;
  Q1Ups& operator=(const Q1Ups&) = delete;

  const std::string& port() const { return port_; }  // "/dev/pts/N"
  // The status line's values (without the leading "(" and trailing "\r").
  void setStatusLine(std::string line);
  // Who the unit says it is in its "I" answer (maker up to 15 characters, model up to 10).
  void setIdentity(std::string maker, std::string model);
  // A silent unit reads what it is sent and answers nothing (a cut cable).
  void setSilent(bool silent) { silent_ = silent; }
  int queries() const { return queries_.load(); }
  // The port vanishes as an unplugged adapter's does: it stops answering and can no longer be
  // opened (the pty is locked); the number is given back only when the Q1Ups is destroyed.
  void stop();

 private:
  void serve(std::stop_token st);
  int master_ = -1;
  int slave_ = -1;
  std::string port_;
  std::mutex mu_;
  std::string status_ = "230.0 230.0 230.0 012 50.0 13.6 25.0 00001000";
  std::string maker_ = "VORDASIM";
  std::string model_ = "SIM-Q1";
  std::atomic<bool> silent_{false};
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

}  // namespace vorda::test
