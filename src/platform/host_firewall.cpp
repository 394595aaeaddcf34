#include "platform/host_firewall.h"

#include <unistd.h>

#include <filesystem>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::platform {

CommandRunner systemCommandRunner() {
  return [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    LaunchOptions o;
    o.argv = argv;
    return runCaptured(std::move(o), timeout);
  };
}

HostFirewall::HostFirewall(CommandRunner run, bool elevated, std::string ufwPath)
    : run_(std::move(run)), elevated_(elevated), ufw_(std::move(ufwPath)) {}

bool HostFirewall::runningAsRoot() { return ::geteuid() == 0; }

RunResult HostFirewall::runUfw(std::vector<std::string> args, bool needsRoot) const {
  std::vector<std::string> argv;
  if (needsRoot && !elevated_) argv.push_back("/usr/bin/pkexec");
  argv.push_back(ufw_);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_(argv, std::chrono::seconds(60));
}

HostFirewall::Kind HostFirewall::detect() const {
  std::error_code ec;
  if (!std::filesystem::exists(ufw_, ec)) return Kind::None;
  const RunResult r = runUfw({"status"}, true);
  if (r.exitCode != 0) return Kind::None;
  // "Status: active" is the first line of an active ufw.
  return r.output.find("Status: active") != std::string::npos ? Kind::Ufw : Kind::None;
}

bool HostFirewall::hasUdpRule(int port) const {
  if (detect() == Kind::None) return true;
  const RunResult r = runUfw({"status"}, true);
  const std::string want = gofmt("%d/udp", port);
  for (size_t pos = 0; (pos = r.output.find(want, pos)) != std::string::npos; pos += want.size()) {
    const bool startOk = pos == 0 || r.output[pos - 1] == '\n' || r.output[pos - 1] == ' ';
    const size_t end = pos + want.size();
    const bool endOk = end == r.output.size() || r.output[end] == ' ' || r.output[end] == '\n';
    if (startOk && endOk && r.output.find("ALLOW", end) != std::string::npos) return true;
  }
  return false;
}

Status HostFirewall::addUdpRule(const std::string& name, int port) const {
  if (port < 1 || port > 65535) return fail(gofmt("invalid port %d", port));
  if (detect() == Kind::None) return {};
  const RunResult r = runUfw({"allow", gofmt("%d/udp", port), "comment", name}, true);
  if (r.exitCode != 0) {
    return fail(gofmt("ufw allow %d/udp failed (exit=%d): %s", port, r.exitCode, trimSpace(r.output)));
  }
  return {};
}

}  // namespace vorda::platform
