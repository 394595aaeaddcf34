/*
 * Keeps one MQTT link to a broker alive on a thread of its own. run() picks an address, connects,
 * drives libmosquitto's loop and, when the link ends, reports why and retries after a delay until
 * stop(). The static callbacks fire inside that loop and pass events to the hooks. Publishers on
 * other threads meet the network thread in a table of unreported messages under pendMu_, while
 * error texts gathered during an attempt sit under logMu_. A session is made by create(), started
 * once and cannot be restarted after stop().
 */
#include "mqtt/mosquitto_session.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/gofmt.h"
#include "platform/unique_fd.h"

namespace vorda::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// The reason a connect or a link ended, from libmosquitto's code (errno for socket errors).
std::string codeText(int rc, int err) {
  // MOSQ_ERR_ERRNO only says that a system call failed, so the detail comes from the errno the
  // caller saved; zero there leaves just the general text.
  if (rc == MOSQ_ERR_ERRNO) return err ? std::string(std::strerror(err)) : "socket error";
  return mosquitto_strerror(rc);
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Whether a TCP connection to addr:port is accepted within `timeout` (or why not).
Status tryTcp(const std::string& addr, int port, std::chrono::milliseconds timeout, const std::stop_token& st) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Both parts must already be numeric, so this call never goes out to a name server and cannot
  // block on one.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  if (const int gai = ::getaddrinfo(addr.c_str(), portText.c_str(), &hints, &res); gai != 0 || !res) {
    return fail(gofmt("%s: %s", addr, gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  platform::UniqueFd fd(::socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol));
  if (!fd) return fail(gofmt("%s: %s", addr, std::strerror(errno)));
  if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    // A non-blocking connect normally answers EINPROGRESS; after EINTR the attempt also goes on in
    // the background, so both lead to the poll below.
    if (errno != EINPROGRESS && errno != EINTR) return fail(gofmt("%s: %s", addr, std::strerror(errno)));
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (st.stop_requested()) return fail("stopped");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return fail(gofmt("%s: connect timed out", addr));
      pollfd p{fd.get(), POLLOUT, 0};
      // Waits in slices of at most 100 ms, so a stop request is noticed long before a long timeout
      // runs out.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n < 0 && errno != EINTR) return fail(gofmt("%s: %s", addr, std::strerror(errno)));
      if (n > 0) break;
    }
    // Writable means only that the attempt has ended, well or badly; SO_ERROR tells which. The
    // probe's socket closes on return, and libmosquitto opens its own.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(gofmt("%s: %s", addr, std::strerror(err)));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would return each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); gai != 0 || !res) {
    return fail(gofmt("lookup %s: %s", host, gai == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // An address that cannot be turned into text is skipped; the lookup fails only if none is
    // left. Duplicates are dropped while the resolver's order is kept, since pickAddress tries
    // them in that order.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (out.empty()) return fail(gofmt("lookup %s: no address", host));
  return out;
}

// mosquitto_lib_init is not meant to be raced, so call_once makes concurrent first sessions wait
// for a single call.
void ensureMosquittoLib() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

Result<std::shared_ptr<MosquittoSession>> MosquittoSession::create(SessionConfig config, SessionHooks hooks) {
  ensureMosquittoLib();
  std::shared_ptr<MosquittoSession> s(new MosquittoSession(std::move(config), std::move(hooks)));
  // When setup fails halfway, dropping the shared pointer runs the destructor, which frees
  // whatever had been made by then.
  if (auto st = s->setup(); !st) return fail(st.error());
  return s;
}

Status MosquittoSession::setup() {
  // A null ID asks the library to make one up, which it allows only with a clean session (the true
  // here). The last argument comes back as `self` in every callback.
  mosq_ = mosquitto_new(cfg_.clientID.empty() ? nullptr : cfg_.clientID.c_str(), true, this);
  if (!mosq_) return fail("MQTT client: " + std::string(std::strerror(errno)));
  auto check = [](int rc, const char* what) -> Status {
    if (rc == MOSQ_ERR_SUCCESS) return {};
    return fail(std::string(what) + ": " + mosquitto_strerror(rc));
  };
  if (auto st = check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "MQTT version");
      !st)
    return st;
  // The loop runs on our own thread rather than the library's, so the library has to be told that
  // other threads will call it; publish() relies on this.
  if (auto st = check(mosquitto_threaded_set(mosq_, true), "MQTT threads"); !st) return st;
  if (cfg_.login) {
    if (auto st = check(mosquitto_username_pw_set(mosq_, cfg_.username.c_str(), cfg_.password.c_str()), "MQTT login");
        !st)
      return st;
  }
  if (!cfg_.willTopic.empty()) {
    // The will travels in the CONNECT packet, so it has to be set before run() connects. It is
    // sent with QoS 1 and retained.
    if (auto st = check(mosquitto_will_set(mosq_, cfg_.willTopic.c_str(), static_cast<int>(cfg_.willPayload.size()),
                                           cfg_.willPayload.data(), 1, true),
                        "MQTT last will");
        !st)
      return st;
  }
  if (cfg_.tls) {
    if (auto st = setupTls(); !st) return st;
  }
  mosquitto_connect_callback_set(mosq_, &MosquittoSession::onConnectCb);
  mosquitto_disconnect_callback_set(mosq_, &MosquittoSession::onDisconnectCb);
  mosquitto_publish_callback_set(mosq_, &MosquittoSession::onPublishCb);
  mosquitto_message_callback_set(mosq_, &MosquittoSession::onMessageCb);
  mosquitto_log_callback_set(mosq_, &MosquittoSession::onLogCb);
  return {};
}

// libmosquitto checks a certificate's name against the host it connects to, and it is handed
// an address (see pickAddress); so TLS runs on a context of our own that checks the name the
// user gave, with OpenSSL's standard host check, and sends that name as SNI.
Status MosquittoSession::setupTls() {
  tls_ = SSL_CTX_new(TLS_client_method());
  if (!tls_) return fail("MQTT TLS: cannot create a TLS context");
  // OpenSSL's callbacks get no user pointer, so verifyCb and tlsInfoCb find the session through
  // this slot.
  SSL_CTX_set_ex_data(tls_, 0, this);
  if (SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION) != 1) return fail("MQTT TLS options: TLS 1.2");
  SSL_CTX_set_options(tls_, SSL_OP_NO_COMPRESSION);
  const bool loaded = cfg_.caFile.empty() ? SSL_CTX_set_default_verify_paths(tls_) == 1
                                          : SSL_CTX_load_verify_locations(tls_, cfg_.caFile.c_str(), nullptr) == 1;
  if (!loaded) {
    return fail(cfg_.caFile.empty() ? "MQTT TLS roots: cannot load the system's trusted roots"
                                    : "MQTT TLS CA file: cannot load " + cfg_.caFile.string());
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls_);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and a name against its DNS names,
  // so each needs its own call.
  const int named = isIpLiteral(cfg_.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, cfg_.host.c_str())
                                           : X509_VERIFY_PARAM_set1_host(param, cfg_.host.c_str(), 0);
  if (named != 1) return fail("MQTT TLS name check: cannot use the broker's host name");
  SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, &MosquittoSession::verifyCb);
  SSL_CTX_set_info_callback(tls_, &MosquittoSession::tlsInfoCb);
  auto check = [](int rc, const char* what) -> Status {
    if (rc == MOSQ_ERR_SUCCESS) return {};
    return fail(std::string(what) + ": " + mosquitto_strerror(rc));
  };
  if (auto st = check(mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_), "MQTT TLS context"); !st) return st;
  // Used as it is: libmosquitto's defaults would put its own name check back, against the address.
  if (auto st = check(mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), "MQTT TLS context"); !st)
    return st;
  return check(mosquitto_tls_insecure_set(mosq_, false), "MQTT TLS name check");
}

