/*
 * Gives tests temporary folders, free ports, polling, timing and small file helpers, and puts the
 * guard folder first on PATH during static initialisation, so that children started later inherit
 * it. The functions keep no state between calls. Folder and port helpers throw when the system
 * refuses, while a failed read or write of a text file goes unreported.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorda::test {
namespace fs = std::filesystem;

namespace {
// A test binary run by hand gets the guard that ctest gives it: the refusing stand-ins for
// shutdown, ufw, pkexec, iptables and nft come first on its PATH (and its children's), so no
// test reaches the host's programs by accident.
const bool kGuardFirstOnPath = [] {
  const std::string guard = std::string(VORDA_SOURCE_DIR) + "/tests/support/guard-bin";
  const char* current = std::getenv("PATH");
  const std::string path = current ? current : "";
  // A guard already in front is not added twice. The colon keeps a folder such as guard-bin2 from
  // passing for it. An empty PATH becomes the guard alone, since a trailing colon would add the
  // current folder to the search.
  if (path != guard && !path.starts_with(guard + ":")) {
    ::setenv("PATH", (path.empty() ? guard : guard + ":" + path).c_str(), 1);
  }
  return true;
}();
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vorda-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) return;
  // With an error code a failed removal is ignored and cannot throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

static int freePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket is closed by now so that the caller can bind the port; until then another process
  // may take it.
  return ntohs(a.sin_port);
}

int freeTcpPort() { return freePort(SOCK_STREAM); }
int freeUdpPort() { return freePort(SOCK_DGRAM); }

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check catches a condition that came true during the final sleep, and makes a zero
  // timeout test once.
  return cond();
}

std::chrono::steady_clock::duration longestCallDuring(const std::function<void()>& work,
                                                      const std::function<void()>& call) {
  std::atomic<bool> working{true};
  // A jthread joins on leaving the scope, so working outlives the worker even if call throws. An
  // exception out of work would end the process.
  std::jthread worker([&] {
    work();
    working = false;
  });
  auto longest = std::chrono::steady_clock::duration::zero();
  while (working.load()) {
    const auto start = std::chrono::steady_clock::now();
    call();
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  return longest;
}

void writeText(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readText(const fs::path& p) {
  // A missing file reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path sourceDir() { return fs::path(VORDA_SOURCE_DIR); }

}  // namespace vorda::test
