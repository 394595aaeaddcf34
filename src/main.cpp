// Entry point: parse the command line, take the single-instance lock, build the application
// object and hand it to the desktop shell.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_root.h"
#include "app/automation_args.h"
#include "app/command_line.h"
#include "app/setup_firewall.h"
#include "common/gofmt.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "tray/desktop_tray.h"

namespace {
namespace fs = std::filesystem;
using vorda::fail;
using vorda::Result;
using vorda::json::Json;

class ShellAdapter final : public vorda::app::ShellContext {
 public:
  explicit ShellAdapter(vorda::shell::Shell& s) : s_(s) {}
  void emit(const std::string& event, const Json& payload) override { s_.emit(event, payload); }
  void show() override { s_.show(); }
  void unminimise() override { s_.unminimise(); }
  void setAlwaysOnTop(bool on) override { s_.setAlwaysOnTop(on); }
  void hide() override { s_.hide(); }
  void quit() override { s_.quit(); }

 private:
  vorda::shell::Shell& s_;
};

// The tray icon images: shipped beside the program, else in the source tree (development runs).
fs::path trayIconFolder(const std::string& root) {
  const fs::path inRoot = fs::path(root) / "resources" / "tray";
  std::error_code ec;
  if (fs::is_directory(inRoot, ec)) return inRoot;
  return fs::path(VORDA_SOURCE_DIR) / "resources" / "tray";
}

fs::path pagePath(const std::string& root) {
  const fs::path inRoot = fs::path(root) / "frontend" / "dist" / "index.html";
  std::error_code ec;
  if (fs::exists(inRoot, ec)) return inRoot;
  return fs::path(VORDA_SOURCE_DIR) / "frontend" / "dist" / "index.html";
}

void bindMethods(vorda::shell::Shell& sh, vorda::app::App& app) {
  auto noArgs = [](auto fn) {
    return [fn](const Json&) -> Result<Json> { return fn(); };
  };
  // Binding fails only on a bad or repeated name; the names below are fixed and distinct.
  (void)sh.bind("GetDashboardState", noArgs([&app] { return app.GetDashboardState(); }));
  (void)sh.bind("GetDebugTrace", noArgs([&app] { return Json(app.GetDebugTrace()); }));
  (void)sh.bind("ScanUSB", noArgs([&app] { return app.ScanUSB(); }));
  (void)sh.bind("ScanCOM", noArgs([&app] { return Json(app.ScanCOM()); }));
  (void)sh.bind("ScanSNMP", noArgs([&app] {
                  app.ScanSNMP();
                  return Json(nullptr);
                }));
  (void)sh.bind("ClearList", noArgs([&app] {
                  app.ClearList();
                  return Json(nullptr);
                }));
  (void)sh.bind("UpgradeWinUSB", noArgs([&app] { return Json(app.UpgradeWinUSB()); }));
  (void)sh.bind("AuthorizeTrapFirewall", noArgs([&app] { return Json(app.AuthorizeTrapFirewall()); }));
  (void)sh.bind("DismissWinUsbOffer", noArgs([&app] {
                  app.DismissWinUsbOffer();
                  return Json(nullptr);
                }));
  (void)sh.bind("RestoreFromTray", noArgs([&app] {
                  app.RestoreFromTray();
                  return Json(nullptr);
                }));
  (void)sh.bind("MinimizeToTray", noArgs([&app] {
                  app.MinimizeToTray();
                  return Json(nullptr);
                }));
  (void)sh.bind("RefreshDevice", [&app](const Json& args) -> Result<Json> {
    const std::string name = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
    return vorda::json::textMap(app.RefreshDevice(name));
  });
  (void)sh.bind("SaveAutoShutdownConfig", [&app](const Json& args) -> Result<Json> {
    auto cfg = vorda::shutdown::shutdownConfigFromPage(args);
    if (!cfg) return Json(cfg.error().message());
    return Json(app.SaveAutoShutdownConfig(*cfg));
  });
  (void)sh.bind("CancelScheduledShutdown", noArgs([&app] {
                  app.CancelScheduledShutdown();
                  return Json(nullptr);
                }));
  auto firstArg = [](const Json& args) { return args.is_array() && !args.empty() ? args[0] : Json(); };
  (void)sh.bind("GetSmtpSettingsMasked", noArgs([&app] { return app.GetSmtpSettingsMasked(); }));
  (void)sh.bind("SaveSmtpSettings", [&app, firstArg](const Json& args) -> Result<Json> {
    return Json(app.SaveSmtpSettings(vorda::app::smtpSettingsInputFromJson(firstArg(args))));
  });
  (void)sh.bind("SendTestSmtpEmail", [&app, firstArg](const Json& args) -> Result<Json> {
    return Json(app.SendTestSmtpEmail(vorda::app::smtpSettingsInputFromJson(firstArg(args))));
  });
  (void)sh.bind("DismissCloudGuidanceTip", [&app, firstArg](const Json& args) -> Result<Json> {
    const Json a = firstArg(args);
    app.DismissCloudGuidanceTip(a.is_boolean() && a.get<bool>());
    return Json(nullptr);
  });
  (void)sh.bind("SaveDiscoverySettings", [&app, firstArg](const Json& args) -> Result<Json> {
    auto in = vorda::app::discoverySettingsInputFromJson(firstArg(args), app.config());
    if (!in) return fail(in.error());
    app.SaveDiscoverySettings(*in);
    return Json(nullptr);
  });
  (void)sh.bind("GetSnmpV3SettingsMasked", noArgs([&app] { return app.GetSnmpV3SettingsMasked(); }));
  (void)sh.bind("SaveSnmpV3Settings", [&app, firstArg](const Json& args) -> Result<Json> {
    auto in = vorda::app::snmpV3SettingsInputFromJson(firstArg(args));
    if (!in) return Json(in.error().message());
    return Json(app.SaveSnmpV3Settings(*in));
  });
  (void)sh.bind("GetRecentEvents", noArgs([&app] { return app.GetRecentEvents(); }));
  (void)sh.bind("ClearTrapHistory", noArgs([&app] {
                  app.ClearTrapHistory();
                  return Json(nullptr);
                }));
  (void)sh.bind("GetLicenseAgreement", noArgs([&app] { return Json(app.GetLicenseAgreement()); }));
  (void)sh.bind("StopAndExit", noArgs([&app] {
                  app.StopAndExit();
                  return Json(nullptr);
                }));

  // Page arguments: a text or a flag at position i; a missing optional text is empty.
  auto text = [](const Json& args, size_t i, bool optional = false) -> Result<std::string> {
    if (!args.is_array() || i >= args.size()) {
      if (optional) return std::string();
      return fail(vorda::gofmt("argument %d is missing", i + 1));
    }
    if (!args[i].is_string()) return fail(vorda::gofmt("argument %d must be a text", i + 1));
    return args[i].get<std::string>();
  };
  auto flag = [](const Json& args, size_t i) -> Result<bool> {
    if (!args.is_array() || i >= args.size() || !args[i].is_boolean())
      return fail(vorda::gofmt("argument %d must be true or false", i + 1));
    return args[i].get<bool>();
  };
  (void)sh.bind("SendDiagnosticsReport", noArgs([&app] { return app.SendDiagnosticsReport(); }));
  (void)sh.bind("SetAnonymousDiagnosticsEnabled", [&app, flag](const Json& args) -> Result<Json> {
    auto on = flag(args, 0);
    if (!on) return fail(on.error());
    return Json(app.SetAnonymousDiagnosticsEnabled(*on));
  });
  (void)sh.bind("GetDeviceControlState", [&app, text](const Json& args) -> Result<Json> {
    auto target = text(args, 0);
    if (!target) return fail(target.error());
    return app.GetDeviceControlState(*target);
  });
  (void)sh.bind("ExecuteDeviceCommand", [&app, text](const Json& args) -> Result<Json> {
    auto target = text(args, 0);
    auto command = text(args, 1);
    auto param = text(args, 2, true);
    if (!target) return fail(target.error());
    if (!command) return fail(command.error());
    if (!param) return fail(param.error());
    return app.ExecuteDeviceCommand(*target, *command, *param);
  });
  (void)sh.bind("SetCommandsMasterEnabled", [&app, flag](const Json& args) -> Result<Json> {
    auto on = flag(args, 0);
    if (!on) return fail(on.error());
    return Json(app.SetCommandsMasterEnabled(*on));
  });
  (void)sh.bind("SetDeviceCommandsAllowed", [&app, text, flag](const Json& args) -> Result<Json> {
    auto target = text(args, 0);
    auto allowed = flag(args, 1);
    if (!target) return fail(target.error());
    if (!allowed) return fail(allowed.error());
    return Json(app.SetDeviceCommandsAllowed(*target, *allowed));
  });
  (void)sh.bind("DeleteDevice", [&app, text](const Json& args) -> Result<Json> {
    auto target = text(args, 0);
    if (!target) return fail(target.error());
    return Json(app.DeleteDevice(*target));
  });
  (void)sh.bind("PairCloud", [&app, text](const Json& args) -> Result<Json> {
    auto code = text(args, 0);
    auto url = text(args, 1, true);
    if (!code) return fail(code.error());
    if (!url) return fail(url.error());
    return Json(app.PairCloud(*code, *url));
  });
  (void)sh.bind("SaveManualBroker", [&app, firstArg](const Json& args) -> Result<Json> {
    return Json(app.SaveManualBroker(vorda::app::manualBrokerInputFromJson(firstArg(args))));
  });
  (void)sh.bind("SaveSnmpWriteCommunity", [&app, text](const Json& args) -> Result<Json> {
    auto community = text(args, 0);
    if (!community) return fail(community.error());
    return Json(app.SaveSnmpWriteCommunity(*community));
  });
  (void)sh.bind("ImportMibFileContent", [&app, text](const Json& args) -> Result<Json> {
    auto name = text(args, 0, true);
    auto content = text(args, 1, true);
    if (!name) return fail(name.error());
    if (!content) return fail(content.error());
    return vorda::mibstore::toJson(app.ImportMibFileContent(*name, *content));
  });
  (void)sh.bind("SetDeviceMibProfileMode", [&app, text](const Json& args) -> Result<Json> {
    auto name = text(args, 0, true);
    auto mode = text(args, 1, true);
    if (!name) return fail(name.error());
    if (!mode) return fail(mode.error());
    return Json(app.SetDeviceMibProfileMode(*name, *mode));
  });
  (void)sh.bind("DismissCloudMibNotice", [&app](const Json&) -> Result<Json> {
    app.DismissCloudMibNotice();
    return Json(nullptr);
  });
}

int runAgent(const std::vector<std::string>& args, bool consoleMode, bool minimizedMode) {
  signal(SIGPIPE, SIG_IGN);

  // Secrets given as "-" or "@FILE" are read here, by the launch that has the terminal and the
  // file, so they never stand on a command line other users can read.
  auto resolved = vorda::app::resolveSecretArguments(args, vorda::app::readSecretFromStdin);
  if (!resolved) {
    std::fprintf(stderr, "%s\n", resolved.error().message().c_str());
    return 2;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Taken before anything opens a database or moves state, so a later launch never disturbs
  // the running instance.
  vorda::shell::SingleInstanceLock lock(vorda::app::kSingleInstanceKey);
  auto primary = lock.acquire({*resolved, cwd.string()});
  if (!primary) {
    std::fprintf(stderr, "%s\n", primary.error().message().c_str());
    return 1;
  }
  if (!*primary) return 0;

  vorda::app::AppOptions ao;
  ao.appRoot = vorda::app::resolveAppRoot();
  ao.consoleMode = consoleMode;
  ao.minimizedMode = minimizedMode;
  ao.args = *resolved;
  // The desktop icon when a session bus with a status-notifier host and a display exist; else none shows.
  ao.trayBackend = [folder = trayIconFolder(ao.appRoot)] {
    return vorda::tray::chooseTrayBackend({.available = {}, .make = {}, .iconFolder = folder});
  };
  auto app = vorda::app::App::NewApp(ao);

  vorda::shell::ShellOptions so;
  so.title = vorda::app::kWindowTitle;
  so.pagePath = pagePath(ao.appRoot);
  so.iconPath = trayIconFolder(ao.appRoot) / "vorda-agent-normal.svg";
  so.startHidden = minimizedMode;
  so.instanceLock = &lock;
  so.log = [&app](const std::string& line) { app->manager().traceLine(line); };
  std::unique_ptr<ShellAdapter> adapter;
  so.onStartup = [&](vorda::shell::Shell& s) {
    adapter = std::make_unique<ShellAdapter>(s);
    app->startup(adapter.get());
  };
  so.onBeforeClose = [&](vorda::shell::Shell&) { (void)app->beforeClose(); };
  so.onShutdown = [&](vorda::shell::Shell&) { app->shutdown(); };
  so.onSecondInstanceLaunch = [&](const vorda::shell::LaunchRequest& l) {
    app->onSecondInstanceLaunch(l.args, l.workingDir);
  };
  vorda::shell::Shell shell(std::move(so));
  bindMethods(shell, *app);
  auto st = shell.run();
  // Every thread of ours ends before main returns, so none races static destructors.
  app->gracefulTeardown();
  app->joinBackgroundTasks();
  app->detachShell();
  if (!st) throw std::runtime_error(st.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "vorda-agent";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = vorda::app::parseFlags(vorda::app::agentFlags(), args);
  if (auto d = vorda::app::decideFlags(parsed, program); d.exitCode >= 0) {
    std::fputs(d.stderrText.c_str(), stderr);
    return d.exitCode;
  }
  try {
    if (parsed.flag("setup-firewall")) return vorda::app::runSetupFirewallCLI();
    return runAgent(args, parsed.flag("console"), parsed.flag("minimized"));
  } catch (const std::exception& e) {
    char when[64] = {};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", when, e.what());
    return 1;
  }
}
