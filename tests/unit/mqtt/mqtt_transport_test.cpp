// The transport without a broker: topics and identifiers from the credentials, the
// unconfigured and offline states, filing in the offline buffer, and the database failures.

#include "mqtt/mqtt_transport.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/json.h"
#include "common/paths.h"
#include "common/sqlite.h"
#include "support/test_support.h"

namespace vorda::mqtt {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the transport with a temporary state folder and a port where nothing listens, so it is
// either unconfigured or offline. Each test makes a transport, applies credentials, publishes, and
// then reads back topics, status text and the buffered count. What was filed is checked by opening
// the buffer's SQLite file separately, which also shows what remains after Close.
struct Row {
  std::string topic;
  std::string payload;
  int qos;
};

// Rows in filing order, read through a connection of its own. A file that does not open gives an
// empty list, which the callers' size checks then report.
std::vector<Row> bufferedRows(const fs::path& root) {
  std::vector<Row> out;
  auto db = sqlite::Database::open(agentStateDir(root) / kOfflineBufferFile);
  if (!db) return out;
  auto q = db->prepare("SELECT topic, payload, qos FROM mqtt_queue ORDER BY id");
  while (q && *q->step()) out.push_back({*q->columnText(0), *q->columnText(1), static_cast<int>(q->columnInt64(2))});
  return out;
}

// Options that do not depend on the host's machine id and retry quickly. The log vector is held by
// raw pointer, so it must outlive the transport.
MqttTransportOptions quiet(std::vector<std::string>* log = nullptr) {
  MqttTransportOptions o;
  o.machineIdPath = "/nonexistent/machine-id";
  o.retryDelay = 200ms;
  if (log) {
    // Shared, so that each copy of the callback locks the same mutex and keeps it alive.
    auto mu = std::make_shared<std::mutex>();
    o.log = [log, mu](const std::string& l) {
      std::lock_guard lk(*mu);
      log->push_back(l);
    };
  }
  return o;
}

// Works on a copy and replaces only host and port; topics, client identifier and pairing stay as
// the caller set them.
dpapi::CloudCredentials toClosedPort(dpapi::CloudCredentials c = {}) {
  c.MqttHost = "127.0.0.1";
  c.MqttPort = test::freeTcpPort();  // nothing listens there
  return c;
}

TEST(MqttTransport, TopicsAndClientIdentifierFollowTheCredentials) {
  struct Case {
    const char* name;
    dpapi::CloudCredentials creds;
    MqttTopics want;
    std::string clientID;  // empty: the generated form
  };
  dpapi::CloudCredentials plain;
  dpapi::CloudCredentials slashes;
  slashes.MqttTopic = "/fleet/";
  dpapi::CloudCredentials own;
  // Outer spaces are trimmed but the closing slash stays in the publish topic: " a/b/ " becomes
  // "a/b/". The status and events topics still get a single slash, as in "a/b/events".
  own.PublishTopic = " a/b/ ";
  own.CommandTopic = " a/b/cmd ";
  own.ClientID = " cid-7 ";
  dpapi::CloudCredentials paired;
  paired.IsCloudPaired = true;
  // With no ClientID set, a paired gateway's trimmed GatewayID serves as the client identifier, so
  // "node-9" is expected.
  paired.GatewayID = " node-9 ";
  paired.PublishTopic = "x/node-9/telemetry";
  const std::vector<Case> cases = {
      {"defaults", plain, {"ups_monitor/gw1/telemetry", "ups_monitor/gw1/agent/status", "ups_monitor/gw1/events", ""}, ""},
      {"prefix without its slashes", slashes, {"fleet/gw1/telemetry", "fleet/gw1/agent/status", "fleet/gw1/events", ""}, ""},
      {"own publish topic", own, {"a/b/", "a/b/agent/status", "a/b/events", "a/b/cmd"}, "cid-7"},
      {"paired", paired, {"x/node-9/telemetry", "x/node-9/agent/status", "x/node-9/events", ""}, "node-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    // "boot-gw" is only the starting identifier: ApplyCredentials passes "gw1", and that is what
    // the topics must carry.
    auto t = MqttTransport::NewMqttTransport(root.path(), "boot-gw", quiet());
    ASSERT_TRUE(t) << t.error().message();
    (*t)->ApplyCredentials("gw1", toClosedPort(c.creds));
    const MqttTopics got = (*t)->Topics();
    EXPECT_EQ(got.publish, c.want.publish);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.events, c.want.events);
    EXPECT_EQ(got.command, c.want.command);
    if (c.clientID.empty()) {
      // The generated identifier ends in a number that the test can't know, so only its form is
      // checked.
      EXPECT_TRUE(std::regex_match((*t)->ClientID(), std::regex("vordaagent_gw1_[0-9]{1,4}"))) << (*t)->ClientID();
    } else {
      EXPECT_EQ((*t)->ClientID(), c.clientID);
    }
    // Configured means that usable credentials are set; no connection is needed for it.
    EXPECT_TRUE((*t)->IsConfigured());
    EXPECT_EQ((*t)->IsCloudPaired(), c.creds.IsCloudPaired);
    (*t)->Close();
  }
  // The suffix may come with or without its leading slash, and trailing slashes of the topic do
  // not double up.
  EXPECT_EQ(deriveSiblingTopic("p/g/telemetry", "/events"), "p/g/events");
  EXPECT_EQ(deriveSiblingTopic("a/b//", "events"), "a/b/events");
}

TEST(MqttTransport, BlankHostLeavesItUnpairedAndPublishesNothing) {
  test::TempDir root;
  auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", quiet());
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->StatusSummary(), "Unpaired");
  dpapi::CloudCredentials c;
  // A host of spaces counts as no host.
  c.MqttHost = "   ";
  c.ServerURL = " https://portal.example ";
  (*t)->ApplyCredentials("gw1", c);
  EXPECT_FALSE((*t)->IsConfigured());
  EXPECT_EQ((*t)->StatusSummary(), "Unpaired");
  // The server URL is trimmed and kept even though the transport stays unconfigured.
  EXPECT_EQ((*t)->PairedServerURL(), "https://portal.example");
  (*t)->PublishEvent("ups1", "STATUS_CHANGED", {{"current", "OB"}});
  (*t)->PublishAgentV1Telemetry({AgentV1Device{}}, true);
  // Without a broker host nothing is filed, not even the telemetry sent with the buffering flag
  // set.
  EXPECT_EQ((*t)->BufferedCount(), 0);
}