// Only notes why a certificate was refused and returns OpenSSL's verdict unchanged. The first
// error of an attempt is kept, and run() clears it before the next one.
int MosquittoSession::verifyCb(int ok, ::x509_store_ctx_st* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<MosquittoSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0)) : nullptr;
  if (self) {
    const int err = X509_STORE_CTX_get_error(store);
    std::lock_guard lk(self->logMu_);
    if (self->verifyError_.empty()) {
      self->verifyError_ = std::string("certificate verify failed: ") + X509_verify_cert_error_string(err);
      if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        self->verifyError_ += " (expected " + self->cfg_.host + ")";
      }
    }
  }
  return ok;
}

// OpenSSL calls this at many points of a connection; only the start of a handshake matters here.
void MosquittoSession::tlsInfoCb(const ::ssl_st* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  auto* self = static_cast<MosquittoSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
  // Before the hello is written: name the host the user gave, not the address (no SNI for an
  // address given as such).
  if (self && !isIpLiteral(self->cfg_.host)) {
    // SSL_set_tlsext_host_name, without the macro's cast.
    SSL_ctrl(const_cast<SSL*>(ssl), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(self->cfg_.host.c_str()));
  }
}

MosquittoSession::~MosquittoSession() {
  // The network thread must be joined before the handles go, because it uses both of them.
  stop(std::chrono::milliseconds(0));
  if (mosq_) mosquitto_destroy(mosq_);
  if (tls_) SSL_CTX_free(tls_);
}

