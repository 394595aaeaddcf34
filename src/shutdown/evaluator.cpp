/*
 * Turns each UPS sample into a decision: do nothing, log, schedule a shutdown or cancel one. A
 * sample's raw metrics are first reduced to checked values, which are then compared with the
 * configured limits or with the conditions for restored power. Evaluate keeps its state between
 * calls, because both scheduling and cancelling need two agreeing samples a minimum time apart. It
 * only returns the decision and a banner text; carrying out the shutdown or the cancellation is
 * left to the caller.
 */
#include "shutdown/evaluator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::shutdown {

using namespace std::chrono_literals;

namespace {

// The order has no effect, since the largest reading wins. pv.voltage counts as an input too: with
// input.voltage at 0 and pv.voltage at 300, the input reads as 300 V and not as lost.
constexpr const char* kInputKeys[] = {"input.voltage",     "input.L1-N.voltage", "input.L2-N.voltage",
                                      "input.L3-N.voltage", "input.L1.voltage",   "input.L2.voltage",
                                      "input.L3.voltage",   "pv.voltage"};
constexpr const char* kOutputKeys[] = {"output.voltage",     "output.L1-N.voltage", "output.L2-N.voltage",
                                       "output.L3-N.voltage", "output.L1.voltage",   "output.L2.voltage",
                                       "output.L3.voltage"};

// Points into the map, so the result lives no longer than the map does. Null stands for a missing
// key, which parseMetricFloat takes as "no value".
const collector::MetricValue* metric(const collector::MetricMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The largest of the keys' values from 0 up to but not including 10000.
template <size_t N>
bool largestVoltage(const collector::MetricMap& m, const char* const (&keys)[N], double& out) {
  bool have = false;
  for (const char* k : keys) {
    double v = 0;
    // Readings that are missing, unreadable or out of range are skipped, not treated as 0. Phases
    // at 0, 0 and 231 V give 231, so one live phase is enough for the input to count as present.
    if (!parseMetricFloat(metric(m, k), v) || v < 0 || v >= 10000) continue;
    if (!have || v > out) out = v;
    have = true;
  }
  return have;
}

// Numbers become their decimal text, so a status reported as 3 is compared as "3" and matches none
// of the words looked for.
std::string textForm(const collector::MetricValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return gofmt("%v", std::get<double>(v));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

double secondsBetween(SampleTime from, SampleTime to) { return std::chrono::duration<double>(to - from).count(); }

}  // namespace

// Writes `out` only on success, so a caller's earlier value survives a refused metric. Infinite
// and NaN values are refused in either form, which keeps them out of the later comparisons.
bool parseMetricFloat(const collector::MetricValue* v, double& out) {
  if (!v) return false;
  if (const auto* i = std::get_if<int64_t>(v)) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const auto* d = std::get_if<double>(v)) {
    if (!std::isfinite(*d)) return false;
    out = *d;
    return true;
  }
  const std::string t = trimSpace(std::get<std::string>(*v));
  if (t.empty()) return false;
  // strtod sets errno only on failure, so a stale ERANGE from an earlier call would make a good
  // number look out of range.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole text must be a number: "230 V" stops at the blank and is refused.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(d)) return false;
  // Decimal numbers only: strtod also takes hexadecimal, "inf" and "nan".
  for (char c : t) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  }
  out = d;
  return true;
}

