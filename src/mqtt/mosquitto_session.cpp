#include "mqtt/mosquitto_session.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace vorda::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// The reason a connect or a link ended, from libmosquitto's code (errno for socket errors).
std::string codeText(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return err ? std::string(std::strerror(err)) : "socket error";
  return mosquitto_strerror(rc);
}

}  // namespace

void ensureMosquittoLib() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

Result<std::shared_ptr<MosquittoSession>> MosquittoSession::create(SessionConfig config, SessionHooks hooks) {
  ensureMosquittoLib();
  std::shared_ptr<MosquittoSession> s(new MosquittoSession(std::move(config), std::move(hooks)));
  if (auto st = s->setup(); !st) return fail(st.error());
  return s;
}

Status MosquittoSession::setup() {
  mosq_ = mosquitto_new(cfg_.clientID.empty() ? nullptr : cfg_.clientID.c_str(), true, this);
  if (!mosq_) return fail("MQTT client: " + std::string(std::strerror(errno)));
  auto check = [](int rc, const char* what) -> Status {
    if (rc == MOSQ_ERR_SUCCESS) return {};
    return fail(std::string(what) + ": " + mosquitto_strerror(rc));
  };
  if (auto st = check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "MQTT version");
      !st)
    return st;
  if (auto st = check(mosquitto_threaded_set(mosq_, true), "MQTT threads"); !st) return st;
  if (cfg_.login) {
    if (auto st = check(mosquitto_username_pw_set(mosq_, cfg_.username.c_str(), cfg_.password.c_str()), "MQTT login");
        !st)
      return st;
  }
  if (!cfg_.willTopic.empty()) {
    if (auto st = check(mosquitto_will_set(mosq_, cfg_.willTopic.c_str(), static_cast<int>(cfg_.willPayload.size()),
                                           cfg_.willPayload.data(), 1, true),
                        "MQTT last will");
        !st)
      return st;
  }
  if (cfg_.tls) {
    if (!cfg_.caFile.empty()) {
      if (auto st = check(mosquitto_tls_set(mosq_, cfg_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr),
                          "MQTT TLS CA file");
          !st)
        return st;
    } else if (auto st = check(mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "MQTT TLS roots"); !st) {
      return st;
    }
    // 1 = verify the peer; the broker's name is checked too (insecure stays off).
    if (auto st = check(mosquitto_tls_opts_set(mosq_, 1, "tlsv1.2", nullptr), "MQTT TLS options"); !st) return st;
    if (auto st = check(mosquitto_tls_insecure_set(mosq_, false), "MQTT TLS name check"); !st) return st;
  }
  mosquitto_connect_callback_set(mosq_, &MosquittoSession::onConnectCb);
  mosquitto_disconnect_callback_set(mosq_, &MosquittoSession::onDisconnectCb);
  mosquitto_publish_callback_set(mosq_, &MosquittoSession::onPublishCb);
  mosquitto_message_callback_set(mosq_, &MosquittoSession::onMessageCb);
  mosquitto_log_callback_set(mosq_, &MosquittoSession::onLogCb);
  return {};
}

MosquittoSession::~MosquittoSession() {
  stop(std::chrono::milliseconds(0));
  if (mosq_) mosquitto_destroy(mosq_);
}

