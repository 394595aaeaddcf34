/*
 * Looks up, adds and re-checks the UDP rule for the trap port, and words the reason a bind failed.
 * EnsureFirewallRule adds the rule in this process when it is already root; otherwise it starts
 * the agent's own program as root and then reads the rule state again. Ports outside 1..65535 are
 * turned away before a rule is looked up or written.
 */
#include "trapreceiver/trap_firewall.h"

#include <cerrno>
#include <filesystem>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::trapreceiver {
namespace {

bool validPort(int port) { return port >= 1 && port <= 65535; }

// pkexec: 126 when the operator dismissed the prompt or is not authorised, 127 when no one could
// authenticate (no agent, wrong password).
bool consentRefused(const platform::RunResult& r) {
  // -1 is treated like a refusal too, so EnsureFirewallRule stops there and does not look at the
  // rules again.
  return r.exitCode == -1 || r.exitCode == 126 || r.exitCode == 127;
}

}  // namespace

TrapFirewall::TrapFirewall(TrapFirewallOptions options)
    : fw_(std::move(options.host)), selfExe_(std::move(options.selfExe)) {}

// Only Present gives true. Unknown, which a process without root may get, reads as false, so false
// does not prove that the rule is missing.
bool TrapFirewall::CheckFirewallRule(int port) const {
  if (!validPort(port)) return false;
  return fw_.udpRuleState(port) == platform::HostFirewall::RuleState::Present;
}

Status TrapFirewall::ApplyFirewallRuleElevated(int port) const {
  if (!validPort(port)) return fail(gofmt("invalid UDP port %d", port));
  if (auto st = fw_.addUdpRule(kTrapFirewallRuleName, port); !st) {
    return fail(gofmt("failed to add host firewall rule for UDP port %d: %v", port, st.error()));
  }
  return {};
}

Status TrapFirewall::EnsureFirewallRule(int port) const {
  if (!validPort(port)) return fail(gofmt("invalid UDP port %d", port));
  using RuleState = platform::HostFirewall::RuleState;
  if (fw_.udpRuleState(port) == RuleState::Present) return {};
  // This path relies on the status of the write itself; the second look below is for the separate
  // root process.
  if (fw_.elevated()) return ApplyFirewallRuleElevated(port);

  std::string self = selfExe_;
  if (self.empty()) {
    std::error_code ec;
    self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return fail(gofmt("cannot resolve executable path: %v", ec.message()));
    if (self.empty()) return fail(gofmt("cannot resolve executable path: %v", "empty path"));
  }
  // The elevated copy reads the port from the configuration itself and checks its own work.
  const platform::RunResult r = fw_.runAsRoot({self, "--setup-firewall"});
  if (consentRefused(r)) {
    std::string why = trimSpace(r.output);
    if (why.empty()) why = r.succeeded ? gofmt("exit status %d", r.exitCode) : r.succeeded.error().message();
    return fail(gofmt("Administrator authorization was cancelled or declined (%v)", why));
  }
  // The rule state outranks the exit code: Present passes even if the launch reported an error,
  // and Absent fails even after exit code 0.
  switch (fw_.udpRuleState(port)) {
    case RuleState::Present:
      return {};
    case RuleState::Unknown:
      // Without root the rules cannot be listed: the copy that ran as root checked them.
      if (r.exitCode == 0 && !r.timedOut) return {};
      break;
    case RuleState::Absent:
      break;
  }
  return fail(gofmt("Host firewall rule for UDP port %d could not be verified after elevation", port));
}

std::string TrapFirewall::DiagnoseUdpPortConflict(int port, int err) const {
  // Tested before the port 162 case, so EACCES on 162 is reported as missing privilege and
  // systemctl is not run. With the default err of 0 this branch is skipped.
  if (err == EACCES && port < 1024) {
    return gofmt(
        "UDP port %d needs root or the CAP_NET_BIND_SERVICE capability. Change the Trap Listener Port in Settings "
        "(for example 10162).",
        port);
  }
  if (port == 162) {
    const std::string systemctl = fw_.findProgram("systemctl");
    if (!systemctl.empty()) {
      const auto r = fw_.runner()({systemctl, "is-active", "snmptrapd"}, std::chrono::seconds(10));
      // Both the exit code and the printed state must agree before snmptrapd is named; a failed or
      // slow query falls through to the general text.
      if (r.exitCode == 0 && trimSpace(r.output) == "active") {
        return "UDP port 162 is currently occupied by the SNMP trap daemon (snmptrapd). Stop the snmptrapd service "
               "or change the Trap Listener Port in Settings (for example 10162).";
      }
    }
  }
  return gofmt(
      "UDP port %d is currently occupied by another local application (such as a simulator or NMS tool). Change "
      "the Trap Listener Port in Settings (for example 10162).",
      port);
}

}  // namespace vorda::trapreceiver
