#pragma once
// The diagnostics component: the support upload of one report, and the anonymous compatibility
// events with their once-per-run de-duplication.
//
// An upload happens only when asked: trigger "manual_ui" (the operator on the page; a 30 s
// cooldown after a successful one) or "cloud_mqtt" (a command that came through the paired
// cloud session; no cooldown). Any other trigger is refused and nothing is built or sent.
// Every failure is a result with success false and a sentence; transport errors are masked
// before the operator sees them. The anonymous events are sent only when the switch is on.
//
// Locking: mu_ guards the cooldown stamp and the sent-event hashes, and is never held across
// inventory, file or network work.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "diagnostics/anonymous.h"
#include "diagnostics/inventory.h"
#include "diagnostics/report.h"
#include "portal/portal.h"

namespace vorda::diagnostics {

inline constexpr std::string_view kTriggerManual = "manual_ui";
inline constexpr std::string_view kTriggerCloud = "cloud_mqtt";

// One POST to the portal (the portal client applies the address fallback); the answer's body
// is read up to the request's limit.
Result<portal::Answer> postJSONWithPortalFallback(portal::PortalClient* client, portal::Request request,
                                                  const std::string& serverURL, const std::string& body);

struct ManagerOptions {
  std::shared_ptr<portal::PortalClient> portal;  // null: nothing can be sent
  Clock* clock = nullptr;                         // null: the system clock
  InventorySources inventory;
  std::filesystem::path machineIdPath = "/etc/machine-id";
  std::chrono::seconds cooldownDuration{30};
};

struct AnonymousPayload {
  json::Json payload;
  std::string text;
  bool send = false;  // false: nothing left after de-duplication, or the writer failed
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});

  ReportUploadResult BuildAndUploadReport(const ReportBuildInput& in);

  void SubmitAnonymousEvents(bool enabled, const std::string& serverURL, const std::string& machineGUID,
                             const std::string& agentVersion, std::vector<AnonymousCompatibilityEvent> events);
  // Marks the kept events as sent (before any POST), so each goes out at most once per run.
  AnonymousPayload BuildAnonymousPayload(const std::string& machineGUID, const std::string& agentVersion,
                                         std::vector<AnonymousCompatibilityEvent> events);

  const InventorySources& inventory() const { return opts_.inventory; }
  const std::chrono::seconds cooldownDuration;

 private:
  ManagerOptions opts_;
  Clock& clock_;
  std::mutex mu_;
  struct {
    std::optional<SteadyTime> lastManualUpload;
    std::set<std::string> sentAnonHashes;
  } state_;  // mu_
};

}  // namespace vorda::diagnostics