physicalTelemetry extractPhysicalTelemetry(const SampleInput& in) {
  physicalTelemetry t;
  const collector::MetricMap& m = in.Metrics;
  t.hasInput = largestVoltage(m, kInputKeys, t.inputV);
  t.hasOutput = largestVoltage(m, kOutputKeys, t.outputV);
  // A missing output voltage counts as alive and normal, so a UPS that does not report one can
  // still be judged. An output of 80 V is alive but not normal: it can be discharging, yet it
  // cannot confirm a restoration.
  t.outputAlive = !in.FlagOfflineOff && (!t.hasOutput || t.outputV >= 50);
  t.outputNormal = !in.FlagOfflineOff && (!t.hasOutput || t.outputV >= 100);
  double v = 0;
  if (parseMetricFloat(metric(m, "battery.charge"), v) && v >= 0 && v <= 100) {
    t.hasCharge = true;
    t.charge = v;
  }
  // A runtime of 0 or of exactly 65535 counts as not reported, so neither can trip the runtime
  // limit.
  if (parseMetricFloat(metric(m, "battery.runtime"), v) && v > 0 && v < 3'900'000 && v != 65535) {
    t.hasRuntime = true;
    t.runtimeSec = v;
  }
  if (parseMetricFloat(metric(m, "battery.current"), v) && v > -5000 && v < 5000) {
    t.hasCurrent = true;
    t.batteryCurrent = v;
  }
  t.lowBattery = in.FlagLowBattery;
  for (const auto& [name, value] : m) {
    const std::string lower = toLowerAscii(name);
    // Matched by ending and without regard to case, since the names vary in front. With several
    // counters the largest is kept, so one that stands at 0 cannot hide another that is running.
    if (endsWith(lower, "secondsonbattery") || lower == "battery.runtime.elapsed") {
      if (parseMetricFloat(&value, v) && v >= 0 && v < 10'000'000) {
        if (!t.hasSecOnBatt || v > t.secOnBatt) t.secOnBatt = v;
        t.hasSecOnBatt = true;
      }
    }
    if (!t.lowBattery && lower.find("batterystatus") != std::string::npos) {
      const std::string text = toLowerAscii(textForm(value));
      if (text.find("low") != std::string::npos || text.find("depleted") != std::string::npos) t.lowBattery = true;
    }
  }
  return t;
}

std::string summary(const physicalTelemetry& t) {
  const std::string in = t.hasInput ? gofmt("%.0fV", t.inputV) : "n/a";
  const std::string out = t.hasOutput ? gofmt("%.0fV", t.outputV) : "n/a";
  const std::string batt = t.hasCharge ? gofmt("%.0f%%", t.charge) : "n/a";
  const std::string secs = t.hasSecOnBatt && t.secOnBatt > 0 ? gofmt(", SecOnBatt=%.0fs", t.secOnBatt) : "";
  return gofmt("In=%s, Out=%s, Batt=%s%s", in, out, batt, secs);
}

// Returns the first limit reached, or an empty text for none. Limits are inclusive, and a
// percentage or runtime limit of 0 or less switches that check off. With RuntimeMin 5, a runtime
// of 300 s is a breach (300 <= 5 * 60) and 301 s is not. It does not look at whether the UPS is on
// battery; Evaluate calls it only after establishing that.
std::string evaluateThresholdBreach(const ShutdownConfig& cfg, const physicalTelemetry& t) {
  if (cfg.BatteryPct > 0 && t.hasCharge && t.charge <= cfg.BatteryPct) {
    return gofmt("Battery charge %.0f%% reached threshold %.0f%% (%s)", t.charge, cfg.BatteryPct, summary(t));
  }
  if (cfg.RuntimeMin > 0 && t.hasRuntime && t.runtimeSec <= cfg.RuntimeMin * 60) {
    return gofmt("Remaining runtime %.1f min reached threshold %.0f min (%s)", t.runtimeSec / 60, cfg.RuntimeMin,
                 summary(t));
  }
  if (cfg.OnLowBattery && t.lowBattery) return gofmt("Hardware Low Battery signal active during discharge (%s)", summary(t));
  return {};
}

// Reads the settings from the first argument. A field that is left out keeps the default of
// ShutdownConfig, while one of the wrong type, null included, refuses the whole set. Ranges are
// not checked here; Evaluate raises a short delay itself.
Result<ShutdownConfig> shutdownConfigFromPage(const json::Json& args) {
  ShutdownConfig c;
  if (!args.is_array() || args.empty() || !args[0].is_object()) return fail("Invalid Auto-Shutdown settings.");
  const json::Json& o = args[0];
  const auto field = [&o](const char* key, auto& out, bool (json::Json::*isType)() const noexcept) -> Status {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!((*it).*isType)()) return fail(gofmt("Invalid value for %s.", key));
    out = it->template get<std::decay_t<decltype(out)>>();
    return {};
  };
  // The delay must be a JSON integer, so 10.5 is refused, while the percentage and the minutes may
  // be fractions. When several fields are wrong, the first in this order is reported.
  for (Status st : {field("auto_shutdown_enabled", c.Enabled, &json::Json::is_boolean),
                    field("shutdown_on_lb_flag", c.OnLowBattery, &json::Json::is_boolean),
                    field("shutdown_battery_pct", c.BatteryPct, &json::Json::is_number),
                    field("shutdown_runtime_min", c.RuntimeMin, &json::Json::is_number),
                    field("shutdown_delay_sec", c.DelaySec, &json::Json::is_number_integer),
                    field("shutdown_target_device_uid", c.TargetDeviceUID, &json::Json::is_string)}) {
    if (!st) return fail(st.error());
  }
  return c;
}