void MosquittoSession::start() {
  std::lock_guard lk(stopMu_);
  if (started_.exchange(true) || stopping_) return;
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

bool MosquittoSession::pause(std::chrono::milliseconds d, const std::stop_token& st) {
  std::unique_lock lk(waitMu_);
  waitCv_.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

std::string MosquittoSession::errorText(int rc) const {
  const int err = errno;
  if (rc == MOSQ_ERR_TLS) {
    std::lock_guard lk(logMu_);
    if (!lastLogError_.empty()) return lastLogError_;
  }
  return codeText(rc, err);
}

void MosquittoSession::run(std::stop_token st) {
  auto delay = cfg_.retryDelay;
  bool everAccepted = false;
  while (!st.stop_requested()) {
    accepted_ = false;
    {
      std::lock_guard lk(logMu_);
      lastLogError_.clear();
    }
    int rc = mosquitto_connect_async(mosq_, cfg_.host.c_str(), cfg_.port, cfg_.keepAliveSec);
    std::string why;
    if (rc != MOSQ_ERR_SUCCESS) {
      why = errorText(rc);
    } else {
      const auto began = Clock::now();
      while (!st.stop_requested()) {
        rc = mosquitto_loop(mosq_, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
          why = errorText(rc);
          break;
        }
        if (!accepted_ && Clock::now() - began > cfg_.connectTimeout) {
          why = "connect timed out";
          break;
        }
      }
    }
    if (st.stop_requested()) break;
    connected_ = false;
    failPending(why.empty() ? "connection lost" : why);
    {
      std::lock_guard lk(logMu_);
      // The broker's refusal (bad login, not authorised) says more than the library's code.
      if (!accepted_ && !lastLogError_.empty() && rc != MOSQ_ERR_ERRNO) why = lastLogError_;
    }
    if (hooks_.onConnectionError) hooks_.onConnectionError(why);
    if (accepted_) {
      everAccepted = true;
      delay = cfg_.retryDelay;
    } else if (everAccepted) {
      delay = std::min(delay * 2, cfg_.maxRetryDelay);
    }
    if (!pause(delay, st)) break;
  }
  if (connected_) {
    mosquitto_disconnect(mosq_);
    // Let the goodbye reach the socket.
    const auto until = Clock::now() + std::chrono::milliseconds(250);
    while (Clock::now() < until && mosquitto_loop(mosq_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
  } else {
    mosquitto_disconnect(mosq_);
  }
  connected_ = false;
  failPending("the MQTT session was closed");
}

void MosquittoSession::stop(std::chrono::milliseconds quiesce) {
  std::lock_guard lk(stopMu_);
  if (!started_ || stopping_) {
    stopping_ = true;
    return;
  }
  if (quiesce.count() > 0 && connected_) {
    std::unique_lock pl(pendMu_);
    pendCv_.wait_for(pl, quiesce, [&] { return pending_.empty(); });
  }
  stopping_ = true;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Status MosquittoSession::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                                 std::chrono::milliseconds wait) {
  if (stopping_) return fail("the MQTT session was closed");
  auto p = std::make_shared<Pending>();
  int mid = 0;
  {
    // Held across the call so the send report cannot come before the message is registered;
    // libmosquitto (threaded) only queues here and reports from the network thread.
    std::lock_guard lk(pendMu_);
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) return fail(codeText(rc, errno));
    pending_[mid] = p;
  }
  if (wait.count() <= 0) return {};
  std::unique_lock lk(pendMu_);
  const bool done = pendCv_.wait_for(lk, wait, [&] { return p->done; });
  if (auto it = pending_.find(mid); it != pending_.end() && it->second == p) pending_.erase(it);
  if (!done) return fail("timed out waiting for the broker");
  if (!p->error.empty()) return fail(p->error);
  return {};
}

Status MosquittoSession::subscribe(const std::string& topic, int qos) {
  const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return fail(codeText(rc, errno));
  return {};
}

void MosquittoSession::failPending(const std::string& why) {
  std::lock_guard lk(pendMu_);
  for (auto& [mid, p] : pending_) {
    p->done = true;
    p->error = why;
  }
  pending_.clear();
  pendCv_.notify_all();
}

void MosquittoSession::onConnectCb(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MosquittoSession*>(self);
  if (rc != 0) {
    std::lock_guard lk(s->logMu_);
    s->lastLogError_ = mosquitto_connack_string(rc);
    return;
  }
  s->accepted_ = true;
  s->connected_ = true;
  if (s->hooks_.onConnected) s->hooks_.onConnected();
}

void MosquittoSession::onDisconnectCb(mosquitto*, void* self, int) {
  auto* s = static_cast<MosquittoSession*>(self);
  s->connected_ = false;
  s->failPending("connection lost");
}

void MosquittoSession::onPublishCb(mosquitto*, void* self, int mid) {
  auto* s = static_cast<MosquittoSession*>(self);
  std::lock_guard lk(s->pendMu_);
  if (auto it = s->pending_.find(mid); it != s->pending_.end()) {
    it->second->done = true;
    s->pending_.erase(it);
    s->pendCv_.notify_all();
  }
}

void MosquittoSession::onMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* s = static_cast<MosquittoSession*>(self);
  if (!msg || !msg->topic || !s->hooks_.onMessage) return;
  const std::string payload(static_cast<const char*>(msg->payload), msg->payload ? static_cast<size_t>(msg->payloadlen) : 0);
  s->hooks_.onMessage(msg->topic, payload, msg->retain);
}

void MosquittoSession::onLogCb(mosquitto*, void* self, int level, const char* text) {
  if (!(level & MOSQ_LOG_ERR) || !text) return;
  auto* s = static_cast<MosquittoSession*>(self);
  std::lock_guard lk(s->logMu_);
  s->lastLogError_ = text;
}

}  // namespace vorda::mqtt
