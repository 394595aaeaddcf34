/*
 * Runs a mosquitto process from files in a test folder and provides a libmosquitto client that
 * observes and publishes. The broker's constructor writes the passwords, ACL and configuration
 * once; later starts reuse them and the same ports, so clients find the broker at its old address.
 * The watcher's network loop runs on libmosquitto's own thread, where callbacks subscribe, set the
 * connected flag and append messages. A mutex guards that flag and the message list, and tests
 * read copies of the list.
 */
#include "support/mosquitto_peer.h"

#include <mosquitto.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace vorda::test {
namespace fs = std::filesystem;

namespace {

bool tcpAccepts(int port) {
  // A watcher-less probe: a plain TCP connect.
  auto r = run({"/usr/bin/python3", "-c",
                "import socket,sys; s=socket.socket(); s.settimeout(0.5); s.connect(('127.0.0.1', int(sys.argv[1])))",
                std::to_string(port)},
               std::chrono::seconds(5));
  return r.exitCode == 0;
}

}  // namespace

MosquittoBroker::MosquittoBroker(const fs::path& dir, const TestCa& ca, const std::string& agentPassword,
                                 const std::string& watcherPassword)
    : dir_(dir) {
  port_ = freeTcpPort();
  tlsPort_ = freeTcpPort();
  while (tlsPort_ == port_) tlsPort_ = freeTcpPort();
  const fs::path passwd = dir_ / "passwd";
  // Without its create option, mosquitto_passwd updates an existing file, so an empty one must be
  // there first.
  writeText(passwd, "");
  for (const auto& [user, pw] : {std::pair{std::string(kBrokerAgentUser), agentPassword},
                                 std::pair{std::string(kBrokerWatcherUser), watcherPassword}}) {
    auto r = run({"/usr/bin/mosquitto_passwd", "-b", passwd.string(), user, pw});
    if (r.exitCode != 0) throw std::runtime_error("mosquitto_passwd: " + r.err);
  }
  // The names must match kBrokerAgentUser and kBrokerWatcherUser. "+" stands for exactly one
  // level: the agent may read vorda/a/command but not vorda/a/b/command.
  writeText(dir_ / "acl",
            "user agent\n"
            "topic write vorda/#\n"
            "topic read vorda/+/command\n"
            "user watcher\n"
            "topic read #\n"
            "topic write vorda/#\n");
  // Order matters: the certificate lines belong to the listener named just before them, so the
  // first port stays plain. The password file and ACL hold for both listeners. A limit of 0 queued
  // messages means no limit, and with queue_qos0_messages a watcher that has a client ID also gets
  // the QoS 0 messages sent while it was away.
  writeText(dir_ / "mosquitto.conf",
            "per_listener_settings false\n"
            "allow_anonymous false\n"
            "persistence true\n"
            "persistence_location " + dir_.string() + "/\n"
            "queue_qos0_messages true\n"
            "max_queued_messages 0\n"
            "user root\n"
            "log_dest file " + (dir_ / "mosquitto.log").string() + "\n"
            "log_type all\n"
            "password_file " + passwd.string() + "\n"
            "acl_file " + (dir_ / "acl").string() + "\n"
            "listener " + std::to_string(port_) + " 127.0.0.1\n"
            "listener " + std::to_string(tlsPort_) + " 127.0.0.1\n"
            "cafile " + ca.caFile.string() + "\n"
            "certfile " + ca.certFile.string() + "\n"
            "keyfile " + ca.keyFile.string() + "\n"
            "tls_version tlsv1.2\n");
  start();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::start() {
  if (child_.running()) return;
  child_ = Child::start({"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "stdout.txt",
                        dir_ / "stdout.txt");
  // Both listeners must accept before tests go on; the error otherwise carries the broker's output
  // and log.
  if (!waitUntil([&] { return tcpAccepts(port_) && tcpAccepts(tlsPort_); }, std::chrono::seconds(20))) {
    throw std::runtime_error("mosquitto did not start: " + readText(dir_ / "stdout.txt") + log());
  }
}

void MosquittoBroker::stop() { child_.stop(); }

void MosquittoBroker::kill() {
  if (!child_.running()) return;
  // SIGKILL cannot be caught, so the broker has no chance to save its state on the way out; the
  // next start finds what was last saved.
  child_.signal(SIGKILL);
  (void)child_.wait(std::chrono::seconds(10));
}

void MosquittoBroker::pause() { child_.signal(SIGSTOP); }
void MosquittoBroker::resume() { child_.signal(SIGCONT); }

std::string MosquittoBroker::log() const {
  std::error_code ec;
  // No log file gives an empty string, so start() can add the log to its error even when the
  // broker died before making one.
  if (!fs::exists(dir_ / "mosquitto.log", ec)) return "";
  return readText(dir_ / "mosquitto.log");
}

MqttWatcher::MqttWatcher(int port, const std::string& user, const std::string& password,
                         const std::string& subscription, const std::string& clientID)
    : subscription_(subscription) {
  mosquitto_lib_init();
  // Without an ID the library makes one up and the session is clean, so the broker forgets it on
  // disconnect. `this` comes back to the callbacks as `self`.
  mosq_ = clientID.empty() ? mosquitto_new(nullptr, true, this) : mosquitto_new(clientID.c_str(), false, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(mosq_, &MqttWatcher::onConnect);
  mosquitto_message_callback_set(mosq_, &MqttWatcher::onMessage);
  // A steady one-second retry brings the watcher back soon after a broker restart.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) throw std::runtime_error("watcher connect");
  mosquitto_loop_start(mosq_);
  // An open connection does not prove the login: the flag is set when the broker accepts it, so a
  // wrong password ends here after 10 seconds.
  if (!waitUntil([&] { return connected(); }, std::chrono::seconds(10))) throw std::runtime_error("watcher login");
  // Let the subscription settle before the test acts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

MqttWatcher::~MqttWatcher() {
  // The order matters: loop_stop without force waits for the network thread, which ends after a
  // requested disconnect, and that thread uses mosq_ until then.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttWatcher::onConnect(mosquitto* m, void* self, int rc) {
  auto* w = static_cast<MqttWatcher*>(self);
  if (rc != 0) return;
  // Subscribing here repeats it after an automatic reconnect, when a clean session has lost its
  // subscription.
  mosquitto_subscribe(m, nullptr, w->subscription_.c_str(), 1);
  std::lock_guard lk(w->mu_);
  w->connected_ = true;
}

void MqttWatcher::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* w = static_cast<MqttWatcher*>(self);
  // libmosquitto frees the message after the callback, so its contents are copied; the explicit
  // length keeps zero bytes in the payload.
  SeenMessage s{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                m->qos, m->retain};
  std::lock_guard lk(w->mu_);
  w->seen_.push_back(std::move(s));
}

bool MqttWatcher::connected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

std::vector<SeenMessage> MqttWatcher::messages() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<SeenMessage> MqttWatcher::on(const std::string& topic) const {
  std::vector<SeenMessage> out;
  for (auto& m : messages()) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

// Messages recorded earlier count too: with n = 2 and one already seen, one more is enough. Call
// clear() first to count afresh.
bool MqttWatcher::waitFor(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return on(topic).size() >= n; }, timeout);
}

// Returns without waiting for the broker, so a test has to wait for the effect.
void MqttWatcher::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

void MqttWatcher::clear() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

}  // namespace vorda::test