// A count of 0 is what makes the next breach start again at 1/2, with its own start time.
void Evaluator::clearBreach() {
  breachCount_ = 0;
  firstBreachAt_ = {};
}

void Evaluator::clearRestore() {
  restoreCount_ = 0;
  firstRestoreAt_ = {};
}

Decision Evaluator::withBanner(Decision d) const {
  d.Banner = Banner();
  return d;
}

// Forgets the schedule and both confirmations but keeps the discharge and runtime memory. A breach
// that persists therefore starts over at 1/2 and can schedule again once confirmed.
void Evaluator::ResetManualCancel() {
  shutdownScheduled_ = false;
  clearBreach();
  clearRestore();
  banner_ = kCancelledManually;
}

// Every reported value must agree; a missing input voltage, counter or current does not block.
// This is stricter than "not discharging": an input of 70 V is above the 50 V that counts as lost
// but below the 100 V needed here, so on its own it neither shows a discharge nor cancels a
// shutdown.
bool powerRestored(const physicalTelemetry& t, const SampleInput& in) {
  return t.outputNormal && (!t.hasInput || t.inputV >= 100) && (!t.hasSecOnBatt || t.secOnBatt <= 0) &&
         (!t.hasCurrent || t.batteryCurrent > -0.5) && !in.FlagOnBattery && !in.FlagDischarging;
}

// Judges a single sample without the two-step confirmation and without touching any state. Silence
// answers true: lost communication is no proof that power came back.
bool scheduledShutdownStillCalledFor(const SampleInput& in) {
  if (!in.OnlineCommunication || in.Metrics.empty()) return true;
  return !powerRestored(extractPhysicalTelemetry(in), in);
}

