#pragma once
// The e-mail alert rules: device by device and poll by poll, decides which alert is due (on
// battery after its delay, low battery, hardware alarm, restored), writes it, keeps automated
// mail under a rate limit and hands it to the mail dispatcher. Also sends the OS-shutdown notice
// and the test mail. Reads no files or settings itself: every call brings its settings.
//
// Durations (on-battery delay, flap cooldown, rate window) run on the steady clock, so a wall
// clock step can neither fire nor hold back an alert. Automated mails go out on background
// tasks; the poll never waits for one. The destructor waits for mails in flight.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "collector/telemetry.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/task_runner.h"
#include "dpapi/credentials.h"
#include "smtpnotify/smtp_client.h"

namespace vorda::smtpnotify {

struct AlertRules {
  bool OnBattery = true;
  int64_t OnBatteryDelaySec = 30;  // negative counts as 0
  bool AnyAlarm = true;
  bool LowBattery = true;
  bool OsShutdown = true;
  bool AlarmsRestored = true;
};

// One observation of one device.
struct DeviceSample {
  WallTime Now{};        // shown in mails; zero: the clock at evaluation
  SteadyTime Steady{};   // measures the delays; zero: the clock at evaluation
  std::string Hostname;  // host label shown in mails (the gateway identifier)
  std::string UpsName;
  std::string DeviceUID;
  std::string Model;
  std::string SourceBus;
  collector::TelemetrySnapshot Snapshot;
};

class Notifier {
 public:
  using LogFn = std::function<void(const std::string&)>;
  struct Options {
    Clock* clock = nullptr;     // null: the system clock
    LogFn log;                  // null: nothing is logged
    MailDispatchFunc dispatch;  // null: SendEmailWithCredentials
    Duration flapCooldown = std::chrono::seconds(180);
    Duration rateWindow = std::chrono::seconds(600);
    int rateMaxMails = 12;
  };

  explicit Notifier(Options options);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void EvaluateDevice(const dpapi::SmtpCredentials& creds, const AlertRules& rules, const DeviceSample& sample)
      EXCLUDES(mu_);
  // Synchronous: returns once the notice was sent or failed.
  void NotifyOsShutdownInitiated(const dpapi::SmtpCredentials& creds, const AlertRules& rules,
                                 const DeviceSample& sample, const std::string& reason, int64_t delaySec)
      EXCLUDES(mu_);
  // Synchronous; not rate limited; does not look at Enabled.
  Status SendTestEmail(const dpapi::SmtpCredentials& creds, const std::string& hostLabel) EXCLUDES(mu_);
  // (local "HH:MM:SS" of the last successful send or "", last error or "").
  std::pair<std::string, std::string> StatusSummary() const EXCLUDES(mu_);
  void RemoveDeviceState(const std::string& key) EXCLUDES(mu_);
  void setMailDispatcher(MailDispatchFunc fn) EXCLUDES(mu_);
  // Waits until no automated mail is in flight (tests, teardown).
  void waitIdle() { tasks_.waitIdle(); }

 private:
  struct deviceAlertState {
    std::optional<SteadyTime> onBatterySince;
    bool sentOnBattery = false;
    bool sentLowBattery = false;
    bool sentGeneralAlarm = false;
    bool anyAlertEmailSent = false;
    std::string lastAlarmDetail;
    std::optional<SteadyTime> lastGeneralAlarmSentAt;
    std::optional<SteadyTime> lastRestoredSentAt;
  };
  struct pendingEmail {
    std::string subject;
    std::string body;
  };

  bool allowAutomatedSendLocked(SteadyTime now) REQUIRES(mu_);
  bool withinCooldown(const std::optional<SteadyTime>& last, SteadyTime now) const;
  void deliver(pendingEmail mail, bool async, MailDispatchFunc fn, const dpapi::SmtpCredentials& creds);
  void recordOutcome(const Status& st) EXCLUDES(mu_);
  void log(const std::string& line) const {
    if (logFn_) logFn_(line);
  }

  Clock& clock_;
  const LogFn logFn_;
  const Duration flapCooldown_;
  const Duration rateWindow_;
  const int rateMaxMails_;

  mutable Mutex mu_;
  struct State {
    std::map<std::string, deviceAlertState> states;  // by device key
    MailDispatchFunc sendMailFn;
    std::optional<WallTime> lastSentAt;
    std::string lastError;
    std::deque<SteadyTime> sentWindow;  // automated mails let through, oldest first
  } st_ GUARDED_BY(mu_);

  TaskRunner tasks_;  // last: joined before the rest goes
};

// Helpers of the rules, exposed for tests.
std::optional<double> extractMetricFloat(const collector::MetricMap* metrics, const std::string& key);
// Found, and the detail ("UPS Overload, Replace Battery Fault").
std::pair<bool, std::string> detectGeneralHardwareAlarm(const collector::TelemetrySnapshot& snap, bool discharging,
                                                        bool onBatteryDelayPending);
std::string formatDeviceTelemetryBlock(const DeviceSample& sample);

}  // namespace vorda::smtpnotify
