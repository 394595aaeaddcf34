// The alert rules with a recording dispatcher and a fake clock.

#include "smtpnotify/notifier.h"

#include <gtest/gtest.h>

#include <mutex>

#include "collector/status.h"

namespace vorda::smtpnotify {
namespace {

using namespace std::chrono_literals;
using collector::MetricMap;
using collector::TelemetrySnapshot;

// Builds a snapshot of a device that answers. The status text goes through BuildStatusInfo, so
// tests state flags such as "OB DISCHRG" as the device would report them, and Metrics points to an
// empty map when no readings are given.
TelemetrySnapshot snap(const std::string& status, MetricMap metrics = {}) {
  TelemetrySnapshot s;
  s.OnlineCommunication = true;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(status));
  s.Metrics = std::make_shared<MetricMap>(std::move(metrics));
  return s;
}

struct Sent {
  std::string subject, body;
};

// Each test gets a fresh Notifier whose clock, log and mail dispatch are replaced. The callbacks
// capture this and take m_, which also guards sent_, logs_ and failNext_, because mails may be
// dispatched outside the test's own thread. A test polls, which waits for the mails, and then
// reads what was recorded.
class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    Notifier::Options o;
    o.clock = &clock_;
    o.log = [this](const std::string& l) {
      std::lock_guard lk(m_);
      logs_.push_back(l);
    };
    // The mail is recorded before the failure check, so a failed send still shows up in sent_.
    // failNext_ clears itself and therefore fails exactly one send.
    o.dispatch = [this](const dpapi::SmtpCredentials&, const std::string& s, const std::string& b) -> Status {
      std::lock_guard lk(m_);
      sent_.push_back({s, b});
      if (failNext_) {
        failNext_ = false;
        return fail("SMTP DATA command failed: 554 no");
      }
      return {};
    };
    n_ = std::make_unique<Notifier>(std::move(o));
    creds_.Enabled = true;
    creds_.Host = "mail.example.com";
    creds_.ToAddresses = "ops@example.com";
  }
  // One poll of the device at the clock's time, then waits for its mails.
  void poll(const TelemetrySnapshot& s, const std::string& uid = "UID-1") {
    // Both times come from the fake clock at the moment of the poll. Rules that measure a duration
    // see only what the test has advanced, never real time.
    DeviceSample d;
    d.Now = clock_.now();
    d.Steady = clock_.steadyNow();
    d.Hostname = "GW-1";
    d.UpsName = "ups1";
    d.DeviceUID = uid;
    d.Model = "Model X";
    d.SourceBus = "USB (0001:0002)";
    d.Snapshot = s;
    n_->EvaluateDevice(creds_, rules_, d);
    // Without this wait a test could read sent_ before the mail it expects has been dispatched.
    n_->waitIdle();
  }
  // Drains as it reads: each call returns the subjects recorded since the previous call, so a
  // later check does not see mails already checked.
  std::vector<std::string> subjects() {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const auto& s : sent_) out.push_back(s.subject);
    sent_.clear();
    return out;
  }

  FakeClock clock_;
  std::mutex m_;
  std::vector<Sent> sent_;
  std::vector<std::string> logs_;
  bool failNext_ = false;
  // Declared after the clock, the mutex and the recorded lists, so it is destroyed before them.
  // Its callbacks use those members, so keep this order.
  std::unique_ptr<Notifier> n_;
  dpapi::SmtpCredentials creds_;
  AlertRules rules_;
};

const std::string kOnBattery = "[VordaAgent Alert] Running on Battery \xE2\x80\x94 Model X (GW-1)";
const std::string kRestored = "[VordaAgent Restored] Normal Power Restored \xE2\x80\x94 Model X (GW-1)";

// The first poll starts the delay. At 10 s nothing is sent although the wall clock has jumped an
// hour; after 25 s more the discharge is 35 s old and the alert goes out.
TEST_F(NotifierTest, OnBatteryWaitsItsDelayOnTheSteadyClockAndRestoredFollows) {
  poll(snap("OB DISCHRG"));
  clock_.advance(10s);
  // A wall-clock step forward does not shorten the delay.
  clock_.setWall(clock_.now() + 1h);
  poll(snap("OB DISCHRG"));
  EXPECT_TRUE(subjects().empty());
  clock_.advance(25s);
  poll(snap("OB DISCHRG"));
  {
    // Reads sent_ directly, because subjects() gives no bodies. The inner scope releases m_ before
    // subjects() locks it again.
    std::lock_guard lk(m_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].subject, kOnBattery);
    EXPECT_NE(sent_[0].body.find("running on battery power for 35 seconds"), std::string::npos);
    EXPECT_NE(sent_[0].body.find("UPS Device        : ups1 \xE2\x80\x94 Model X\n"), std::string::npos);
  }
  (void)subjects();
  // The same discharge goes on, so no second alert is due. Only the return to mains produces the
  // next mail.
  poll(snap("OB DISCHRG"));
  EXPECT_TRUE(subjects().empty());
  poll(snap("OL CHRG"));
  EXPECT_EQ(subjects(), std::vector<std::string>{kRestored});
}

