/*
 * Builds gateway telemetry, event and status messages as JSON, sends them through a
 * MosquittoSession and keeps what could not be sent in an OfflineBuffer. ApplyCredentials replaces
 * the session and raises a generation number, so that hooks of an earlier session are ignored. A
 * sender thread drains the buffer after a connect or when a message is filed while the link is up;
 * a command thread runs incoming commands one at a time. State shared by callers, hooks and both
 * threads sits under one mutex, which is released before waiting on the network. Close stops the
 * session, joins the sender and only then closes the buffer.
 */
#include "mqtt/mqtt_transport.h"

#include <mosquitto.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/gofmt.h"
#include "common/paths.h"
#include "common/text.h"
#include "mqtt/mosquitto_session.h"
#include "platform/machine_id.h"

namespace vorda::mqtt {

namespace {

// These waits block the calling thread: a telemetry call can hold its caller for up to 2.5 s
// before the message is filed or given up.
constexpr auto kTelemetryWait = std::chrono::milliseconds(2500);
constexpr auto kEventWait = std::chrono::milliseconds(3000);
constexpr auto kBufferedWait = std::chrono::milliseconds(4000);
constexpr auto kFinalStatusWait = std::chrono::milliseconds(1500);
constexpr auto kQuiesce = std::chrono::milliseconds(250);
// Rows read from the buffer per round. The read happens under mu, so a larger batch keeps other
// callers waiting longer.
constexpr size_t kDrainBatch = 50;
// The largest payload MQTT can carry.
constexpr size_t kMaxMqttPayload = 268'435'455;

// Whole seconds in UTC; the fraction is lost. A four-digit year takes 20 characters plus the
// terminator, which fits the 32 bytes.
std::string rfc3339(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keeps the fraction, unlike rfc3339: 1500 ms after the epoch gives 1.5.
double unixSecondsOf(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// One line without spaces. The replace handler swaps invalid UTF-8 for U+FFFD; the default handler
// would throw, and one bad byte in a device name would lose the message.
std::string dumpJson(const json::Json& j) { return j.dump(-1, ' ', false, json::Json::error_handler_t::replace); }

// "/a/b/" gives "a/b". For "///" b reaches e at 3, so the second loop does not run and the result
// is empty.
std::string trimSlashes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return s.substr(b, e - b);
}

// The status message, keys in alphabetical order.
std::string statusMessage(bool online, const std::string& gatewayID, const std::string& hostname, WallTime now) {
  json::Json j = json::Json::object();
  if (online) j["agent_version"] = "1.0";
  j["gateway_id"] = gatewayID;
  j["hostname"] = hostname;
  j["state"] = online ? "online" : "offline";
  j["timestamp"] = rfc3339(now);
  return dumpJson(j);
}

// device_uid and supported_commands are left out when empty; the other keys are present even when
// their value is empty.
json::Json deviceJson(const AgentV1Device& d) {
  json::Json j = json::Json::object();
  j["ups_name"] = d.UpsName;
  if (!d.DeviceUID.empty()) j["device_uid"] = d.DeviceUID;
  j["source_bus"] = d.SourceBus;
  j["device_type"] = d.DeviceType;
  j["manufacturer"] = d.Manufacturer;
  j["model"] = d.Model;
  j["serial_number"] = d.SerialNumber;
  j["driver"] = d.Driver;
  j["online_communication"] = d.OnlineCommunication;
  j["commands_allowed"] = d.CommandsAllowed;
  j["master_commands_enabled"] = d.MasterCommandsEnabled;
  if (!d.SupportedCommands.empty()) j["supported_commands"] = d.SupportedCommands;
  // Anything but an object in Variables, null included, is sent as an empty object, so receivers
  // find one type under this key. Sorting gives the keys a fixed order whatever order the source
  // held.
  json::Json vars = json::Json::object();
  if (d.Variables.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.Variables.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) vars[k] = d.Variables[k];
  }
  j["variables"] = std::move(vars);
  return j;
}

// A topic to publish to must not hold the wildcards + and #, which belong to subscriptions:
// "a/+/b" fails here.
bool publishableTopic(const std::string& topic) {
  return !topic.empty() && mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

}  // namespace

// Swaps a trailing "/telemetry" for the name: "ups/gw1/telemetry" with "events" gives
// "ups/gw1/events". A topic with another ending gets the name appended after its trailing slashes
// are dropped: "ups/gw1/" also gives "ups/gw1/events".
std::string deriveSiblingTopic(const std::string& publishTopic, const std::string& name) {
  const std::string base = trimSpace(publishTopic);
  std::string leaf = name;
  while (!leaf.empty() && leaf.front() == '/') leaf.erase(leaf.begin());
  constexpr std::string_view kTelemetry = "/telemetry";
  if (base.size() >= kTelemetry.size() && base.ends_with(kTelemetry)) {
    return base.substr(0, base.size() - kTelemetry.size()) + "/" + leaf;
  }
  std::string p = publishTopic;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/" + name;
}

// Held by shared_ptr so that session hooks can keep a weak_ptr to it. The two worker threads use a
// plain this pointer instead, so both must be joined before it is destroyed.
struct MqttTransport::Impl {
  explicit Impl(MqttTransportOptions o)
      : opts(std::move(o)), clock(opts.clock ? *opts.clock : SystemClock::instance()) {}

