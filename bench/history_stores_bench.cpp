// Costs of the two history stores: appending an event (with the 1000-row trim every so many),
// recording a poll cycle's snapshots one by one or in one call, and building the dashboard
// summary over a full day sampled every 2 s.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/paths.h"
#include "collector/event_history.h"
#include "collector/voltage_history.h"
#include "common/sqlite.h"

namespace {

using namespace vorda;
using namespace vorda::collector;
using namespace std::chrono_literals;

// Owns a temporary directory for one benchmark run. Declare it before the store that uses it, so
// that the store is destroyed before its files are removed.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the X characters in place, so it needs this writable string, and path_ is
    // set only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorda-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes an online reading with its own status and metric map. Callers vary just the time, device
// and input voltage; the remaining values are constant.
TelemetrySnapshot snapshotOf(double ts, const std::string& uid, double inV) {
  TelemetrySnapshot s;
  s.Timestamp = ts;
  s.DeviceUID = uid;
  s.OnlineCommunication = true;
  auto st = std::make_shared<StatusInfo>();
  st->Raw = "OL";
  st->Online = true;
  s.Status = st;
  s.Metrics = std::make_shared<MetricMap>(MetricMap{{"input.voltage", inV},
                                                    {"output.voltage", 230.0},
                                                    {"ups.temperature", 31.5},
                                                    {"ups.load", int64_t{40}},
                                                    {"battery.charge", int64_t{100}}});
  return s;
}

void BM_AppendEvent(benchmark::State& state) {
  ScratchDir dir;
  FakeClock clock;
  auto store = EventHistoryStore::NewEventHistoryStore(dir.path(), clock);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  UpsEventRecord rec;
  rec.UpsName = "ups1";
  rec.DeviceUID = "gw_ups1";
  rec.EventType = "STATUS_CHANGE";
  rec.Severity = "warning";
  rec.Summary = "Status changed: Normal Power -> Running on Battery";
  rec.Details = nlohmann::json{{"old_status", "OL"}, {"new_status", "OB DISCHRG"}};
  // Start full, so every trim deletes rows.
  for (size_t i = 0; i < EventHistoryStore::kDiskEvents; ++i) (*store)->AppendEvent(rec);
  for (auto _ : state) {
    clock.advance(1s);
    benchmark::DoNotOptimize((*store)->AppendEvent(rec));
  }
  // Shows failed appends next to the timing, so a run that looks fast because writes failed can be
  // recognised.
  state.counters["failed"] = static_cast<double>((*store)->failedWrites());
}
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMicrosecond);

