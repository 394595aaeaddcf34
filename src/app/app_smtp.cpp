// The App's e-mail glue: the page's settings panel, the test mail, the per-poll alert judgement,
// the OS-shutdown notice and the cloud guidance tip. No lock of the App is held while mail goes out.

#include "app/app_smtp.h"

#include <algorithm>
#include <set>

#include "app/app.h"
#include "app/hardware_identity.h"
#include "app/page_calls.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"
#include "smtpnotify/smtp_client.h"

namespace vorda::app {

using collector::TelemetrySnapshot;
using nutmanager::DeviceDescriptor;

// The whole braced list is evaluated, left to right, before the loop looks at the first result.
// With both "port" and "security_mode" of the wrong type, the error returned is that of "port",
// the earlier entry. The partly filled record is local and is dropped on failure.
Result<SmtpSettingsInput> smtpSettingsInputFromJson(const json::Json& j) {
  if (!j.is_object()) return fail("Invalid e-mail settings.");
  SmtpSettingsInput in;
  for (Status st : {readPageField(j, "enabled", in.enabled), readPageField(j, "host", in.host),
                    readPageField(j, "port", in.port), readPageField(j, "security_mode", in.security_mode),
                    readPageField(j, "username", in.username), readPageField(j, "password", in.password),
                    readPageField(j, "from_address", in.from_address),
                    readPageField(j, "to_addresses", in.to_addresses),
                    readPageField(j, "alert_on_battery", in.alert_on_battery),
                    readPageField(j, "on_battery_delay_sec", in.on_battery_delay_sec),
                    readPageField(j, "alert_any_alarm", in.alert_any_alarm),
                    readPageField(j, "alert_low_battery", in.alert_low_battery),
                    readPageField(j, "alert_os_shutdown", in.alert_os_shutdown),
                    readPageField(j, "alert_restored", in.alert_restored)}) {
    if (!st) return fail(st.error());
  }
  return in;
}

dpapi::SmtpCredentials resolveSmtpCredentialsInput(const std::filesystem::path& root, const SmtpSettingsInput& in,
                                                   bool sameServerOnly) {
  // A load error leaves the loader's defaults (no password), which is what an absent file means.
  const dpapi::SmtpCredentials stored = dpapi::LoadSmtpCredentials(root).record;
  dpapi::SmtpCredentials out;
  out.Enabled = in.enabled;
  out.Host = trimSpace(in.host);
  // The mode is settled before the port, whose default depends on it. " TLS " becomes "tls"; an
  // empty or unknown word such as "ssl" becomes "starttls", so a typing error does not turn
  // encryption off.
  std::string mode = toLowerAscii(trimSpace(in.security_mode));
  if (mode != "tls" && mode != "none") mode = "starttls";
  out.SecurityMode = mode;
  // A port outside 1..65535 counts as not given and takes the mode's usual one: 0 with "tls" gives
  // 465, 70000 with "none" gives 25, and 0 with "starttls" gives 587.
  out.Port = in.port >= 1 && in.port <= 65535 ? in.port : mode == "tls" ? 465 : mode == "none" ? 25 : 587;
  out.Username = trimSpace(in.username);

  // The mask asks for the stored password whatever the user name. An empty field does so only
  // while the user name is still the stored one, so a new user name with a blank password is taken
  // as a login without a password.
  bool reuse = false;
  if (in.password == kSecretMask) {
    reuse = true;
  } else if (in.password.empty() && !stored.Password.empty() &&
             equalFoldAscii(trimSpace(in.username), trimSpace(stored.Username))) {
    reuse = true;
  }
  // The comparison uses the normalised values in out, not the raw input: a page port of 0 with
  // "starttls" is already 587 here and matches a stored 587. Host and user name are compared
  // without regard to ASCII case.
  if (reuse && sameServerOnly) {
    reuse = equalFoldAscii(out.Host, trimSpace(stored.Host)) && out.Port == stored.Port &&
            equalFoldAscii(out.Username, trimSpace(stored.Username));
  }
  // A mask whose reuse was refused becomes an empty password; otherwise the eight asterisks
  // themselves would be stored and sent as the login.
  out.Password = reuse ? stored.Password : in.password == kSecretMask ? "" : in.password;

  out.FromAddress = trimSpace(in.from_address);
  // Many servers use the mail address as the login, so the user name stands in for a missing
  // sender. With both empty the sender stays empty, which the test mail and an enabled save
  // refuse.
  if (out.FromAddress.empty()) out.FromAddress = out.Username;
  out.ToAddresses = trimSpace(in.to_addresses);
  return out;
}

// The callbacks hold this App's pointer, so the notifier must not log after the App is gone. The
// transport is copied into the dispatch callback here; assigning opts_.smtp later does not change
// an existing notifier.
std::shared_ptr<smtpnotify::Notifier> App::makeSmtpNotifier() {
  smtpnotify::Notifier::Options o;
  o.clock = &clock_;
  o.log = [this](const std::string& line) {
    if (manager_) manager_->traceLine(line);
  };
  o.dispatch = [transport = opts_.smtp](const dpapi::SmtpCredentials& c, const std::string& subject,
                                        const std::string& body) {
    return smtpnotify::SendEmailWithCredentials(c, subject, body, transport);
  };
  return std::make_shared<smtpnotify::Notifier>(std::move(o));
}

// Creation and lookup share one lock, so concurrent first callers get the same notifier and its
// delivery status stays in one place. The caller works on the returned pointer after the lock is
// released, which keeps mail sending outside mu_.
std::shared_ptr<smtpnotify::Notifier> App::ensureSmtpNotifier() {
  MutexLock lk(mu_);
  if (!shared_.smtpNotifier) shared_.smtpNotifier = makeSmtpNotifier();
  return shared_.smtpNotifier;
}

smtpnotify::AlertRules App::currentSmtpAlertRules() const {
  MutexLock lk(mu_);
  const AgentConfig& c = shared_.cfg;
  smtpnotify::AlertRules r;
  r.OnBattery = c.SmtpAlertOnBattery;
  // The configuration may hold a negative delay, for example after an edit by hand; it counts as
  // no delay.
  r.OnBatteryDelaySec = std::max<int64_t>(0, c.SmtpOnBatteryDelaySec);
  r.AnyAlarm = c.SmtpAlertAnyAlarm;
  r.LowBattery = c.SmtpAlertLowBattery;
  r.OsShutdown = c.SmtpAlertOsShutdown;
  r.AlarmsRestored = c.SmtpAlertRestored;
  return r;
}

json::Json App::GetSmtpSettingsMasked() {
  const auto read = smtpSettings();
  const dpapi::SmtpCredentials& stored = read.record;
  const AgentConfig cfg = config();
  auto [lastSent, lastError] = ensureSmtpNotifier()->StatusSummary();
  // A stored file that cannot be read outweighs the last delivery's error: alerts run on the
  // last good settings until it is saved again.
  if (!read.lastError.empty())
    lastError =
        gofmt("The stored e-mail settings (%s) cannot be read: %s", dpapi::kSmtpCredentialsFile, read.lastError);
  json::Json j = json::Json::object();
  j["enabled"] = stored.Enabled;
  j["host"] = stored.Host;
  j["port"] = stored.Port;
  j["security_mode"] = stored.SecurityMode;
  j["username"] = stored.Username;
  // The page learns only whether a password is set. It sends back the mask or an empty field to
  // keep it, which resolveSmtpCredentialsInput turns into the stored one.
  j["has_password"] = !stored.Password.empty();
  j["from_address"] = stored.FromAddress;
  j["to_addresses"] = stored.ToAddresses;
  j["alert_on_battery"] = cfg.SmtpAlertOnBattery;
  j["on_battery_delay_sec"] = cfg.SmtpOnBatteryDelaySec;
  j["alert_any_alarm"] = cfg.SmtpAlertAnyAlarm;
  j["alert_low_battery"] = cfg.SmtpAlertLowBattery;
  j["alert_os_shutdown"] = cfg.SmtpAlertOsShutdown;
  j["alert_restored"] = cfg.SmtpAlertRestored;
  j["last_sent"] = lastSent;
  j["last_error"] = lastError;
  return j;
}

// Everything is checked before anything is written, and the credentials file is written before the
// alert rules change. A refused input or a failed encryption therefore leaves the rules in
// shared_.cfg as they were. The result is "OK" or a sentence for the page.
std::string App::SaveSmtpSettings(const SmtpSettingsInput& in) {
  // The mask keeps the stored password for the stored server only: alerts would otherwise log
  // in to a newly entered host with it.
  const dpapi::SmtpCredentials s = resolveSmtpCredentialsInput(appRoot_, in, /*sameServerOnly=*/true);
  if (s.Enabled) {
    if (s.Host.empty()) return "Please enter the SMTP Server Host.";
    if (s.FromAddress.empty()) return "Please enter the Sender Email Address (From).";
  }
  // Switched-off settings may be saved half filled, with an empty recipient list. A list that was
  // entered is still parsed, so a bad address shows up now and not when alerts are switched on.
  if (s.Enabled || !s.ToAddresses.empty()) {
    if (auto r = smtpnotify::ParseRecipientAddresses(s.ToAddresses); !r) {
      return "Invalid Recipient Email(s): " + r.error().message();
    }
  }
  if (auto st = dpapi::SaveSmtpCredentials(appRoot_, s.Enabled, s.Host, s.Port, s.SecurityMode, s.Username,
                                           s.Password, s.FromAddress, s.ToAddresses);
      !st) {
    LogTrace("[SMTP] DPAPI encryption error: %v", st.error());
    return "Failed to encrypt SMTP credentials: " + st.error().message();
  }
  // This has to follow the write: if the held settings were dropped earlier, a poll in between
  // could load the old file again and keep using it.
  smtpSettings_.invalidate();
  // The delay is kept within 0 to 3600 seconds: -5 is stored as 0 and 7200 as 3600, without an
  // error to the page.
  const int64_t delay = std::clamp<int64_t>(in.on_battery_delay_sec, 0, 3600);
  {
    MutexLock lk(mu_);
    AgentConfig& c = shared_.cfg;
    c.SmtpAlertOnBattery = in.alert_on_battery;
    c.SmtpOnBatteryDelaySec = delay;
    c.SmtpAlertAnyAlarm = in.alert_any_alarm;
    c.SmtpAlertLowBattery = in.alert_low_battery;
    c.SmtpAlertOsShutdown = in.alert_os_shutdown;
    c.SmtpAlertRestored = in.alert_restored;
  }
  saveConfigToDisk();
  LogTrace("[SMTP] Saved DPAPI-encrypted SMTP settings (enabled=%v, port=%d, mode=%s, onBatDelay=%ds)", s.Enabled,
           s.Port, s.SecurityMode, delay);
  return "OK";
}

// Tries the page's input as it stands and stores none of it, so settings can be tested before they
// are saved. The result of the delivery is returned to the caller.
std::string App::SendTestSmtpEmail(const SmtpSettingsInput& in) {
  dpapi::SmtpCredentials s = resolveSmtpCredentialsInput(appRoot_, in, /*sameServerOnly=*/true);
  // The test is asked for explicitly, so it goes out even while the page's switch for alerts is
  // off.
  s.Enabled = true;
  if (s.Host.empty()) return "Please enter the SMTP Server Host before sending a test email.";
  if (s.FromAddress.empty()) return "Please enter the Sender Email Address (From) before sending a test email.";
  if (auto r = smtpnotify::ParseRecipientAddresses(s.ToAddresses); !r) {
    return "Invalid Recipient Email(s): " + r.error().message();
  }
  const std::string gatewayID = config().GatewayID;
  if (auto st = ensureSmtpNotifier()->SendTestEmail(s, gatewayID); !st) {
    LogTrace("[SMTP] Test email failed: %v", st.error());
    return "Test email failed: " + st.error().message();
  }
  LogTrace("[SMTP] Test email sent successfully to %s", s.ToAddresses);
  return "OK";
}

// Runs for one device reading with settings the caller has loaded. With mail disabled it returns
// before the notifier sees the sample, so no alert state is advanced by that reading.
void App::evaluateSmtpDeviceAlert(const DeviceDescriptor& dev, const TelemetrySnapshot& snap,
                                  const dpapi::SmtpCredentials& smtp) {
  if (!smtp.Enabled) return;
  smtpnotify::DeviceSample s;
  // Both clocks are passed along: the wall clock gives a time people can read, while the steady
  // one measures spans correctly even when the system time is changed.
  s.Now = clock_.now();
  s.Steady = clock_.steadyNow();
  {
    MutexLock lk(mu_);
    s.Hostname = shared_.cfg.GatewayID;
  }
  s.UpsName = dev.UpsName;
  // The slot name stands in for a missing identifier, so that devices without one are still told
  // apart.
  s.DeviceUID = snap.DeviceUID.empty() ? dev.UpsName : snap.DeviceUID;
  s.Model = resolveDeviceDisplayModel(dev, snap);
  s.SourceBus = dev.Source;
  s.Snapshot = snap;
  ensureSmtpNotifier()->EvaluateDevice(smtp, currentSmtpAlertRules(), s);
}

// Called from the "shutdown-mail" task with copies of the device list and snapshot, so later polls
// cannot change what the mail reports. Only the general mail switch is checked here; the
// OS-shutdown rule goes to the notifier with the other rules.
void App::notifySmtpOsShutdown(const DeviceList& devices, const std::string& reason, int64_t delaySec,
                               const TelemetrySnapshot& snap) {
  const auto loaded = smtpSettings();
  if (!loaded.record.Enabled) return;
  smtpnotify::DeviceSample s;
  s.Now = clock_.now();
  s.Steady = clock_.steadyNow();
  {
    MutexLock lk(mu_);
    s.Hostname = shared_.cfg.GatewayID;
  }
  // A device no longer in the list leaves this descriptor empty. The notice still goes out, with
  // the snapshot's name and identifier and "Local UPS" as the source.
  DeviceDescriptor target;
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const DeviceDescriptor& d) { return d.UpsName == snap.UpsName; });
  if (it != devices.end()) target = *it;
  s.UpsName = snap.UpsName;
  s.DeviceUID = snap.DeviceUID;
  s.Model = resolveDeviceDisplayModel(target, snap);
  s.SourceBus = target.Source.empty() ? "Local UPS" : target.Source;
  s.Snapshot = snap;
  ensureSmtpNotifier()->NotifyOsShutdownInitiated(loaded.record, currentSmtpAlertRules(), s, reason, delaySec);
}

