// The page's arguments for every bound method: what the page sends is taken, any other shape is
// refused with a sentence before anything runs.

#include "app/page_calls.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>

#include "app/app_cloud.h"
#include "app/app_smtp.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {

using json::Json;

// Each row pairs a method name with the JSON text of its argument array. Two rows for
// ExecuteDeviceCommand, with and without the third text, show that this argument may be left out;
// the second PairCloud row shows that null is taken there for the second argument.
TEST(PageCalls, ThePagesOwnArgumentsAreTaken) {
  // As frontend/dist/index.html builds them.
  const std::pair<const char*, const char*> cases[] = {
      {"GetDashboardState", "[]"},
      {"SaveSmtpSettings",
       R"([{"enabled":true,"host":"smtp.example","port":587,"security_mode":"starttls","username":"u",)"
       R"("password":"********","from_address":"a@example.com","to_addresses":"b@example.com",)"
       R"("alert_on_battery":true,"on_battery_delay_sec":30,"alert_any_alarm":true,"alert_low_battery":false,)"
       R"("alert_os_shutdown":true,"alert_restored":true}])"},
      {"SendTestSmtpEmail", R"([{"host":"smtp.example","port":465}])"},
      {"SaveDiscoverySettings",
       R"([{"poll_interval_sec":5,"snmp_communities":"public","snmp_targets":"","enable_wmi_hid_fallback":true,)"
       R"("snmp_auto_lan":false,"trap_receiver_enabled":true,"trap_listen_port":162,"auto_cloud_mib_sync":true,)"
       R"("anonymous_diagnostics_enabled":false}])"},
      {"SaveSnmpV3Settings",
       R"([{"enabled":true,"sec_level":"authPriv","sec_name":"ops","auth_protocol":"SHA","auth_password":"********",)"
       R"("priv_protocol":"AES","priv_password":""}])"},
      {"SaveManualBroker",
       R"([{"host":"mqtt.example","port":8883,"use_tls":true,"username":"","password":"p","topic":"ups_monitor"}])"},
      {"SaveAutoShutdownConfig",
       R"([{"auto_shutdown_enabled":true,"shutdown_on_lb_flag":true,"shutdown_battery_pct":20.5,)"
       R"("shutdown_runtime_min":5,"shutdown_delay_sec":30,"shutdown_target_device_uid":"ups1"}])"},
      {"DismissCloudGuidanceTip", "[false]"},
      {"SetAnonymousDiagnosticsEnabled", "[true]"},
      {"RefreshDevice", R"(["ups1"])"},
      {"DeleteDevice", R"(["ups1"])"},
      {"GetDeviceControlState", R"(["ups1"])"},
      {"ExecuteDeviceCommand", R"(["ups1","beeper.disable",""])"},
      {"ExecuteDeviceCommand", R"(["ups1","beeper.disable"])"},
      {"SetCommandsMasterEnabled", "[true]"},
      {"SetDeviceCommandsAllowed", R"(["ups1",false])"},
      {"PairCloud", R"(["UPS-ABCD-123",""])"},
      {"PairCloud", R"(["UPS-ABCD-123",null])"},
      {"SaveSnmpWriteCommunity", R"([""])"},
      {"ImportMibFileContent", R"(["X.mib","X DEFINITIONS ::= BEGIN END"])"},
      {"SetDeviceMibProfileMode", R"(["ups1","base_only"])"},
  };
  for (const auto& [method, args] : cases) {
    SCOPED_TRACE(std::string(method) + " " + args);
    // The prepared call is checked and then dropped. It is not invoked here, so a row needs no
    // agent, broker or mail server behind it.
    auto call = preparePageCall(method, Json::parse(args));
    // The streamed message is evaluated when the expectation fails, so error() is not touched on a
    // call that was accepted.
    EXPECT_TRUE(call) << call.error().message();
  }
}