  const MqttTransportOptions opts;
  // Bound from the opts member, not from the constructor argument that was moved away; opts
  // therefore has to stay declared before it.
  Clock& clock;

  // Lock order: mu, then the session's own locks. Nothing waits on the network under mu.
  mutable std::mutex mu;
  struct {
    std::optional<OfflineBuffer> db;
    std::shared_ptr<MosquittoSession> client;
    uint64_t generation = 0;  // of the current client; hooks of older ones are ignored
    std::string localHostname;
    std::string machineGUID;
    std::string nodeGatewayID;
    std::string clientID;
    std::string topicPrefix = "ups_monitor";
    MqttTopics topics;
    std::string serverURL;
    bool isCloudPaired = false;
    // Set once a broker host was given, even if creating the session then failed; messages are
    // filed in the buffer from then on.
    bool configured = false;
    // Also holds the text "Connecting...", which StatusSummary compares literally; change both
    // places together.
    std::string lastErr;
    CommandHandlerFunc onCommand;
    CommandHandlerFunc connectionHandler;  // the handler as it was when the link came up
    bool closed = false;
  } st;  // mu

  // Atomic because the sender and the publishers read it without mu. It becomes true only in
  // onConnected, under mu and after the generation and closed checks.
  std::atomic<bool> connected{false};
  // Counts telemetry, events and buffered rows that publish() reported as sent; status messages
  // are not included.
  std::atomic<uint64_t> sentCount{0};
  std::atomic<uint64_t> suppressedCount{0};
  std::atomic<uint64_t> commandsRefused{0};

  // The sender: drains the buffer when asked.
  std::mutex sendMu;
  std::condition_variable_any sendCv;
  bool drainWanted = false;  // sendMu
  // Declared after the mutex and condition variable it waits on: members are destroyed in reverse
  // order, so the jthread ends before they do.
  std::jthread sender;

  // The command queue and its one worker.
  std::mutex cmdMu;
  std::condition_variable_any cmdCv;
  std::deque<std::pair<std::string, std::string>> commands;  // cmdMu
  std::jthread commander;

  // Called from several threads, and in places with mu or cmdMu held. opts.log must therefore not
  // call back into a method that takes mu: the mutex is not recursive and the thread would block
  // on itself.
  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }

  void start() {
    sender = std::jthread([this](std::stop_token stop) { senderLoop(stop); });
    commander = std::jthread([this](std::stop_token stop) { commandLoop(stop); });
  }

  // The flag is set under sendMu so that a sender between testing it and going to sleep cannot
  // miss the wake. Several wakes before the sender runs merge into one drain.
  void wakeSender() {
    {
      std::lock_guard lk(sendMu);
      drainWanted = true;
    }
    sendCv.notify_all();
  }

  // ---- session hooks (network thread) ----