TEST(MqttTransport, OfflineFilesEventsAlwaysAndTelemetryOnlyWhenAsked) {
  test::TempDir root;
  // Declared before the transport, so it is destroyed after it and the log callback never writes
  // to a dead vector.
  std::vector<std::string> log;
  auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", quiet(&log));
  ASSERT_TRUE(t);
  (*t)->ApplyCredentials("gw1", toClosedPort());
  // The offline status need not be there as soon as the credentials are applied, so it is polled
  // for up to five seconds.
  EXPECT_TRUE(test::waitUntil([&] { return (*t)->StatusSummary() == "Offline | Buffered: 0"; }, 5s))
      << (*t)->StatusSummary() << " " << (*t)->LastError();
  EXPECT_FALSE((*t)->IsConnected());

  AgentV1Device d;
  d.UpsName = "ups1";
  d.Variables = json::Json{{"ups.status", "OL"}, {"battery.charge", 90}};
  (*t)->PublishAgentV1Telemetry({d}, false);  // dropped
  (*t)->PublishAgentV1Telemetry({d}, true);
  (*t)->PublishEvent("ups1", "STATUS_CHANGED", {{"previous", "OL"}, {"current", "OB"}});
  // One telemetry message and one event; the telemetry sent with false left no row.
  EXPECT_EQ((*t)->BufferedCount(), 2);
  EXPECT_EQ((*t)->StatusSummary(), "Offline | Buffered: 2");

  const auto rows = bufferedRows(root.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].topic, "ups_monitor/gw1/telemetry");
  // Telemetry is filed with QoS 0 and the event below with QoS 1.
  EXPECT_EQ(rows[0].qos, 0);
  auto tel = json::parse(rows[0].payload);
  ASSERT_TRUE(tel);
  std::vector<std::string> keys;
  for (auto& [k, v] : tel->items()) keys.push_back(k);
  // The comparison includes the order of the keys: telemetry has its own fixed order, while the
  // event's keys further down are alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"gateway_id", "hostname", "machine_guid", "timestamp", "devices"}));
  EXPECT_TRUE(std::regex_match((*tel)["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const auto& dev = (*tel)["devices"][0];
  EXPECT_FALSE(dev.contains("device_uid"));       // empty: left out
  EXPECT_FALSE(dev.contains("supported_commands"));
  // ups.status was put in first, so this shows that the variables are sorted on the way out.
  EXPECT_EQ(dev["variables"].dump(), R"({"battery.charge":90,"ups.status":"OL"})");  // alphabetical

  EXPECT_EQ(rows[1].topic, "ups_monitor/gw1/events");
  EXPECT_EQ(rows[1].qos, 1);
  auto ev = json::parse(rows[1].payload);
  ASSERT_TRUE(ev);
  keys.clear();
  for (auto& [k, v] : ev->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"details", "event_type", "gateway_id", "hostname", "timestamp", "unix_ts",
                                            "ups_name"}));
  EXPECT_TRUE((*ev)["unix_ts"].is_number_float());

  // Close on a transport that never connected only closes the buffer; later calls do nothing.
  (*t)->Close();
  (*t)->PublishEvent("ups1", "X", {});
  // A closed transport counts zero although its file still holds rows.
  EXPECT_EQ((*t)->BufferedCount(), 0);
  // The two earlier rows survive Close, and the event published after it added none.
  EXPECT_EQ(bufferedRows(root.path()).size(), 2u);
}

TEST(MqttTransport, AnUnusableBufferMakesNoTransport) {
  test::TempDir root;
  // SQLite can't open a folder as a database, so the factory has to return an error instead of a
  // transport.
  fs::create_directories(agentStateDir(root.path()) / kOfflineBufferFile);  // a folder where the file goes
  auto t = MqttTransport::NewMqttTransport(root.path(), "gw1", quiet());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("MQTT offline buffer"), std::string::npos) << t.error().message();

  test::TempDir other;
  // Here the path is blocked higher up, by a plain file in place of a folder.
  test::writeText(other / "nut-engine", "a file where the engine folder goes");
  EXPECT_FALSE(MqttTransport::NewMqttTransport(other.path(), "gw1", quiet()));
}

TEST(MqttTransport, AnInertTransportAnswersAsAnAbsentOne) {
  // Deriving gives access to the base constructor, so the object exists without NewMqttTransport
  // having set it up.
  struct Inert : MqttTransport {
    Inert() : MqttTransport("", "") {}
  } inert;
  inert.ApplyCredentials("gw", toClosedPort());
  inert.PublishEvent("ups1", "X", {});
  // Credentials with a host and a port change nothing here, and the gateway identifier passed
  // along with them is not taken over either.
  EXPECT_FALSE(inert.IsConfigured());
  EXPECT_EQ(inert.StatusSummary(), "Unpaired");
  EXPECT_EQ(inert.BufferedCount(), 0);
  EXPECT_EQ(inert.ActiveGatewayID(), "");
  inert.Close();
}

}  // namespace
}  // namespace vorda::mqtt
