#pragma once
// The cloud link as the core sees it. Until the MQTT link lands the transport is never
// configured, so every publish is a no-op and nothing is buffered.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "dpapi/credentials.h"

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

// Virtual so that tests can stand in a recording transport (AppOptions::mqttTransport).
class MqttTransport {
 public:
  virtual ~MqttTransport() = default;
  static Result<std::unique_ptr<MqttTransport>> NewMqttTransport(const std::filesystem::path& appRoot,
                                                                 const std::string& gatewayID);

  virtual void SetCommandHandler(CommandHandlerFunc handler);
  virtual void ApplyCredentials(const std::string& hostName, const dpapi::CloudCredentials& creds);
  virtual bool IsConfigured() const;
  virtual bool IsConnected() const;
  virtual void PublishAgentV1Telemetry(const std::vector<AgentV1Device>& devices, bool fileWhenNotSent);
  virtual void PublishEvent(const std::string& upsName, const std::string& eventType,
                    const std::map<std::string, std::string>& details);
  virtual void Close();

  // What the dashboard shows of the link: "Connected | Sent: %d | Buffered: %d",
  // "Connecting | Buffered: %d", "Offline | Buffered: %d" or "Unpaired".
  virtual std::string StatusSummary() const;
  // The portal base address stored with the applied credentials; empty when not paired.
  virtual std::string PairedServerURL() const;
  virtual bool IsCloudPaired() const;
  // The node gateway identifier the cloud assigned; empty when not paired.
  virtual std::string ActiveGatewayID() const;

 protected:
  MqttTransport(std::filesystem::path root, std::string gatewayID)
      : root_(std::move(root)), gatewayID_(std::move(gatewayID)) {}

 private:
  mutable std::mutex mu_;
  std::filesystem::path root_;
  std::string gatewayID_;
  CommandHandlerFunc handler_;
  bool closed_ = false;
};

}  // namespace vorda::mqtt