TEST_F(NotifierTest, ShortDischargeSilentUnreadablePollKeepsTheClock) {
  // Timeline in seconds: discharge at 0, mains at 20, second discharge at 40, no answer at 60,
  // still on battery at 75. The second discharge is then 35 s old. Had the unanswered poll reset
  // it, its age at 75 would be zero and no mail would be due. The short first discharge brings
  // neither an alert nor a restored mail.
  poll(snap("OB"));
  clock_.advance(20s);
  poll(snap("OL"));
  clock_.advance(20s);
  poll(snap("OB"));  // a new discharge: the delay starts again
  clock_.advance(20s);
  TelemetrySnapshot lost;  // the device stops answering: nothing changes
  poll(lost);
  clock_.advance(15s);
  poll(snap("OB"));
  EXPECT_EQ(subjects(), std::vector<std::string>{kOnBattery});
}

TEST_F(NotifierTest, FlappingMainsSendsNoStorm) {
  rules_.OnBatteryDelaySec = 0;
  // Mains drops and returns every 20 s for ten minutes.
  for (int i = 0; i < 15; ++i) {
    poll(snap("OB DISCHRG"));
    clock_.advance(20s);
    poll(snap("OL"));
    clock_.advance(20s);
  }
  const auto got = subjects();
  const auto restored = std::count(got.begin(), got.end(), kRestored);
  // Restored mails are held to one per 180 s (at 20 s and 220 s) and all mail to 12 per 600 s.
  EXPECT_EQ(restored, 2);
  // Ten alerts make up the rest, one every 40 s from 0 s to 360 s. The alert at 400 s finds the
  // quota full, and the last poll is at 580 s, before the first mail leaves the 600 s window.
  EXPECT_EQ(got.size(), 12u);
  std::lock_guard lk(m_);
  EXPECT_TRUE(std::any_of(logs_.begin(), logs_.end(), [](const std::string& l) {
    return l.rfind("[SMTP] Rate limit active: suppressed email \"[VordaAgent Alert]", 0) == 0;
  }));
}

TEST_F(NotifierTest, RateLimitDropsTheThirteenthButNotTheNoticeOrTheTest) {
  rules_.OnBatteryDelaySec = 0;
  // Each UID is a separate device with its own alert state, so each poll raises a new alert. The
  // clock stands still, so all thirteen fall into one window, and the limit is shared by the
  // devices rather than counted for each.
  for (int i = 0; i < 13; ++i) poll(snap("OB"), "UID-" + std::to_string(i));
  EXPECT_EQ(subjects().size(), 12u);
  DeviceSample d;
  d.Hostname = "GW-1";
  d.UpsName = "ups1";
  d.DeviceUID = "UID-1";
  d.Snapshot = snap("OB LB");
  n_->NotifyOsShutdownInitiated(creds_, rules_, d, "Battery at 10%", 60);
  EXPECT_TRUE(n_->SendTestEmail(creds_, ""));
  // There is no waitIdle before this check, so it relies on both calls having dispatched their
  // mail when they return. The empty host name passed to the test mail is replaced by WINDOWS-HOST
  // in the subject.
  EXPECT_EQ(subjects(), (std::vector<std::string>{"[VordaAgent SHUTDOWN] OS Auto-Shutdown Initiated on GW-1 (60s)",
                                                  "[VordaAgent] Test Email Notification (WINDOWS-HOST)"}));
}