// Refusal is checked together with its wording, because the sentence names the key or the argument
// at fault. A row that is refused for another reason than the intended one fails here too.
TEST(PageCalls, OtherShapesAreRefusedWithASentence) {
  struct Case {
    const char* method;
    const char* args;
    // A fragment that must occur somewhere in the error message, so a row can give the whole
    // sentence or just the part that matters, such as "at most 3".
    const char* says;
  };
  // Argument numbers in the sentences count from 1: in ["ups1","x",3] the number 3 is argument 3.
  // An empty list reads differently by method: RefreshDevice reports a missing argument,
  // DismissCloudGuidanceTip a wrong type, and SaveSmtpSettings its general sentence. PairCloud
  // refuses null as its first argument although it takes null as its second.
  const Case cases[] = {
      {"SaveSmtpSettings", R"([[["x"]]])", "Invalid e-mail settings."},
      {"SaveSmtpSettings", "[]", "Invalid e-mail settings."},
      {"SaveSmtpSettings", "[null]", "Invalid e-mail settings."},
      {"SaveSmtpSettings", R"([{"port":"587"}])", "Invalid value for port: expected a whole number."},
      {"SaveSmtpSettings", R"([{"enabled":"yes"}])", "Invalid value for enabled: expected true or false."},
      {"SaveSmtpSettings", R"([{"password":["x"]}])", "Invalid value for password: expected a text."},
      {"SaveSmtpSettings", R"([{"alert_restored":null}])", "Invalid value for alert_restored"},
      {"SaveSmtpSettings", R"([{}, {}])", "at most 1 argument(s) are taken, 2 were given"},
      {"SendTestSmtpEmail", R"([[]])", "Invalid e-mail settings."},
      {"SendTestSmtpEmail", R"([{"on_battery_delay_sec":1.5}])", "on_battery_delay_sec"},
      {"SaveManualBroker", R"([[["x"]]])", "Invalid broker settings."},
      {"SaveManualBroker", R"([{"port":"8883"}])", "Invalid value for port"},
      {"SaveManualBroker", R"([{"use_tls":1}])", "Invalid value for use_tls"},
      {"SaveDiscoverySettings", R"([[["x"]]])", "Invalid discovery settings."},
      {"SaveDiscoverySettings", R"([{"snmp_auto_lan":"false"}])", "Invalid value for snmp_auto_lan"},
      {"SaveSnmpV3Settings", R"([[["x"]]])", "Invalid SNMPv3 settings."},
      {"SaveSnmpV3Settings", R"([{"auth_password":7}])", "Invalid value for auth_password"},
      {"SaveAutoShutdownConfig", R"([[["x"]]])", "Invalid Auto-Shutdown settings."},
      {"SaveAutoShutdownConfig", R"([{},{}])", "at most 1"},
      {"DismissCloudGuidanceTip", R"(["yes"])", "argument 1 must be true or false"},
      {"DismissCloudGuidanceTip", "[]", "argument 1 must be true or false"},
      {"RefreshDevice", "[1]", "argument 1 must be a text"},
      {"RefreshDevice", "[]", "argument 1 is missing"},
      {"ExecuteDeviceCommand", R"(["ups1"])", "argument 2 is missing"},
      {"ExecuteDeviceCommand", R"(["ups1","x",3])", "argument 3 must be a text"},
      {"ExecuteDeviceCommand", R"(["ups1","x","","y"])", "at most 3"},
      {"SetDeviceCommandsAllowed", R"(["ups1","true"])", "argument 2 must be true or false"},
      {"PairCloud", R"([null])", "argument 1 must be a text"},
      {"ImportMibFileContent", R"([{"name":"x"}])", "argument 1 must be a text"},
      {"GetDashboardState", "[1]", "no arguments are taken, 1 were given"},
      {"StopAndExit", R"([[["x"]]])", "no arguments are taken"},
      {"NoSuchMethod", "[]", "unknown method NoSuchMethod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto call = preparePageCall(c.method, Json::parse(c.args));
    // ASSERT rather than EXPECT, since error() on the next line needs a refused call. A row that
    // is wrongly accepted therefore ends the test, and the rows after it are not tried.
    ASSERT_FALSE(call);
    EXPECT_NE(call.error().message().find(c.says), std::string::npos) << call.error().message();
  }
  // Whatever the method, the crash's shape and too many arguments are refused.
  for (const auto& name : pageMethodNames()) {
    SCOPED_TRACE(name);
    // The outer brackets are the argument list, so the method is given one argument, the nested
    // array [["x"]]. Methods without parameters refuse it by count, the others by type.
    EXPECT_FALSE(preparePageCall(name, Json::parse(R"([[["x"]]])")));
    // Four is one more than ExecuteDeviceCommand takes, which has the longest argument list in the
    // rows above. A new method with four parameters would need a longer list here.
    EXPECT_FALSE(preparePageCall(name, Json::parse("[1,2,3,4]")));
    // An object is no argument list, even an empty one: GetDashboardState takes [] but must refuse
    // {}.
    EXPECT_FALSE(preparePageCall(name, Json::parse("{}")));
  }
}

// Leaving a key out is different from sending it as null: the refusal rows reject a null
// alert_restored, while a missing key keeps the record's default.
TEST(PageCalls, RecordsKeepDefaultsForKeysLeftOut) {
  auto smtp = smtpSettingsInputFromJson(Json::parse(R"({"host":"h","port":2525,"alert_restored":false})"));
  ASSERT_TRUE(smtp);
  EXPECT_EQ(smtp->host, "h");
  EXPECT_EQ(smtp->port, 2525);
  EXPECT_FALSE(smtp->alert_restored);
  // These two keys were not in the text above, so the values come from the record itself: alerts
  // on battery are on, with a delay of 30 seconds.
  EXPECT_TRUE(smtp->alert_on_battery);
  EXPECT_EQ(smtp->on_battery_delay_sec, 30);
  // A key the record does not know is skipped without a type check, so the array under "unknown"
  // does not refuse the broker.
  auto broker = manualBrokerInputFromJson(Json::parse(R"({"host":"b","unknown":[1]})"));
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->host, "b");
  // A broker port that was left out stays 0.
  EXPECT_EQ(broker->port, 0);
}

// Every method the page calls is bound.
TEST(PageCalls, EveryMethodThePageCallsIsBound) {
  const std::string page = test::readText(test::sourceDir() / "frontend" / "dist" / "index.html");
  // A view into page, not a copy, so page must outlive the loop. FindAndConsume moves its start
  // past each match, which is what ends the search.
  re2::StringPiece rest(page);
  std::string name;
  size_t seen = 0;
  const auto& names = pageMethodNames();
  // The pattern takes names written as a literal in single quotes. A call with double quotes or a
  // computed name would not be found, and so not be checked.
  while (RE2::FindAndConsume(&rest, R"(call\('([A-Za-z0-9_]+)')", &name)) {
    ++seen;
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Without this floor the test would pass on a page where the pattern matches nothing. It counts
  // call sites, so a method called twice counts twice.
  EXPECT_GT(seen, 30u);
}

}  // namespace
}  // namespace vorda::app
