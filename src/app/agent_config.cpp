/*
 * Turns the agent's settings into JSON and back, and repairs values the agent cannot work with. A
 * load starts from the defaults, lays the file's keys over them and then normalises the result;
 * the check whether the file still holds the running settings takes the same path, so both see a
 * file alike. Decoder and encoder each list the keys themselves, so a new setting has to be added
 * to both or it will not survive a restart. Writers in this process share one lock.
 */
#include "app/agent_config.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/state_files.h"

namespace vorda::app {
namespace fs = std::filesystem;

// The buffer is zeroed and its last byte is withheld from gethostname(), so the text is terminated
// even when the name fills the buffer.
std::optional<std::string> systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::string defaultGatewayID(const HostNameFn& hostName) {
  // A null function counts as a name that cannot be read.
  auto name = hostName ? hostName() : std::nullopt;
  if (!name || trimSpace(*name).empty()) return "WINDOWS-HOST";
  return *name;
}

AgentConfig defaultAgentConfig(const HostNameFn& hostName) {
  AgentConfig cfg;
  cfg.GatewayID = defaultGatewayID(hostName);
  return cfg;
}

// Binds each key to the field it fills. Callers pass a config that already holds defaults, since
// the text may name only some of the keys.
Status decodeAgentConfig(std::string_view text, AgentConfig& c) {
  json::Fields f;
  f.add("gateway_id", c.GatewayID)
      .add("poll_interval_sec", c.PollIntervalSec)
      .add("enable_wmi_hid_fallback", c.EnableWmiHidFallback)
      .add("snmp_auto_lan", c.SnmpAutoLan)
      .add("snmp_communities", c.SnmpCommunities)
      .add("snmp_targets", c.SnmpTargets)
      .add("trap_receiver_enabled", c.TrapReceiverEnabled)
      .add("trap_listen_port", c.TrapListenPort)
      .add("disable_auto_cloud_mib", c.DisableAutoCloudMib)
      .add("auto_shutdown_enabled", c.AutoShutdownEnabled)
      .add("shutdown_on_lb_flag", c.ShutdownOnLbFlag)
      .add("shutdown_battery_pct", c.ShutdownBatteryPct)
      .add("shutdown_runtime_min", c.ShutdownRuntimeMin)
      .add("shutdown_delay_sec", c.ShutdownDelaySec)
      .add("shutdown_target_device_uid", c.ShutdownTargetDeviceUID)
      .add("commands_master_enabled", c.CommandsMasterEnabled)
      .add("anonymous_diagnostics_enabled", c.AnonymousDiagnosticsEnabled)
      .add("suppress_cloud_tip", c.SuppressCloudTip)
      .add("smtp_alert_on_battery", c.SmtpAlertOnBattery)
      .add("smtp_on_battery_delay_sec", c.SmtpOnBatteryDelaySec)
      .add("smtp_alert_any_alarm", c.SmtpAlertAnyAlarm)
      .add("smtp_alert_low_battery", c.SmtpAlertLowBattery)
      .add("smtp_alert_os_shutdown", c.SmtpAlertOsShutdown)
      .add("smtp_alert_restored", c.SmtpAlertRestored);
  return f.decode(text);
}

void normalizeAgentConfig(AgentConfig& cfg, const HostNameFn& hostName) {
  if (cfg.GatewayID.empty()) cfg.GatewayID = defaultGatewayID(hostName);
  // The repair applies below 3 only: 2 becomes 5, while 3 and 4 stay. There is no upper limit
  // here; effectivePollInterval() applies that when the value is used.
  if (cfg.PollIntervalSec < 3) cfg.PollIntervalSec = 5;
  if (!cfg.SnmpCommunities || cfg.SnmpCommunities->empty()) cfg.SnmpCommunities = std::vector<std::string>{"public"};
  if (cfg.TrapListenPort < 1 || cfg.TrapListenPort > 65535) cfg.TrapListenPort = 162;
}

LoadedAgentConfig loadAgentConfigFile(const fs::path& root, const HostNameFn& hostName) {
  LoadedAgentConfig out{defaultAgentConfig(hostName), {}};
  const fs::path path = root / kAgentConfigFile;
  auto read = platform::readStateFile(path, platform::kConfigFileMaxBytes);
  std::string why;
  // Three outcomes are kept apart: a file that cannot be read is moved aside below, a missing one
  // is normal, and one that was read is checked further.
  if (!read) {
    why = read.error().message();
  } else if (read->missing) {
    // Nothing to keep and nothing to report: a first start simply runs on the defaults.
    return out;
  } else {
    // Parsing first separates a broken file, which is moved aside, from a sound object with a
    // mistyped value, which is still used.
    auto parsed = json::parse(read->bytes);
    // The parser's own message quotes the text it stopped at, which may be a community.
    if (!parsed) {
      why = "not valid JSON";
    } else if (!parsed->is_object()) {
      why = "not a JSON object";
    } else {
      // It holds the SNMP communities: an older file readable by others is narrowed now.
      (void)platform::narrowToOwner(path);
      (void)decodeAgentConfig(read->bytes, out.cfg);  // whatever the decoder set stays; a mistyped value keeps its default
      // Runs after decoding because the file can bring in values out of range, such as a trap port
      // of 0, which becomes 162.
      normalizeAgentConfig(out.cfg, hostName);
      return out;
    }
  }
  // The defaults are used, as for a missing file; the file itself is kept beside, so the next
  // save does not replace what the user had set.
  if (auto aside = platform::moveAsideUnreadable(path)) {
    out.notes.push_back(gofmt("[Config] %s cannot be read (%s); it was moved aside to %s and the default settings are used.",
                              kAgentConfigFile, why, aside->filename().string()));
  } else {
    out.notes.push_back(gofmt("[Config] %s cannot be read (%s) nor moved aside (%s); the default settings are used.",
                              kAgentConfigFile, why, aside.error().message()));
  }
  return out;
}

// Both sides are compared as encoded text, so spacing, key order and unknown keys in the file make
// no difference. The settings passed in should be normalised: a poll interval of 2 reads back as 5
// and so never matches.
bool agentConfigFileHolds(const fs::path& root, const AgentConfig& cfg, const HostNameFn& hostName) {
  auto read = platform::readStateFile(root / kAgentConfigFile, platform::kConfigFileMaxBytes);
  // A missing or unreadable file counts as not holding the settings, which makes the teardown in
  // app.cpp try to write it again.
  if (!read || read->missing) return false;
  auto parsed = json::parse(read->bytes);
  if (!parsed || !parsed->is_object()) return false;
  AgentConfig back = defaultAgentConfig(hostName);
  (void)decodeAgentConfig(read->bytes, back);  // as at start: a mistyped value keeps its default
  normalizeAgentConfig(back, hostName);
  return encodeAgentConfig(back) == encodeAgentConfig(cfg);
}

std::string encodeAgentConfig(const AgentConfig& c) {
  json::Json o = json::Json::object();
  o["gateway_id"] = c.GatewayID;
  o["poll_interval_sec"] = c.PollIntervalSec;
  o["enable_wmi_hid_fallback"] = c.EnableWmiHidFallback;
  o["snmp_auto_lan"] = c.SnmpAutoLan;
  o["snmp_communities"] = json::textList(c.SnmpCommunities);
  o["snmp_targets"] = json::textList(c.SnmpTargets);
  o["trap_receiver_enabled"] = c.TrapReceiverEnabled;
  o["trap_listen_port"] = c.TrapListenPort;
  // Written only when set. A missing key leaves the default, which is false, so the value survives
  // the round trip; the same goes for suppress_cloud_tip.
  if (c.DisableAutoCloudMib) o["disable_auto_cloud_mib"] = true;
  o["auto_shutdown_enabled"] = c.AutoShutdownEnabled;
  o["shutdown_on_lb_flag"] = c.ShutdownOnLbFlag;
  o["shutdown_battery_pct"] = json::number(c.ShutdownBatteryPct);
  o["shutdown_runtime_min"] = json::number(c.ShutdownRuntimeMin);
  o["shutdown_delay_sec"] = c.ShutdownDelaySec;
  o["shutdown_target_device_uid"] = c.ShutdownTargetDeviceUID;
  o["commands_master_enabled"] = c.CommandsMasterEnabled;
  o["anonymous_diagnostics_enabled"] = c.AnonymousDiagnosticsEnabled;
  if (c.SuppressCloudTip) o["suppress_cloud_tip"] = true;
  o["smtp_alert_on_battery"] = c.SmtpAlertOnBattery;
  o["smtp_on_battery_delay_sec"] = c.SmtpOnBatteryDelaySec;
  o["smtp_alert_any_alarm"] = c.SmtpAlertAnyAlarm;
  o["smtp_alert_low_battery"] = c.SmtpAlertLowBattery;
  o["smtp_alert_os_shutdown"] = c.SmtpAlertOsShutdown;
  o["smtp_alert_restored"] = c.SmtpAlertRestored;
  return json::dump(o, true);
}

Status writeAgentConfig(const fs::path& root, const AgentConfig& cfg) {
  // Several threads save the configuration; one at a time, and each write replaces the file whole.
  static std::mutex writeMu;
  // The text is made from the caller's own settings, so only replacing the file needs the lock.
  const std::string text = encodeAgentConfig(cfg);
  std::lock_guard lk(writeMu);
  return writeFileAtomic(root / kAgentConfigFile, text, 0600);
}

std::chrono::seconds effectivePollInterval(int64_t sec) {
  // 86400 seconds. An interval of 2 gives 5, 3 stays 3 and 100000 gives 86400; the stored setting
  // itself is not changed.
  constexpr int64_t kMax = 24 * 3600;
  if (sec < 3) return std::chrono::seconds(5);
  return std::chrono::seconds(sec > kMax ? kMax : sec);
}

}  // namespace vorda::app
