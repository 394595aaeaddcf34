// The transport against a real mosquitto: TLS with a test CA, logins and an ACL, the retained
// status, telemetry and events as the cloud sees them, commands, the offline buffer across a
// broker outage, and a broker that stops answering while the connection stays up.

#include "mqtt/mqtt_transport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/json.h"
#include "support/mosquitto_peer.h"
#include "support/test_support.h"

namespace vorda::mqtt {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests start a broker in a temporary directory and drive an MqttTransport against it, while
// in those that check delivery an MqttWatcher logged in as a second user records what the broker
// passes on. Credentials enter through ApplyCredentials and the connection is made in the
// background, so the tests poll IsConnected, LastError or BufferedCount with a time limit.
// Telemetry carries a sequence number that is read back from the received payloads, which turns
// loss, duplication and reordering into a comparison of integer lists.
const std::string kAgentPw = "Agent-Pw-Planted-7f3a";
const std::string kWatcherPw = "Watcher-Pw-Planted-91c";

// The order of the members matters: the CA is written into dir, and the broker needs both.
// Destruction runs in reverse, so the broker goes before the directory that holds its files.
struct Fixture {
  test::TempDir dir;
  test::TestCa ca = test::TestCa::make(dir.path());
  test::MosquittoBroker broker{dir.path(), ca, kAgentPw, kWatcherPw};
};

// The transport may call back from a thread of its own while the test reads, so the mutex guards
// both vectors. The helpers return a copy or a count made under the lock.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> commands;
  // The returned function holds a pointer to this Recorder, so the Recorder must be declared
  // before the transport that logs into it and must stay at its address.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
  size_t commandCount() {
    std::lock_guard lk(mu);
    return commands.size();
  }
};

// TLS uses the name localhost, which the certificate can be checked against. The plain connection
// uses the literal address, so it does not depend on which address that name yields first.
dpapi::CloudCredentials creds(int port, bool tls, const std::string& password = kAgentPw) {
  dpapi::CloudCredentials c;
  c.GatewayID = "gw1";
  c.IsCloudPaired = true;
  c.MqttHost = tls ? "localhost" : "127.0.0.1";
  c.MqttPort = port;
  c.MqttUseTLS = tls;
  c.PublishTopic = "vorda/gw1/telemetry";
  c.CommandTopic = "vorda/gw1/command";
  c.MqttUsername = test::kBrokerAgentUser;
  c.MqttPassword = password;
  return c;
}

// The delays bound a reconnect to about 2 s between tries, well inside the waits of 10 to 60 s
// that the tests allow.
MqttTransportOptions options(const test::TestCa& ca, Recorder& rec) {
  MqttTransportOptions o;
  o.caFile = ca.caFile;
  o.log = rec.sink();
  o.machineIdPath = "/nonexistent";
  o.retryDelay = 500ms;
  o.maxRetryDelay = 2s;
  return o;
}

// Only seq differs between calls, so a received payload can be traced to the call that made it:
// device(7) arrives with 7 under devices[0].variables.seq, which is where seqOf looks.
AgentV1Device device(int seq) {
  AgentV1Device d;
  d.UpsName = "ups1";
  d.DeviceUID = "gw1_SER1";
  d.SourceBus = "usb";
  d.DeviceType = "ups";
  d.Driver = "usbhid-ups";
  d.OnlineCommunication = true;
  d.Variables = json::Json{{"ups.status", "OL"}, {"seq", seq}};
  return d;
}

int seqOf(const std::string& payload) {
  auto j = json::parse(payload);
  // No test publishes -1, so a payload that is not JSON shows up as a mismatch in the compared
  // list.
  if (!j) return -1;
  return (*j)["devices"][0]["variables"]["seq"].get<int>();
}

std::vector<int> telemetrySeqs(const test::MqttWatcher& w) {
  std::vector<int> out;
  for (const auto& m : w.on("vorda/gw1/telemetry")) out.push_back(seqOf(m.payload));
  return out;
}

