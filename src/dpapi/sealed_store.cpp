/*
 * Keeps the three credential records as sealed files in the agent's state directory. A save
 * normalises the record where needed, encodes it as compact JSON, seals it and replaces the file
 * as a whole, under a lock for that file. A load runs the other way through loadInto and writes
 * over a default record, reporting a missing file apart from one that cannot be read. The encoders
 * and the field tables name the same JSON keys, so a key changed in one must be changed in the
 * other.
 */
#include "dpapi/sealed_store.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/paths.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/state_files.h"

namespace vorda::dpapi {
namespace fs = std::filesystem;
using json::Json;

namespace {

// One writer at a time per file within the process, so a read-modify-write (the write community)
// never loses a save made meanwhile.
std::mutex& fileLock(const fs::path& path) {
  // mapLock guards only the map and is released on return; the caller then locks the mutex it
  // received. Entries are never removed and each mutex sits on the heap, so the reference stays
  // valid while the map grows.
  static std::mutex mapLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Normalising the absolute path lets "state/./x" and "state/x" share one lock. Symbolic links
  // are not resolved.
  const std::string key = (ec ? path : abs).lexically_normal().string();
  std::lock_guard g(mapLock);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Loads pass through here as well as saves, so a state directory that cannot be ensured fails
// both.
Result<fs::path> prepareFile(const fs::path& root, std::string_view name) {
  if (auto st = ensureAgentStateDir(root); !st) return fail(st.error());
  return agentStateDir(root) / name;
}

// Takes no lock itself: the caller must hold the file's lock. Sealing comes before the write, so a
// failed seal leaves the old file as it was. The entropy must be the one loadInto passes to
// unprotect, or the file cannot be opened again.
Status sealAndWrite(const fs::path& path, std::string_view jsonText, std::string_view description,
                    const platform::DataProtector& protector) {
  auto sealed = protector.protect(jsonText, description, kCredentialEntropy);
  if (!sealed) return fail(sealed.error());
  // Unique temporary name, created 0600, flushed, then renamed over the file.
  return writeFileAtomic(path, *sealed, 0600);
}

// Tells apart the outcomes the callers treat differently. A missing file sets both a failed status
// and the missing flag, so testing the status alone would take a first start for a damaged file.
struct RawLoad {
  Status loaded;  // success, or the step that failed
  bool missing = false;   // the file does not exist
  bool unsealed = false;  // step "unseal" succeeded
};

// Reads, unseals and decodes one file over the record's current values.
RawLoad loadInto(const fs::path& root, std::string_view name, const platform::DataProtector& protector,
                 const json::Fields& fields) {
  // Each step returns at its first failure. Up to the decode at the end the bound record is
  // untouched and still holds the caller's values.
  RawLoad r;
  auto path = prepareFile(root, name);
  if (!path) {
    r.loaded = fail(path.error());
    return r;
  }
  auto read = platform::readStateFile(*path, platform::kSealedFileMaxBytes);
  if (!read) {
    r.loaded = fail(read.error());
    return r;
  }
  if (read->missing) {
    r.missing = true;
    r.loaded = fail(fmt::format("open {}: {}", path->string(), errnoText(ENOENT)));
    return r;
  }
  auto plain = protector.unprotect(read->bytes, kCredentialEntropy);
  if (!plain) {
    r.loaded = fail(plain.error());
    return r;
  }
  // Set before the JSON is parsed, so it stays true when the record inside turns out to be
  // malformed.
  r.unsealed = true;
  // The parser's own message quotes the text it stopped at, which may be a pass phrase.
  auto parsed = json::parse(*plain);
  if (!parsed) {
    r.loaded = fail(fmt::format("{}: the unsealed record is not valid JSON", path->string()));
    return r;
  }
  r.loaded = fields.decodeObject(*parsed);
  return r;
}

// The table refers to the members of c, so c must outlive it. MqttTopic goes under
// mqtt_topic_prefix, the one key here that differs from its member's name.
json::Fields cloudFields(CloudCredentials& c) {
  json::Fields f;
  f.add("gateway_id", c.GatewayID)
      .add("node_id", c.NodeID)
      .add("workspace_id", c.WorkspaceID)
      .add("client_id", c.ClientID)
      .add("auth_strategy", c.AuthStrategy)
      .add("is_cloud_paired", c.IsCloudPaired)
      .add("mqtt_host", c.MqttHost)
      .add("mqtt_port", c.MqttPort)
      .add("mqtt_use_tls", c.MqttUseTLS)
      .add("mqtt_topic_prefix", c.MqttTopic)
      .add("publish_topic", c.PublishTopic)
      .add("command_topic", c.CommandTopic)
      .add("mqtt_username", c.MqttUsername)
      .add("mqtt_password", c.MqttPassword)
      .add("pairing_code", c.PairingCode)
      .add("server_url", c.ServerURL);
  return f;
}

json::Fields snmpV3Fields(SnmpV3Credentials& c) {
  json::Fields f;
  f.add("enabled", c.Enabled)
      .add("sec_level", c.SecLevel)
      .add("sec_name", c.SecName)
      .add("auth_protocol", c.AuthProtocol)
      .add("auth_password", c.AuthPassword)
      .add("priv_protocol", c.PrivProtocol)
      .add("priv_password", c.PrivPassword)
      .add("write_community", c.WriteCommunity);
  return f;
}

json::Fields smtpFields(SmtpCredentials& c) {
  json::Fields f;
  f.add("enabled", c.Enabled)
      .add("host", c.Host)
      .add("port", c.Port)
      .add("security_mode", c.SecurityMode)
      .add("username", c.Username)
      .add("password", c.Password)
      .add("from_address", c.FromAddress)
      .add("to_addresses", c.ToAddresses);
  return f;
}

// Turns an exception of the JSON writer into an error result, so a save reports it instead of
// throwing.
Result<std::string> dumpCompact(const Json& j) {
  try {
    return json::dump(j, false);
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("encode credentials: {}", e.what())));
  }
}

// The caller must already hold the file's lock. The mutex is not recursive, so locking here, or
// calling SaveSnmpV3Credentials from SaveSnmpWriteCommunity, would deadlock.
Status saveSnmpV3Locked(const fs::path& path, const SnmpV3Credentials& creds,
                        const platform::DataProtector& protector) {
  auto text = encodeSnmpV3Credentials(normalizeSnmpV3ForSave(creds));
  if (!text) return fail(text.error());
  return sealAndWrite(path, *text, kSnmpV3CredentialsDescription, protector);
}

}  // namespace


