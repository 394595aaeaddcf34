#pragma once
// A serial UPS of the Megatec/Q1 kind on a pseudo-terminal, for the real nutdrv_qx driver: it
// answers "Q1", "I" and "F" and echoes every other command, as such UPSs do. Its port vanishes
// (the pty is closed) when it is stopped or destroyed.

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
  int queries() const { return queries_.load(); }
  void stop();

 private:
  void serve(std::stop_token st);
  int master_ = -1;
  int slave_ = -1;
  std::string port_;
  std::mutex mu_;
  std::string status_ = "230.0 230.0 230.0 012 50.0 13.6 25.0 00001000";
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

}  // namespace vorda::test
