/*
 * Holds the cloud pairing, SNMPv3 and SMTP settings in plain, unsealed form; the pairing client
 * fills the first, and the sealed store encodes, seals and loads all three.
 */
#pragma once
// The three sealed credential records.

#include <cstdint>
#include <string>

namespace vorda::dpapi {

struct CloudCredentials {
  std::string GatewayID;
  std::string NodeID;
  std::string WorkspaceID;
  std::string ClientID;
  std::string AuthStrategy;
  bool IsCloudPaired = false;
  std::string MqttHost;
  int64_t MqttPort = 0;
  bool MqttUseTLS = false;
  // Holds the topic prefix, not a full topic; it is stored as mqtt_topic_prefix.
  std::string MqttTopic;
  std::string PublishTopic;
  std::string CommandTopic;
  std::string MqttUsername;
  std::string MqttPassword;
  std::string PairingCode;
  std::string ServerURL;
};

// The initial values stand when the file is missing, because a load decodes over a fresh record.
struct SnmpV3Credentials {
  bool Enabled = false;
  std::string SecLevel = "authPriv";
  std::string SecName;
  std::string AuthProtocol = "SHA";
  std::string AuthPassword;
  std::string PrivProtocol = "AES";
  std::string PrivPassword;
  std::string WriteCommunity;
};

struct SmtpCredentials {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 587;
  std::string SecurityMode = "starttls";
  std::string Username;
  std::string Password;
  std::string FromAddress;
  std::string ToAddresses;
};

}  // namespace vorda::dpapi