// Arg 0: devices; arg 1: 1 when every reading moves the voltage enough to be recorded; arg 2: 1
// when the cycle's readings go in one call (one transaction), 0 when each goes alone.
void BM_RecordFromSnapshot(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const bool moving = state.range(1) != 0;
  const bool batched = state.range(2) != 0;
  ScratchDir dir;
  FakeClock clock;
  auto store = VoltageHistoryStore::NewVoltageHistoryStore(dir.path(), clock);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  std::vector<std::string> uids;
  // The names are made ahead of the loop to keep string building out of the timing.
  for (int d = 0; d < devices; ++d) uids.push_back("gw_ups" + std::to_string(d));
  int64_t round = 0;
  for (auto _ : state) {
    // One poll cycle: every device read once, 2 s apart.
    clock.advance(2s);
    ++round;
    const double ts = clock.unixSeconds();
    // When moving, odd rounds read 230 V and even rounds 236 V, so every device jumps by 6 V from
    // one cycle to the next. Otherwise the reading stays at 230 V.
    const double v = moving ? (round % 2 ? 230.0 : 236.0) : 230.0;
    if (batched) {
      // Snapshots are built inside the timed loop in both modes, so that cost is in both results;
      // this mode also pays for the two vectors.
      std::vector<TelemetrySnapshot> cycle;
      for (const auto& uid : uids) cycle.push_back(snapshotOf(ts, uid, v));
      std::vector<const TelemetrySnapshot*> ptrs;
      // Pointers are taken once cycle is complete, since a push_back that reallocates would leave
      // earlier ones dangling.
      for (const auto& snap : cycle) ptrs.push_back(&snap);
      benchmark::DoNotOptimize((*store)->RecordFromSnapshots(ptrs, false));
    } else {
      for (const auto& uid : uids) benchmark::DoNotOptimize((*store)->RecordFromSnapshot(snapshotOf(ts, uid, v), false));
    }
  }
  // Counts readings rather than cycles, which makes the rates for 1, 16 and 100 devices
  // comparable.
  state.SetItemsProcessed(state.iterations() * devices);
}
// The product gives twelve runs: three device counts, still or moving voltage, and single or
// batched calls.
BENCHMARK(BM_RecordFromSnapshot)
    ->ArgsProduct({{1, 16, 100}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// A full day at 2 s sampling per device (43200 samples each), loaded from disk at open.
void BM_GetHistorySummary(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  ScratchDir dir;
  FakeClock clock;
  // The clock is never advanced in this benchmark, so the rows keep their age however long the run
  // takes.
  const double now = clock.unixSeconds();
  const int perDevice = 86400 / 2;
  {
    // SQLite creates a missing database file but not its directory. The enclosing block closes the
    // database before the store opens the same file.
    std::filesystem::create_directories(agentStateDir(dir.path()));
    auto db = sqlite::Database::open(agentStateDir(dir.path()) / VoltageHistoryStore::kFileName);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    if (auto st = db->exec(
            "CREATE TABLE IF NOT EXISTS voltage_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " device_uid TEXT NOT NULL, ts REAL NOT NULL, voltage REAL NOT NULL, output_voltage REAL,"
            " temperature REAL);");
        !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    // One transaction covers all inserts, up to 4,320,000 rows for 100 devices; committing each
    // row separately would make the setup far slower.
    sqlite::Transaction tx(*db);
    auto ins = db->prepare(
        "INSERT INTO voltage_history (device_uid, ts, voltage, output_voltage, temperature) VALUES (?, ?, ?, ?, ?)");
    if (!ins) {
      state.SkipWithError(ins.error().message().c_str());
      return;
    }
    for (int d = 0; d < devices; ++d) {
      const std::string uid = "gw_ups" + std::to_string(d);
      for (int i = 0; i < perDevice; ++i) {
        // The first sample is at now - 86399 s and the last, i = 43199, at now - 1 s, so the whole
        // series lies strictly within the past day.
        const double ts = now - 86400 + 1 + 2.0 * i;
        // 7 and 25 share no factor, so any 25 consecutive samples take each value from 220 to 244
        // V once; d shifts where a device starts.
        const double v = 220 + (i * 7 + d) % 25;
        // The statement is reused, and SQLite refuses new bindings until it is reset after a run.
        // Each later step runs only if the one before succeeded, so st keeps the first error.
        vorda::Status st = ins->reset();
        if (st) st = ins->bindAll(uid, ts, v, 230.0, 30.0 + (i % 5));
        if (st) st = ins->run();
        if (!st) {
          state.SkipWithError(st.error().message().c_str());
          return;
        }
      }
    }
    // The commit must come before the store opens the file, or the store would not see the rows.
    if (auto st = tx.commit(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  auto store = VoltageHistoryStore::NewVoltageHistoryStore(dir.path(), clock);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  std::vector<std::string> uids;
  for (int d = 0; d < devices; ++d) uids.push_back("gw_ups" + std::to_string(d));
  for (auto _ : state) {
    // One dashboard refresh: a summary per device.
    for (const auto& uid : uids) benchmark::DoNotOptimize((*store)->GetHistorySummary(uid));
  }
  // Reports what the store holds for the first device; 43200 means its full day was loaded.
  state.counters["samples_per_device"] = static_cast<double>((*store)->sampleCount(uids.front()));
  state.SetItemsProcessed(state.iterations() * devices);
}
BENCHMARK(BM_GetHistorySummary)->Arg(1)->Arg(16)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