// Empty identifiers and topics and a false paired flag are left out; a load starts from a default
// record, so they read back as empty or false. The broker, login, code and server keys are written
// even when empty.
Result<std::string> encodeCloudCredentials(const CloudCredentials& c) {
  Json j = Json::object();
  if (!c.GatewayID.empty()) j["gateway_id"] = c.GatewayID;
  if (!c.NodeID.empty()) j["node_id"] = c.NodeID;
  if (!c.WorkspaceID.empty()) j["workspace_id"] = c.WorkspaceID;
  if (!c.ClientID.empty()) j["client_id"] = c.ClientID;
  if (!c.AuthStrategy.empty()) j["auth_strategy"] = c.AuthStrategy;
  if (c.IsCloudPaired) j["is_cloud_paired"] = true;
  j["mqtt_host"] = c.MqttHost;
  j["mqtt_port"] = c.MqttPort;
  j["mqtt_use_tls"] = c.MqttUseTLS;
  j["mqtt_topic_prefix"] = c.MqttTopic;
  if (!c.PublishTopic.empty()) j["publish_topic"] = c.PublishTopic;
  if (!c.CommandTopic.empty()) j["command_topic"] = c.CommandTopic;
  j["mqtt_username"] = c.MqttUsername;
  j["mqtt_password"] = c.MqttPassword;
  j["pairing_code"] = c.PairingCode;
  j["server_url"] = c.ServerURL;
  return dumpCompact(j);
}

