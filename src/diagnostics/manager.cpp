/*
 * Decides when diagnostic data may leave the machine and sends it through the portal client. A
 * support report passes a trigger check and a cooldown, is built by BuildReport, posted, and the
 * answer is reduced to a reference code for the operator. Anonymous events are first stripped of
 * those already seen in this run, then posted without looking at the answer. Both paths share one
 * mutex, taken only for short looks at the cooldown stamp or the hash set.
 */
#include "diagnostics/manager.h"

#include <cmath>

#include "common/gofmt.h"
#include "common/text.h"
#include "diagnostics/sanitize.h"

namespace vorda::diagnostics {

Result<portal::Answer> postJSONWithPortalFallback(portal::PortalClient* client, portal::Request request,
                                                  const std::string& serverURL, const std::string& body) {
  // A missing client becomes an ordinary error, so callers treat it like a failed connection.
  if (!client) return fail("the cloud portal client is not available");
  return client->Send(request, serverURL, body);
}

// The initialisers depend on the member order in the class: cooldownDuration is read before
// options is moved from, and clock_ must use opts_ because options is empty-handed by then. A
// clock passed in has to outlive the manager.
Manager::Manager(ManagerOptions options)
    : cooldownDuration(options.cooldownDuration),
      opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : SystemClock::instance()) {}

namespace {

ReportUploadResult failed(std::string message) {
  ReportUploadResult r;
  r.message = std::move(message);
  return r;
}

}  // namespace

ReportUploadResult Manager::BuildAndUploadReport(const ReportBuildInput& in) {
  const std::string trigger = trimSpace(in.Trigger);
  // A blank trigger counts as the operator's, which agrees with BuildReport writing "manual_ui"
  // for it.
  const bool manual = trigger.empty() || equalFoldAscii(trigger, kTriggerManual);
  if (!manual && !equalFoldAscii(trigger, kTriggerCloud)) {
    return failed("Diagnostic reports are sent only on the operator's request or a cloud command.");
  }
  if (manual) {
    std::lock_guard lk(mu_);
    if (state_.lastManualUpload) {
      // The steady clock keeps a change of the system time from stretching or skipping the wait.
      const double elapsed = std::chrono::duration<double>(clock_.steadyNow() - *state_.lastManualUpload).count();
      const double cooldown = std::chrono::duration<double>(cooldownDuration).count();
      if (elapsed < cooldown) {
        // The fraction is dropped and one added, so the wait is never understated: with a 30 s
        // cooldown and 12.4 s gone, 17.6 becomes 18.
        const long long remaining = std::max<long long>(1, static_cast<long long>(std::trunc(cooldown - elapsed)) + 1);
        return failed(gofmt("Please wait %d seconds before sending another diagnostic report.", remaining));
      }
    }
  }

  ReportEnvironment env;
  env.inventory = opts_.inventory;
  env.machineIdPath = opts_.machineIdPath;
  env.now = clock_.now();
  auto report = BuildReport(in, env);
  if (!report) return failed("Failed to build diagnostic report: " + report.error().message());

  auto answer = postJSONWithPortalFallback(opts_.portal.get(), portal::Request::DiagnosticsReport, in.ServerURL, *report);
  if (!answer) {
    return failed("Could not reach VordaCloud diagnostic service: " + SanitizeDiagnosticText(answer.error().message()));
  }
  if (answer->status < 200 || answer->status > 299) return failed(extractDiagErrorMessage(answer->status, answer->body));

  std::string reference;
  std::string receivedAt;
  // A 2xx status already means success. A body that is not a JSON object just leaves the reference
  // empty, and the operator then sees "DIAG-OK".
  if (auto parsed = json::parse(answer->body); parsed && parsed->is_object()) {
    const json::Json& obj = *parsed;
    auto member = [](const json::Json& o, std::string_view key) -> std::string {
      if (!o.is_object()) return {};
      for (auto it = o.begin(); it != o.end(); ++it) {
        if (equalFoldAscii(it.key(), key) && it->is_string()) return trimSpace(it->get<std::string>());
      }
      return {};
    };
    const json::Json* data = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFoldAscii(it.key(), "data") && it->is_object()) data = &it.value();
    }
    // The reference is looked for as report_id, then data.report_id, then id. Only strings count:
    // {"data":{"report_id":"R-1"}} gives "R-1", while a numeric id is passed over.
    reference = member(obj, "report_id");
    receivedAt = member(obj, "received_at");
    if (reference.empty() && data) {
      reference = member(*data, "report_id");
      if (receivedAt.empty()) receivedAt = member(*data, "received_at");
    }
    if (reference.empty()) reference = member(obj, "id");
  }
  // Stamped only here, after a 2xx answer, so a failed attempt can be repeated at once. The
  // cooldown runs from the end of the upload.
  if (manual) {
    std::lock_guard lk(mu_);
    state_.lastManualUpload = clock_.steadyNow();
  }
  ReportUploadResult ok;
  ok.success = true;
  ok.report_id = reference.empty() ? "DIAG-OK" : reference;
  ok.received_at = receivedAt;
  ok.message = gofmt(
      "Diagnostic report sent successfully. Support Reference ID: %s \u2014 Please share this code with support.",
      ok.report_id);
  return ok;
}

AnonymousPayload Manager::BuildAnonymousPayload(const std::string& machineGUID, const std::string& agentVersion,
                                                std::vector<AnonymousCompatibilityEvent> events) {
  AnonymousPayload out;
  std::vector<AnonymousCompatibilityEvent> kept;
  {
    std::lock_guard lk(mu_);
    for (auto& e : events) {
      // Normalising comes before hashing, so events that differ only in what it evens out count as
      // the same one.
      AnonymousCompatibilityEvent n = normaliseAnonEvent(std::move(e));
      // The insert tests and marks in one step under the lock, so two threads cannot both keep the
      // same event. The mark stays even if writing or sending fails later.
      if (state_.sentAnonHashes.insert(computeAnonEventDedupeHash(n)).second) kept.push_back(std::move(n));
    }
  }
  if (kept.empty()) return out;
  json::Json p = json::Json::object();
  p["schema"] = kAnonSchema;
  p["install_hash"] = ComputeInstallHash(machineGUID, opts_.machineIdPath);
  const std::string version = trimSpace(agentVersion);
  p["agent_version"] = version.empty() ? "1.0" : version;
  p["os_platform"] = ReadHostOSVersionInfo(opts_.inventory).platformTag;
  p["events"] = json::Json::array();
  for (const auto& e : kept) p["events"].push_back(toJson(e));
  try {
    // Invalid UTF-8 is replaced instead of throwing, so one bad string does not lose the whole
    // batch.
    out.text = p.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    return out;
  }
  out.payload = std::move(p);
  out.send = true;
  return out;
}

void Manager::SubmitAnonymousEvents(bool enabled, const std::string& serverURL, const std::string& machineGUID,
                                    const std::string& agentVersion, std::vector<AnonymousCompatibilityEvent> events) {
  // The switch must be tested before building, because BuildAnonymousPayload marks events as sent;
  // otherwise events seen while it is off would be missing after it is turned on.
  if (!enabled || events.empty()) return;
  const AnonymousPayload payload = BuildAnonymousPayload(machineGUID, agentVersion, std::move(events));
  if (!payload.send) return;
  // The answer, its status and any error are of no use to anyone: nothing is shown or retried.
  (void)postJSONWithPortalFallback(opts_.portal.get(), portal::Request::AnonymousEvents, serverURL, payload.text);
}

}  // namespace vorda::diagnostics