TEST_F(NotifierTest, AlarmCooldownAndDetailChange) {
  // In seconds: overload at 0, overload with battery fault at 10, cleared at 10, the same fault at
  // 70 and 270. The fault was last mailed at 10, so 70 is only 60 s later and stays silent, while
  // 270 is 260 s later and is mailed again. Clearing the alarm at 70 sends nothing either.
  poll(snap("OL OVER"));
  clock_.advance(10s);
  poll(snap("OL OVER RB"));  // new detail: at once
  poll(snap("OL"));
  clock_.advance(60s);
  poll(snap("OL OVER RB"));  // same detail within 180 s: swallowed
  poll(snap("OL"));
  clock_.advance(200s);
  poll(snap("OL OVER RB"));
  const auto got = subjects();
  const std::vector<std::string> want{
      "[VordaAgent Alarm] UPS Overload \xE2\x80\x94 Model X (GW-1)",
      "[VordaAgent Alarm] UPS Overload, Replace Battery Fault \xE2\x80\x94 Model X (GW-1)", kRestored,
      "[VordaAgent Alarm] UPS Overload, Replace Battery Fault \xE2\x80\x94 Model X (GW-1)"};
  EXPECT_EQ(got, want);
}

TEST(DetectGeneralHardwareAlarm, Conditions) {
  struct Case {
    const char* status;
    MetricMap metrics;
    bool discharging, pending;
    const char* want;  // nullptr: none
  };
  // A bare ALARM flag is ignored while discharging with an alert pending, but counts once there is
  // alarm text, a second condition or nothing pending. The OFF flag hides the low voltage reading,
  // so 0.3 V is reported only without it. Several conditions are joined in a fixed order, not in
  // the order of the flags.
  const Case cases[] = {
      {"OB ALARM", {}, true, true, nullptr},
      {"OB ALARM", {{"ups.alarm", std::string(" fan ")}}, true, true, "Active Hardware Alarm (fan)"},
      {"OB ALARM OVER", {}, true, true, "UPS Overload, Active Hardware Alarm"},
      {"OB ALARM", {}, true, false, "Active Hardware Alarm"},
      {"OL OFF", {{"output.voltage", 0.3}}, false, false, "UPS Output Turned Off"},
      {"OL", {{"output.voltage", 0.3}}, false, false, "Output De-energized (0.3 V)"},
      {"OL BYPASS HB FSD", {}, false, false, "Bypass Mode Active, High Battery Voltage, Forced Shutdown Signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto [found, detail] = detectGeneralHardwareAlarm(snap(c.status, c.metrics), c.discharging, c.pending);
    EXPECT_EQ(found, c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(detail, c.want);
    }
  }
}

TEST(FormatDeviceTelemetryBlock, RuntimeAndNumbers) {
  // Runtimes are in seconds and shown in rounded minutes, at least one: 10 gives 1, 89 (1.48)
  // gives 1, 90 (1.5) gives 2. Zero and the two large values count as unknown. The charge is given
  // as padded text to show that it is trimmed, parsed and rounded from 87.6 to 88.
  const std::pair<MetricMap::mapped_type, std::string> runtimes[] = {
      {int64_t{65535}, "--"}, {int64_t{0}, "--"}, {int64_t{4'000'000}, "--"},
      {int64_t{10}, "1 min"}, {int64_t{89}, "1 min"}, {int64_t{90}, "2 min"}};
  for (const auto& [rt, want] : runtimes) {
    DeviceSample d;
    d.Snapshot = snap("OL", {{"battery.runtime", rt}, {"battery.charge", std::string(" 87.6 ")}});
    const std::string block = formatDeviceTelemetryBlock(d);
    EXPECT_NE(block.find("Battery Charge    : 88% (Est. Runtime: " + want + ")\n"), std::string::npos) << block;
    EXPECT_NE(block.find("Input / Output V  : -- / --\n"), std::string::npos) << block;
  }
}

TEST_F(NotifierTest, StatusSummaryAndDisabledSettings) {
  EXPECT_EQ(n_->StatusSummary(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(n_->SendTestEmail(creds_, "GW-1"));
  failNext_ = true;
  EXPECT_FALSE(n_->SendTestEmail(creds_, "GW-1"));
  auto [sentAt, err] = n_->StatusSummary();
  // The failed send keeps the time field filled and adds its error beside it. The next success
  // clears the error.
  EXPECT_EQ(sentAt.size(), 8u);
  EXPECT_EQ(err, "SMTP DATA command failed: 554 no");
  EXPECT_TRUE(n_->SendTestEmail(creds_, "GW-1"));
  EXPECT_EQ(n_->StatusSummary().second, "");
  (void)subjects();
  creds_.Enabled = false;
  // With no delay, this poll would send at once if mail were enabled, so the silence below comes
  // from the Enabled flag alone.
  rules_.OnBatteryDelaySec = 0;
  poll(snap("OB LB"));
  EXPECT_TRUE(subjects().empty());
}

}  // namespace
}  // namespace vorda::smtpnotify