Result<std::string> encodeSnmpV3Credentials(const SnmpV3Credentials& c) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["sec_level"] = c.SecLevel;
  j["sec_name"] = c.SecName;
  j["auth_protocol"] = c.AuthProtocol;
  j["auth_password"] = c.AuthPassword;
  j["priv_protocol"] = c.PrivProtocol;
  j["priv_password"] = c.PrivPassword;
  // Left out when empty, so clearing the community removes the key from the stored record.
  if (!c.WriteCommunity.empty()) j["write_community"] = c.WriteCommunity;
  return dumpCompact(j);
}

Result<std::string> encodeSmtpCredentials(const SmtpCredentials& c) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["security_mode"] = c.SecurityMode;
  j["username"] = c.Username;
  j["password"] = c.Password;
  j["from_address"] = c.FromAddress;
  j["to_addresses"] = c.ToAddresses;
  return dumpCompact(j);
}

// Works on its own copy. Only a truly empty choice gets a default, and the pass phrases are kept
// exactly as given because blanks may be part of them.
SnmpV3Credentials normalizeSnmpV3ForSave(SnmpV3Credentials c) {
  if (c.SecLevel.empty()) c.SecLevel = "authPriv";
  c.SecName = trimSpace(c.SecName);
  if (c.AuthProtocol.empty()) c.AuthProtocol = "SHA";
  if (c.PrivProtocol.empty()) c.PrivProtocol = "AES";
  return c;
}

// The mode is settled before the port because the default port depends on it. " TLS " with port 0
// becomes "tls" on 465, while an unknown mode with port 70000 becomes "starttls" on 587. A port
// from 1 to 65535 is kept whatever the mode, and the password is not trimmed.
SmtpCredentials normalizeSmtpForSave(SmtpCredentials c) {
  c.Host = trimSpace(c.Host);
  c.SecurityMode = toLowerAscii(trimSpace(c.SecurityMode));
  if (c.SecurityMode != "tls" && c.SecurityMode != "none") c.SecurityMode = "starttls";
  if (c.Port < 1 || c.Port > 65535) {
    if (c.SecurityMode == "tls")
      c.Port = 465;
    else if (c.SecurityMode == "none")
      c.Port = 25;
    else
      c.Port = 587;
  }
  c.Username = trimSpace(c.Username);
  c.FromAddress = trimSpace(c.FromAddress);
  c.ToAddresses = trimSpace(c.ToAddresses);
  return c;
}

Status SaveCloudCredentials(const fs::path& root, const CloudCredentials& creds,
                            const platform::DataProtector& protector) {
  // Encoding comes first, so a record that cannot be encoded fails before the directory or the
  // file is touched.
  auto text = encodeCloudCredentials(creds);
  if (!text) return fail(text.error());
  auto path = prepareFile(root, kCloudCredentialsFile);
  if (!path) return fail(path.error());
  std::lock_guard g(fileLock(*path));
  return sealAndWrite(*path, *text, kCloudCredentialsDescription, protector);
}

Loaded<CloudCredentials> LoadCloudCredentials(const fs::path& root, const platform::DataProtector& protector) {
  Loaded<CloudCredentials> out;
  // The field table writes straight into out.record. No lock is taken: a save renames a finished
  // file into place, so a reader gets the old content or the new one, not a mix.
  const RawLoad r = loadInto(root, kCloudCredentialsFile, protector, cloudFields(out.record));
  out.loaded = r.loaded;
  out.missing = r.missing;
  return out;
}

Status SaveSnmpV3Credentials(const fs::path& root, const SnmpV3Credentials& creds,
                             const platform::DataProtector& protector) {
  auto path = prepareFile(root, kSnmpV3CredentialsFile);
  if (!path) return fail(path.error());
  std::lock_guard g(fileLock(*path));
  return saveSnmpV3Locked(*path, creds, protector);
}

Loaded<SnmpV3Credentials> LoadSnmpV3Credentials(const fs::path& root, const platform::DataProtector& protector) {
  Loaded<SnmpV3Credentials> out;
  const RawLoad r = loadInto(root, kSnmpV3CredentialsFile, protector, snmpV3Fields(out.record));
  out.loaded = r.loaded;
  out.missing = r.missing;
  return out;
}

