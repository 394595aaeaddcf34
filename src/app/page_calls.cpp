/*
 * Turns a method name and a JSON argument list from the page into a call that can be run later on
 * an App. Two tables hold the methods: one for those that take nothing, one whose entries first
 * decode their arguments and then return a closure holding the decoded values. preparePageCall
 * looks in the first table, then the second, and returns a refusal before any App method has run.
 * When the closure runs, a failure in its Result rejects the call, while methods without a result
 * answer JSON null.
 */
#include "app/page_calls.h"

#include <map>

#include "app/app.h"
#include "app/app_cloud.h"
#include "app/app_settings.h"
#include "app/app_smtp.h"

namespace vorda::app {
namespace {

using json::Json;
using Prepare = Result<PreparedPageCall> (*)(const Json& args);

// The page server hands over arrays only; anything else is refused the same way here, so the
// readers below hold for any value.
Status argumentCount(const Json& args, size_t most) {
  // This sets just the upper bound. Missing arguments are noticed by the readers below, which know
  // which positions may be left out.
  if (!args.is_array()) return fail("the arguments must be a list");
  if (args.size() > most) {
    // Zero gets its own sentence, since "at most 0 argument(s)" would read oddly.
    if (most == 0) return fail(gofmt("no arguments are taken, %d were given", args.size()));
    return fail(gofmt("at most %d argument(s) are taken, %d were given", most, args.size()));
  }
  return {};
}

// Positions count from zero in the code and from one in the messages: a number at index 1 gives
// "argument 2 must be a text". Null is refused here; methods that accept it use optionalText.
Result<std::string> text(const Json& args, size_t i) {
  if (i >= args.size()) return fail(gofmt("argument %d is missing", i + 1));
  if (!args[i].is_string()) return fail(gofmt("argument %d must be a text", i + 1));
  return args[i].get<std::string>();
}

// Left out, or null (a page's undefined): empty.
Result<std::string> optionalText(const Json& args, size_t i) {
  if (i >= args.size() || args[i].is_null()) return std::string();
  // Whatever is present and not null must still be a text, so a number is refused and not
  // converted.
  return text(args, i);
}

// A missing flag and one of the wrong type get the same sentence. There is no default, so a page
// can't switch something by leaving the value out.
Result<bool> flag(const Json& args, size_t i) {
  if (i >= args.size() || !args[i].is_boolean()) return fail(gofmt("argument %d must be true or false", i + 1));
  return args[i].get<bool>();
}

// Returns a reference, either into args or to a static null, so it is valid for as long as args
// is. It does not check that the element is an object; the record decoders receive it as it is,
// and an empty list reaches them as null.
const Json& firstRecord(const Json& args) {
  static const Json kNone;
  return args.empty() ? kNone : args[0];
}

// Gives a table entry the type of a prepared call. The function is taken by value and moved into
// the closure, so the call owns what it runs.
PreparedPageCall noArgs(std::function<Result<Json>(App&)> run) {
  return [run = std::move(run)](App& app) -> Result<Json> { return run(app); };
}

// Methods that take nothing.
const std::map<std::string, std::function<Result<Json>(App&)>, std::less<>>& argumentFree() {
  // Built once, on first use, and not changed afterwards, so several threads may read it. The
  // transparent std::less<> lets find take a string_view without building a std::string for each
  // lookup.
  static const std::map<std::string, std::function<Result<Json>(App&)>, std::less<>> m = {
      {"GetDashboardState", [](App& a) { return a.GetDashboardState(); }},
      {"GetDebugTrace", [](App& a) { return Json(a.GetDebugTrace()); }},
      // A scan or clear whose result could not be put to work rejects the call: the page shows why.
      {"ScanUSB",
       [](App& a) -> Result<Json> {
         // The failure text decides, not the returned offer: a non-empty text rejects the call and
         // the offer is discarded.
         std::string failure;
         Json offer = a.ScanUSB(&failure);
         if (!failure.empty()) return fail(failure);
         return offer;
       }},
      {"ScanCOM", [](App& a) { return Json(a.ScanCOM()); }},
      {"ScanSNMP",
       [](App& a) -> Result<Json> {
         // Exactly "OK" means success and is turned into null. Any other answer is taken as the
         // reason and becomes the error text the page receives.
         const std::string answer = a.ScanSNMP();
         if (answer != "OK") return fail(answer);
         return Json(nullptr);
       }},
      {"ClearList",
       [](App& a) -> Result<Json> {
         if (auto st = a.ClearList(); !st) return fail(st.error());
         return Json(nullptr);
       }},
      {"UpgradeWinUSB", [](App& a) { return Json(a.UpgradeWinUSB()); }},
      {"AuthorizeTrapFirewall", [](App& a) { return Json(a.AuthorizeTrapFirewall()); }},
      {"DismissWinUsbOffer",
       [](App& a) {
         // The App method returns nothing to pass on, so the page gets null as a plain success.
         // The other entries of this shape do the same.
         a.DismissWinUsbOffer();
         return Json(nullptr);
       }},
      {"RestoreFromTray",
       [](App& a) {
         a.RestoreFromTray();
         return Json(nullptr);
       }},
      {"MinimizeToTray",
       [](App& a) {
         a.MinimizeToTray();
         return Json(nullptr);
       }},
      {"CancelScheduledShutdown",
       [](App& a) {
         a.CancelScheduledShutdown();
         return Json(nullptr);
       }},
      {"GetSmtpSettingsMasked", [](App& a) { return a.GetSmtpSettingsMasked(); }},
      {"GetSnmpV3SettingsMasked", [](App& a) { return a.GetSnmpV3SettingsMasked(); }},
      {"GetRecentEvents", [](App& a) { return a.GetRecentEvents(); }},
      {"ClearTrapHistory",
       [](App& a) {
         a.ClearTrapHistory();
         return Json(nullptr);
       }},
      {"GetLicenseAgreement", [](App& a) { return Json(a.GetLicenseAgreement()); }},
      {"StopAndExit",
       [](App& a) {
         a.StopAndExit();
         return Json(nullptr);
       }},
      {"SendDiagnosticsReport", [](App& a) { return a.SendDiagnosticsReport(); }},
      {"DismissCloudMibNotice",
       [](App& a) {
         a.DismissCloudMibNotice();
         return Json(nullptr);
       }},
  };
  return m;
}

// Methods with arguments: each reads all of them before anything runs.
const std::map<std::string, Prepare, std::less<>>& withArguments() {
  // The entries are lambdas without captures, which convert to the plain function pointer Prepare.
  // They can't hold state between calls; everything a call needs goes into the closure it returns.
  // A new entry should read all its arguments before that return, so that a bad last argument
  // stops the call before anything happens.
  static const std::map<std::string, Prepare, std::less<>> m = {
      {"RefreshDevice",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto name = text(args, 0);
         if (!name) return fail(name.error());
         // The name is captured by value because the call may run after args is gone. The closures
         // below copy their decoded values for the same reason.
         return [name = *name](App& a) -> Result<Json> { return json::textMap(a.RefreshDevice(name)); };
       }},
      {"SaveAutoShutdownConfig",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto cfg = shutdown::shutdownConfigFromPage(args);
         if (!cfg) return fail(cfg.error());
         return [cfg = *cfg](App& a) -> Result<Json> { return Json(a.SaveAutoShutdownConfig(cfg)); };
       }},
      {"SaveSmtpSettings",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         // Decoding happens while preparing, so a field of the wrong type is refused before the
         // App is touched. The closure then carries the finished input, not the JSON.
         auto in = smtpSettingsInputFromJson(firstRecord(args));
         if (!in) return fail(in.error());
         return [in = *in](App& a) -> Result<Json> { return Json(a.SaveSmtpSettings(in)); };
       }},
      {"SendTestSmtpEmail",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto in = smtpSettingsInputFromJson(firstRecord(args));
         if (!in) return fail(in.error());
         return [in = *in](App& a) -> Result<Json> { return Json(a.SendTestSmtpEmail(in)); };
       }},
      {"DismissCloudGuidanceTip",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         // The value must be a real JSON boolean; 0, 1 or "true" are refused.
         auto never = flag(args, 0);
         if (!never) return fail(never.error());
         return [never = *never](App& a) -> Result<Json> {
           a.DismissCloudGuidanceTip(never);
           return Json(nullptr);
         };
       }},
      {"SaveDiscoverySettings",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         const Json& record = firstRecord(args);
         // Checked here; read again over the settings current when it runs (left-out keys keep them).
         if (auto in = discoverySettingsInputFromJson(record, AgentConfig{}); !in) return fail(in.error());
         // record is a reference, but capturing it by copy stores the JSON value itself. The
         // closure therefore does not depend on args, and it keeps the raw record because it has
         // to be decoded again.
         return [record](App& a) -> Result<Json> {
           // Settings may have been changed between preparing and running, so left-out keys must
           // take their values from a.config() now. Using the input decoded above would put
           // AgentConfig defaults in their place.
           auto in = discoverySettingsInputFromJson(record, a.config());
           if (!in) return fail(in.error());
           a.SaveDiscoverySettings(*in);
           return Json(nullptr);
         };
       }},
      {"SaveSnmpV3Settings",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto in = snmpV3SettingsInputFromJson(firstRecord(args));
         if (!in) return fail(in.error());
         return [in = *in](App& a) -> Result<Json> { return Json(a.SaveSnmpV3Settings(in)); };
       }},
      {"SetAnonymousDiagnosticsEnabled",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto on = flag(args, 0);
         if (!on) return fail(on.error());
         return [on = *on](App& a) -> Result<Json> { return Json(a.SetAnonymousDiagnosticsEnabled(on)); };
       }},
      {"GetDeviceControlState",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto target = text(args, 0);
         if (!target) return fail(target.error());
         return [target = *target](App& a) -> Result<Json> { return a.GetDeviceControlState(target); };
       }},
      {"ExecuteDeviceCommand",
       [](const Json& args) -> Result<PreparedPageCall> {
         // Three is the maximum and two are required: ["ups1", "x"] runs with an empty param,
         // while ["ups1"] fails with "argument 2 is missing".
         if (auto st = argumentCount(args, 3); !st) return fail(st.error());
         auto target = text(args, 0);
         if (!target) return fail(target.error());
         auto command = text(args, 1);
         if (!command) return fail(command.error());
         auto param = optionalText(args, 2);
         if (!param) return fail(param.error());
         return [target = *target, command = *command, param = *param](App& a) -> Result<Json> {
           return a.ExecuteDeviceCommand(target, command, param);
         };
       }},
      {"SetCommandsMasterEnabled",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto on = flag(args, 0);
         if (!on) return fail(on.error());
         return [on = *on](App& a) -> Result<Json> { return Json(a.SetCommandsMasterEnabled(on)); };
       }},
      {"SetDeviceCommandsAllowed",
       [](const Json& args) -> Result<PreparedPageCall> {
         // Both arguments are required. The target is checked first, so an empty list reports
         // argument 1.
         if (auto st = argumentCount(args, 2); !st) return fail(st.error());
         auto target = text(args, 0);
         if (!target) return fail(target.error());
         auto allowed = flag(args, 1);
         if (!allowed) return fail(allowed.error());
         return [target = *target, allowed = *allowed](App& a) -> Result<Json> {
           return Json(a.SetDeviceCommandsAllowed(target, allowed));
         };
       }},
      {"DeleteDevice",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto target = text(args, 0);
         if (!target) return fail(target.error());
         return [target = *target](App& a) -> Result<Json> { return Json(a.DeleteDevice(target)); };
       }},
      {"PairCloud",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 2); !st) return fail(st.error());
         auto code = text(args, 0);
         if (!code) return fail(code.error());
         // A url that is left out or null reaches PairCloud as an empty text, the same as one sent
         // empty.
         auto url = optionalText(args, 1);
         if (!url) return fail(url.error());
         return [code = *code, url = *url](App& a) -> Result<Json> { return Json(a.PairCloud(code, url)); };
       }},
      {"SaveManualBroker",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto in = manualBrokerInputFromJson(firstRecord(args));
         if (!in) return fail(in.error());
         return [in = *in](App& a) -> Result<Json> { return Json(a.SaveManualBroker(in)); };
       }},
      {"SaveSnmpWriteCommunity",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 1); !st) return fail(st.error());
         auto community = text(args, 0);
         if (!community) return fail(community.error());
         return [community = *community](App& a) -> Result<Json> { return Json(a.SaveSnmpWriteCommunity(community)); };
       }},
      {"ImportMibFileContent",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 2); !st) return fail(st.error());
         // Both texts are optional, so even an empty list is accepted here and runs with two empty
         // texts. Judging them is left to ImportMibFileContent, whose result is sent back as JSON.
         auto name = optionalText(args, 0);
         if (!name) return fail(name.error());
         auto content = optionalText(args, 1);
         if (!content) return fail(content.error());
         return [name = *name, content = *content](App& a) -> Result<Json> {
           return mibstore::toJson(a.ImportMibFileContent(name, content));
         };
       }},
      {"SetDeviceMibProfileMode",
       [](const Json& args) -> Result<PreparedPageCall> {
         if (auto st = argumentCount(args, 2); !st) return fail(st.error());
         // As above, left-out values arrive as empty texts, and the App method decides what they
         // mean.
         auto name = optionalText(args, 0);
         if (!name) return fail(name.error());
         auto mode = optionalText(args, 1);
         if (!mode) return fail(mode.error());
         return [name = *name, mode = *mode](App& a) -> Result<Json> {
           return Json(a.SetDeviceMibProfileMode(name, mode));
         };
       }},
  };
  return m;
}

}  // namespace

// The argument-free names come first, then the others; within each group std::map gives them in
// sorted order, not the order written in the tables. Since the list is made from the tables, a
// method added there appears here too. A name must not be in both: it would be listed twice, and
// preparePageCall would use the argument-free entry.
const std::vector<std::string>& pageMethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, run] : argumentFree()) out.push_back(name);
    for (const auto& [name, prepare] : withArguments()) out.push_back(name);
    return out;
  }();
  return names;
}

// Names are matched exactly, including letter case. The method is looked up before the arguments
// are checked, so an unknown name is reported as such whatever came with it.
Result<PreparedPageCall> preparePageCall(std::string_view method, const Json& args) {
  if (auto it = argumentFree().find(method); it != argumentFree().end()) {
    // The entries of this table never see args, so a surplus argument has to be refused here.
    if (auto st = argumentCount(args, 0); !st) return fail(st.error());
    return noArgs(it->second);
  }
  // The entry does its own argument checks, and its refusal is passed on unchanged.
  if (auto it = withArguments().find(method); it != withArguments().end()) return it->second(args);
  return fail(gofmt("unknown method %s", method));
}

}  // namespace vorda::app
