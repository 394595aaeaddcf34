#pragma once
// A scripted upsd on 127.0.0.1 that answers line by line: for every request line it asks the
// script what to write back (an empty answer writes nothing: a stall), over any number of
// connections one after another, and records every line per connection.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorda::test {

class ScriptedUpsd {
 public:
  // (connection index from 0, request line without its line feed) -> bytes to send back.
  using Script = std::function<std::string(size_t conn, const std::string& line)>;

  // port 0: any free port; ip a loopback address.
  explicit ScriptedUpsd(Script script, int port = 0, const std::string& ip = "127.0.0.1");
  ~ScriptedUpsd();
  ScriptedUpsd(const ScriptedUpsd&) = delete;
  ScriptedUpsd& operator=(const ScriptedUpsd&) = delete;

  std::string addr() const { return ip_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  // Every connection's lines so far.
  std::vector<std::vector<std::string>> connections() const;
  // All lines of all connections, in order.
  std::vector<std::string> lines() const;
  size_t connectionCount() const;

 private:
  void serve();
  void serveOne(int fd, size_t index);

  Script script_;
  std::string ip_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> conns_;
  std::thread thread_;
};

// A reply for the usual session: OK to USERNAME, PASSWORD, SET VAR, INSTCMD and LOGOUT.
std::string answerOk(const std::string& line);

}  // namespace vorda::test