  void onConnected(uint64_t gen) {
    std::shared_ptr<MosquittoSession> client;
    std::string statusTopic, commandTopic, gw, host;
    {
      std::lock_guard lk(mu);
      // A hook of a replaced session may have been waiting for mu while ApplyCredentials ran; its
      // generation is then too low, and it must not mark the new session as connected.
      if (gen != st.generation || st.closed) return;
      connected = true;
      st.lastErr.clear();
      // Fixes the handler for this connection: commands go to the one set before the link came up.
      st.connectionHandler = st.onCommand;
      client = st.client;
      statusTopic = st.topics.status;
      commandTopic = st.topics.command;
      gw = st.nodeGatewayID;
      host = st.localHostname;
    }
    if (!client) return;
    // Without waiting: this runs on the thread that would report the send.
    (void)client->publish(statusTopic, statusMessage(true, gw, host, clock.now()), 1, true,
                          std::chrono::milliseconds(0));  // a failure shows as a lost link
    // Without a command topic the gateway takes no commands. Subscribing again on each connection
    // avoids relying on the broker to remember the session.
    if (!commandTopic.empty()) {
      if (auto s = client->subscribe(commandTopic, 1); !s) {
        log(gofmt("[MQTT] Subscribing to the command topic failed: %s", s.error().message()));
      }
    }
    // Sends what was filed while the link was down.
    wakeSender();
  }

  void onConnectionError(uint64_t gen, const std::string& err) {
    std::lock_guard lk(mu);
    if (gen != st.generation) return;
    connected = false;
    // An empty text keeps the earlier reason instead of erasing it.
    if (!err.empty()) st.lastErr = err;
  }

  // Runs on the network thread, so it only checks and queues; the handler runs on the command
  // thread, where a slow command does not hold up the connection.
  void onMessage(uint64_t gen, const std::string& topic, const std::string& payload, bool retained) {
    if (retained) return;  // an old command kept by the broker is never run
    {
      std::lock_guard lk(mu);
      if (gen != st.generation || st.closed || !st.connectionHandler) return;
      bool matches = false;
      // The command topic may be a pattern: "a/+/cmd" matches "a/b/cmd". Messages that do not
      // match are dropped without counting as refused.
      if (mosquitto_topic_matches_sub(st.topics.command.c_str(), topic.c_str(), &matches) != MOSQ_ERR_SUCCESS ||
          !matches)
        return;
    }
    // A payload of exactly the limit passes. The size is tested before parsing, so an oversized
    // message costs no parse.
    if (payload.size() > opts.maxCommandBytes) {
      ++commandsRefused;
      log(gofmt("[MQTT] Ignored a command message of %d bytes on %s (limit %d bytes)", payload.size(), topic,
                opts.maxCommandBytes));
      return;
    }
    // Parsed only to test the form; the handler gets the original text. An array, a number or
    // broken JSON is refused.
    auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_object()) {
      ++commandsRefused;
      log(gofmt("[MQTT] Ignored a command message on %s that is not one JSON object (%d bytes)", topic,
                payload.size()));
      return;
    }
    {
      std::lock_guard lk(cmdMu);
      // The newest command is dropped and those waiting keep their place. The one being run has
      // already left the queue: with a cap of 3, one can run while three wait.
      if (commands.size() >= opts.commandQueueCap) {
        ++commandsRefused;
        log(gofmt("[MQTT] Command queue full (%d waiting); dropped a command message on %s", commands.size(), topic));
        return;
      }
      commands.emplace_back(topic, payload);
    }
    cmdCv.notify_all();
  }

  // ---- workers ----

  void commandLoop(std::stop_token stop) {
    for (;;) {
      std::pair<std::string, std::string> msg;
      {
        std::unique_lock lk(cmdMu);
        // On a stop request this wait returns whether the queue holds anything, so the thread ends
        // only once the queue is empty. Close sets closed first, so the commands left over are
        // discarded below, not run.
        if (!cmdCv.wait(lk, stop, [&] { return !commands.empty(); })) return;
        msg = std::move(commands.front());
        commands.pop_front();
      }
      CommandHandlerFunc handler;
      {
        std::lock_guard lk(mu);
        if (st.closed) continue;
        // Looked up when the command runs, not when it was queued. The copy lets the handler be
        // called without mu, so it may use the transport's own methods.
        handler = st.connectionHandler;
      }
      if (!handler) continue;
      try {
        handler(msg.first, msg.second);
      } catch (const std::exception& e) {
        log(gofmt("[MQTT] Command handler failed: %s", std::string(e.what())));
      } catch (...) {
        // An exception that left the thread function would end the whole process through
        // std::terminate.
        log("[MQTT] Command handler failed");
      }
    }
  }