Decision Evaluator::Evaluate(const ShutdownConfig& cfg, SampleInput in) {
  if (in.Now == SampleTime{}) in.Now = std::chrono::steady_clock::now();
  // With a delay of 60 s and a poll of 30 s, a breach must last 30 s and a restoration min(60 / 3,
  // 30) = 20 s. Keeping the restore window within a third of the delay leaves time to confirm it
  // before the countdown ends. A poll interval below 3 is taken as 5.
  const int64_t delay = std::max<int64_t>(cfg.DelaySec, 10);
  const int64_t poll = in.PollIntervalSec < 3 ? 5 : in.PollIntervalSec;
  const int64_t confirmWindow = std::max<int64_t>(poll, 8);
  const int64_t restoreWindow = std::max<int64_t>(std::min<int64_t>(delay / 3, poll), 3);

  const std::string target = trimSpace(cfg.TargetDeviceUID);
  if (!cfg.Enabled || target.empty()) {
    clearBreach();
    clearRestore();
    wasDischarging_ = false;
    commLostLogged_ = false;
    drainKnown_ = false;
    // A shutdown that is already scheduled keeps its banner, as switching the settings off here
    // does not end the schedule.
    if (!shutdownScheduled_) banner_ = kStandingBy;
    return withBanner({});
  }
  if (target != trackedUID_) {
    // Counts, times and runtime belong to one UPS. Without this reset, the first breach of the new
    // target could pass as the second confirmation of the old one's.
    trackedUID_ = target;
    clearBreach();
    clearRestore();
    wasDischarging_ = false;
    commLostLogged_ = false;
    drainKnown_ = false;
  }
  const std::string& name = in.UpsName;

  // Breach handling shared by answered readings and by a silence that drains the battery.
  const auto breach = [&](const std::string& reason) -> Decision {
    if (breachCount_ == 0) {
      breachCount_ = 1;
      firstBreachAt_ = in.Now;
      banner_ = gofmt("Pending confirmation (1/2): %s — verifying next sample...", reason);
      Decision d;
      d.Action = ActionLogOnly;
      d.Reason = reason;
      d.LogMessage = gofmt("Threshold Confirmation 1/2 on %s: %s (holding >=%ds for 2nd fresh sample)", name, reason,
                           confirmWindow);
      return withBanner(std::move(d));
    }
    const double elapsed = secondsBetween(firstBreachAt_, in.Now);
    // Too early to confirm, but the first breach and its time stay. With a window of 8 s and
    // samples every 5 s, a breach at 0 s is noted, the one at 5 s is passed over and the one at 10
    // s schedules.
    if (elapsed < static_cast<double>(confirmWindow)) return withBanner({});
    breachCount_ = 2;
    // From here on Evaluate looks only for a restoration, so the same breach is not scheduled
    // twice.
    shutdownScheduled_ = true;
    clearRestore();
    banner_ = gofmt("Shutdown scheduled in %ds (Confirmed 2/2): %s", delay, reason);
    Decision d;
    d.Action = ActionSchedule;
    d.Reason = reason;
    d.DelaySec = delay;
    d.LogMessage =
        gofmt("Threshold Confirmed 2/2 on %s after %.1fs! Initiating system shutdown in %ds (%s)", name, elapsed, delay,
              reason);
    return withBanner(std::move(d));
  };

  if (!in.OnlineCommunication || in.Metrics.empty()) {
    Decision first;
    // Logged once per outage; the next answered sample arms it again. Silence clears neither
    // confirmation count, so a pending 1/2 is still pending when readings return.
    if (!commLostLogged_) {
      commLostLogged_ = true;
      first.LogMessage = gofmt(
          "Communication interrupted with target UPS %s — holding Auto-Shutdown state until fresh telemetry arrives.",
          name);
      if (!shutdownScheduled_) banner_ = first.LogMessage;
      first.Action = ActionLogOnly;
    }
    // Silence after an answered reading on battery: the battery keeps draining unseen, so the
    // silence itself counts toward the runtime limit.
    if (!shutdownScheduled_ && drainKnown_) {
      // Measured from the last runtime reading, not from the previous call, so the estimate falls
      // as the silence lasts. With 600 s left at that reading and a limit of 5 min, 240 s of
      // silence leave 360 s, and 300 s leave 300 s, which is a breach. Without a runtime limit,
      // the estimate has to run down to 0.
      const double silentFor = secondsBetween(drainAt_, in.Now);
      const double estimate = drainRuntimeSec_ - silentFor;
      const double limit = cfg.RuntimeMin > 0 ? cfg.RuntimeMin * 60 : 0;
      if (estimate <= limit) {
        const std::string reason = gofmt(
            "Estimated remaining runtime %.1f min reached threshold %.0f min (no telemetry from %s for %.0fs while on "
            "battery)",
            std::max(estimate, 0.0) / 60, std::max(cfg.RuntimeMin, 0.0), name, silentFor);
        Decision d = breach(reason);
        // The first silent sample can also be a breach; a decision carries one message, so the two
        // are joined.
        if (!first.LogMessage.empty() && d.Action == ActionLogOnly) d.LogMessage = first.LogMessage + " " + d.LogMessage;
        // The breach is still waiting for its window and has nothing to log, so the notice of the
        // lost communication is passed on in its place.
        if (!first.LogMessage.empty() && d.Action == ActionNone) {
          d.Action = ActionLogOnly;
          d.LogMessage = first.LogMessage;
        }
        return d;
      }
    }
    return withBanner(std::move(first));
  }

  commLostLogged_ = false;
  const physicalTelemetry t = extractPhysicalTelemetry(in);
  const std::string sum = summary(t);

  if (shutdownScheduled_) {
    const bool restored = powerRestored(t, in);
    if (restored && restoreCount_ == 0) {
      restoreCount_ = 1;
      firstRestoreAt_ = in.Now;
      banner_ = gofmt("Mains & output voltage detected (1/2: %s) — verifying stability before cancelling shutdown...",
                      sum);
      Decision d;
      d.Action = ActionLogOnly;
      d.LogMessage = gofmt("Power & output restoration 1/2 on %s (%s) — awaiting 2nd fresh sample", name, sum);
      return withBanner(std::move(d));
    }
    if (restored) {
      if (secondsBetween(firstRestoreAt_, in.Now) < static_cast<double>(restoreWindow)) return withBanner({});
      shutdownScheduled_ = false;
      clearBreach();
      clearRestore();
      wasDischarging_ = false;
      // The old runtime no longer applies on mains; if it stayed, a later silence would be counted
      // as battery drain.
      drainKnown_ = false;
      banner_ = gofmt(
          "Mains input and output voltage restored (Confirmed 2/2: %s) — scheduled system shutdown was cancelled "
          "automatically.",
          sum);
      Decision d;
      d.Action = ActionCancel;
      d.LogMessage = banner_;
      return withBanner(std::move(d));
    }
    // One sample that does not confirm the restoration drops the 1/2, so the two good samples must
    // have no bad one between them.
    if (restoreCount_ == 1) {
      clearRestore();
      Decision d;
      d.Action = ActionLogOnly;
      d.LogMessage =
          gofmt("Mains/output restoration was not sustained on %s (%s) — keeping scheduled shutdown active.", name, sum);
      return withBanner(std::move(d));
    }
    return withBanner({});
  }

  // One sign of discharge is enough, provided that the output is still alive. An input of 0 V with
  // an output of 230 V qualifies even if the UPS sets no flag.
  const bool discharging = t.outputAlive && ((t.hasInput && t.inputV <= 50) || (t.hasSecOnBatt && t.secOnBatt > 0) ||
                                             (t.hasCurrent && t.batteryCurrent <= -0.5) || in.FlagOnBattery ||
                                             in.FlagDischarging);
  if (discharging) {
    if (t.hasRuntime) {
      // Time and runtime are stored as a pair. A sample without a runtime leaves both alone, so
      // the estimate during a silence still counts from the moment its runtime was read.
      drainKnown_ = true;
      drainAt_ = in.Now;
      drainRuntimeSec_ = t.runtimeSec;
    }
    const std::string reason = evaluateThresholdBreach(cfg, t);
    if (!reason.empty()) {
      // Set before returning, so that the return to mains is logged even if the very first
      // discharge sample was a breach.
      wasDischarging_ = true;
      return breach(reason);
    }
    Decision d;
    if (breachCount_ > 0) {
      d.LogMessage = gofmt("Threshold reading cleared before 2/2 confirmation on %s (%s) — continuing discharge watch.",
                           name, sum);
      // A breach has to hold in each answered sample until it is confirmed. With a limit of 20%,
      // charges of 20, 21 and 20 start at 1/2 twice and schedule nothing.
      clearBreach();
    } else if (!wasDischarging_) {
      d.LogMessage =
          gofmt("Power loss / battery discharge detected on %s (%s) — watching shutdown thresholds.", name, sum);
    }
    wasDischarging_ = true;
    banner_ = gofmt("On battery discharge (%s) — monitoring shutdown thresholds.", sum);
    if (!d.LogMessage.empty()) d.Action = ActionLogOnly;
    return withBanner(std::move(d));
  }

  // Silence that follows a sample without discharge must not count as drain, so the stored runtime
  // is dropped.
  drainKnown_ = false;
  Decision d;
  // Only the change is logged; further samples of this kind find both values cleared and stay
  // quiet.
  if (breachCount_ > 0 || wasDischarging_) {
    d.LogMessage = gofmt("Mains input and output normal on %s (%s) — Auto-Shutdown standing by.", name, sum);
    d.Action = ActionLogOnly;
  }
  clearBreach();
  wasDischarging_ = false;
  banner_ = "Standing by (Mains input & output normal).";
  return withBanner(std::move(d));
}

}  // namespace vorda::shutdown
