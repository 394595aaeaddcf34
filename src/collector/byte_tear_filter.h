#pragma once
// Guards USB readings against torn values: an analog metric that jumps by exactly one step of
// its high byte (256 raw units, or 25.6 in tenths) is replaced by its last clean value until the
// next reading confirms the new level. Keeps nothing on disk. Thread-safe (one lock).

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "collector/telemetry.h"
#include "common/clock.h"

namespace vorda::collector {

class UsbByteTearFilter {
 public:
  // A track older than this restarts: a reading after a long gap is taken as it is.
  static constexpr double kMaxGapSec = 45;

  explicit UsbByteTearFilter(Clock& clock);

  // Replaces torn analog metrics of snap in place. deviceKey may be empty: then the snapshot's
  // DeviceUID, else its UpsName.
  void SanitizeSnapshot(std::string_view deviceKey, TelemetrySnapshot& snap);
  void RemoveDevice(std::string_view deviceKey);
  void Reset();

  size_t trackedDevices() const;

  // Exposed for tests of the rules themselves.
  static bool isUsbAnalogTelemetryKey(std::string_view name);
  struct UsbNumber {
    bool isInt = false;
    bool ok = false;
    double value = 0;
  };
  static UsbNumber extractUsbNumeric(const MetricValue& v);
  static bool isUsbHex0100ByteTear(std::string_view name, double cleanVal, double curVal, bool bothInts);

 private:
  struct usbMetricTrack {
    double cleanVal = 0;
    MetricValue cleanRaw;
    bool cleanIsInt = false;
    bool hasPending = false;
    double pendingVal = 0;
  };
  struct usbDeviceTrack {
    double lastTS = 0;        // Unix seconds of the last snapshot
    SteadyTime lastSeen{};    // steady time of the last snapshot: decides the gap
    std::string lastStatus;
    std::map<std::string, usbMetricTrack> metrics;
  };

  Clock& clock_;
  mutable std::mutex mu;
  std::map<std::string, usbDeviceTrack, std::less<>> devices;
};

}  // namespace vorda::collector