  void senderLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lk(sendMu);
        if (!sendCv.wait(lk, stop, [&] { return drainWanted; })) return;
        // Cleared before draining, so a message filed during the drain sets it again and leads to
        // another round.
        drainWanted = false;
      }
      try {
        drainOfflineBuffer(stop);
      } catch (const std::exception& e) {
        log(gofmt("[MQTT] Sending buffered messages failed: %s", std::string(e.what())));
      }
    }
  }

  // Waits up to d, or less when stopped or the link drops. False when stopped.
  bool pauseWhileConnected(std::chrono::milliseconds d, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lk(sendMu);
    // Nothing signals sendCv when the link drops, so the wait is cut into slices of at most 200 ms
    // to notice it. The predicate is constantly false, so a wakeSender() call does not shorten the
    // pause; a stop request does.
    while (!stop.stop_requested() && connected && std::chrono::steady_clock::now() < until) {
      sendCv.wait_for(lk, stop, std::min<std::chrono::steady_clock::duration>(
                                    until - std::chrono::steady_clock::now(), std::chrono::milliseconds(200)),
                      [] { return false; });
    }
    return !stop.stop_requested();
  }

  // Sends the oldest rows first, and removes each only after publish() succeeded. mu is held for
  // the buffer calls but not during a send, which can take up to kBufferedWait.
  void drainOfflineBuffer(const std::stop_token& stop) {
    auto pause = std::chrono::milliseconds(1000);
    while (connected && !stop.stop_requested()) {
      std::vector<queuedMsg> rows;
      std::shared_ptr<MosquittoSession> client;
      std::vector<int64_t> setAside;
      {
        std::lock_guard lk(mu);
        if (!st.db) return;
        auto r = st.db->readOldest(kDrainBatch);
        if (!r) {
          log(gofmt("[MQTT] Reading the offline buffer failed: %s", r.error().message()));
          return;
        }
        rows = std::move(r->rows);
        setAside = std::move(r->setAside);
        client = st.client;
      }
      // Logged after mu is released because setAsideTotal() takes it again.
      for (int64_t id : setAside) {
        log(gofmt("[MQTT] Set aside unreadable buffered message id=%d (%d set aside since start)", id,
                  setAsideTotal()));
      }
      if (rows.empty()) {
        // A batch of nothing but unreadable rows does not mean the buffer is empty; read on for
        // good ones behind them.
        if (!setAside.empty()) continue;
        return;
      }
      bool stalled = false;
      for (const auto& row : rows) {
        if (!connected || !client || stop.stop_requested()) return;
        // Such a row would fail on each attempt and, being the oldest, hold back the rows behind
        // it.
        if (!publishableTopic(row.topic) || row.payload.size() > kMaxMqttPayload) {
          std::lock_guard lk(mu);
          if (!st.db) return;
          // Give up until the next wake: the row is still in the buffer, and the next batch would
          // meet it again.
          if (auto s = st.db->setAside(row.id); !s) return;
          log(gofmt("[MQTT] Set aside buffered message id=%d: its topic or size cannot be sent", row.id));
          continue;
        }
        if (auto s = client->publish(row.topic, row.payload, row.qos, false, kBufferedWait); !s) {
          log(gofmt("[MQTT] Sending buffered message id=%d failed: %s; retrying in %d s", row.id, s.error().message(),
                    std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
          stalled = true;
          // Leaves the batch at the failed row so later rows do not overtake it; the next round
          // reads from the oldest again.
          break;
        }
        ++sentCount;
        std::lock_guard lk(mu);
        if (!st.db) return;
        (void)st.db->remove(row);  // a failed delete sends the row again: at least once
      }
      if (stalled) {
        // When the link drops the pause ends early but returns true; the loop condition then ends
        // the drain, and the next onConnected starts a new one.
        if (!pauseWhileConnected(pause, stop)) return;
        // Pauses run 1 s, 2 s, 4 s and so on up to maxDrainPause; a batch that does not stall
        // brings them back to 1 s.
        pause = std::min(pause * 2, opts.maxDrainPause);
      } else {
        pause = std::chrono::milliseconds(1000);
      }
    }
  }

  uint64_t setAsideTotal() {
    std::lock_guard lk(mu);
    return st.db ? st.db->setAsideCount() : 0;
  }

  // Files one message with the current time. The buffer makes room by dropping its oldest
  // messages, and their number comes back from enqueue(). After Close has taken the buffer, the
  // message is lost.
  void enqueueOffline(const std::string& topic, const std::string& payload, int qos) {
    size_t dropped = 0;
    uint64_t droppedTotal = 0;
    {
      std::lock_guard lk(mu);
      if (!st.db) return;
      auto r = st.db->enqueue(topic, payload, qos, unixSecondsOf(clock.now()));
      if (!r) {
        log(gofmt("[MQTT] Filing a message in the offline buffer failed: %s", r.error().message()));
        return;
      }
      dropped = *r;
      droppedTotal = st.db->droppedCount();
    }
    if (dropped > 0) {
      log(gofmt("[MQTT] Offline buffer full: dropped %d oldest message(s) (%d since start)", dropped, droppedTotal));
    }
    // Filed while the link is up (a send that timed out): the sender retries it.
    if (connected) wakeSender();
  }
};

// ---- MqttTransport ----

MqttTransport::MqttTransport(std::filesystem::path, std::string) {}

// Close() only asks the command thread to stop; here it is joined. So the object must not be
// destroyed from inside the command handler, nor while holding a lock that the handler needs.
MqttTransport::~MqttTransport() {
  if (!impl_) return;
  Close();
  impl_->commander.request_stop();
  if (impl_->commander.joinable()) impl_->commander.join();
}

Result<std::unique_ptr<MqttTransport>> MqttTransport::NewMqttTransport(const std::filesystem::path& appRoot,
                                                                       const std::string& gatewayID) {
  return NewMqttTransport(appRoot, gatewayID, MqttTransportOptions{});
}

Result<std::unique_ptr<MqttTransport>> MqttTransport::NewMqttTransport(const std::filesystem::path& appRoot,
                                                                       const std::string& gatewayID,
                                                                       MqttTransportOptions options) {
  // The folder has to exist before the buffer file can be opened in it. A failure in either step
  // returns before any thread is started.
  if (auto s = ensureAgentStateDir(appRoot); !s) return fail(Error::wrap("MQTT offline buffer folder", s.error()));
  const auto file = agentStateDir(appRoot) / kOfflineBufferFile;
  auto db = OfflineBuffer::open(file, options.bufferLimits);
  if (!db) return fail(Error::wrap("MQTT offline buffer", db.error()));
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->st.db.emplace(std::move(*db));
  // The gateway ID stands in for the host name until ApplyCredentials brings one.
  impl->st.localHostname = gatewayID;
  impl->st.nodeGatewayID = gatewayID;
  // Without a readable machine ID the GUID stays empty and telemetry carries an empty
  // machine_guid.
  if (auto id = platform::readMachineId(impl->opts.machineIdPath)) impl->st.machineGUID = *id;
  ensureMosquittoLib();
  // The threads start only after the state above is filled in, as that was written without mu.
  impl->start();
  std::unique_ptr<MqttTransport> t(new MqttTransport(appRoot, gatewayID));
  // The constructor leaves impl_ empty, hence the null tests in the other methods.
  t->impl_ = std::move(impl);
  return t;
}

void MqttTransport::SetCommandHandler(CommandHandlerFunc handler) {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  // Takes effect at the next accepted connection; a link already up keeps the handler it started
  // with.
  impl_->st.onCommand = std::move(handler);
}

// Works in three steps: under mu it derives names and topics and detaches the old session; without
// mu it stops that session and creates the new one; under mu again it installs and starts it,
// unless another call or Close came in between.
void MqttTransport::ApplyCredentials(const std::string& hostName, const dpapi::CloudCredentials& creds) {
  if (!impl_) return;
  Impl& im = *impl_;
  std::shared_ptr<MosquittoSession> previous;
  SessionConfig cfg;
  uint64_t gen = 0;
  {
    std::lock_guard lk(im.mu);
    if (im.st.closed) return;
    auto& s = im.st;
    if (!hostName.empty()) s.localHostname = hostName;
    if (!creds.MqttTopic.empty()) {
      // An empty MqttTopic keeps the prefix of the previous call.
      s.topicPrefix = trimSlashes(creds.MqttTopic);
    } else if (s.topicPrefix.empty()) {
      s.topicPrefix = "ups_monitor";
    }
    const std::string gw = trimSpace(creds.GatewayID);
    s.nodeGatewayID = gw.empty() ? s.localHostname : gw;
    s.isCloudPaired = creds.IsCloudPaired;
    s.serverURL = trimSpace(creds.ServerURL);
    s.topics.publish = trimSpace(creds.PublishTopic);
    // With prefix "ups_monitor" and gateway "gw1" this gives "ups_monitor/gw1/telemetry", from
    // which follow "ups_monitor/gw1/agent/status" and "ups_monitor/gw1/events".
    if (s.topics.publish.empty()) s.topics.publish = gofmt("%s/%s/telemetry", s.topicPrefix, s.nodeGatewayID);
    s.topics.status = deriveSiblingTopic(s.topics.publish, "agent/status");
    s.topics.events = deriveSiblingTopic(s.topics.publish, "events");
    s.topics.command = trimSpace(creds.CommandTopic);
    s.clientID = trimSpace(creds.ClientID);
    if (s.clientID.empty()) {
      if (creds.IsCloudPaired && !gw.empty()) {
        s.clientID = gw;
      } else {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(im.clock.now().time_since_epoch()).count();
        // Adds the last four digits of the Unix time, without leading zeros: second 1234567 gives
        // the ending "_4567".
        s.clientID = gofmt("vordaagent_%s_%d", s.nodeGatewayID, secs % 10000);
      }
    }
    previous = std::move(s.client);
    // Raised under the same lock that detaches the old session, so its hooks are ignored from here
    // on, even before it has stopped.
    gen = ++s.generation;
    im.connected = false;

    const std::string host = trimSpace(creds.MqttHost);
    // No host means not paired: the old session is still stopped below, but no new one is created.
    if (host.empty()) {
      s.configured = false;
      s.lastErr.clear();
    } else {
      cfg.host = host;
      cfg.resolve = im.opts.resolve;
      cfg.tls = creds.MqttUseTLS;
      // A port outside 1 to 65535 falls back to the usual one: 0 or 70000 becomes 8883 with TLS
      // and 1883 without.
      cfg.port = creds.MqttPort >= 1 && creds.MqttPort <= 65535 ? static_cast<int>(creds.MqttPort)
                                                                 : (creds.MqttUseTLS ? 8883 : 1883);
      cfg.caFile = im.opts.caFile;
      cfg.clientID = s.clientID;
      cfg.login = !creds.MqttUsername.empty();
      cfg.username = creds.MqttUsername;
      cfg.password = creds.MqttPassword;
      cfg.retryDelay = im.opts.retryDelay;
      cfg.maxRetryDelay = im.opts.maxRetryDelay;
      cfg.willTopic = s.topics.status;
      // The broker receives the will when the session connects and publishes it if the link is
      // lost without a disconnect. Its timestamp is therefore the time of this call, not of the
      // loss.
      cfg.willPayload = statusMessage(false, s.nodeGatewayID, s.localHostname, im.clock.now());
    }
  }
  // Must run without mu: stop() ends the network thread, which may be inside a hook waiting for
  // mu. It also comes before the new session because a broker closes an existing connection when
  // another arrives with the same client ID.
  if (previous) previous->stop(kQuiesce);
  previous.reset();
  if (cfg.host.empty()) return;

  // A strong pointer would form a cycle, Impl to session to hooks to Impl, and none of them would
  // be freed.
  std::weak_ptr<Impl> weak = impl_;
  SessionHooks hooks;
  hooks.onConnected = [weak, gen] {
    if (auto p = weak.lock()) p->onConnected(gen);
  };
  hooks.onConnectionError = [weak, gen](const std::string& err) {
    if (auto p = weak.lock()) p->onConnectionError(gen, err);
  };
  hooks.onMessage = [weak, gen](const std::string& topic, const std::string& payload, bool retained) {
    if (auto p = weak.lock()) p->onMessage(gen, topic, payload, retained);
  };
  auto session = MosquittoSession::create(std::move(cfg), std::move(hooks));
  std::lock_guard lk(im.mu);
  if (gen != im.st.generation || im.st.closed) return;  // replaced or closed meanwhile
  im.st.configured = true;
  if (!session) {
    im.st.lastErr = session.error().message();
    im.log(gofmt("[MQTT] The MQTT client could not be set up: %s", session.error().message()));
    return;
  }
  // Stored before start() and under mu: the first onConnected needs mu too, so it finds the client
  // in place. start() returns at once, so the lock is not held for the connect.
  im.st.client = *session;
  im.st.lastErr = "Connecting...";
  (*session)->start();
}

bool MqttTransport::IsConfigured() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->st.configured;
}

