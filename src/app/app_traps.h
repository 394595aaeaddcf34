#pragma once
// The judgement a trap handler makes from the device's live read: the status it now has, and
// the summary and severity of the trap's event adjusted to it.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/telemetry.h"
#include "trapreceiver/trap_decoder.h"
#include "trapreceiver/trap_receiver.h"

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

// Accepted traps waiting for their device's live read, one queue per device (slot name). At
// most one worker runs per device: it takes everything queued, reads the device once and
// handles those traps with that reading, one after another. Traps that arrive during the read
// wait for the next one, so each trap is judged by a read that began after it arrived, and a
// busy or slow device costs one read at a time however many traps it sends. A queue holds at
// most kMaxWaiting traps; further ones are refused (counted) until the worker takes them.
class DeviceTrapQueues {
 public:
  static constexpr std::size_t kMaxWaiting = 256;

  struct Item {
    std::shared_ptr<const trapreceiver::IncomingTrapEvent> ev;
    std::size_t device = 0;  // index into ev->MatchedDevs
    // Devices of the trap still to be handled; the last one asks for the fast poll.
    std::shared_ptr<std::atomic<std::size_t>> devicesLeft;
  };
  enum class Offer { StartWorker, Queued, Refused };
  Offer offer(const std::string& slot, Item item);

  struct Batch {
    std::vector<Item> items;  // empty: the worker ends (the next offer starts a new one)
    std::size_t refused = 0;  // traps refused since the last take
  };
  Batch take(const std::string& slot);
  // The worker could not be started: its queue is given back, emptied.
  std::vector<Item> abandon(const std::string& slot);

 private:
  struct Queue {
    bool worker = false;
    std::vector<Item> waiting;
    std::size_t refused = 0;
  };
  std::mutex mu_;
  std::map<std::string, Queue> queues_;  // only devices with a worker or waiting traps
};

}  // namespace vorda::app
