// The automation arguments: carried out by the running agent, in one fixed order, whether they
// came with its own launch or were handed over by a later one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_dashboard.h"
#include "app/automation_args.h"
#include "app/command_line.h"
#include "common/gofmt.h"
#include "common/paths.h"
#include "dpapi/pairing.h"
#include "platform/unique_fd.h"

namespace vorda::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDumpFile = kDashboardDumpFile;
// A MIB file larger than this is no MIB the agent imports.
constexpr uintmax_t kMaxMibFileBytes = 16u << 20;

// Checks the size on disk before reading, so an oversized file is refused without being loaded
// into memory. Failures come back as text, which the caller logs before going on with its next
// step.
Result<std::string> readMibFile(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(gofmt("open %s: %s", path, ec.message()));
  // The limit is 16 * 1048576 = 16777216 bytes. A file of exactly that size still passes, because
  // the comparison is strict.
  if (size > kMaxMibFileBytes) return fail(gofmt("%s is larger than %d bytes", path, kMaxMibFileBytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(gofmt("open %s: %s", path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(gofmt("read %s", path));
  return text;
}

// The base name of a path written with either kind of separator.
std::string baseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Truncates the file and rewrites it rather than renaming a finished copy over it, so an error
// midway leaves a partial dump. O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link.
Status writeInPlace(const fs::path& file, const std::string& text) {
  // The dump holds the configured SNMP communities: owner only, also for a file left by an older run.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(gofmt("open %s: %s", file.string(), std::strerror(errno)));
  // The mode given to open applies only when the file is created. The descriptor's mode is
  // therefore set again here, before the first byte is written.
  if (::fchmod(fd.get(), 0600) != 0) return fail(gofmt("chmod %s: %s", file.string(), std::strerror(errno)));
  size_t done = 0;
  // One write may take fewer bytes than asked, so the loop continues from the count already
  // written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(gofmt("write %s: %s", file.string(), std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

bool App::hasAutomationCliArgs(const std::vector<std::string>& args) { return hasAutomationArgs(args); }

void App::onSecondInstanceLaunch(const std::vector<std::string>& args, const std::string&) {
  if (hasAutomationCliArgs(args)) {
    // The lambda holds its own copy of the arguments, because the task can outlive this call and
    // the caller's vector.
    if (!tasks_.spawn("automation", [this, args] { executeAutomationCliArgs(args); })) {
      LogTrace("[CLI Automation] Ignored a later launch's arguments: the agent is shutting down");
    }
    return;
  }
  RestoreFromTray();
}

// The steps are independent: a failed one is logged and the next still runs. Permissions come
// before the command, so one launch can switch commands on, allow a device and command it. A
// device named in both lists ends up disallowed, and the dump comes last so that it shows the
// effect of the earlier steps.
void App::executeAutomationCliArgs(const std::vector<std::string>& args) {
  const AutomationRequest r = parseAutomationArgs(args);

  if (!r.writeCommunity.empty()) {
    // The save is performed while the log call's arguments are evaluated, so removing the log line
    // would remove the save. Several steps below are written the same way.
    LogTrace("[CLI Automation] SaveSnmpWriteCommunity -> %s", SaveSnmpWriteCommunity(r.writeCommunity));
  }
  if (!r.importMib.empty()) {
    auto text = readMibFile(r.importMib);
    if (!text) {
      LogTrace("[CLI Automation] Failed reading MIB file %s: %v", r.importMib, text.error());
    } else {
      const auto res = ImportMibFileContent(baseName(r.importMib), *text);
      LogTrace("[CLI Automation] ImportMibFileContent(%s) -> success=%v, msg=%v", baseName(r.importMib), res.Success,
               res.Message);
    }
  }
  // The value is optional: unset leaves the switch alone, while an explicit false turns it off.
  if (r.commandsMaster) {
    LogTrace("[CLI Automation] SetCommandsMasterEnabled(%v) -> %s", *r.commandsMaster,
             SetCommandsMasterEnabled(*r.commandsMaster));
  }
  if (!r.allowDevice.empty()) {
    LogTrace("[CLI Automation] SetDeviceCommandsAllowed(%s, true) -> %s", r.allowDevice,
             SetDeviceCommandsAllowed(r.allowDevice, true));
  }
  if (!r.disallowDevice.empty()) {
    LogTrace("[CLI Automation] SetDeviceCommandsAllowed(%s, false) -> %s", r.disallowDevice,
             SetDeviceCommandsAllowed(r.disallowDevice, false));
  }
  if (!r.execCmd.empty()) {
    // The first colon splits target from command, so "ups1:a:b" sends "a:b" to "ups1". Text
    // without a colon is skipped.
    if (const size_t colon = r.execCmd.find(':'); colon != std::string::npos) {
      const std::string target = r.execCmd.substr(0, colon);
      const std::string command = r.execCmd.substr(colon + 1);
      const json::Json result = executeCommandInternal("local_ui", "", target, command, "");
      const auto m = result.find("message");
      const std::string message = m != result.end() && m->is_string() ? m->get<std::string>() : "";
      LogTrace("[CLI Automation] ExecuteDeviceCommand(%s, %s) -> %v", target, command, message);
    }
  }
  if (!r.pairCode.empty()) {
    const std::string url = r.pairURL.empty() ? kDefaultPortalURL : r.pairURL;
    // The code is never logged; PairCloud's answer never carries it.
    LogTrace("[CLI Automation] PairCloud(%s) -> %s", dpapi::maskPairingCode(url, r.pairCode), PairCloud(r.pairCode, url));
  }
  if (r.scanUsb) {
    LogTrace("[CLI Automation] Triggering ScanUSB()...");
    (void)runBusScan("USB");  // the page and the log show what it found
  }
  if (r.scanCom) {
    LogTrace("[CLI Automation] Triggering ScanCOM()...");
    (void)runBusScan("COM");
  }
  if (r.scanSnmp) {
    LogTrace("[CLI Automation] Triggering ScanSNMP()...");
    (void)runBusScan("SNMP");
  }
  if (r.upgradeWinUsb) {
    LogTrace("[CLI Automation] Triggering UpgradeWinUSB()...");
    LogTrace("[CLI Automation] UpgradeWinUSB() -> %s", UpgradeWinUSB());
  }
  if (r.dumpState) {
    std::string text;
    try {
      const nlohmann::json sorted = GetDashboardState();  // keys in ascending order
      // The replace handler substitutes invalid UTF-8 from device texts; the default handler would
      // throw and there would be no dump.
      text = sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
      return;
    }
    // The directory has to exist first, since O_CREAT creates the file but not its parents.
    if (!ensureAgentStateDir(appRoot_)) return;
    if (!writeInPlace(agentStateDir(appRoot_) / kDumpFile, text)) return;
    LogTrace("[CLI Automation] Wrote live dashboard state dump (%d bytes)", text.size());
  }
}

}  // namespace vorda::app