bool MqttTransport::IsConnected() const { return impl_ && impl_->connected.load(); }

bool MqttTransport::IsCloudPaired() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->st.isCloudPaired;
}

std::string MqttTransport::ActiveGatewayID() const {
  if (!impl_) return "";
  std::lock_guard lk(impl_->mu);
  return impl_->st.nodeGatewayID;
}

std::string MqttTransport::PairedServerURL() const {
  if (!impl_) return "";
  std::lock_guard lk(impl_->mu);
  return impl_->st.serverURL;
}

// Gives 0 when the count fails or the buffer is closed, so 0 does not prove that nothing is
// waiting.
int64_t MqttTransport::BufferedCount() const {
  if (!impl_) return 0;
  std::lock_guard lk(impl_->mu);
  if (!impl_->st.db) return 0;
  auto n = impl_->st.db->count();
  return n ? *n : 0;
}

std::string MqttTransport::StatusSummary() const {
  if (!impl_) return "Unpaired";
  std::string lastErr;
  bool configured = false;
  {
    std::lock_guard lk(impl_->mu);
    lastErr = impl_->st.lastErr;
    configured = impl_->st.configured;
  }
  // Called after mu is released because BufferedCount() locks it again.
  const int64_t buffered = BufferedCount();
  if (!configured) return "Unpaired";
  if (impl_->connected) return gofmt("Connected | Sent: %d | Buffered: %d", impl_->sentCount.load(), buffered);
  // A recorded error shows as "Offline" although the session keeps retrying; the next good
  // connection clears it.
  if (lastErr.empty() || lastErr == "Connecting...") return gofmt("Connecting | Buffered: %d", buffered);
  return gofmt("Offline | Buffered: %d", buffered);
}

