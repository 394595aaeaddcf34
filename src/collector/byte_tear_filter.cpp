/*
 * Holds back a sudden jump of about 25.6 or 256 in a device's analogue readings by putting the
 * last accepted value into the snapshot in its place. A device's first snapshot, or one after a
 * status change or a long gap, passes unaltered and becomes the baseline. Later readings are
 * compared with that baseline metric by metric, and a held level is accepted if the next reading
 * confirms it. The per-device tracks are shared by all calls and guarded by mu.
 */
#include "collector/byte_tear_filter.h"

#include <array>
#include <cmath>
#include <optional>

#include "collector/status.h"
#include "common/text.h"

namespace vorda::collector {

namespace {

// Absorbs binary rounding at the inclusive edges (255.6 - 230.0 is not exactly 25.6).
constexpr double kEps = 1e-9;


}  // namespace

UsbByteTearFilter::UsbByteTearFilter(Clock& clock) : clock_(clock) {}

bool UsbByteTearFilter::isUsbAnalogTelemetryKey(std::string_view rawName) {
  const std::string name = toLowerAscii(trimSpace(rawName));
  if (name.empty()) return false;
  for (std::string_view p : {"driver.", "server.", "device."}) {
    if (startsWith(name, p)) return false;
  }
  // Checked before the analogue list, since a name can fit both: "input.voltage.nominal" contains
  // ".voltage" but is a fixed setting, not a reading.
  static constexpr std::array<std::string_view, 18> kNever = {
      ".nominal", ".transfer.", ".min",   ".max",     ".low",      ".high",
      ".warning", ".delay",     ".timer", "runtime",  "beeper",    "status",
      "serial",   "vendorid",   "productid", "sensitivity", "source", "firmware"};
  for (std::string_view t : kNever) {
    if (name.find(t) != std::string::npos) return false;
  }
  // The leading dot ties a word to the start of a name part, so "ups.realpower" needs its own
  // entry beside ".power".
  static constexpr std::array<std::string_view, 8> kAnalog = {
      ".voltage", ".current", ".temperature", ".frequency", ".load", ".charge", ".realpower", ".power"};
  for (std::string_view t : kAnalog) {
    if (name.find(t) != std::string::npos) return true;
  }
  return false;
}

UsbByteTearFilter::UsbNumber UsbByteTearFilter::extractUsbNumeric(const MetricValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return {true, true, static_cast<double>(*i)};
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return {};
    return {false, true, *d};
  }
  const std::string text = trimSpace(std::get<std::string>(v));
  if (text.empty()) return {};
  // Text with a decimal point counts as non-integer even when whole, so "230.0" is left out of the
  // 256 test. Text without one that is no integer, such as "1e3", still gets the float parse.
  if (text.find('.') == std::string::npos) {
    if (auto i = parseInt64(text)) return {true, true, static_cast<double>(*i)};
  }
  if (auto d = parseFloat64(text); d && std::isfinite(*d)) return {false, true, *d};
  return {};
}

bool UsbByteTearFilter::isUsbHex0100ByteTear(std::string_view name, double cleanVal, double curVal,
                                            bool bothInts) {
  const std::string lower = toLowerAscii(name);
  // A voltage falling to (near) zero is a real outage, never a tear.
  if ((startsWith(lower, "input.") || startsWith(lower, "output.")) &&
      lower.find("voltage") != std::string::npos && curVal <= 5) {
    return false;
  }
  const double d = std::fabs(curVal - cleanVal);
  // Applies to integers as well: a fall from 230 to 204 differs by 26, inside 23.6 to 27.6, and
  // counts as a tear. The 256 test below needs both values to be integers.
  if (std::fabs(d - 25.6) <= 2 + kEps) return true;
  return bothInts && std::fabs(d - 256) <= 3 + kEps;
}

