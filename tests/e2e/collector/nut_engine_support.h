#pragma once
// A private upsd with one dummy-ups device for end-to-end tests of the reader: its own folder
// directly under /tmp (driver sockets need a short path), a free loopback port, both programs
// started with an argv and stopped by pid.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorda::collector::e2e {

// A child process started with fork/exec; stopped (TERM, bounded wait, KILL) by its pid.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& log);
  ~Child() { stop(); }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void stop();

 private:
  pid_t pid_ = -1;
};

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
  Child driver_;
  Child upsd_;
};

}  // namespace vorda::collector::e2e