void MqttTransport::RecordSuppressed() {
  if (impl_) ++impl_->suppressedCount;
}

// One message carries all devices. Without a configured broker the batch is dropped, not filed.
// Otherwise it is sent with QoS 0, and if that fails it is filed only when fileWhenNotSent is set.
void MqttTransport::PublishAgentV1Telemetry(const std::vector<AgentV1Device>& devices, bool fileWhenNotSent) {
  if (!impl_) return;
  Impl& im = *impl_;
  std::string topic, gw, host, guid;
  std::shared_ptr<MosquittoSession> client;
  {
    std::lock_guard lk(im.mu);
    if (!im.st.configured || im.st.topics.publish.empty()) return;
    topic = im.st.topics.publish;
    gw = im.st.nodeGatewayID;
    host = im.st.localHostname;
    guid = im.st.machineGUID;
    // This copy keeps the session alive during the publish below, even if ApplyCredentials
    // replaces it meanwhile.
    client = im.st.client;
  }
  std::string payload;
  try {
    json::Json env = json::Json::object();
    env["gateway_id"] = gw;
    env["hostname"] = host;
    env["machine_guid"] = guid;
    env["timestamp"] = rfc3339(im.clock.now());
    json::Json list = json::Json::array();
    for (const auto& d : devices) list.push_back(deviceJson(d));
    env["devices"] = std::move(list);
    payload = dumpJson(env);
  } catch (const std::exception&) {
    return;  // a batch that cannot be written is dropped
  }
  if (im.connected && client) {
    if (client->publish(topic, payload, 0, false, kTelemetryWait)) {
      ++im.sentCount;
      return;
    }
  }
  if (fileWhenNotSent) im.enqueueOffline(topic, payload, 0);
}