void App::scheduleCloudOutageGuidanceTip(Duration delay) {
  int64_t gen = 0;
  {
    MutexLock lk(mu_);
    if (shared_.cfg.SuppressCloudTip || notices_.cloudTipShownThisSession) return;
    // Each call that gets this far takes a new number, which makes earlier timers stale. If a
    // second call comes while the first still waits, the counter is 2; the first wakes with gen 1,
    // finds the mismatch and ends without a tip.
    gen = ++notices_.cloudTipTimerGen;
  }
  // Only a paired agent is watched by the cloud; a broker entered by hand is not.
  if (mqttTransport_ && mqttTransport_->IsCloudPaired()) return;
  (void)tasks_.spawn("cloud-tip", [this, delay, gen](std::stop_token taskStop) {
    // The sleep accepts one token, but either the task's own stop or the App's teardown must end
    // it, so both are forwarded to one source. It is declared before the callbacks because they
    // refer to it and must be destroyed first.
    std::stop_source both;
    std::stop_callback onTask(taskStop, [&] { both.request_stop(); });
    std::stop_callback onTeardown(stopCh_.get_token(), [&] { both.request_stop(); });
    if (!clock_.sleepFor(delay, both.get_token())) return;
    // Pairing may have been completed during the wait, so the check made before the task started
    // is repeated.
    if (shuttingDown_.load() || (mqttTransport_ && mqttTransport_->IsCloudPaired())) return;
    {
      MutexLock lk(mu_);
      // The conditions are tested and the flags set under one lock, so a dismissal or a newer
      // timer cannot slip in between. With no device registered there is no outage to advise on.
      if (notices_.cloudTipTimerGen != gen || shared_.cfg.SuppressCloudTip || notices_.cloudTipShownThisSession ||
          registry_.devices.empty()) {
        return;
      }
      notices_.pendingCloudTip = true;
      notices_.cloudTipShownThisSession = true;
    }
    LogTrace("[UI] Displaying 2-minute VordaCloud power-outage connectivity guidance tip.");
    emitEvent("cloud-guidance-tip", true);
    emitEvent("dashboard-fast-refresh", true);
  });  // not started during teardown: no tip is wanted then
}

// Closing the tip clears only the pending flag; cloudTipShownThisSession stays set, so the tip
// does not return in this run. Only the opt-out changes the configuration, and so only then is it
// written to disk, after the lock is released.
void App::DismissCloudGuidanceTip(bool dontShowAgain) {
  {
    MutexLock lk(mu_);
    notices_.pendingCloudTip = false;
    if (dontShowAgain) shared_.cfg.SuppressCloudTip = true;
  }
  if (!dontShowAgain) return;
  saveConfigToDisk();
  LogTrace("[UI] User opted out of future VordaCloud outage guidance reminders.");
}

bool App::cloudTipPending() const {
  MutexLock lk(mu_);
  return notices_.pendingCloudTip;
}

}  // namespace vorda::app
