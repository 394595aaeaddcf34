// SNMP hardware identity against a real snmpd: the agent polls a saved RFC 1628 device, a manual
// refresh of the unchanged unit changes nothing but time stamps and keeps its command
// permission, and another unit behind the same address is confirmed over two polls and
// requalified in the same slot with exactly one HARDWARE_REPLACED event.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/sqlite.h"
#include "nutmanager/device_descriptor.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nutmanager::optionOr;

const std::string kCommunity = "Rd-1dent-c0mmunity-e2e";

std::vector<std::vector<std::string>> hardwareEvents(const fs::path& db) {
  std::vector<std::vector<std::string>> out;
  if (!fs::exists(db)) return out;
  auto conn = sqlite::Database::open(db);
  if (!conn) return out;
  auto st = conn->prepare("SELECT ups_name, summary, details_json FROM ups_events WHERE event_type = 'HARDWARE_REPLACED'");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back({st->columnText(0).value_or(""), st->columnText(1).value_or(""), st->columnText(2).value_or("")});
  }
  return out;
}

// The snapshot as the page sees it, without its time stamp.
json::Json withoutTime(const collector::TelemetrySnapshot& s) {
  json::Json j = collector::toJson(s);
  j.erase("timestamp");
  return j;
}

TEST(HardwareIdentitySnmpd, SameUnitRefreshesInPlaceAndAnotherUnitIsRequalifiedOnce) {
  test::TempDir root;
  test::Rfc1628State unit = test::Rfc1628State::onMains();
  unit.manufacturer = "Acme Power";
  unit.model = "Rack 1500";
  unit.name = "RK15-000123";
  test::Snmpd agent(unit, kCommunity);

  const fs::path state = root / "nut-engine/var/state/ups";
  test::writeText(state / "active_devices.json",
                  R"J([{"ups_name": "ups1", "source": "SNMP (127.0.0.1)", "driver": "ietf-snmp", "port": ")J" +
                      agent.target() + R"J(", "options": {"snmp_version": "v2c", "community": ")J" + kCommunity +
                      R"J(", "verified_online": "true", "allow_commands": "true"}}])J");
  test::writeText(root / "agent_config.json",
                  R"({"gateway_id": "gw-id", "poll_interval_sec": 3, "trap_receiver_enabled": false,
                      "snmp_auto_lan": false})");
  AppOptions o;
  o.appRoot = root.path().string();
  o.traceToStdout = false;
  auto app = App::NewApp(o);
  app->startup(nullptr);
  const auto trace = [&] { return app->GetDebugTrace(); };
  const auto device = [&] { return app->deviceList().front(); };

  // The restore seeds the reading baseline; the first verified poll reads the passport.
  ASSERT_TRUE(test::waitUntil([&] { return app->deviceList().size() == 1 && optionOr(device().Options, "fp_rfc_seeded") == "true"; }, 60s))
      << trace() << agent.logs();
  EXPECT_EQ(optionOr(device().Options, "fp_rfc_serial"), "RK15-000123");
  EXPECT_EQ(optionOr(device().Options, "fp_model"), "Acme Power Rack 1500");

  // A manual refresh of the same unit: same slot, permission kept, no replacement.
  auto r = app->RefreshDevice("ups1");
  EXPECT_EQ(r["status"], "OK") << r["message"] << trace();
  EXPECT_EQ(r["message"], "Refreshed ups1: Acme Power Rack 1500 (ietf-snmp).");
  EXPECT_EQ(device().UpsName, "ups1");
  EXPECT_EQ(device().Driver, "ietf-snmp");
  EXPECT_EQ(optionOr(device().Options, "allow_commands"), "true");
  EXPECT_EQ(optionOr(device().Options, "fp_rfc_serial"), "RK15-000123");
  EXPECT_TRUE(hardwareEvents(state / "trap_events.db").empty());

  // Again: nothing changes but the time stamps.
  const DeviceList devicesBefore = app->deviceList();
  const json::Json snapBefore = withoutTime(app->latestSnapshots().at("ups1"));
  r = app->RefreshDevice("ups1");
  EXPECT_EQ(r["status"], "OK") << r["message"];
  EXPECT_EQ(app->deviceList(), devicesBefore);
  EXPECT_EQ(withoutTime(app->latestSnapshots().at("ups1")), snapBefore);
  EXPECT_TRUE(hardwareEvents(state / "trap_events.db").empty());

  // Another unit answers at the address: two polls confirm it, one requalification follows.
  unit.model = "Rack 3000";
  unit.name = "RK30-000999";
  agent.setState(unit);
  ASSERT_TRUE(test::waitUntil([&] { return hardwareEvents(state / "trap_events.db").size() == 1; }, 60s))
      << trace();
  ASSERT_TRUE(test::waitUntil([&] { return optionOr(device().Options, "fp_rfc_serial") == "RK30-000999"; }, 30s))
      << trace();
  const std::string t = trace();
  EXPECT_NE(t.find("[Hardware Identity] Detected hardware change on ups1 (" + agent.target() +
                   ") [Confirmation 1/2]: RFC 1628 serial changed (RK15-000123 -> RK30-000999)"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("[Confirmed 2/2]: RFC 1628 serial changed (RK15-000123 -> RK30-000999)"), std::string::npos);
  EXPECT_NE(t.find("[SNMP Single-Refresh] Re-qualifying endpoint " + agent.target()), std::string::npos);
  const auto ev = hardwareEvents(state / "trap_events.db").front();
  EXPECT_EQ(ev[0], "ups1");
  EXPECT_EQ(ev[1], "Hardware refreshed on SNMP (" + agent.target() +
                       "): Acme Power Rack 1500 (ietf-snmp) -> Acme Power Rack 3000 (ietf-snmp)");
  EXPECT_EQ(json::Json::parse(ev[2])["reason"], "RFC 1628 serial changed (RK15-000123 -> RK30-000999)");
  EXPECT_EQ(device().UpsName, "ups1");
  EXPECT_EQ(app->deviceList().size(), 1u);
  EXPECT_EQ(optionOr(device().Options, "fp_model"), "Acme Power Rack 3000");

  // The new unit is the baseline now: later polls find nothing more.
  const size_t polls = 3;
  std::this_thread::sleep_for(std::chrono::seconds(3 * polls));
  EXPECT_EQ(hardwareEvents(state / "trap_events.db").size(), 1u) << trace();

  app->gracefulTeardown();
  app->joinBackgroundTasks();
  EXPECT_EQ(trace().find(kCommunity), std::string::npos);
  EXPECT_EQ(test::readText(state / "trap_events.db").find(kCommunity), std::string::npos);
}

}  // namespace
}  // namespace vorda::app
