// The USB access upgrade. A HID UPS is held by the kernel's HID driver, and what keeps a NUT
// driver from taking it over is access to the device node. The upgrade installs a udev rule that
// gives the agent's group access to that vendor:product (through pkexec when not root) and
// applies it to the attached device with udevadm trigger.

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "nutmanager/nut_manager.h"
#include "platform/host_firewall.h"
#include "platform/usb_devices.h"

namespace vorda::nutmanager {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kInstallerTimeout{90000};
constexpr milliseconds kSettleAfterInstall{2500};
// pkexec's exit codes when the user dismissed the prompt or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

bool isValidGroupName(std::string_view g) {
  if (g.empty() || g.size() > 32) return false;
  if (!((g[0] >= 'a' && g[0] <= 'z') || g[0] == '_')) return false;
  for (size_t i = 1; i < g.size(); ++i) {
    const char c = g[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                    (c == '$' && i + 1 == g.size());
    if (!ok) return false;
  }
  return true;
}

std::string effectiveGroupName() {
  std::vector<char> buf(16384);
  group gr{};
  group* res = nullptr;
  if (::getgrgid_r(::getegid(), &gr, buf.data(), buf.size(), &res) != 0 || !res || !res->gr_name) return {};
  return res->gr_name;
}

// Runs of characters other than letters, digits, blank, "_", "." and "-" become one blank.
std::string cleanDeviceName(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '_' || c == '.' || c == '-';
    if (ok) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back(' ');
      inRun = true;
    }
  }
  return cutUtf8(trimSpace(out), 96);
}

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

std::string NutManager::findWdiSimple() {
  for (const auto& dir : opts_.usb.toolDirs) {
    const fs::path p = dir / "udevadm";
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p.string();
  }
  std::vector<std::string> dirs;
  for (const auto& d : opts_.usb.toolDirs) dirs.push_back(d.string());
  LogTrace("findWdiSimple failed — checked %v", dirs);
  return {};
}

Status NutManager::InstallWinUSBDriver(const std::string& vidIn, const std::string& pidIn,
                                       const std::string& deviceName, const std::string& instancePath) {
  // The rule matches the device by its identifiers wherever it is plugged in.
  (void)instancePath;
  const std::string udevadm = findWdiSimple();
  std::vector<std::string> dirs;
  for (const auto& d : opts_.usb.toolDirs) dirs.push_back(d.string());
  if (udevadm.empty()) return fail(gofmt("udevadm not found in %v", dirs));

  const std::string vid = toUpperAscii(trimSpace(vidIn));
  const std::string pid = toUpperAscii(trimSpace(pidIn));
  if (!platform::isValidUsbId(vid) || !platform::isValidUsbId(pid)) {
    return fail(gofmt("invalid VID:PID (%s:%s)", vid, pid));
  }
  std::string name = cleanDeviceName(deviceName);
  if (name.empty()) name = gofmt("USB UPS (%s:%s)", vid, pid);

  const std::string group = opts_.usb.accessGroup.empty() ? effectiveGroupName() : opts_.usb.accessGroup;
  if (!isValidGroupName(group)) return fail(gofmt("invalid access group %q", group));

  const bool asRoot = opts_.usb.runAsRoot.value_or(::geteuid() == 0);
  auto tool = [&](const char* prog) -> std::string {
    for (const auto& dir : opts_.usb.toolDirs) {
      std::error_code ec;
      if (fs::exists(dir / prog, ec)) return (dir / prog).string();
    }
    return {};
  };
  std::string pkexec;
  if (!asRoot) {
    pkexec = tool("pkexec");
    if (pkexec.empty()) return fail(gofmt("pkexec not found in %v", dirs));
  }
  const platform::CommandRunner runner = opts_.usb.systemRunner ? opts_.usb.systemRunner : platform::systemCommandRunner();

  const std::string lvid = toLowerAscii(vid), lpid = toLowerAscii(pid);
  const fs::path ruleFile = opts_.usb.udevRulesDir / gofmt("70-vorda-ups-%s-%s.rules", lvid, lpid);
  const std::string rule = gofmt(
      "# VordaAgent: access for the NUT driver to %s\n"
      "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%s\", ATTR{idProduct}==\"%s\", MODE=\"0660\", GROUP=\"%s\"\n",
      name, lvid, lpid, group);

  // One privileged step: its outcome, mapped to the error the page shows.
  auto runStep = [&](std::vector<std::string> argv, const char* what) -> Status {
    if (!asRoot) argv.insert(argv.begin(), pkexec);
    LogTrace("Launching WinUSB installer: %s", joinArgs(argv));
    const platform::RunResult r = runner(argv, kInstallerTimeout);
    if (r.timedOut) return fail(gofmt("%s timed out", what));
    // No exit code came back (not started, or ended by a signal): that is no success.
    if (r.exitCode < 0) {
      const Error why = r.succeeded ? Error("no process result came back") : r.succeeded.error();
      return fail(gofmt("administrator authorization declined or failed: %v", why));
    }
    if (!asRoot && (r.exitCode == kPkexecDismissed || r.exitCode == kPkexecNotAuthorized)) {
      return fail(gofmt("administrator authorization declined or failed: pkexec exited with code %d", r.exitCode));
    }
    if (r.exitCode != 0) return fail(gofmt("%s exited with code %d", what, r.exitCode));
    return {};
  };

  if (asRoot) {
    if (auto st = makeDirs(opts_.usb.udevRulesDir); !st) return fail(Error::wrap("udev rules folder", st.error()));
    if (auto st = writeFileAtomic(ruleFile, rule, 0644); !st) return fail(Error::wrap("udev rule", st.error()));
  } else {
    const std::string install = tool("install");
    if (install.empty()) return fail(gofmt("install not found in %v", dirs));
    // The rule is staged in a private folder of our own and copied by the privileged step.
    std::string tmpl = (fs::temp_directory_path() / "VordaAgent_DriverSetup-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(gofmt("cannot make a setup folder: %s", std::strerror(errno)));
    const fs::path staged = fs::path(tmpl) / ruleFile.filename();
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{tmpl};
    if (auto st = writeFileAtomic(staged, rule, 0644); !st) return fail(Error::wrap("udev rule", st.error()));
    if (auto st = runStep({install, "-D", "-m", "0644", staged.string(), ruleFile.string()}, "udev rule install");
        !st) {
      return st;
    }
  }
  if (auto st = runStep({udevadm, "trigger", "--action=add", "--subsystem-match=usb", "--attr-match=idVendor=" + lvid,
                         "--attr-match=idProduct=" + lpid},
                        "udevadm trigger");
      !st) {
    return st;
  }
  clock_.sleepFor(kSettleAfterInstall);
  LogTrace("WinUSB driver installed successfully for %s:%s", vid, pid);
  return {};
}

}  // namespace vorda::nutmanager
