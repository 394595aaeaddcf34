// The page's settings operations: discovery and trap settings, the SNMPv3 credentials (never a
// secret handed to the page), the event list and its clearing.

#include "app/app_settings.h"

#include "app/app.h"
#include "app/app_smtp.h"
#include "app/page_calls.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::app {

namespace {

// Carries settings between the page and the agent's stored state. Incoming JSON becomes an input
// struct, which is then normalized or merged with the stored record before an App method saves it;
// discovery settings go to the shared configuration under mu_, SNMPv3 credentials to the sealed
// store. The trap receiver is brought in line only after the new values are stored. Passwords
// leave as yes/no flags and may come back as a mask or blank, which the merge reads as "keep the
// stored one". Events are read from and cleared in the event store, which may be absent.
std::vector<std::string> splitCommaList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the piece after the last comma gets its turn, even when it is
  // empty; start then becomes size + 1 and the loop ends. "a, ,b" gives "a" and "b", since blank
  // pieces are dropped.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = trimSpace(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// Counterpart of splitCommaList: {"public", "site"} becomes "public, site", and the space after
// the comma is trimmed away on the way back. Items must not contain a comma themselves, or they
// return as two.
std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

// Every field but the anonymous diagnostics choice is first filled from the current configuration,
// so one that readPageField leaves untouched keeps its stored value when the result is saved.
Result<DiscoverySettingsInput> discoverySettingsInputFromJson(const json::Json& j, const AgentConfig& current) {
  if (!j.is_object()) return fail("Invalid discovery settings.");
  DiscoverySettingsInput in;
  in.PollIntervalSec = current.PollIntervalSec;
  in.SnmpCommunities = joinList(current.SnmpCommunities.value_or(std::vector<std::string>{}));
  in.SnmpTargets = joinList(current.SnmpTargets.value_or(std::vector<std::string>{}));
  in.EnableWmiHidFallback = current.EnableWmiHidFallback;
  in.SnmpAutoLan = current.SnmpAutoLan;
  in.TrapReceiverEnabled = current.TrapReceiverEnabled;
  in.TrapListenPort = current.TrapListenPort;
  // The configuration stores the opposite sense: DisableAutoCloudMib true shows as sync off.
  // SaveDiscoverySettings turns it round again.
  in.AutoCloudMibSync = !current.DisableAutoCloudMib;
  bool anon = current.AnonymousDiagnosticsEnabled;
  // A null counts the same as a missing key. The optional then stays unset, and the save leaves
  // the stored choice alone.
  const bool hasAnon = j.contains("anonymous_diagnostics_enabled") && !j["anonymous_diagnostics_enabled"].is_null();
  // The braced list runs all the reads before the loop looks at the first result. With several bad
  // fields, the error reported is that of the first in this order, and the partly filled struct is
  // dropped.
  for (Status st : {readPageField(j, "poll_interval_sec", in.PollIntervalSec),
                    readPageField(j, "snmp_communities", in.SnmpCommunities),
                    readPageField(j, "snmp_targets", in.SnmpTargets),
                    readPageField(j, "enable_wmi_hid_fallback", in.EnableWmiHidFallback),
                    readPageField(j, "snmp_auto_lan", in.SnmpAutoLan),
                    readPageField(j, "trap_receiver_enabled", in.TrapReceiverEnabled),
                    readPageField(j, "trap_listen_port", in.TrapListenPort),
                    readPageField(j, "auto_cloud_mib_sync", in.AutoCloudMibSync),
                    hasAnon ? readPageField(j, "anonymous_diagnostics_enabled", anon) : Status{}}) {
    if (!st) return fail(st.error());
  }
  if (hasAnon) in.AnonymousDiagnosticsEnabled = anon;
  return in;
}

// Unlike the discovery reader, this one starts from a default struct and does not see the stored
// record; resolveSnmpV3SettingsInput brings in kept passwords later.
Result<SnmpV3SettingsInput> snmpV3SettingsInputFromJson(const json::Json& j) {
  if (!j.is_object()) return fail("Invalid SNMPv3 settings.");
  SnmpV3SettingsInput in;
  for (Status st : {readPageField(j, "enabled", in.Enabled), readPageField(j, "sec_level", in.SecLevel),
                    readPageField(j, "sec_name", in.SecName), readPageField(j, "auth_protocol", in.AuthProtocol),
                    readPageField(j, "auth_password", in.AuthPassword), readPageField(j, "priv_protocol", in.PrivProtocol),
                    readPageField(j, "priv_password", in.PrivPassword)}) {
    if (!st) return fail(st.error());
  }
  return in;
}

NormalizedDiscoverySettings normalizeDiscoverySettings(const DiscoverySettingsInput& in) {
  NormalizedDiscoverySettings n;
  n.communities = splitCommaList(in.SnmpCommunities);
  // Communities are never left empty, while an empty target list is allowed and stays empty.
  if (n.communities.empty()) n.communities = {"public"};
  n.targets = splitCommaList(in.SnmpTargets);
  // Zero and negative values must be tested before the minimum, because they mean "use 5" and not
  // "raise to 3". So 0 gives 5, 2 gives 3 and 10 stays 10.
  if (in.PollIntervalSec <= 0) {
    n.pollIntervalSec = 5;
  } else if (in.PollIntervalSec < 3) {
    n.pollIntervalSec = 3;
  } else {
    // The loop waits at most a day between polls; a larger figure would only mislead the page.
    n.pollIntervalSec = std::min(in.PollIntervalSec, kMaxPollIntervalSec);
  }
  // A port outside 1 to 65535 falls back to 162, the standard SNMP trap port; 70000 becomes 162,
  // for example.
  n.trapPort = in.TrapListenPort >= 1 && in.TrapListenPort <= 65535 ? in.TrapListenPort : 162;
  return n;
}

// Merges the page's input with the stored record and checks the result, but saves nothing. On
// failure the caller gets a message fit for the page.
Result<dpapi::SnmpV3Credentials> resolveSnmpV3SettingsInput(const dpapi::SnmpV3Credentials& stored,
                                                            const SnmpV3SettingsInput& in) {
  // The mask and a blank both keep the stored password, so a blank field cannot erase one. With
  // nothing stored, both give an empty password, which the length checks below then judge.
  auto keepOrTake = [](const std::string& given, const std::string& kept) {
    if (given == kSecretMask) return kept;
    if (given.empty() && !kept.empty()) return kept;
    return given;
  };
  const std::string auth = keepOrTake(in.AuthPassword, stored.AuthPassword);
  const std::string priv = keepOrTake(in.PrivPassword, stored.PrivPassword);
  const std::string name = trimSpace(in.SecName);
  if (in.Enabled && name.empty()) {
    return fail("SNMPv3 Security Username (secName) cannot be empty when SNMPv3 is enabled.");
  }
  std::string level = trimSpace(in.SecLevel);
  if (level.empty()) level = "authPriv";
  if (in.Enabled) {
    // The check runs on the merged password, so a kept one must pass too. authNoPriv needs only
    // this password, authPriv needs both, and with SNMPv3 disabled neither length is checked, so
    // an unfinished record can be saved.
    if ((level == "authNoPriv" || level == "authPriv") && auth.size() < 8) {
      return fail("SNMPv3 Authentication Password must be at least 8 characters (RFC 3414 standard).");
    }
    if (level == "authPriv" && priv.size() < 8) {
      return fail("SNMPv3 Privacy Encryption Password must be at least 8 characters (RFC 3414 standard).");
    }
  }
  dpapi::SnmpV3Credentials out;
  out.Enabled = in.Enabled;
  out.SecLevel = level;
  out.SecName = name;
  out.AuthProtocol = in.AuthProtocol;
  out.AuthPassword = auth;
  out.PrivProtocol = in.PrivProtocol;
  out.PrivPassword = priv;
  // The page's input has no write community, and the save replaces the record as a whole; without
  // this line each SNMPv3 save would erase it.
  out.WriteCommunity = stored.WriteCommunity;
  return out;
}

// For v3, trimmed and in any letter case, this needs SNMPv3 enabled and a user name; passwords are
// not looked at. Any other version, including an empty one, asks for a write community instead.
bool snmpWriteCredentialStored(const dpapi::SnmpV3Credentials& stored, std::string_view snmpVersion) {
  if (equalFoldAscii(trimSpace(snmpVersion), "v3")) return stored.Enabled && !trimSpace(stored.SecName).empty();
  return !trimSpace(stored.WriteCommunity).empty();
}

json::Json maskedSnmpV3Settings(const dpapi::SnmpV3Credentials& stored) {
  json::Json j = json::Json::object();
  j["enabled"] = stored.Enabled;
  j["sec_level"] = stored.SecLevel;
  j["sec_name"] = stored.SecName;
  j["auth_protocol"] = stored.AuthProtocol;
  j["priv_protocol"] = stored.PrivProtocol;
  j["has_auth_password"] = !stored.AuthPassword.empty();
  j["has_priv_password"] = !stored.PrivPassword.empty();
  // The empty version picks the community branch, so this flag stays false for a record that has
  // only SNMPv3 credentials.
  j["has_write_community"] = snmpWriteCredentialStored(stored, "");
  return j;
}

void App::SaveDiscoverySettings(const DiscoverySettingsInput& in) {
  const NormalizedDiscoverySettings n = normalizeDiscoverySettings(in);
  bool wasOff = false;
  bool anonDiag = false;
  {
    MutexLock lk(mu_);
    AgentConfig& cfg = shared_.cfg;
    // Must be read before DisableAutoCloudMib is overwritten below; afterwards a switch from off
    // to on could no longer be told.
    wasOff = cfg.DisableAutoCloudMib;
    cfg.PollIntervalSec = n.pollIntervalSec;
    cfg.SnmpCommunities = n.communities;
    cfg.SnmpTargets = n.targets;
    cfg.EnableWmiHidFallback = in.EnableWmiHidFallback;
    cfg.SnmpAutoLan = in.SnmpAutoLan;
    cfg.TrapReceiverEnabled = in.TrapReceiverEnabled;
    cfg.TrapListenPort = n.trapPort;
    cfg.DisableAutoCloudMib = !in.AutoCloudMibSync;
    if (in.AnonymousDiagnosticsEnabled) cfg.AnonymousDiagnosticsEnabled = *in.AnonymousDiagnosticsEnabled;
    // Copied while mu_ is held, so the log line at the end can use the value without the lock.
    anonDiag = cfg.AnonymousDiagnosticsEnabled;
  }
  saveConfigToDisk();
  syncTrapReceiverRegistry();
  // The receiver logs its own bind outcome; the page reads it from the dashboard state.
  if (trapReceiver_) (void)trapReceiver_->StartOrRebind(in.TrapReceiverEnabled, n.trapPort);
  // Only a change from off to on starts a check; saving again with sync already on does not.
  if (wasOff && in.AutoCloudMibSync) {
    (void)tasks_.spawn("snmp-profile-check", [this] { runBackgroundSnmpProfileCheck(); });
  }
  // Community strings act as passwords in SNMP v1 and v2c, so they are kept out of the log while
  // the targets are shown.
  LogTrace(
      "Updated discovery & trap settings (poll=%ds, trapPort=%d, trapEnabled=%v, autoCloudMib=%v, anonDiag=%v, "
      "communities=[REDACTED], targets=%v)",
      n.pollIntervalSec, n.trapPort, in.TrapReceiverEnabled, in.AutoCloudMibSync, anonDiag, n.targets);
}

json::Json App::GetSnmpV3SettingsMasked() {
  // A load error leaves the empty record, which reads as nothing stored.
  return maskedSnmpV3Settings(dpapi::LoadSnmpV3Credentials(appRoot_).record);
}

// Returns "OK" or the text to show on the page. A refused input or a failed save returns before
// the cached settings are dropped.
std::string App::SaveSnmpV3Settings(const SnmpV3SettingsInput& in) {
  auto loaded = dpapi::LoadSnmpV3Credentials(appRoot_);
  const dpapi::SnmpV3Credentials stored = loaded.ok() ? loaded.record : dpapi::SnmpV3Credentials{};
  auto next = resolveSnmpV3SettingsInput(stored, in);
  if (!next) return next.error().message();
  if (auto st = dpapi::SaveSnmpV3Credentials(appRoot_, *next); !st) {
    LogTrace("DPAPI SNMPv3 save error: %v", st.error());
    return "Failed to encrypt SNMPv3 credentials: " + st.error().message();
  }
  // Comes after the successful save: dropped any earlier, the settings could be loaded again from
  // the old record.
  snmpV3Settings_.invalidate();
  syncTrapReceiverRegistry();
  LogTrace("Saved DPAPI-encrypted SNMPv3 USM credentials (enabled=%v, user=%s, level=%s)", next->Enabled,
           next->SecName, next->SecLevel);
  return "OK";
}

// Gives an empty array, not null, when there is no event store, and asks the store for at most 50
// records.
json::Json App::GetRecentEvents() {
  json::Json out = json::Json::array();
  if (!eventStore_) return out;
  for (const auto& rec : eventStore_->GetRecentEvents(50)) out.push_back(collector::toJson(rec));
  return out;
}

// Does nothing without a store. A failed clear is only logged, since the page gets no result from
// this call.
void App::ClearTrapHistory() {
  if (!eventStore_) return;
  if (auto st = eventStore_->Clear(); !st) LogTrace("[UI] Clearing the event history failed: %v", st.error());
}

}  // namespace vorda::app