// Like telemetry, but with QoS 1 and filed whenever it was not confirmed. A wait that ends without
// an acknowledgement does not prove that the broker lacks the event, so the filed copy can make it
// arrive twice.
void MqttTransport::PublishEvent(const std::string& upsName, const std::string& eventType,
                                 const std::map<std::string, std::string>& details) {
  if (!impl_) return;
  Impl& im = *impl_;
  std::string topic, gw, host;
  std::shared_ptr<MosquittoSession> client;
  {
    std::lock_guard lk(im.mu);
    if (!im.st.configured || im.st.topics.events.empty()) return;
    topic = im.st.topics.events;
    gw = im.st.nodeGatewayID;
    host = im.st.localHostname;
    client = im.st.client;
  }
  std::string payload;
  try {
    // Read once, so timestamp and unix_ts describe the same moment.
    const WallTime now = im.clock.now();
    json::Json d = json::Json::object();
    for (const auto& [k, v] : details) d[k] = v;  // std::map: keys already in order
    json::Json j = json::Json::object();
    j["details"] = std::move(d);
    j["event_type"] = eventType;
    j["gateway_id"] = gw;
    j["hostname"] = host;
    j["timestamp"] = rfc3339(now);
    j["unix_ts"] = unixSecondsOf(now);
    j["ups_name"] = upsName;
    payload = dumpJson(j);
  } catch (const std::exception&) {
    return;
  }
  if (im.connected && client) {
    if (client->publish(topic, payload, 1, false, kEventWait)) {
      ++im.sentCount;
      return;
    }
  }
  im.enqueueOffline(topic, payload, 1);
}

