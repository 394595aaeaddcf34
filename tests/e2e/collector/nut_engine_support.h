#pragma once
// A private upsd with one dummy-ups device for end-to-end tests of the reader: its own folder
// directly under /tmp (driver sockets need a short path), a free loopback port, both programs
// started with an argv and stopped by pid.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vorda::collector::e2e {

class NutEngine {
 public:
  // seq: the dummy-ups sequence file of device ups1.
  explicit NutEngine(const std::string& seq);
  ~NutEngine();
  NutEngine(const NutEngine&) = delete;
  NutEngine& operator=(const NutEngine&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void stopDriver() { driver_.stop(); }
  void stopUpsd() { upsd_.stop(); }
  // Logs of both programs, for failure messages.
  std::string logs() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  test::Child driver_;
  test::Child upsd_;
};

}  // namespace vorda::collector::e2e