// The steps build on one another within a single session. The exact command count near the end
// also proves that the retained command, published before the transport connected, was not run.
TEST(MosquittoTransport, TlsSessionCarriesStatusTelemetryEventsAndCommands) {
  Fixture f;
  test::MqttWatcher watcher(f.broker.port(), test::kBrokerWatcherUser, kWatcherPw);
  // A command the broker keeps from earlier must never run.
  watcher.publish("vorda/gw1/command", R"({"command":"beeper.mute","command_id":"old"})", 1, true);

  Recorder rec;
  test::TempDir root;
  auto t = MqttTransport::NewMqttTransport(root.path(), "host-a", options(f.ca, rec));
  ASSERT_TRUE(t) << t.error().message();
  (*t)->SetCommandHandler([&](const std::string& topic, const std::string& payload) {
    std::lock_guard lk(rec.mu);
    rec.commands.emplace_back(topic, payload);
  });
  (*t)->ApplyCredentials("host-a", creds(f.broker.tlsPort(), true));
  ASSERT_TRUE(test::waitUntil([&] { return (*t)->IsConnected(); }, 20s)) << (*t)->LastError() << rec.all();

  ASSERT_TRUE(watcher.waitFor("vorda/gw1/agent/status", 1, 10s));
  auto status = json::parse(watcher.on("vorda/gw1/agent/status")[0].payload);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "online");
  EXPECT_EQ((*status)["agent_version"], "1.0");
  EXPECT_EQ((*status)["gateway_id"], "gw1");
  EXPECT_EQ((*status)["hostname"], "host-a");
  // Comparing the whole key list makes the test fail when a field is added to the status, not only
  // when one is missing.
  std::vector<std::string> keys;
  for (auto& [k, v] : status->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "gateway_id", "hostname", "state", "timestamp"}));

  (*t)->PublishAgentV1Telemetry({device(1)}, false);
  (*t)->PublishEvent("ups1", "STATUS_CHANGED", {{"previous", "OL"}, {"current", "OB"}});
  ASSERT_TRUE(watcher.waitFor("vorda/gw1/telemetry", 1, 10s));
  ASSERT_TRUE(watcher.waitFor("vorda/gw1/events", 1, 10s));
  const auto tel = watcher.on("vorda/gw1/telemetry")[0];
  EXPECT_EQ(tel.qos, 0);
  auto env = json::parse(tel.payload);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["gateway_id"], "gw1");
  EXPECT_EQ((*env)["devices"][0]["device_uid"], "gw1_SER1");
  EXPECT_EQ((*env)["devices"][0]["variables"]["seq"], 1);
  const auto ev = watcher.on("vorda/gw1/events")[0];
  // A subscriber receives the lower of the publishing and the subscribing QoS, so a 1 here shows
  // that the event was published with at least 1 and needed the broker's acknowledgement.
  EXPECT_EQ(ev.qos, 1);
  auto evj = json::parse(ev.payload);
  ASSERT_TRUE(evj);
  EXPECT_EQ((*evj)["event_type"], "STATUS_CHANGED");
  EXPECT_EQ((*evj)["details"]["current"], "OB");
  // The two sent messages are the telemetry and the event; the online status is not part of this
  // count.
  EXPECT_EQ((*t)->StatusSummary(), "Connected | Sent: 2 | Buffered: 0");

  // Commands: a well-formed one is handed on; a malformed and an oversized one are not.
  watcher.publish("vorda/gw1/command", "not json {");
  // The filler alone is 70 * 1024 = 71680 bytes and the JSON around it is well formed, so this
  // message differs from the syntax error sent before it.
  watcher.publish("vorda/gw1/command", R"({"command":")" + std::string(70 * 1024, 'x') + R"("})");
  // The good command goes last because the broker keeps the order of one publisher's messages on a
  // topic: once it has arrived, the two before it have been dealt with.
  watcher.publish("vorda/gw1/command", R"({"command":"beeper.mute","command_id":"c1"})");
  ASSERT_TRUE(test::waitUntil([&] { return rec.commandCount() == 1; }, 10s));
  // A command accepted by mistake gets time to appear; without the pause the count could be read
  // as 1 just before a second one came in.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.commands.size(), 1u);
    EXPECT_EQ(rec.commands[0].first, "vorda/gw1/command");
    EXPECT_NE(rec.commands[0].second.find("\"c1\""), std::string::npos);
  }
  // The malformed and the oversized message make up the two; the retained one is passed over
  // without being counted.
  EXPECT_EQ((*t)->CommandsRefused(), 2u);

  // Close leaves "offline" retained for whoever looks later.
  (*t)->Close();
  EXPECT_FALSE((*t)->IsConnected());
  // The broker sets the retained flag on what it hands to a new subscriber, while one already
  // subscribed gets a live copy without it. The first watcher could therefore not prove that the
  // message was kept.
  test::MqttWatcher later(f.broker.port(), test::kBrokerWatcherUser, kWatcherPw, "vorda/gw1/agent/status");
  ASSERT_TRUE(later.waitFor("vorda/gw1/agent/status", 1, 10s));
  const auto retained = later.on("vorda/gw1/agent/status")[0];
  EXPECT_TRUE(retained.retained);
  EXPECT_NE(retained.payload.find("\"state\":\"offline\""), std::string::npos) << retained.payload;

  EXPECT_EQ(rec.all().find(kAgentPw), std::string::npos);
}