// The order matters: mark closed, send the offline status, stop the session, join the sender, then
// take the buffer away. A second call returns at once, possibly before the first has finished.
void MqttTransport::Close() {
  if (!impl_) return;
  Impl& im = *impl_;
  std::shared_ptr<MosquittoSession> client;
  std::optional<OfflineBuffer> db;
  std::string statusTopic, gw, host;
  {
    std::lock_guard lk(im.mu);
    if (im.st.closed) return;
    im.st.closed = true;
    // Makes hooks still on their way count as outdated, so none can set connected again after it
    // is cleared below.
    ++im.st.generation;
    client = std::move(im.st.client);
    statusTopic = im.st.topics.status;
    gw = im.st.nodeGatewayID;
    host = im.st.localHostname;
  }
  // The sender may be waiting on a buffered row; it ends with the session.
  im.sender.request_stop();
  if (client) {
    if (client->connected()) {
      (void)client->publish(statusTopic, statusMessage(false, gw, host, im.clock.now()), 1, true,
                            kFinalStatusWait);  // the last will covers a failure here
    }
    client->stop(kQuiesce);
  }
  im.connected = false;
  // Joined after the session has stopped, since that ends a publish the sender may be waiting in,
  // and before the buffer is moved out, since the sender still uses it.
  if (im.sender.joinable()) im.sender.join();
  {
    std::lock_guard lk(im.mu);
    db = std::move(im.st.db);
    // Moving from an optional leaves it holding a moved-from value. Without the reset, the other
    // methods would still see a buffer and use it.
    im.st.db.reset();
  }
  if (db) db->close();
  // The command worker may be inside the handler, which can wait on its caller's locks: it is
  // joined by the destructor, not here.
  im.commander.request_stop();
}

uint64_t MqttTransport::SentCount() const { return impl_ ? impl_->sentCount.load() : 0; }
uint64_t MqttTransport::SuppressedCount() const { return impl_ ? impl_->suppressedCount.load() : 0; }
uint64_t MqttTransport::CommandsRefused() const { return impl_ ? impl_->commandsRefused.load() : 0; }

// Comes from the buffer itself, so it returns to 0 after Close, as does SetAsideCount; the
// counters above keep their values.
uint64_t MqttTransport::DroppedCount() const {
  if (!impl_) return 0;
  std::lock_guard lk(impl_->mu);
  return impl_->st.db ? impl_->st.db->droppedCount() : 0;
}

uint64_t MqttTransport::SetAsideCount() const { return impl_ ? impl_->setAsideTotal() : 0; }

MqttTopics MqttTransport::Topics() const {
  if (!impl_) return {};
  std::lock_guard lk(impl_->mu);
  return impl_->st.topics;
}

std::string MqttTransport::ClientID() const {
  if (!impl_) return "";
  std::lock_guard lk(impl_->mu);
  return impl_->st.clientID;
}

// Not necessarily an error: it is "Connecting..." from the start of a session until its first
// result, and empty after a good connection.
std::string MqttTransport::LastError() const {
  if (!impl_) return "";
  std::lock_guard lk(impl_->mu);
  return impl_->st.lastErr;
}

}  // namespace vorda::mqtt
