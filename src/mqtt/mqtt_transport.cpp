#include "mqtt/mqtt_transport.h"

namespace vorda::mqtt {

Result<std::unique_ptr<MqttTransport>> MqttTransport::NewMqttTransport(const std::filesystem::path& appRoot,
                                                                       const std::string& gatewayID) {
  return std::unique_ptr<MqttTransport>(new MqttTransport(appRoot, gatewayID));
}

void MqttTransport::SetCommandHandler(CommandHandlerFunc handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void MqttTransport::ApplyCredentials(const std::string&, const dpapi::CloudCredentials&) {
  std::lock_guard lk(mu_);
}

bool MqttTransport::IsConfigured() const { return false; }
bool MqttTransport::IsConnected() const { return false; }

void MqttTransport::PublishAgentV1Telemetry(const std::vector<AgentV1Device>&, bool) {}

void MqttTransport::PublishEvent(const std::string&, const std::string&, const std::map<std::string, std::string>&) {}

std::string MqttTransport::StatusSummary() const { return "Unpaired"; }
std::string MqttTransport::PairedServerURL() const { return ""; }
bool MqttTransport::IsCloudPaired() const { return false; }
std::string MqttTransport::ActiveGatewayID() const { return ""; }

void MqttTransport::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

}  // namespace vorda::mqtt