// The two cases fail at different layers: the unknown CA stops the TLS handshake before any login
// is sent, while the wrong password gets through TLS and is turned down by the broker.
TEST(MosquittoTransport, UntrustedCertificateOrWrongPasswordNeverConnectsAndSaysWhy) {
  Fixture f;
  struct Case {
    const char* name;
    bool otherCa;
    std::string password;
    // Only a fragment is compared; "not authori" is cut short so that it matches both authorised
    // and authorized.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"untrusted CA", true, kAgentPw, "certificate verify failed"},
      {"wrong password", false, "Wrong-Pw-Planted-55e", "not authori"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    test::TempDir root;
    auto o = options(f.ca, rec);
    if (c.otherCa) o.caFile = f.ca.otherCaFile;
    auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", o);
    ASSERT_TRUE(t);
    (*t)->ApplyCredentials("gw1", creds(f.broker.tlsPort(), true, c.password));
    // Waiting for the reason is what gives the next check its meaning, since IsConnected is false
    // from the start.
    EXPECT_TRUE(test::waitUntil([&] { return (*t)->LastError().find(c.reason) != std::string::npos; }, 15s))
        << (*t)->LastError();
    EXPECT_FALSE((*t)->IsConnected());
    EXPECT_EQ((*t)->StatusSummary(), "Offline | Buffered: 0");
    (*t)->Close();
    EXPECT_EQ(rec.all().find(c.password), std::string::npos);
    EXPECT_EQ((*t)->LastError().find(c.password), std::string::npos);
  }
  EXPECT_EQ(f.broker.log().find(kAgentPw), std::string::npos);
}

// A name whose first addresses refuse (as "localhost" does on a stock Debian, ::1 first while
// the broker listens on 127.0.0.1 only) is reached on the address that answers; over TLS the
// certificate is still checked against the name given, not the address connected to.
TEST(MosquittoTransport, ABrokerNameIsReachedOnTheAddressThatAnswersAndTlsChecksThatName) {
  Fixture f;
  struct Case {
    const char* name;
    bool tls;
    std::string host;
    std::vector<std::string> addresses;
    bool connects;
    std::string reason;  // when it does not
  };
  const std::vector<Case> cases = {
      {"plain, refusing addresses first", false, "mqtt-broker.test", {"::1", "127.0.0.2", "127.0.0.1"}, true, ""},
      {"TLS, refusing address first", true, "localhost", {"::1", "127.0.0.1"}, true, ""},
      // The certificate names localhost and 127.0.0.1: the address it is reached on would pass.
      {"TLS, a name the certificate does not hold", true, "not-the-broker.test", {"::1", "127.0.0.1"}, false,
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    test::TempDir root;
    auto o = options(f.ca, rec);
    // The resolver may be called from the transport's thread, hence the lock. Both objects are
    // declared before the transport because the resolver refers to them.
    std::mutex mu;
    std::vector<std::string> asked;
    o.resolve = [&](const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu);
      asked.push_back(host);
      return c.addresses;
    };
    auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", o);
    ASSERT_TRUE(t);
    auto cr = creds(c.tls ? f.broker.tlsPort() : f.broker.port(), c.tls);
    cr.MqttHost = c.host;
    (*t)->ApplyCredentials("gw1", cr);
    if (c.connects) {
      ASSERT_TRUE(test::waitUntil([&] { return (*t)->IsConnected(); }, 20s)) << (*t)->LastError() << rec.all();
      (*t)->PublishEvent("ups1", "STATUS_CHANGED", {{"n", "1"}});
      // No wait is needed: PublishEvent returns once the broker has acknowledged the event or the
      // event has been filed in the buffer.
      EXPECT_EQ((*t)->SentCount(), 1u);
    } else {
      EXPECT_TRUE(test::waitUntil([&] { return (*t)->LastError().find(c.reason) != std::string::npos; }, 15s))
          << (*t)->LastError();
      EXPECT_NE((*t)->LastError().find(c.host), std::string::npos) << (*t)->LastError();
      EXPECT_FALSE((*t)->IsConnected());
    }
    (*t)->Close();
    // The lock is taken after Close, because holding it earlier would block a lookup still running
    // inside the resolver.
    std::lock_guard lk(mu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), c.host);
  }
}

