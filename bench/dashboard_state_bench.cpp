// The page's dashboard record for 100 devices with full readings (about sixty metrics each, a
// status, a day of voltage history and a MIB store and event list in place): built in process,
// built and written as JSON, and fetched the way the page does, POST /api/call/GetDashboardState
// over loopback HTTP with the session cookie. Goals: 5 ms in process, 10 ms over HTTP.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "collector/status.h"
#include "collector/voltage_history.h"
#include "common/clock.h"
#include "shell/page_server.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace {
using namespace vorda;
using collector::MetricMap;
using collector::TelemetrySnapshot;

constexpr int kDevices = 100;
constexpr int kHistorySamples = 288;  // one every five minutes over the day the store keeps

// Every value depends only on i, so the history rows and the live snapshots built from the same i
// share one slot name and DeviceUID. For i = 0 that gives ups1, SN-BENCH-100000 and "OB DISCHRG";
// with 100 devices, ten are on battery.
TelemetrySnapshot fullReading(int i, double ts) {
  const std::string slot = "ups" + std::to_string(i + 1);
  TelemetrySnapshot s;
  s.Timestamp = ts;
  s.GatewayID = "BENCH-GW";
  s.UpsName = slot;
  s.DeviceUID = "SN-BENCH-" + std::to_string(100000 + i);
  s.Description = "bench unit";
  s.OnlineCommunication = true;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(i % 10 == 0 ? "OB DISCHRG" : "OL CHRG"));
  // The int64_t and std::string wrappers fix the type each metric is stored as. Charge runs from
  // 100 down to 61 as i grows, then starts again.
  MetricMap m{{"input.voltage", 229.5 + (i % 7)},
              {"output.voltage", 230.1},
              {"battery.charge", int64_t{100 - i % 40}},
              {"battery.runtime", int64_t{1800 + i}},
              {"ups.load", 12.5 + i % 50},
              {"ups.temperature", 31.5},
              {"device.mfr", std::string("Acme Power")},
              {"device.model", std::string("Brick ") + std::to_string(1000 + i)},
              {"device.serial", s.DeviceUID},
              {"device.type", std::string("ups")},
              {"ups.status", std::string(s.Status->Raw)},
              {"input.source", std::string("mains")}};
  // Both arms of the conditional must have one type, hence the mapped_type wrappers. Of the 48
  // values, 16 are text and 32 are integers (k = 4 gives 40); with the twelve above, a device has
  // 60 metrics.
  for (int k = 0; k < 48; ++k) m["mib.vendorSensor" + std::to_string(k)] = (k % 3 == 0) ? MetricMap::mapped_type(std::string("ok")) : MetricMap::mapped_type(int64_t{k * 10});
  s.Metrics = std::make_shared<MetricMap>(std::move(m));
  return s;
}

// Members are destroyed in reverse order, so the client and server go before the App, and the
// temporary directory goes last. Keep root first and app ahead of server, whose handler reaches
// the App through this fixture.
struct Fixture {
  test::TempDir root;
  std::unique_ptr<app::App> app;
  std::unique_ptr<shell::PageServer> server;
  std::unique_ptr<test::HttpClient> client;
  // Filled only at the very end of the constructor; empty headers tell the HTTP benchmark that no
  // session was obtained.
  test::HttpHeaders headers;
  size_t jsonBytes = 0;

