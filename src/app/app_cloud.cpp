// The App's cloud pairing and manual broker: both end in sealed credentials applied to the MQTT
// transport and a first, forced telemetry batch. The pairing code and the broker password are
// never logged.

#include "app/app_cloud.h"

#include "app/app.h"
#include "app/command_line.h"
#include "app/page_calls.h"
#include "common/text.h"
#include "dpapi/pairing.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

Result<ManualBrokerInput> manualBrokerInputFromJson(const json::Json& j) {
  if (!j.is_object()) return fail("Invalid broker settings.");
  ManualBrokerInput in;
  for (Status st : {readPageField(j, "host", in.host), readPageField(j, "port", in.port),
                    readPageField(j, "use_tls", in.use_tls), readPageField(j, "username", in.username),
                    readPageField(j, "password", in.password), readPageField(j, "topic", in.topic)}) {
    if (!st) return fail(st.error());
  }
  return in;
}

portal::PortalSettings defaultPortalSettings() {
  portal::PortalSettings s;
  s.defaultBaseURL = kDefaultPortalURL;
  s.alternativeBases = {kAlternativePortalURLs[0], kAlternativePortalURLs[1]};
  return s;
}

std::string App::PairCloud(const std::string& code, const std::string& portalURL) {
  if (trimSpace(code).empty()) return "Please enter a valid Pairing Code (for example UPS-XXXX-XXX).";
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    gatewayID = shared_.cfg.GatewayID;
  }
  dpapi::PairingIdentity identity;
  identity.hostLabel = gatewayID;
  identity.agentVersion = kVersion;
  // A blank address means the default portal, as the page promises.
  const std::string url = trimSpace(portalURL).empty() ? portal_->settings().defaultBaseURL : portalURL;
  dpapi::CloudCredentials creds;
  if (auto st = dpapi::ActivateWithPairingServer(*portal_, url, code, identity, creds); !st) {
    // The portal's message may echo the code; neither the log nor the page gets it back.
    const std::string why = dpapi::maskPairingCode(st.error().message(), code);
    LogTrace("Cloud pairing failed (%s): %v", dpapi::maskPairingCode(url, code), why);
    return why;
  }
  if (auto st = dpapi::SaveCloudCredentials(appRoot_, creds); !st) {
    return "Sealed store encryption error: " + st.error().message();
  }
  if (auto missing = applyCloudCredentials(gatewayID, creds)) return *missing;
  startFirstCloudBatch(true);
  LogTrace("Cloud pairing succeeded! Assigned Node ID %s -> Broker %s:%d stored in cloud_auth.dat", creds.GatewayID,
           creds.MqttHost, creds.MqttPort);
  return "OK";
}

std::string App::SaveManualBroker(const ManualBrokerInput& in) {
  const std::string host = trimSpace(in.host);
  if (host.empty()) return "Broker host cannot be empty.";
  if (in.port > 65535) return "Broker port must be between 1 and 65535.";
  const int64_t port = in.port > 0 ? in.port : in.use_tls ? 8883 : 1883;
  const std::string topic = trimSpace(in.topic);
  std::string gatewayID;
  {
    MutexLock lk(mu_);
    gatewayID = shared_.cfg.GatewayID;
  }
  dpapi::CloudCredentials creds;
  creds.PairingCode = "MANUAL-EMQX";
  creds.GatewayID = gatewayID;
  creds.MqttHost = host;
  creds.MqttPort = port;
  creds.MqttUseTLS = in.use_tls;
  creds.MqttTopic = topic.empty() ? "ups_monitor" : topic;
  creds.MqttUsername = trimSpace(in.username);
  creds.MqttPassword = in.password;
  if (auto st = dpapi::SaveCloudCredentials(appRoot_, creds); !st) {
    LogTrace("DPAPI encryption error: %v", st.error());
    return "Sealed store save error: " + st.error().message();
  }
  if (auto missing = applyCloudCredentials(gatewayID, creds)) return *missing;
  startFirstCloudBatch(false);
  LogTrace("Encrypted EMQX broker %s:%d into cloud_auth.dat and initiated MQTT session.", host, port);
  return "OK";
}

std::optional<std::string> App::applyCloudCredentials(const std::string& gatewayID,
                                                      const dpapi::CloudCredentials& creds) {
  {
    MutexLock lk(mu_);
    notices_.pendingCloudTip = false;
    shared_.liveMqttDeadband = std::make_shared<collector::SmartDeadbandFilter>(clock_);
  }
  if (!mqttTransport_) {
    // The credentials are stored and apply at the next start; until then nothing reaches the
    // cloud, which the operator must hear instead of "OK".
    LogTrace("Cloud credentials stored in cloud_auth.dat, but the cloud link is not running: %s",
             mqttTransportError_);
    return "The cloud credentials were saved, but the cloud link could not start (" + mqttTransportError_ +
           "). Restart the agent to connect.";
  }
  mqttTransport_->ApplyCredentials(gatewayID, creds);
  return std::nullopt;
}

void App::startFirstCloudBatch(bool thenProfileCheck) {
  (void)tasks_.spawn("cloud-first-batch", [this, thenProfileCheck](std::stop_token stop) {
    // Up to about 3.6 s for the new session; a batch sent before it is up goes to the buffer.
    for (int i = 0; i < 12 && !mqttTransport_->IsConnected(); ++i) {
      if (!clock_.sleepFor(std::chrono::milliseconds(300), stop)) return;
    }
    DeviceList devices;
    SnapshotMap snapshots;
    {
      MutexLock lk(mu_);
      devices = registry_.devices;
      snapshots = registry_.snapshots;
    }
    dispatchSmartDeadbandTelemetry(devices, snapshots, true);
    if (thenProfileCheck) runBackgroundSnmpProfileCheck();
  });  // refused only during teardown, when no batch is wanted
}

}  // namespace vorda::app