TEST(MosquittoTransport, BrokerOutageIsBufferedAndSentOldestFirstWithoutLoss) {
  Fixture f;
  test::MqttWatcher watcher(f.broker.port(), test::kBrokerWatcherUser, kWatcherPw, "vorda/#", "outage-watcher");
  Recorder rec;
  test::TempDir root;
  auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", options(f.ca, rec));
  ASSERT_TRUE(t);
  (*t)->ApplyCredentials("gw1", creds(f.broker.port(), false));
  ASSERT_TRUE(test::waitUntil([&] { return (*t)->IsConnected(); }, 20s)) << (*t)->LastError();
  (*t)->PublishAgentV1Telemetry({device(0)}, true);
  // Message 0 has to arrive before the broker stops, so that the list checked at the end holds one
  // live message followed by the buffered ones.
  ASSERT_TRUE(watcher.waitFor("vorda/gw1/telemetry", 1, 10s));

  f.broker.stop();
  ASSERT_TRUE(test::waitUntil([&] { return !(*t)->IsConnected(); }, 20s));
  for (int i = 1; i <= 20; ++i) {
    (*t)->PublishAgentV1Telemetry({device(i)}, true);
    if (i % 7 == 0) (*t)->PublishEvent("ups1", "STATUS_CHANGED", {{"n", std::to_string(i)}});
  }
  // Twenty telemetry messages plus the events at i = 7 and i = 14 make 22 rows.
  EXPECT_EQ((*t)->BufferedCount(), 22);
  EXPECT_EQ((*t)->StatusSummary(), "Offline | Buffered: 22");

  f.broker.start();
  // Being connected is not enough, as the buffer only starts to drain then; both conditions
  // together mean that the backlog has left.
  ASSERT_TRUE(test::waitUntil([&] { return (*t)->IsConnected() && (*t)->BufferedCount() == 0; }, 30s))
      << (*t)->StatusSummary() << rec.all();
  ASSERT_TRUE(test::waitUntil([&] { return telemetrySeqs(watcher).size() >= 21; }, 20s))
      << telemetrySeqs(watcher).size();
  std::vector<int> want;
  for (int i = 0; i <= 20; ++i) want.push_back(i);
  // Duplicates sent late would arrive during this pause and make the list longer than 0 to 20.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(telemetrySeqs(watcher), want);
  const auto events = watcher.on("vorda/gw1/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].payload.find("\"n\":\"7\""), std::string::npos);
  EXPECT_EQ(events[0].qos, 1);
  EXPECT_NE(events[1].payload.find("\"n\":\"14\""), std::string::npos);
  // One live message and 22 from the buffer make 23, so a row sent twice would show here too.
  EXPECT_EQ((*t)->SentCount(), 23u);
  (*t)->Close();
}

