#pragma once
// Starting and stopping peer programs from tests: argv only, output to files, stopped by pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorda::test {

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (a path) with the given extra environment; stdout and stderr go to the files
  // (or /dev/null when empty; the same path for both gives one shared log); stdin is /dev/null.
  // Throws on failure to start.
  static Child start(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile = {},
                     const std::filesystem::path& stderrFile = {},
                     const std::map<std::string, std::string>& env = {},
                     const std::filesystem::path& workDir = {});

  pid_t pid() const { return pid_; }
  bool running();
  // Exit code (or 128 + signal) once it ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // TERM, wait, KILL, wait.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs to completion and returns the exit code with stdout and stderr.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::map<std::string, std::string>& env = {});

}  // namespace vorda::test