void UsbByteTearFilter::SanitizeSnapshot(std::string_view deviceKey, TelemetrySnapshot& snap) {
  // The key falls back to the identifier and then the slot name; a snapshot with none of them
  // passes unfiltered.
  std::string key(deviceKey);
  if (key.empty()) key = snap.DeviceUID;
  if (key.empty()) key = snap.UpsName;
  if (key.empty()) return;

  if (!snap.OnlineCommunication || !snap.Metrics || snap.Metrics->empty()) {
    // RemoveDevice locks mu itself, so this has to come before the lock below. The next usable
    // snapshot then starts a new baseline.
    RemoveDevice(key);
    return;
  }
  MetricMap& metrics = *snap.Metrics;

  const double ts = (snap.Timestamp > 0 && std::isfinite(snap.Timestamp)) ? snap.Timestamp
                                                                           : clock_.unixSeconds();
  std::string status;
  if (snap.Status) {
    status = trimSpace(snap.Status->Raw);
  } else if (auto it = metrics.find("ups.status"); it != metrics.end()) {
    status = trimSpace(metricAsText(it->second));
  }

  std::lock_guard lk(mu);
  const SteadyTime now = clock_.steadyNow();
  auto it = devices.find(key);
  // The gap is measured on the steady clock, so a wall-clock step cannot keep a stale track
  // alive or end a fresh one. Whatever the poll interval, this is a plain comparison of
  // durations (no division, no overflow); intervals above the gap simply never filter.
  const bool stale = it != devices.end() &&
                     std::chrono::duration<double>(now - it->second.lastSeen).count() > kMaxGapSec;
  // Readings may really jump when the status changes, so old values are no measure for the new
  // state. The whole track is replaced, including any level waiting for confirmation.
  if (it == devices.end() || status != it->second.lastStatus || stale) {
    usbDeviceTrack track;
    track.lastTS = ts;
    track.lastSeen = now;
    track.lastStatus = status;
    for (const auto& [name, value] : metrics) {
      if (!isUsbAnalogTelemetryKey(name)) continue;
      const UsbNumber n = extractUsbNumeric(value);
      if (!n.ok) continue;
      track.metrics.emplace(name, usbMetricTrack{n.value, value, n.isInt, false, 0});
    }
    devices.insert_or_assign(std::move(key), std::move(track));
    return;
  }

  usbDeviceTrack& track = it->second;
  track.lastTS = ts;
  track.lastSeen = now;
  track.lastStatus = status;
  for (auto& [name, value] : metrics) {
    if (!isUsbAnalogTelemetryKey(name)) continue;
    const UsbNumber cur = extractUsbNumeric(value);
    if (!cur.ok) continue;
    auto mt = track.metrics.find(name);
    // A metric that first appears later has nothing to be compared with, so its first reading is
    // accepted.
    if (mt == track.metrics.end()) {
      track.metrics.emplace(name, usbMetricTrack{cur.value, value, cur.isInt, false, 0});
      continue;
    }
    usbMetricTrack& m = mt->second;
    if (m.hasPending) {
      // A held level waits for one reading only. With 230.0 accepted and 204.4 held, a following
      // 205.0 is within 2.5 of it and becomes the new level; 230.1 is not, and goes through the
      // ordinary test against 230.0.
      m.hasPending = false;
      if (std::fabs(cur.value - m.pendingVal) <= 2.5 + kEps) {
        // The next reading confirmed the new level.
        m.cleanVal = cur.value;
        m.cleanRaw = value;
        m.cleanIsInt = cur.isInt;
        continue;
      }
    }
    if (isUsbHex0100ByteTear(name, m.cleanVal, cur.value, cur.isInt && m.cleanIsInt)) {
      m.hasPending = true;
      m.pendingVal = cur.value;
      // The stored raw value goes out, not the parsed number, so the metric keeps its type and
      // text form. The clean value stays as it was, ready for the next comparison.
      value = m.cleanRaw;
    } else {
      m.cleanVal = cur.value;
      m.cleanRaw = value;
      m.cleanIsInt = cur.isInt;
    }
  }
}

void UsbByteTearFilter::RemoveDevice(std::string_view deviceKey) {
  if (deviceKey.empty()) return;
  std::lock_guard lk(mu);
  if (auto it = devices.find(deviceKey); it != devices.end()) devices.erase(it);
}

void UsbByteTearFilter::Reset() {
  std::lock_guard lk(mu);
  devices.clear();
}

size_t UsbByteTearFilter::trackedDevices() const {
  std::lock_guard lk(mu);
  return devices.size();
}

}  // namespace vorda::collector
