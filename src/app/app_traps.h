#pragma once
// The judgement a trap handler makes from the device's live read: the status it now has, and
// the summary and severity of the trap's event adjusted to it.

#include <string>

#include "collector/telemetry.h"
#include "trapreceiver/trap_decoder.h"

namespace vorda::app {

// The live status to keep: the probe's tokens, followed by the tokens of the last status that
// the probe cannot report (a NUT driver's CHRG, HB, CAL, ...), so that a device whose state did
// not change reads the same before and after. The charge direction (CHRG, DISCHRG) is dropped
// when the device moved between mains and battery. Empty when the probe read no status.
std::string liveStatusKeepingTokens(const std::string& lastStatus, const std::string& probeStatus);

// Whether two status texts name different token sets (order and letter case aside).
bool statusTokensDiffer(const std::string& a, const std::string& b);

struct TrapLiveView {
  std::string summary;
  std::string severity;
  std::string beforeStatus;  // raw status of the last snapshot, or empty
  std::string afterStatus;   // the live status to keep, or empty
  bool statusChanged = false;
};

// last: the device's latest snapshot (null when there is none); probe: what the live read gave.
TrapLiveView judgeTrapAgainstLiveState(const trapreceiver::DecodedTrap& decoded,
                                       const collector::TelemetrySnapshot* last, const collector::MetricMap& probe);

}  // namespace vorda::app