  Fixture() {
    test::writeText(root / "agent_config.json",
                    R"({"snmp_auto_lan": false, "trap_receiver_enabled": false, "gateway_id": "BENCH-GW"})");
    const double now = SystemClock::instance().unixSeconds();
    // A day of history per device, written before the App opens the store.
    {
      auto vh = collector::VoltageHistoryStore::NewVoltageHistoryStore(root.path());
      if (vh) {
        std::vector<TelemetrySnapshot> snaps;
        // The zero timestamp is a placeholder, overwritten in each round below. The readings are
        // built once because only their time changes.
        for (int i = 0; i < kDevices; ++i) snaps.push_back(fullReading(i, 0));
        for (int t = 0; t < kHistorySamples; ++t) {
          std::vector<const TelemetrySnapshot*> ptrs;
          for (auto& s : snaps) {
            // Oldest first: t = 0 lands at now - 86400 s and t = 287 at now - 300 s. The pointers
            // stay valid because snaps no longer grows.
            s.Timestamp = now - (kHistorySamples - t) * 300.0;
            ptrs.push_back(&s);
          }
          (void)(*vh)->RecordFromSnapshots(ptrs, true);  // a failed write only thins the charts
        }
        (*vh)->Close();
      }
    }
    app::AppOptions o;
    o.appRoot = root.path().string();
    o.traceToStdout = false;
    app = app::App::NewApp(o);
    app::DeviceList devices;
    app::SnapshotMap snaps;
    for (int i = 0; i < kDevices; ++i) {
      auto s = fullReading(i, now);
      devices.push_back({s.UpsName, "SNMP (127.0.0." + std::to_string(i + 2) + ")", "snmp-ups",
                         "127.0.0." + std::to_string(i + 2),
                         nutmanager::makeOptions({{"sys_oid", "1.3.6.1.4.1.318.1.3.27"},
                                                  {"mib_coverage", "standard_rfc1628"},
                                                  {"snmp_version", "v2c"},
                                                  {"community", "public"},
                                                  {"allow_commands", "true"},
                                                  {"vendor", "Acme"},
                                                  {"model", "Brick"}})});
      // std::move is only a cast here, so the map key is read from s.UpsName before the assignment
      // takes the contents. The device entry above also needs s intact, so this stays last.
      snaps[s.UpsName] = std::move(s);
    }
    app->replaceDevices(std::move(devices));
    app->replaceSnapshots(std::move(snaps));
    // Measured once, outside any timed loop, and reported later as a counter.
    jsonBytes = json::dump(app->GetDashboardState(), false).size();

    shell::PageServerOptions po;
    po.pagePath = root / "index.html";
    test::writeText(po.pagePath, "<!doctype html>");
    server = std::make_unique<shell::PageServer>(po);
    (void)server->bind("GetDashboardState",
                       [this](const json::Json&) -> Result<json::Json> { return app->GetDashboardState(); });
    // The early returns from here on leave the fixture usable for the in-process benchmarks; only
    // the HTTP one is skipped.
    if (!server->start()) return;
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    client = std::make_unique<test::HttpClient>(server->port());
    auto url = server->newLaunchUrl();
    if (!url) return;
    // Cuts the origin off the launch URL, because the client is already bound to the port and
    // takes just the path and query.
    auto res = client->get(url->substr(server->origin().size()), {{"Host", host}});
    if (!res) return;
    const std::string cookie = res->header("Set-Cookie");
    // Only the name=value part before the first ';' is sent back, so "a=b; Path=/" becomes "a=b".
    // Without a ';' the whole header value is kept.
    headers = {{"Host", host}, {"Origin", server->origin()}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
  }
  // The server stops first because its handler calls into the App, which is torn down next.
  ~Fixture() {
    if (server) server->stop();
    app->gracefulTeardown();
    app->joinBackgroundTasks();
  }
};

// Built on the first call and shared by the three benchmarks, each of which calls it before its
// loop, so the setup is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DashboardStateInProcess(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    json::Json s = f.app->GetDashboardState();
    benchmark::DoNotOptimize(s);
  }
  state.counters["devices"] = kDevices;
  state.counters["json_kB"] = static_cast<double>(f.jsonBytes) / 1024.0;
}
BENCHMARK(BM_DashboardStateInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DashboardStateInProcessWithJsonText(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The record is built anew each time, so the difference from the previous benchmark is roughly
    // the cost of writing the JSON text.
    std::string text = json::dump(f.app->GetDashboardState(), false);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DashboardStateInProcessWithJsonText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DashboardStateOverLoopbackHttp(benchmark::State& state) {
  auto& f = fixture();
  // The client exists before the launch request is made, so a non-null client alone does not prove
  // that there is a session.
  if (!f.client || f.headers.empty()) {
    state.SkipWithError("the page server did not start");
    return;
  }
  for (auto _ : state) {
    auto res = f.client->post("/api/call/GetDashboardState", f.headers, "[]");
    if (!res || res->status != 200) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError("the call failed");
      return;
    }
    benchmark::DoNotOptimize(res->body);
  }
  state.counters["devices"] = kDevices;
}
// Real time: the client thread mostly waits for the server's threads, so its own CPU says nothing.
BENCHMARK(BM_DashboardStateOverLoopbackHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
