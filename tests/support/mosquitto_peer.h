#pragma once
// A real mosquitto broker for tests, in a folder of its own on free loopback ports: a plain
// listener and a TLS listener (certificate from a test CA), logins from a password file and
// topic rights from an ACL. Sessions persist in its folder across a stop and a start. Users: "agent" may write vorda/# and read vorda/+/command;
// "watcher" may read everything and write vorda/#. Stopped by pid.
//
// MqttWatcher: a libmosquitto client that records every message it sees and can publish.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/smtp_peer.h"

struct mosquitto;
struct mosquitto_message;

namespace vorda::test {

inline constexpr const char* kBrokerAgentUser = "agent";
inline constexpr const char* kBrokerWatcherUser = "watcher";

class MosquittoBroker {
 public:
  // The passwords are chosen by the caller (tests plant them and look for leaks).
  MosquittoBroker(const std::filesystem::path& dir, const TestCa& ca, const std::string& agentPassword,
                  const std::string& watcherPassword);
  ~MosquittoBroker();
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  void start();
  void stop();
  // SIGKILL, so clients see the link drop as they would on a crash.
  void kill();
  // SIGSTOP / SIGCONT: the connection stays up but nothing is answered.
  void pause();
  void resume();
  bool running() { return child_.running(); }
  std::string log() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  Child child_;
};

struct SeenMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

class MqttWatcher {
 public:
  // A non-empty clientID keeps a session at the broker (subscription and queued messages, QoS 0
  // included) across the watcher's and the broker's restarts.
  MqttWatcher(int port, const std::string& user, const std::string& password, const std::string& subscription = "#",
              const std::string& clientID = "");
  ~MqttWatcher();
  MqttWatcher(const MqttWatcher&) = delete;
  MqttWatcher& operator=(const MqttWatcher&) = delete;

  bool connected() const;
  std::vector<SeenMessage> messages() const;
  std::vector<SeenMessage> on(const std::string& topic) const;
  bool waitFor(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const;
  void publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false);
  void clear();

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m);
  mosquitto* mosq_ = nullptr;
  std::string subscription_;
  mutable std::mutex mu_;
  std::vector<SeenMessage> seen_;
  bool connected_ = false;
};

}  // namespace vorda::test
