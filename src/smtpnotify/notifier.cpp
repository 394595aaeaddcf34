/*
 * Compares a device reading with what was already mailed for that device, then writes and sends
 * the mails that are due. EvaluateDevice takes mu_, checks battery, low battery, alarm and
 * restored in that order, and passes the queue through the rate limit. After unlocking it logs the
 * dropped subjects and gives the rest to deliver. The send uses the dispatcher copied under the
 * lock, or SendEmailWithCredentials if there is none, and recordOutcome keeps the result for
 * StatusSummary. The shutdown notice and the test mail bypass the rate limit and are sent on the
 * caller's thread.
 */
#include "smtpnotify/notifier.h"

#include <ctime>
#include <vector>

#include "collector/status.h"
#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::smtpnotify {
namespace {

using collector::MetricMap;
using collector::MetricValue;

// The last line relies on a value that is neither text nor integer being a double; std::get throws
// on a mismatch.
std::string metricText(const MetricValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return gofmt("%v", *i);
  return gofmt("%v", std::get<double>(v));
}

// No metrics, no such key and an empty text value all give "", so a caller cannot tell them apart.
std::string metricTextOf(const collector::TelemetrySnapshot& snap, const std::string& key) {
  if (!snap.Metrics) return "";
  const auto it = snap.Metrics->find(key);
  return it == snap.Metrics->end() ? "" : metricText(it->second);
}

std::tm localTm(WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Local "2006-01-02 15:04:05 MST", as the mails show the time.
std::string blockTime(WallTime t) {
  const std::tm tm = localTm(t);
  char buf[64];
  // strftime returns 0 when the text does not fit, which would give an empty string, not a cut
  // one.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

std::string clockTime(WallTime t) {
  const std::tm tm = localTm(t);
  char buf[16];
  const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

// The trimmed identifier wins and the UPS name is the fallback, so a device that gains an
// identifier later starts with fresh alert state. The result is empty when both are blank.
std::string deviceKey(const DeviceSample& s) {
  std::string k = trimSpace(s.DeviceUID);
  return k.empty() ? trimSpace(s.UpsName) : k;
}

bool mailConfigured(const dpapi::SmtpCredentials& c) {
  return c.Enabled && !trimSpace(c.Host).empty() && !trimSpace(c.ToAddresses).empty();
}

}  // namespace

// Gives no value for a missing map, a missing key or text that is not wholly a number, so callers
// can tell "unknown" from 0.
std::optional<double> extractMetricFloat(const MetricMap* metrics, const std::string& key) {
  if (!metrics) return std::nullopt;
  const auto it = metrics->find(key);
  if (it == metrics->end()) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&it->second)) return *d;
  const std::string t = trimSpace(std::get<std::string>(it->second));
  if (t.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const double v = std::stod(t, &used);
    // stod stops at the first character it cannot use: "230 V" parses as 230 with 3 of 5
    // characters used, and is refused here.
    if (used != t.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The conditions are collected in a fixed order, because EvaluateDevice compares the joined text
// with the last mailed one to recognise the same alarm.
std::pair<bool, std::string> detectGeneralHardwareAlarm(const collector::TelemetrySnapshot& snap, bool discharging,
                                                        bool onBatteryDelayPending) {
  if (!snap.OnlineCommunication || !snap.Status) return {false, ""};
  const auto& st = *snap.Status;
  std::vector<std::string> found;
  if (st.Overload) found.emplace_back("UPS Overload");
  if (st.ReplaceBattery) found.emplace_back("Replace Battery Fault");
  if (st.Bypass) found.emplace_back("Bypass Mode Active");
  if (st.HighBattery) found.emplace_back("High Battery Voltage");
  if (st.ForcedShutdown) found.emplace_back("Forced Shutdown Signal");
  if (st.OfflineOff) found.emplace_back("UPS Output Turned Off");
  // A missing output voltage raises nothing; a reading of 0.3 gives "Output De-energized (0.3 V)".
  // With OfflineOff set the dead output is already listed above, so it is not reported twice.
  if (const auto out = extractMetricFloat(snap.Metrics.get(), "output.voltage"); out && *out <= 0.5 && !st.OfflineOff) {
    found.push_back(gofmt("Output De-energized (%.1f V)", *out));
  }
  if (st.HasAlarm) {
    const std::string alarm = trimSpace(metricTextOf(snap, "ups.alarm"));
    // A bare alarm flag while the on-battery delay runs is the discharge itself, not a fault.
    const bool quiet = discharging && onBatteryDelayPending && found.empty() && alarm.empty();
    if (!quiet) found.push_back(alarm.empty() ? "Active Hardware Alarm" : "Active Hardware Alarm (" + alarm + ")");
  }
  if (found.empty()) return {false, ""};
  std::string detail;
  for (const auto& f : found) detail += (detail.empty() ? "" : ", ") + f;
  return {true, detail};
}

std::string formatDeviceTelemetryBlock(const DeviceSample& s) {
  const auto& snap = s.Snapshot;
  const MetricMap* m = snap.Metrics.get();
  const std::string inputSource = metricTextOf(snap, "input.source");
  const std::string power = snap.Status ? collector::FormatHumanStatus(snap.Status->Raw, inputSource) : "Unknown";
  auto volts = [&](const char* k) {
    const auto v = extractMetricFloat(m, k);
    return v ? gofmt("%.1f V", *v) : std::string("--");
  };
  auto pct = [&](const char* k) {
    const auto v = extractMetricFloat(m, k);
    return v ? gofmt("%.0f%%", *v) : std::string("--");
  };
  std::string runtime = "--";
  // Zero or less, exactly 65535, and 3,900,000 or more are shown as "--" like a missing runtime.
  if (const auto r = extractMetricFloat(m, "battery.runtime"); r && *r > 0 && *r < 3'900'000 && *r != 65535) {
    // Adding 30 rounds to the nearest minute: 89 s gives 1 and 90 s gives 2. Below 30 s the
    // division gives 0, which the next line raises to 1.
    int64_t minutes = static_cast<int64_t>((*r + 30) / 60);
    if (minutes < 1) minutes = 1;
    runtime = gofmt("%d min", minutes);
  }
  std::string out;
  out += gofmt("Host / Gateway    : %s\n", s.Hostname);
  // The three escaped bytes are a dash in UTF-8. The space after them also ends the last hex
  // escape, which would otherwise take in any hex digits that follow.
  out += gofmt("UPS Device        : %s \xE2\x80\x94 %s\n", s.UpsName, s.Model);
  out += gofmt("Connection Bus    : %s\n", s.SourceBus);
  out += gofmt("Power Status      : %s\n", power);
  out += gofmt("Battery Charge    : %s (Est. Runtime: %s)\n", pct("battery.charge"), runtime);
  out += gofmt("Input / Output V  : %s / %s\n", volts("input.voltage"), volts("output.voltage"));
  out += gofmt("Output Load       : %s\n", pct("ups.load"));
  out += gofmt("Timestamp         : %s\n", blockTime(s.Now));
  return out;
}

// tasks_ is given logFn_ because o.log has already been moved from; this works since logFn_ is
// declared, and so initialised, before tasks_.
Notifier::Notifier(Options o)
    : clock_(o.clock ? *o.clock : SystemClock::instance()),
      logFn_(std::move(o.log)),
      flapCooldown_(o.flapCooldown),
      rateWindow_(o.rateWindow),
      rateMaxMails_(o.rateMaxMails),
      tasks_(logFn_) {
  MutexLock lk(mu_);
  st_.sendMailFn = std::move(o.dispatch);
}

// Background sends use mu_, st_ and logFn_ through the captured this, so they must end before
// those members are destroyed.
Notifier::~Notifier() { tasks_.shutdown(); }

// Affects later calls; a mail already handed to deliver keeps the function it was given.
void Notifier::setMailDispatcher(MailDispatchFunc fn) {
  MutexLock lk(mu_);
  st_.sendMailFn = std::move(fn);
}

// The window is half open: with 180 s, a gap of 179 s is inside and 180 s is outside. A now
// earlier than last, possible because samples bring their own time, counts as outside, and a zero
// cooldown switches the check off.
bool Notifier::withinCooldown(const std::optional<SteadyTime>& last, SteadyTime now) const {
  if (flapCooldown_ <= Duration::zero() || !last) return false;
  const auto since = now - *last;
  return since >= Duration::zero() && since < flapCooldown_;
}

// Sliding window: with 12 mails per 600 s, a thirteenth is refused until the oldest entry is more
// than 600 s old. A limit or window of zero or less means no limit.
bool Notifier::allowAutomatedSendLocked(SteadyTime now) {
  if (rateMaxMails_ <= 0 || rateWindow_ <= Duration::zero()) return true;
  while (!st_.sentWindow.empty() && st_.sentWindow.front() < now - rateWindow_) st_.sentWindow.pop_front();
  if (st_.sentWindow.size() >= static_cast<size_t>(rateMaxMails_)) return false;
  // The slot is taken before the send, so a mail that later fails still counts, while a refused
  // one takes no slot.
  st_.sentWindow.push_back(now);
  return true;
}

void Notifier::EvaluateDevice(const dpapi::SmtpCredentials& creds, const AlertRules& rules,
                              const DeviceSample& in) {
  // Without a usable mail setup the device state does not advance, so a discharge is timed from
  // the first reading evaluated with mail configured.
  if (!mailConfigured(creds)) return;
  const std::string key = deviceKey(in);
  if (key.empty()) return;
  DeviceSample s = in;
  if (s.Now == WallTime{}) s.Now = clock_.now();
  const SteadyTime now = s.Steady == SteadyTime{} ? clock_.steadyNow() : s.Steady;
  const auto& snap = s.Snapshot;
  // A reading without communication or status leaves the state untouched: a running on-battery
  // delay keeps counting across the gap, and alerts already sent are not repeated when the device
  // answers again.
  if (!snap.OnlineCommunication || !snap.Status || snap.Status->Waiting) return;
  const auto& status = *snap.Status;
  const bool discharging = status.OnBattery || status.Discharging;
  const bool low = status.LowBattery;

  std::vector<pendingEmail> queued;
  std::vector<std::string> dropped;
  MailDispatchFunc fn;
  // The block reads only the sample; built before the lock so the lock stays short.
  const std::string block = formatDeviceTelemetryBlock(s);
  {
    MutexLock lk(mu_);
    deviceAlertState& d = st_.states[key];

    bool delayPending = false;
    if (discharging) {
      // Set even when the OnBattery rule is off, so switching the rule on mid-discharge measures
      // from the first discharging reading.
      if (!d.onBatterySince) d.onBatterySince = now;
      const auto elapsed = now - *d.onBatterySince;
      if (rules.OnBattery && !d.sentOnBattery) {
        const auto delay = std::chrono::seconds(rules.OnBatteryDelaySec < 0 ? 0 : rules.OnBatteryDelaySec);
        // With a 30 s delay and readings 0, 25 and 37 s into the discharge, the first two leave
        // delayPending set and the third sends, stating 37 seconds.
        if (elapsed >= delay) {
          // Marked as sent before the rate limit and the send have their say, so a dropped or
          // failed mail is not tried again during this discharge. The low battery and alarm flags
          // work the same way.
          d.sentOnBattery = true;
          d.anyAlertEmailSent = true;
          const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
          queued.push_back({gofmt("[VordaAgent Alert] Running on Battery \xE2\x80\x94 %s (%s)", s.Model, s.Hostname),
                            gofmt("UPS Power Alert: Utility input power has been lost and %s (%s) has been running "
                                  "on battery power for %d seconds.\n\n%s\nNote: Local email alerts depend on your "
                                  "building's internet remaining powered. Pair with VordaCloud for continuous "
                                  "cloud-side heartbeat monitoring.",
                                  s.Model, s.UpsName, secs, block)});
        } else {
          delayPending = true;
        }
      }
    } else {
      // One reading off battery ends the discharge; the next one has to run through the whole
      // delay again.
      d.onBatterySince.reset();
      d.sentOnBattery = false;
    }

    if (!low) {
      d.sentLowBattery = false;
    } else if (rules.LowBattery && !d.sentLowBattery) {
      d.sentLowBattery = true;
      d.anyAlertEmailSent = true;
      queued.push_back({gofmt("[VordaAgent CRITICAL] Low Battery \xE2\x80\x94 %s (%s)", s.Model, s.Hostname),
                        gofmt("CRITICAL UPS Alert: %s (%s) has reached a LOW BATTERY threshold and remaining backup "
                              "runtime is nearly depleted.\n\n%s",
                              s.Model, s.UpsName, block)});
    }

    const auto [alarm, detail] = detectGeneralHardwareAlarm(snap, discharging, delayPending);
    if (!alarm) {
      d.sentGeneralAlarm = false;
    } else if (rules.AnyAlarm && (!d.sentGeneralAlarm || detail != d.lastAlarmDetail)) {
      // lastAlarmDetail outlives the alarm, which lets a flapping one be recognised. "UPS
      // Overload" mailed at 0 s, gone at 60 s and back at 100 s is swallowed, and as
      // sentGeneralAlarm is then set it stays silent until it clears or its text changes. A
      // different text is mailed whatever the cooldown.
      const bool swallowed = detail == d.lastAlarmDetail && withinCooldown(d.lastGeneralAlarmSentAt, now);
      d.sentGeneralAlarm = true;
      if (!swallowed) {
        d.lastAlarmDetail = detail;
        d.lastGeneralAlarmSentAt = now;
        d.anyAlertEmailSent = true;
        queued.push_back({gofmt("[VordaAgent Alarm] %s \xE2\x80\x94 %s (%s)", detail, s.Model, s.Hostname),
                          gofmt("UPS Hardware Alarm Detected on %s (%s):\nActive Condition: %s\n\n%s", s.Model,
                                s.UpsName, detail, block)});
      }
    }

    if (!discharging && !low && !alarm && status.Online && d.anyAlertEmailSent) {
      // Cleared even if the rule is off or the cooldown holds the mail back, so a skipped restored
      // mail is not sent late.
      d.anyAlertEmailSent = false;
      if (rules.AlarmsRestored && !withinCooldown(d.lastRestoredSentAt, now)) {
        d.lastRestoredSentAt = now;
        queued.push_back(
            {gofmt("[VordaAgent Restored] Normal Power Restored \xE2\x80\x94 %s (%s)", s.Model, s.Hostname),
             gofmt("All Clear: %s (%s) has returned to clean Normal Power with zero active alarms.\n\n%s", s.Model,
                   s.UpsName, block)});
      }
    }

    std::vector<pendingEmail> allowed;
    for (auto& m : queued) {
      // Slots go in queue order: with one left, an on-battery mail passes and a low battery mail
      // from the same reading is dropped.
      if (allowAutomatedSendLocked(now)) allowed.push_back(std::move(m));
      else dropped.push_back(m.subject);
    }
    queued = std::move(allowed);
    fn = st_.sendMailFn;
  }
  // Logged after the lock is released, so a slow log sink does not hold up other callers of the
  // notifier.
  for (const auto& subject : dropped) {
    log(gofmt("[SMTP] Rate limit active: suppressed email %q to protect mail account", subject));
  }
  for (auto& m : queued) deliver(std::move(m), true, fn, creds);
}

// A failure keeps the time of the last success, so StatusSummary can return both; a success clears
// the error.
void Notifier::recordOutcome(const Status& st) {
  MutexLock lk(mu_);
  if (!st) {
    st_.lastError = st.error().message();
  } else {
    st_.lastSentAt = clock_.now();
    st_.lastError.clear();
  }
}

void Notifier::deliver(pendingEmail mail, bool async, MailDispatchFunc fn, const dpapi::SmtpCredentials& creds) {
  // Mail and credentials are captured by value because the task may outlive the caller's
  // references. spawn receives a copy of send, which leaves the original usable for the direct
  // call below.
  auto send = [this, mail, fn = std::move(fn), creds] {
    const Status st = fn ? fn(creds, mail.subject, mail.body) : SendEmailWithCredentials(creds, mail.subject, mail.body);
    recordOutcome(st);
    if (!st) log(gofmt("[SMTP] Failed sending email %q: %v", mail.subject, st.error()));
    else log(gofmt("[SMTP] Sent email notification: %s", mail.subject));
  };
  // A mail that finds no free task (teardown, or a server so slow that hundreds wait) is sent here.
  if (async && tasks_.spawn("smtp-mail", std::function<void()>(send))) return;
  send();
}

void Notifier::NotifyOsShutdownInitiated(const dpapi::SmtpCredentials& creds, const AlertRules& rules,
                                         const DeviceSample& in, const std::string& reason, int64_t delaySec) {
  if (!rules.OsShutdown || !mailConfigured(creds)) return;
  DeviceSample s = in;
  if (s.Now == WallTime{}) s.Now = clock_.now();
  MailDispatchFunc fn;
  {
    MutexLock lk(mu_);
    // Makes a later return to normal power send a restored mail even if no other alert went out
    // for this device.
    st_.states[deviceKey(s)].anyAlertEmailSent = true;
    fn = st_.sendMailFn;
  }
  pendingEmail mail{
      gofmt("[VordaAgent SHUTDOWN] OS Auto-Shutdown Initiated on %s (%ds)", s.Hostname, delaySec),
      gofmt("EMERGENCY SHUTDOWN NOTICE: VordaAgent has initiated an automated operating system shutdown on host "
            "%s.\n\nTrigger Reason : %s\nShutdown Timer : %d seconds\n\n%s",
            s.Hostname, reason, delaySec, formatDeviceTelemetryBlock(s))};
  // Sent without a background task and without asking the rate limit, so earlier alerts cannot use
  // up the notice's place.
  deliver(std::move(mail), false, std::move(fn), creds);
}

Status Notifier::SendTestEmail(const dpapi::SmtpCredentials& creds, const std::string& hostLabel) {
  MailDispatchFunc fn;
  {
    MutexLock lk(mu_);
    fn = st_.sendMailFn;
  }
  const std::string label = hostLabel.empty() ? "WINDOWS-HOST" : hostLabel;
  const std::string subject = gofmt("[VordaAgent] Test Email Notification (%s)", label);
  const std::string body = gofmt(
      "This is a test email from VordaAgent v%s on host %s.\n\nYour DPAPI-encrypted SMTP email notification settings "
      "are working properly.\nTimestamp: %s\n",
      "1.0", label, blockTime(clock_.now()));
  // Calls the dispatcher directly instead of through deliver, because the caller needs the status;
  // the outcome still shows in StatusSummary.
  Status st = fn ? fn(creds, subject, body) : SendEmailWithCredentials(creds, subject, body);
  recordOutcome(st);
  return st;
}

std::pair<std::string, std::string> Notifier::StatusSummary() const {
  MutexLock lk(mu_);
  return {st_.lastSentAt ? clockTime(*st_.lastSentAt) : "", st_.lastError};
}

// The key must be the one deviceKey builds: the UPS name removes nothing for a device that has an
// identifier. Cooldown times go too, so a device that is still polled starts afresh and can be
// alerted again at once.
void Notifier::RemoveDeviceState(const std::string& key) {
  const std::string k = trimSpace(key);
  if (k.empty()) return;
  MutexLock lk(mu_);
  st_.states.erase(k);
}

}  // namespace vorda::smtpnotify
