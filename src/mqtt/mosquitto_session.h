#pragma once
// One MQTT 3.1.1 session over libmosquitto, on a network thread of its own.
//
// Contract:
// - start() connects in the background and returns at once. A failed connect is retried every
//   `retryDelay` until one succeeds; a lost connection is retried with a delay that doubles from
//   `retryDelay` up to `maxRetryDelay` and starts over after each good connection. Every error
//   on the way (any kind, including TLS and name lookup) is reported and retried; nothing ends
//   the thread but stop().
// - A connect that has no answer from the broker within `connectTimeout` counts as failed.
// - publish() waits at most the time given for the message to be sent (QoS 0: written to the
//   socket; QoS 1: acknowledged); a lost connection ends every wait at once.
// - A host name is resolved on every attempt and its addresses are tried in turn: the first
//   that accepts a TCP connection within `addressTimeout` is the one the session connects to.
// - TLS verifies the broker's certificate against the system's trusted roots, or the CA file
//   given, and its name against the host name given (never the address connected to); the
//   name is also the one sent as SNI. TLS 1.2 is the lowest version.
// - The password is handed to libmosquitto and kept nowhere else; no error text carries it.
// - Hooks run on the network thread; they must not call stop().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <vector>

#include "common/error.h"

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace vorda::mqtt {

// The numeric addresses of a host name, in the order to try them.
using ResolveFunc = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo): every TCP address of the name, duplicates left out.
Result<std::vector<std::string>> resolveHost(const std::string& host);

struct SessionConfig {
  std::string host;
  ResolveFunc resolve;  // empty: resolveHost
  int port = 1883;
  bool tls = false;
  std::filesystem::path caFile;  // empty: the system's trusted roots
  std::string clientID;
  bool login = false;  // send user name and password
  std::string username;
  std::string password;
  int keepAliveSec = 30;
  std::chrono::milliseconds retryDelay{8000};
  std::chrono::milliseconds maxRetryDelay{600'000};
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds addressTimeout{10'000};  // for each address of a name with several
  std::string willTopic;  // empty: no last will
  std::string willPayload;
};

struct SessionHooks {
  std::function<void()> onConnected;                          // each accepted connection
  std::function<void(const std::string& error)> onConnectionError;  // a failed attempt or a lost link
  std::function<void(const std::string& topic, const std::string& payload, bool retained)> onMessage;
};

class MosquittoSession {
 public:
  static Result<std::shared_ptr<MosquittoSession>> create(SessionConfig config, SessionHooks hooks);
  ~MosquittoSession();
  MosquittoSession(const MosquittoSession&) = delete;
  MosquittoSession& operator=(const MosquittoSession&) = delete;

  void start();
  // Publishes; with a wait above zero, returns once sent or with the reason it was not.
  Status publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 std::chrono::milliseconds wait);
  Status subscribe(const std::string& topic, int qos);
  // True between the broker's acceptance and the loss of that connection.
  bool connected() const { return connected_.load(); }
  // Still connected or trying to.
  bool active() const { return started_.load() && !stopping_.load(); }
  // Waits up to `quiesce` for waited-on messages to finish, disconnects and ends the thread.
  // Idempotent; must not be called from a hook.
  void stop(std::chrono::milliseconds quiesce);

 private:
  MosquittoSession(SessionConfig config, SessionHooks hooks) : cfg_(std::move(config)), hooks_(std::move(hooks)) {}
  Status setup();
  Status setupTls();
  // The address to hand libmosquitto this attempt, or why there is none.
  Result<std::string> pickAddress(const std::stop_token& st);
  void run(std::stop_token st);
  bool pause(std::chrono::milliseconds d, const std::stop_token& st);
  void failPending(const std::string& why);
  std::string errorText(int rc) const;

  static void onConnectCb(mosquitto*, void* self, int rc);
  static void onDisconnectCb(mosquitto*, void* self, int rc);
  static void onPublishCb(mosquitto*, void* self, int mid);
  static void onMessageCb(mosquitto*, void* self, const mosquitto_message* msg);
  static void onLogCb(mosquitto*, void* self, int level, const char* text);
  static int verifyCb(int ok, ::x509_store_ctx_st* store);
  static void tlsInfoCb(const ::ssl_st* ssl, int where, int ret);

  const SessionConfig cfg_;
  const SessionHooks hooks_;
  mosquitto* mosq_ = nullptr;
  ssl_ctx_st* tls_ = nullptr;  // our TLS context; libmosquitto holds a reference of its own
  std::atomic<bool> connected_{false};
  std::atomic<bool> accepted_{false};  // the current attempt was accepted by the broker
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};

  struct Pending {
    bool done = false;
    std::string error;  // empty: sent
  };
  std::mutex pendMu_;  // guards the three below
  std::condition_variable pendCv_;
  std::map<int, std::shared_ptr<Pending>> pending_;  // by message id, waited on
  std::set<int> early_;  // ids reported sent before their publisher registered them

  mutable std::mutex logMu_;
  std::string lastLogError_;  // libmosquitto's last error line (TLS reasons arrive only here)
  std::string verifyError_;   // why the broker's certificate was refused, this attempt

  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::mutex stopMu_;  // one stop at a time
  std::jthread thread_;
};

// libmosquitto's process-wide setup, done once.
void ensureMosquittoLib();

}  // namespace vorda::mqtt