std::vector<std::string> describeUnreadableSealedFiles(const fs::path& root,
                                                      const platform::DataProtector& protector) {
  std::vector<std::string> out;
  // Runs the full load into throwaway records, so a file that unseals but does not decode is
  // listed too. A missing file is not a problem to report, as that feature may simply never have
  // been set up.
  auto check = [&](std::string_view name, const json::Fields& fields) {
    const RawLoad r = loadInto(root, name, protector, fields);
    if (!r.loaded && !r.missing) out.push_back(fmt::format("{}: {}", name, r.loaded.error().message()));
  };
  CloudCredentials cloud;
  check(kCloudCredentialsFile, cloudFields(cloud));
  SnmpV3Credentials v3;
  check(kSnmpV3CredentialsFile, snmpV3Fields(v3));
  SmtpCredentials smtp;
  check(kSmtpCredentialsFile, smtpFields(smtp));
  return out;
}

Status SaveSnmpWriteCommunity(const fs::path& root, std::string_view community,
                              const platform::DataProtector& protector) {
  auto path = prepareFile(root, kSnmpV3CredentialsFile);
  if (!path) return fail(path.error());
  // The lock covers the load as well as the save; otherwise a full SNMPv3 save in between would be
  // overwritten with the older values read here.
  std::lock_guard g(fileLock(*path));
  SnmpV3Credentials rec;
  const RawLoad r = loadInto(root, kSnmpV3CredentialsFile, protector, snmpV3Fields(rec));
  // A missing file is accepted: the community is then saved together with the default settings.
  if (!r.loaded && !r.missing) {
    // Saving over it would replace the stored pass phrases with defaults.
    return fail(Error::wrap("the stored SNMPv3 settings cannot be read and were left unchanged", r.loaded.error()));
  }
  rec.WriteCommunity = trimSpace(community);
  return saveSnmpV3Locked(*path, rec, protector);
}

Status SaveSmtpCredentials(const fs::path& root, bool enabled, std::string_view host, int64_t port,
                           std::string_view securityMode, std::string_view username, std::string_view password,
                           std::string_view fromAddress, std::string_view toAddresses,
                           const platform::DataProtector& protector) {
  SmtpCredentials c;
  c.Enabled = enabled;
  c.Host = host;
  c.Port = port;
  c.SecurityMode = securityMode;
  c.Username = username;
  c.Password = password;
  c.FromAddress = fromAddress;
  c.ToAddresses = toAddresses;
  // Normalising before encoding means the stored port is in range and the mode is one of the three
  // known words.
  auto text = encodeSmtpCredentials(normalizeSmtpForSave(std::move(c)));
  if (!text) return fail(text.error());
  auto path = prepareFile(root, kSmtpCredentialsFile);
  if (!path) return fail(path.error());
  std::lock_guard g(fileLock(*path));
  return sealAndWrite(*path, *text, kSmtpCredentialsDescription, protector);
}

Loaded<SmtpCredentials> LoadSmtpCredentials(const fs::path& root, const platform::DataProtector& protector) {
  Loaded<SmtpCredentials> out;
  const RawLoad r = loadInto(root, kSmtpCredentialsFile, protector, smtpFields(out.record));
  // Stored values replace the record's defaults, so a port of 0 or an empty mode in the file is
  // put right here. Without an unsealed record the defaults are still in place.
  if (r.unsealed) {
    if (out.record.Port < 1) out.record.Port = 587;
    if (out.record.SecurityMode.empty()) out.record.SecurityMode = "starttls";
  }
  out.loaded = r.loaded;
  out.missing = r.missing;
  return out;
}

// Reads the machine identifier file and does not fail: when it cannot be read, a fixed placeholder
// is returned, so a pairing request still carries a value.
std::string GetWindowsMachineGUID(const fs::path& machineIdPath) {
  auto id = platform::readMachineId(machineIdPath);
  if (!id) return std::string(kUnknownMachineGuid);
  return *id;
}

}  // namespace vorda::dpapi
