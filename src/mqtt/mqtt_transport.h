#pragma once
// The agent's one link to the cloud: an MQTT 3.1.1 session towards one broker, its topics, the
// retained online status, telemetry batches and events, and the offline buffer that keeps what
// could not be sent and sends it, oldest first, once the link is up again.
//
// Contract:
// - NewMqttTransport fails (and makes no transport) when the state folder or the offline
//   buffer cannot be opened.
// - Unconfigured until ApplyCredentials names a broker host; every publish before that, and
//   after Close, does nothing.
// - A broker named by a host name is reached on whichever of its addresses answers; over TLS
//   the certificate is checked against that name.
// - Publishing waits at most 2.5 s (telemetry), 3 s (events) or 1.5 s (the final status).
// - One sender drains the buffer after each connection and after a filing while connected; a
//   row that times out is retried with a growing pause while the link stays up; a row that can
//   never be sent is set aside and counted.
// - Inbound commands: only messages on the command topic, not retained, of at most
//   `maxCommandBytes` and holding one JSON object reach the handler, one at a time on one
//   thread, through a queue of `commandQueueCap` (more are dropped and counted).
// - The broker password is never logged nor shown; error texts come from the library and the
//   broker, which do not carry it.
// The class is virtual so that tests can stand in a recording transport (AppOptions); a
// transport built through the protected constructor is inert, like an absent one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "dpapi/credentials.h"
#include "mqtt/mosquitto_session.h"
#include "mqtt/offline_buffer.h"

namespace vorda::mqtt {

using CommandHandlerFunc = std::function<void(const std::string& topic, const std::string& payload)>;

// One device of a cloud telemetry message.
struct AgentV1Device {
  std::string UpsName;
  std::string DeviceUID;
  std::string SourceBus;
  std::string DeviceType;
  std::string Manufacturer;
  std::string Model;
  std::string SerialNumber;
  std::string Driver;
  bool OnlineCommunication = false;
  bool CommandsAllowed = false;
  bool MasterCommandsEnabled = false;
  std::vector<std::string> SupportedCommands;
  json::Json Variables = json::Json::object();
};

struct MqttTransportOptions {
  Clock* clock = nullptr;           // default: the system clock
  std::filesystem::path caFile;     // trusted CA for TLS brokers; empty: the system's roots
  std::filesystem::path machineIdPath = "/etc/machine-id";
  std::function<void(const std::string&)> log;  // trace lines; never given a secret
  ResolveFunc resolve;                           // the broker's addresses; empty: the system resolver
  OfflineBufferLimits bufferLimits;
  std::chrono::milliseconds retryDelay{8000};       // between failed connects
  std::chrono::milliseconds maxRetryDelay{600'000};  // longest pause after a lost link
  std::chrono::milliseconds maxDrainPause{60'000};   // longest pause before a buffered row is retried
  size_t commandQueueCap = 32;
  size_t maxCommandBytes = 64 * 1024;
};

// The topics in use.
struct MqttTopics {
  std::string publish, status, events, command;
};

// The sibling of a publish topic: a/b/telemetry with "events" gives a/b/events; a topic not
// ending in /telemetry gets the name appended.
std::string deriveSiblingTopic(const std::string& publishTopic, const std::string& name);

class MqttTransport {
 public:
  virtual ~MqttTransport();
  static Result<std::unique_ptr<MqttTransport>> NewMqttTransport(const std::filesystem::path& appRoot,
                                                                 const std::string& gatewayID);
  static Result<std::unique_ptr<MqttTransport>> NewMqttTransport(const std::filesystem::path& appRoot,
                                                                 const std::string& gatewayID,
                                                                 MqttTransportOptions options);

  virtual void SetCommandHandler(CommandHandlerFunc handler);
  // (Re)configures the session; a host of blanks leaves the transport unconfigured.
  virtual void ApplyCredentials(const std::string& hostName, const dpapi::CloudCredentials& creds);
  virtual bool IsConfigured() const;
  virtual bool IsConnected() const;
  virtual bool IsCloudPaired() const;
  virtual std::string ActiveGatewayID() const;
  virtual std::string PairedServerURL() const;
  virtual int64_t BufferedCount() const;
  // "Unpaired", "Connected | Sent: %d | Buffered: %d", "Connecting | Buffered: %d" or
  // "Offline | Buffered: %d".
  virtual std::string StatusSummary() const;
  virtual void RecordSuppressed();
  // fileWhenNotSent: a batch that cannot be sent is kept in the offline buffer.
  virtual void PublishAgentV1Telemetry(const std::vector<AgentV1Device>& devices, bool fileWhenNotSent);
  virtual void PublishEvent(const std::string& upsName, const std::string& eventType,
                            const std::map<std::string, std::string>& details);
  // Final: the retained "offline" status when connected, then the session and the buffer close.
  virtual void Close();

  // Counters since start.
  uint64_t SentCount() const;
  uint64_t SuppressedCount() const;
  uint64_t DroppedCount() const;     // buffered rows dropped to stay within the buffer's limits
  uint64_t SetAsideCount() const;    // buffered rows that could never be sent
  uint64_t CommandsRefused() const;  // inbound messages not handed on (malformed, too large, queue full)
  MqttTopics Topics() const;
  std::string ClientID() const;
  std::string LastError() const;

 protected:
  // An inert transport for test doubles: never configured, publishes nothing.
  MqttTransport(std::filesystem::path root, std::string gatewayID);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // none for an inert transport
};

}  // namespace vorda::mqtt