TEST(MosquittoTransport, AFullBufferKeepsTheNewestAndSendsThemInOrderAfterARestart) {
  Fixture f;
  Recorder rec;
  test::TempDir root;
  {
    // Never connected: everything is filed, one more than the buffer holds.
    auto o = options(f.ca, rec);
    auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", o);
    ASSERT_TRUE(t);
    // Nothing listens on a port that was just found free, so each connection attempt fails and the
    // messages stay in the buffer.
    auto c = creds(test::freeTcpPort(), false);
    (*t)->ApplyCredentials("gw1", c);
    for (int i = 1; i <= 5001; ++i) (*t)->PublishAgentV1Telemetry({device(i)}, true);
    EXPECT_EQ((*t)->BufferedCount(), 5000);
    // The buffer holds 5000 rows, so the 5001st message pushes out the oldest, which is number 1.
    EXPECT_EQ((*t)->DroppedCount(), 1u);
    (*t)->Close();
  }
  EXPECT_NE(rec.all().find("Offline buffer full: dropped 1 oldest message(s)"), std::string::npos) << rec.all();

  test::MqttWatcher watcher(f.broker.port(), test::kBrokerWatcherUser, kWatcherPw, "vorda/gw1/telemetry");
  auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", options(f.ca, rec));
  ASSERT_TRUE(t);
  // Read before any credentials are applied, so the rows can only have come from the root
  // directory that the first transport left behind.
  EXPECT_EQ((*t)->BufferedCount(), 5000);
  (*t)->ApplyCredentials("gw1", creds(f.broker.port(), false));
  ASSERT_TRUE(test::waitUntil([&] { return (*t)->BufferedCount() == 0; }, 60s)) << (*t)->StatusSummary();
  ASSERT_TRUE(test::waitUntil([&] { return telemetrySeqs(watcher).size() >= 5000; }, 30s));
  const auto seqs = telemetrySeqs(watcher);
  ASSERT_EQ(seqs.size(), 5000u);
  // Number 1 was dropped, so index 0 holds 2 and index 4999 holds 5001. ASSERT stops at the first
  // mismatch instead of reporting thousands.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(seqs[static_cast<size_t>(i)], i + 2) << "at " << i;
  (*t)->Close();
}

TEST(MosquittoTransport, ABrokerThatStopsAnsweringIsRetriedWithoutANewConnection) {
  Fixture f;
  test::MqttWatcher watcher(f.broker.port(), test::kBrokerWatcherUser, kWatcherPw, "vorda/#");
  Recorder rec;
  test::TempDir root;
  auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", options(f.ca, rec));
  ASSERT_TRUE(t);
  (*t)->ApplyCredentials("gw1", creds(f.broker.port(), false));
  ASSERT_TRUE(test::waitUntil([&] { return (*t)->IsConnected(); }, 20s));
  ASSERT_TRUE(watcher.waitFor("vorda/gw1/agent/status", 1, 10s));

  // The paused broker keeps its connections open but no longer replies, so the transport sees a
  // missing acknowledgement and not a disconnect.
  f.broker.pause();
  (*t)->PublishEvent("ups1", "STATUS_CHANGED", {{"n", "1"}});  // not acknowledged within 3 s: filed
  EXPECT_EQ((*t)->BufferedCount(), 1);
  std::this_thread::sleep_for(5s);  // the sender's first try times out too
  f.broker.resume();

  ASSERT_TRUE(test::waitUntil([&] { return (*t)->BufferedCount() == 0; }, 30s)) << rec.all();
  EXPECT_TRUE((*t)->IsConnected());
  EXPECT_TRUE(watcher.waitFor("vorda/gw1/events", 1, 10s));
  // Still the first connection: the row was retried, not left for the next one.
  EXPECT_EQ(watcher.on("vorda/gw1/agent/status").size(), 1u);
  EXPECT_NE(rec.all().find("retrying in"), std::string::npos) << rec.all();
  (*t)->Close();
}

}  // namespace
}  // namespace vorda::mqtt
