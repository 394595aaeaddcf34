#pragma once
// Helpers shared by the tests: temporary folders, free loopback ports, waiting for conditions.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vorda::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();
int freeUdpPort();

// Polls cond every 20 ms until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Runs work on a thread of its own and calls call again and again until work has returned;
// the longest single call (zero when work returned before the first).
std::chrono::steady_clock::duration longestCallDuring(const std::function<void()>& work,
                                                      const std::function<void()>& call);

void writeText(const std::filesystem::path& p, const std::string& text);
std::string readText(const std::filesystem::path& p);

// Folder of the checkout, for fixtures.
std::filesystem::path sourceDir();

}  // namespace vorda::test