// Returns the address to connect to. A literal or a single result is returned without a probe,
// since the real connect will report its failure anyway. Several are probed in order, each with
// its own addressTimeout: if the first refuses and the second accepts, the second is returned; if
// all fail, the error lists each reason, split by "; ".
Result<std::string> MosquittoSession::pickAddress(const std::stop_token& st) {
  if (isIpLiteral(cfg_.host)) return cfg_.host;
  auto addrs = cfg_.resolve ? cfg_.resolve(cfg_.host) : resolveHost(cfg_.host);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return fail(gofmt("lookup %s: no address", cfg_.host));
  if (addrs->size() == 1) return addrs->front();
  std::string why;
  for (const auto& a : *addrs) {
    auto ok = tryTcp(a, cfg_.port, cfg_.addressTimeout, st);
    if (ok) return a;
    if (st.stop_requested()) return fail("stopped");
    why += (why.empty() ? "" : "; ") + ok.error().message();
  }
  return fail(gofmt("no address of %s answered (%s)", cfg_.host, why));
}

void MosquittoSession::start() {
  std::lock_guard lk(stopMu_);
  // started_ is set even when stop() came first, and either flag being set already means no thread
  // is created.
  if (started_.exchange(true) || stopping_) return;
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

bool MosquittoSession::pause(std::chrono::milliseconds d, const std::stop_token& st) {
  std::unique_lock lk(waitMu_);
  // The predicate is always false, so a spurious wake-up cannot cut the wait short; only the time
  // running out or a stop request ends it.
  waitCv_.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

std::string MosquittoSession::errorText(int rc) const {
  // Saved first, because taking the lock below could change errno.
  const int err = errno;
  if (rc == MOSQ_ERR_TLS) {
    std::lock_guard lk(logMu_);
    // For TLS the library's code says little; the line onLogCb caught during this attempt names
    // the cause.
    if (!lastLogError_.empty()) return lastLogError_;
  }
  return codeText(rc, err);
}

void MosquittoSession::run(std::stop_token st) {
  auto delay = cfg_.retryDelay;
  bool everAccepted = false;
  while (!st.stop_requested()) {
    // accepted_ records that the broker said yes during this attempt and outlives the link,
    // whereas connected_ drops as soon as the link does. The delay logic below needs the former.
    accepted_ = false;
    {
      std::lock_guard lk(logMu_);
      lastLogError_.clear();
      verifyError_.clear();
    }
    std::string why;
    // libmosquitto's own connect takes the name's first address only; it gets the one that answers.
    auto addr = pickAddress(st);
    int rc = MOSQ_ERR_ERRNO;  // without an address there is no word from the broker either
    if (!addr) {
      why = addr.error().message();
    } else if (rc = mosquitto_connect_async(mosq_, addr->c_str(), cfg_.port, cfg_.keepAliveSec);
               rc != MOSQ_ERR_SUCCESS) {
      why = errorText(rc);
    } else {
      const auto began = Clock::now();
      while (!st.stop_requested()) {
        // Runs the callbacks, and through them the hooks, on this thread. The 100 ms limit also
        // bounds how long a quiet link delays a stop.
        rc = mosquitto_loop(mosq_, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
          why = errorText(rc);
          break;
        }
        // Covers everything up to the broker's acceptance, the TLS handshake included; once
        // accepted, it no longer applies.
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
      // Comes last so that a certificate reason wins over both the log line and the library's
      // code.
      if (!accepted_ && !verifyError_.empty()) why = verifyError_;
    }
    if (hooks_.onConnectionError) hooks_.onConnectionError(why);
    // The delay grows only after the broker has accepted once; before that it stays at retryDelay.
    // With 1 s and a maximum of 30 s, a dropped link is retried after 1 s, then failures wait 2,
    // 4, 8, 16 and 30 s. An accepted connect resets it.
    if (accepted_) {
      everAccepted = true;
      delay = cfg_.retryDelay;
    } else if (everAccepted) {
      delay = std::min(delay * 2, cfg_.maxRetryDelay);
    }
    if (!pause(delay, st)) break;
  }
  if (connected_) {
    // A proper DISCONNECT makes the broker discard the will instead of publishing it.
    mosquitto_disconnect(mosq_);
    // Let the goodbye reach the socket.
    const auto until = Clock::now() + std::chrono::milliseconds(250);
    while (Clock::now() < until && mosquitto_loop(mosq_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
  } else {
    mosquitto_disconnect(mosq_);
  }
  connected_ = false;
  // Releases publishers still waiting, who would otherwise sit out their full timeout.
  failPending("the MQTT session was closed");
}

// Lets queued messages go out for up to `quiesce`, then ends the thread and joins it. stopMu_ is
// held throughout, so a second caller returns only after the first has finished. Hooks run on the
// joined thread, so this must not be called from one.
void MosquittoSession::stop(std::chrono::milliseconds quiesce) {
  std::lock_guard lk(stopMu_);
  if (!started_ || stopping_) {
    // Nothing to join, but the flag makes a later start() do nothing and publish() refuse.
    stopping_ = true;
    return;
  }
  if (quiesce.count() > 0 && connected_) {
    std::unique_lock pl(pendMu_);
    // failPending also empties the table and notifies, so a lost link ends this wait early.
    pendCv_.wait_for(pl, quiesce, [&] { return pending_.empty(); });
  }
  stopping_ = true;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// With no wait, success means only that the message was queued, and a later failure is not
// reported to the caller. With a wait, it returns once the library reports the message done, the
// link fails or time runs out.
Status MosquittoSession::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                                 std::chrono::milliseconds wait) {
  if (stopping_) return fail("the MQTT session was closed");
  // Shared by the table and this call, so the callback can erase the entry while the result is
  // still to be read here.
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
  // Message IDs are 16 bits and get reused, so the entry is erased only if it is still this call's
  // own. A timeout does not withdraw the message from the library's queue.
  if (auto it = pending_.find(mid); it != pending_.end() && it->second == p) pending_.erase(it);
  if (!done) return fail("timed out waiting for the broker");
  if (!p->error.empty()) return fail(p->error);
  return {};
}

// Success means the request was handed over, not that the broker granted it. Sessions are clean,
// so the broker forgets subscriptions when a link ends and they must be made again after each
// connect.
Status MosquittoSession::subscribe(const std::string& topic, int qos) {
  const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return fail(codeText(rc, errno));
  return {};
}

// Marks every waiting message as failed before clearing the table; waiters read the reason through
// their own pointer. All are woken because publishers and stop() share one condition variable.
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
    // A refusal leaves accepted_ false, so run() finds this text and reports it in place of the
    // library's code.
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
  // An unknown ID is normal: a publisher that timed out has already removed its entry. The error
  // stays empty, which publish() reads as success.
  if (auto it = s->pending_.find(mid); it != s->pending_.end()) {
    it->second->done = true;
    s->pending_.erase(it);
    s->pendCv_.notify_all();
  }
}

void MosquittoSession::onMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* s = static_cast<MosquittoSession*>(self);
  if (!msg || !msg->topic || !s->hooks_.onMessage) return;
  // An empty message may come with a null payload, which becomes an empty string. The length is
  // passed explicitly because payloads may hold zero bytes.
  const std::string payload(static_cast<const char*>(msg->payload), msg->payload ? static_cast<size_t>(msg->payloadlen) : 0);
  s->hooks_.onMessage(msg->topic, payload, msg->retain);
}

void MosquittoSession::onLogCb(mosquitto*, void* self, int level, const char* text) {
  // Levels are bit flags. Only errors are kept, and a later one replaces an earlier one until
  // run() clears the text for the next attempt.
  if (!(level & MOSQ_LOG_ERR) || !text) return;
  auto* s = static_cast<MosquittoSession*>(self);
  std::lock_guard lk(s->logMu_);
  s->lastLogError_ = text;
}

}  // namespace vorda::mqtt
