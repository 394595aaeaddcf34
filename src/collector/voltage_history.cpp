/*
 * Records voltage and temperature samples in SQLite and in a series per device in memory, and
 * builds the dashboard summary from memory alone. A snapshot becomes a sample without a lock, is
 * compared with the last one recorded for its device, joins the series and then goes to disk. dbMu
 * guards the database handle and the prune time, mu guards the series and the write-error state.
 * Opening the store reloads the last 24 hours, so summaries need no query. When the database is
 * not open, recording goes on in memory only.
 */
#include "collector/voltage_history.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "collector/status.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/files.h"

namespace vorda::collector {

namespace {

// Absorbs binary rounding so that "2 V or more" holds for 232.1 against 230.1.
constexpr double kEps = 1e-9;

// Both statements do nothing when the table and index exist, so they can run at every open. The
// last two columns may be NULL, which marks a reading the device did not give.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS voltage_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device_uid TEXT NOT NULL,"
    " ts REAL NOT NULL,"
    " voltage REAL NOT NULL,"
    " output_voltage REAL,"
    " temperature REAL);"
    "CREATE INDEX IF NOT EXISTS idx_vh_uid_ts ON voltage_history(device_uid, ts);";


// Halves go away from zero: 230.14 becomes 2301.4, then 2301, then 230.1.
double round1(double v) { return std::round(v * 10) / 10; }

// Uses the local time zone of the process. localtime_r fills the caller's own buffer, so summaries
// built in parallel do not share one.
std::string localHourMinute(int64_t unixSec) {
  const auto t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "00:00";
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

// The bound keeps llround inside the range of int64_t; a time that is not finite or lies beyond it
// becomes 0, the Unix epoch.
int64_t roundedSecond(double ts) {
  if (!std::isfinite(ts) || std::fabs(ts) > 1e15) return 0;
  return static_cast<int64_t>(std::llround(ts));
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

json::Json toJson(const VoltagePoint& p) {
  // Up to 110 points per device on every dashboard refresh: no key lookups.
  json::Json j = json::objectWithCapacity(5);
  // Nothing looks for an existing key here, so each key must be appended just once.
  json::appendNew(j, "t", p.T);
  json::appendNew(j, "v", json::number(p.V));
  // A missing reading leaves its key out instead of writing null, so a point has between three and
  // five keys.
  if (p.OutV) json::appendNew(j, "out_v", json::number(*p.OutV));
  if (p.TempC) json::appendNew(j, "temp_c", json::number(*p.TempC));
  json::appendNew(j, "label", p.Label);
  return j;
}

// All 18 keys are written even without data. The output and temperature figures are then 0, so a
// reader must test has_out or has_temp before using them.
json::Json toJson(const VoltageHistorySummary& s) {
  json::Json j = json::objectWithCapacity(18);
  j["has_data"] = s.HasData;
  j["has_out"] = s.HasOut;
  j["has_temp"] = s.HasTemp;
  j["min_v"] = json::number(s.MinV);
  j["max_v"] = json::number(s.MaxV);
  j["avg_v"] = json::number(s.AvgV);
  j["current_v"] = json::number(s.CurrentV);
  j["min_out_v"] = json::number(s.MinOutV);
  j["max_out_v"] = json::number(s.MaxOutV);
  j["current_out_v"] = json::number(s.CurrentOutV);
  j["min_temp_c"] = json::number(s.MinTempC);
  j["max_temp_c"] = json::number(s.MaxTempC);
  j["current_temp_c"] = json::number(s.CurrentTempC);
  j["start_time"] = s.StartTime;
  j["end_time"] = s.EndTime;
  j["span_label"] = s.SpanLabel;
  j["count"] = s.Count;
  json::Json points = json::Json::array();
  points.get_ref<json::Json::array_t&>().reserve(s.Points.size());
  for (const auto& p : s.Points) points.push_back(toJson(p));
  j["points"] = std::move(points);
  return j;
}

// Fails when the database cannot be opened or the schema cannot be created. A failed load of old
// rows is not reported: the store then starts with an empty series.
Result<std::unique_ptr<VoltageHistoryStore>> VoltageHistoryStore::NewVoltageHistoryStore(
    const std::filesystem::path& root, Clock& clock, WriteErrorHandler onWriteError) {
  const auto dir = agentStateDir(root);
  (void)ensureAgentStateDir(root);  // a failure shows up as the open error below
  auto db = sqlite::Database::open(dir / kFileName);
  if (!db) return fail(db.error());
  if (auto st = db->exec(kSchema); !st) {
    db->close();
    return fail(Error::wrap(fmt::format("open {}", (dir / kFileName).string()), st.error()));
  }
  // Databases of older builds lack these columns; on newer ones the statements fail harmlessly.
  (void)db->exec("ALTER TABLE voltage_history ADD COLUMN output_voltage REAL;");
  (void)db->exec("ALTER TABLE voltage_history ADD COLUMN temperature REAL;");
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<VoltageHistoryStore> store(
      new VoltageHistoryStore(std::move(*db), clock, std::move(onWriteError)));
  store->loadRecentFromDisk();
  return store;
}

// The clock is held by reference and must outlive the store. lastPrune starts at the present, so
// the first periodic prune comes no sooner than ten minutes after opening; the trim at load covers
// the time before.
VoltageHistoryStore::VoltageHistoryStore(sqlite::Database database, Clock& clock,
                                         WriteErrorHandler onWriteError)
    : clock_(clock), onWriteError_(std::move(onWriteError)), db(std::move(database)),
      lastPrune(clock.steadyNow()) {}

VoltageHistoryStore::~VoltageHistoryStore() { Close(); }

// The count rises by one per failed call, however many rows the call held. Only the latest error
// is kept.
void VoltageHistoryStore::noteWriteError(const Error& e) {
  ++failedWrites_;
  writeFailing_ = e;
}

void VoltageHistoryStore::loadRecentFromDisk() {
  std::scoped_lock lk(dbMu, mu);
  if (!db.isOpen()) return;
  const double cutoff = clock_.unixSeconds() - kWindowSec;
  if (auto del = db.prepare("DELETE FROM voltage_history WHERE ts < ?"); del) {
    // A failed trim leaves old rows until the next prune; the load below skips them anyway.
    if (del->bind(1, cutoff)) (void)del->run();
  }
  // Ascending time puts the newest row at the back, where dueLocked looks, and the oldest at the
  // front, where pruneSeriesLocked starts.
  auto sel = db.prepare(
      "SELECT device_uid, ts, voltage, output_voltage, temperature FROM voltage_history"
      " WHERE ts >= ? ORDER BY ts ASC");
  if (!sel || !sel->bind(1, cutoff)) return;
  // Rows gather in a local map that replaces the series only after the last one, so an error
  // halfway leaves no partial history.
  std::map<std::string, std::vector<rawSample>> loaded;
  for (;;) {
    auto row = sel->step();
    if (!row) return;  // a failing query leaves the series empty
    if (!*row) break;
    auto uid = sel->columnText(0);
    if (!uid || uid->empty() || sel->columnIsNull(1) || sel->columnIsNull(2)) continue;
    // Status and severity are not stored on disk and stay empty here. dueLocked ignores empty
    // ones, so the first sample after a restart does not count as a status change.
    rawSample s;
    s.ts = sel->columnDouble(1);
    s.v = sel->columnDouble(2);
    s.hasOut = !sel->columnIsNull(3);
    s.outV = s.hasOut ? sel->columnDouble(3) : 0;
    s.hasTemp = !sel->columnIsNull(4);
    s.tempC = s.hasTemp ? sel->columnDouble(4) : 0;
    loaded[*uid].push_back(std::move(s));
  }
  series = std::move(loaded);
}

// Returns the first usable value in the order of the keys, both bounds included. A bad value does
// not end the search: an input.voltage of 1200 is passed over and the next key is tried. The
// bounds apply before rounding, so 999.94 is refused against 999.9.
std::optional<double> VoltageHistoryStore::parseBoundedFloatMetric(
    const MetricMap& metrics, std::initializer_list<std::string_view> keys, double low, double high) {
  for (std::string_view key : keys) {
    auto it = metrics.find(key);
    if (it == metrics.end()) continue;
    std::optional<double> v;
    if (const auto* i = std::get_if<int64_t>(&it->second)) {
      v = static_cast<double>(*i);
    } else if (const auto* d = std::get_if<double>(&it->second)) {
      v = *d;
    } else {
      v = parseFloat64(trimSpace(std::get<std::string>(it->second)));
    }
    // parseFloat64 accepts the words for infinity and NaN, and a NaN would pass both range
    // comparisons, so finiteness is tested first.
    if (!v || !std::isfinite(*v) || *v < low || *v > high) continue;
    return round1(*v);
  }
  return std::nullopt;
}

// Minutes are rounded before the choice of unit: 90 s gives "Last 2m", 3569 s gives "Last 59m",
// and 3570 s rounds to 60 minutes and so gives "Last 1.0h". From 23.5 hours on the full window is
// named.
std::string VoltageHistoryStore::formatSpanDuration(double sec) {
  if (!(sec >= 90)) return "Live";  // also a negative or unknown span
  const double minutes = std::round(sec / 60);
  if (minutes < 60) return fmt::format("Last {}m", static_cast<int64_t>(minutes));
  const double hours = sec / 3600;
  if (hours >= 23.5) return "Last 24h";
  return fmt::format("Last {:.1f}h", hours);
}

// Keeps the first and last sample and, from each bucket between them, the lowest and highest input
// voltage. For 1000 samples and n = 110 there are 54 buckets of 998 / 54 = 18.48 samples, the
// first covering indexes 1 to 18, and at most 2 + 2 * 54 = 110 points result.
std::vector<VoltageHistoryStore::rawSample> VoltageHistoryStore::downsamplePreservingPeaks(
    const std::vector<rawSample>& samples, size_t n) {
  const size_t len = samples.size();
  // A small n returns the whole input, even when it is longer than n. This also keeps n - 2 from
  // wrapping below zero and the bucket count from being zero.
  if (n >= len || n < 6) return samples;
  const size_t buckets = (n - 2) / 2;
  const double step = static_cast<double>(len - 2) / static_cast<double>(buckets);
  std::vector<rawSample> out;
  out.reserve(n);
  out.push_back(samples.front());
  for (size_t i = 0; i < buckets; ++i) {
    // The added 1 steps over the first sample, which is already in the output.
    const size_t start = static_cast<size_t>(std::floor(static_cast<double>(i) * step)) + 1;
    size_t end = static_cast<size_t>(std::floor(static_cast<double>(i + 1) * step)) + 1;
    // The end is exclusive, so the last sample stays out of the buckets and is added once after
    // the loop. The last bucket is stretched to it, whatever floor cut off.
    if (end > len - 1 || i == buckets - 1) end = len - 1;
    if (start >= end) continue;
    size_t lo = start, hi = start;
    // Input voltage alone picks the points; output voltage and temperature come along with them.
    // Among equal values the earliest wins.
    for (size_t k = start + 1; k < end; ++k) {
      if (samples[k].v < samples[lo].v) lo = k;
      if (samples[k].v > samples[hi].v) hi = k;
    }
    // Both indexes meet only when the bucket is flat, and one point then stands for it. Otherwise
    // the smaller index goes first, which keeps the points in time order.
    if (lo == hi) {
      out.push_back(samples[lo]);
    } else {
      out.push_back(samples[std::min(lo, hi)]);
      out.push_back(samples[std::max(lo, hi)]);
    }
  }
  out.push_back(samples.back());
  return out;
}

// Input voltage is required: a reading with only an output voltage or a temperature gives no
// sample. The later keys serve devices without a usable input.voltage.
std::optional<VoltageHistoryStore::rawSample> VoltageHistoryStore::sampleOf(const TelemetrySnapshot& snap) const {
  if (!snap.OnlineCommunication || snap.DeviceUID.empty() || !snap.Metrics) return std::nullopt;
  const MetricMap& m = *snap.Metrics;
  const auto inV = parseBoundedFloatMetric(m, {"input.voltage", "input.L1-N.voltage", "pv.voltage"}, 0, 999.9);
  if (!inV) return std::nullopt;
  const auto outV = parseBoundedFloatMetric(m, {"output.voltage", "output.L1-N.voltage"}, 0, 999.9);
  const auto temp =
      parseBoundedFloatMetric(m, {"ups.temperature", "battery.temperature", "ambient.temperature"}, -39.9, 125);
  rawSample sample;
  sample.ts = (snap.Timestamp > 0 && std::isfinite(snap.Timestamp)) ? snap.Timestamp : clock_.unixSeconds();
  sample.v = *inV;
  sample.hasOut = outV.has_value();
  // The 0 only fills the field; hasOut and hasTemp tell a missing reading from a real zero.
  sample.outV = outV.value_or(0);
  sample.hasTemp = temp.has_value();
  sample.tempC = temp.value_or(0);
  sample.status = snap.Status ? trimSpace(snap.Status->Raw) : std::string();
  sample.severity = EvaluateSnapshotSeverity(snap);
  return sample;
}

// Compares with the last recorded sample, not the last one seen, so slow drift adds up: 230, 231
// and 232 V at 5 s intervals record the third, which is 2 V away from the first.
bool VoltageHistoryStore::dueLocked(const std::vector<rawSample>& list, const rawSample& sample, bool force) {
  if (force || list.empty()) return true;
  const rawSample& last = list.back();
  // Elapsed time on the steady clock when both samples were taken by this process, so a
  // wall-clock step neither stalls nor floods recording; disk samples only have wall time.
  const double dt = (last.recordedAt && sample.recordedAt) ? seconds(*sample.recordedAt - *last.recordedAt)
                                                           : sample.ts - last.ts;
  // A reading that appears or disappears counts as a change of 10 here and 5 below, both above
  // their thresholds, so it is recorded once 2 s have passed.
  const double outDelta = (sample.hasOut && last.hasOut) ? std::fabs(sample.outV - last.outV)
                          : (sample.hasOut != last.hasOut) ? 10
                                                            : 0;
  const double tempDelta = (sample.hasTemp && last.hasTemp) ? std::fabs(sample.tempC - last.tempC)
                           : (sample.hasTemp != last.hasTemp) ? 5
                                                              : 0;
  // A new status or severity is recorded at once, whatever the elapsed time. Otherwise 60 s are
  // enough, or 2 s with a step of 2 V or 1 degree. A series of fewer than eight samples also grows
  // every 12 s, so a new chart fills sooner.
  return (!last.status.empty() && last.status != sample.status) ||
         (!last.severity.empty() && last.severity != sample.severity) || dt + kEps >= 60 ||
         (dt + kEps >= 2 &&
          (std::fabs(sample.v - last.v) + kEps >= 2 || outDelta + kEps >= 2 || tempDelta + kEps >= 1)) ||
         (list.size() < 8 && dt + kEps >= 12);
}

Status VoltageHistoryStore::RecordFromSnapshot(const TelemetrySnapshot& snap, bool force) {
  const TelemetrySnapshot* one[] = {&snap};
  return RecordFromSnapshots(one, force);
}

// dbMu is held from the due test to the end of the disk write, so two callers cannot interleave,
// while mu is released during the write. Null entries are skipped.
Status VoltageHistoryStore::RecordFromSnapshots(std::span<const TelemetrySnapshot* const> snaps, bool force) {
  // Parsing and severity need no state: done before the lock.
  std::vector<std::pair<const std::string*, rawSample>> candidates;
  candidates.reserve(snaps.size());
  for (const TelemetrySnapshot* snap : snaps) {
    if (!snap) continue;
    // The device id is kept as a pointer into the snapshot, so the snapshots must stay alive and
    // unchanged until the call returns.
    if (auto sample = sampleOf(*snap)) candidates.emplace_back(&snap->DeviceUID, std::move(*sample));
  }
  if (candidates.empty()) return {};

  std::optional<Error> failed;
  {
    std::lock_guard dbLk(dbMu);
    const SteadyTime now = clock_.steadyNow();
    // Points into candidates, which no longer grows. Pointers into the series could dangle when a
    // second sample of the same device makes its list reallocate.
    std::vector<std::pair<const std::string*, const rawSample*>> recorded;
    double newest = 0;
    {
      std::lock_guard lk(mu);
      for (auto& [uid, sample] : candidates) {
        // All samples of a call share one steady time. A second snapshot of the same device
        // therefore has an elapsed time of 0 and is recorded only when forced or when status or
        // severity changed.
        sample.recordedAt = now;
        // A new device gets an empty list here, which dueLocked accepts, so no empty list stays
        // behind.
        auto& list = series[*uid];
        if (!dueLocked(list, sample, force)) continue;
        list.push_back(sample);
        recorded.emplace_back(uid, &sample);
        newest = recorded.size() == 1 ? sample.ts : std::max(newest, sample.ts);
      }
    }
    if (recorded.empty()) return {};
    const bool pruneDue = seconds(now - lastPrune) >= kPruneEverySec;
    // The window reaches back from the newest sample recorded in this call, and the same cutoff
    // serves the disk and the memory.
    const double cutoff = newest - kWindowSec;
    // The disk is written without the memory lock: the page reads on meanwhile.
    const bool open = db.isOpen();
    if (open) {
      if (auto st = writeLocked(recorded, pruneDue ? std::optional(cutoff) : std::nullopt); !st) failed = st.error();
    }
    std::lock_guard lk(mu);
    if (failed) {
      noteWriteError(*failed);
    } else if (open) {
      noteWriteOk();
    }
    // Memory is pruned and the timer restarts even when the write failed; old rows on disk then
    // wait for a later prune.
    if (pruneDue) {
      pruneSeriesLocked(cutoff);
      lastPrune = now;
    }
  }
  // Both locks are released by now, so the handler may call back into the store without deadlock.
  if (failed) {
    if (onWriteError_) onWriteError_(*failed);
    return fail(*failed);
  }
  return {};
}

// Commit comes last, so a failed insert or prune returns before it. Inside the loop each step runs
// only if the one before it succeeded.
Status VoltageHistoryStore::writeLocked(const std::vector<std::pair<const std::string*, const rawSample*>>& rows,
                                        std::optional<double> pruneBefore) {
  // One transaction, so one sync of the disk, for all the rows of a call.
  sqlite::Transaction tx(db);
  if (!tx.begun()) return fail(Error::wrap("store voltage sample", tx.begun().error()));
  auto ins = db.prepare(
      "INSERT INTO voltage_history (device_uid, ts, voltage, output_voltage, temperature)"
      " VALUES (?, ?, ?, ?, ?)");
  if (!ins) return fail(Error::wrap("store voltage sample", ins.error()));
  for (const auto& [uid, s] : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    Status st = ins->reset();
    // An absent reading is passed as nullopt, not as the 0 in the field, which would come back
    // from disk as a real reading.
    if (st) st = ins->bindAll(*uid, s->ts, s->v, s->hasOut ? std::optional(s->outV) : std::nullopt,
                              s->hasTemp ? std::optional(s->tempC) : std::nullopt);
    if (st) st = ins->run();
    if (!st) return fail(Error::wrap("store voltage sample", st.error()));
  }
  if (pruneBefore) {
    auto del = db.prepare("DELETE FROM voltage_history WHERE ts < ?");
    Status st = del ? del->bind(1, *pruneBefore) : fail(del.error());
    if (st) st = del->run();
    if (!st) return fail(Error::wrap("prune voltage history", st.error()));
  }
  if (auto st = tx.commit(); !st) return fail(Error::wrap("store voltage sample", st.error()));
  return {};
}

// Counting stops at the first sample that is new enough, so an older one behind it, left by a
// clock step, stays for now; GetHistorySummary tests every sample itself. A device with nothing
// left loses its map entry.
void VoltageHistoryStore::pruneSeriesLocked(double cutoff) {
  for (auto it = series.begin(); it != series.end();) {
    auto& list = it->second;
    size_t old = 0;
    while (old < list.size() && list[old].ts < cutoff) ++old;
    if (old == list.size()) {
      it = series.erase(it);
      continue;
    }
    if (old > 0) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(old));
    ++it;
  }
}

// Copies the window under mu and computes everything else after releasing it, so recording waits
// only for the copy. An empty id, an unknown device or an empty window returns the default summary
// with HasData false.
VoltageHistorySummary VoltageHistoryStore::GetHistorySummary(const std::string& deviceUID) const {
  VoltageHistorySummary s;
  if (deviceUID.empty()) return s;
  std::vector<rawSample> window;
  {
    std::lock_guard lk(mu);
    auto it = series.find(deviceUID);
    if (it == series.end()) return s;
    const double cutoff = clock_.unixSeconds() - kWindowSec;
    window.reserve(it->second.size());
    for (const rawSample& r : it->second) {
      // Samples past the window can still be in memory, because pruning waits for a recording at
      // least ten minutes after the last one.
      if (r.ts < cutoff) continue;
      rawSample c;  // the numbers only: status texts are not needed here
      c.ts = r.ts;
      c.v = r.v;
      c.outV = r.outV;
      c.hasOut = r.hasOut;
      c.tempC = r.tempC;
      c.hasTemp = r.hasTemp;
      window.push_back(c);
    }
  }
  if (window.empty()) return s;

  s.HasData = true;
  double sum = 0;
  s.MinV = s.MaxV = window.front().v;
  for (const rawSample& r : window) {
    s.MinV = std::min(s.MinV, r.v);
    s.MaxV = std::max(s.MaxV, r.v);
    sum += r.v;
    if (r.hasOut) {
      // HasOut is still false at the first output reading, which then sets both limits; starting
      // from the default 0 would hold the minimum at 0. Temperature works the same way.
      s.MinOutV = s.HasOut ? std::min(s.MinOutV, r.outV) : r.outV;
      s.MaxOutV = s.HasOut ? std::max(s.MaxOutV, r.outV) : r.outV;
      // This keeps the latest output reading, which may be older than the last sample when that
      // one has none.
      s.CurrentOutV = r.outV;
      s.HasOut = true;
    }
    if (r.hasTemp) {
      s.MinTempC = s.HasTemp ? std::min(s.MinTempC, r.tempC) : r.tempC;
      s.MaxTempC = s.HasTemp ? std::max(s.MaxTempC, r.tempC) : r.tempC;
      s.CurrentTempC = r.tempC;
      s.HasTemp = true;
    }
  }
  // Each sample weighs the same, whatever the time between them, so a burst of quick changes
  // counts for more than a calm hour. 230.0, 230.1 and 230.3 give 690.4 / 3, so 230.1.
  s.AvgV = round1(sum / static_cast<double>(window.size()));
  s.CurrentV = window.back().v;
  // Counts the samples before thinning, so it can exceed the number of chart points.
  s.Count = static_cast<int64_t>(window.size());
  s.StartTime = localHourMinute(roundedSecond(window.front().ts));
  s.EndTime = localHourMinute(roundedSecond(window.back().ts));
  s.SpanLabel = formatSpanDuration(window.back().ts - window.front().ts);
  const std::vector<rawSample> chart = downsamplePreservingPeaks(window, kChartPoints);
  s.Points.reserve(chart.size());
  for (const rawSample& r : chart) {
    VoltagePoint p;
    p.T = roundedSecond(r.ts);
    p.V = r.v;
    if (r.hasOut) p.OutV = r.outV;
    if (r.hasTemp) p.TempC = r.tempC;
    // Made from the rounded second, so the label and T agree even just before a full minute.
    p.Label = localHourMinute(p.T);
    s.Points.push_back(std::move(p));
  }
  return s;
}

// Memory is cleared first, under both locks. A disk error does not end the work: the remaining
// devices are still tried, and the first error is the one returned.
Status VoltageHistoryStore::KeepOnlyActiveUIDs(const std::map<std::string, bool>& active) {
  std::optional<Error> failed;
  {
    std::lock_guard dbLk(dbMu);
    // Gone from the page at once; the disk follows without the memory lock.
    std::vector<std::string> dropped;
    {
      std::lock_guard lk(mu);
      for (auto it = series.begin(); it != series.end();) {
        auto a = active.find(it->first);
        if (a != active.end() && a->second) {
          ++it;
          continue;
        }
        // The id is copied before erase destroys the key, because the disk delete still needs it.
        dropped.push_back(it->first);
        it = series.erase(it);
      }
    }
    auto note = [&](const Status& st) {
      if (!st && !failed) failed = Error::wrap("drop voltage history", st.error());
    };
    if (db.isOpen() && active.empty()) {
      // Every device goes: one statement, which also takes rows of devices not in memory.
      note(db.exec("DELETE FROM voltage_history;"));
    } else if (db.isOpen()) {
      // There is no surrounding transaction, so deletes already done stand when a later one fails.
      for (const auto& uid : dropped) {
        auto del = db.prepare("DELETE FROM voltage_history WHERE device_uid = ?");
        Status st = del ? del->bind(1, uid) : fail(del.error());
        if (st) st = del->run();
        note(st);
      }
    }
    if (failed) {
      std::lock_guard lk(mu);
      noteWriteError(*failed);
    }
  }
  if (failed) {
    if (onWriteError_) onWriteError_(*failed);
    return fail(*failed);
  }
  return {};
}

// Waits for a running write, takes the handle under dbMu and closes it after the lock is released.
// The memory series stays readable.
void VoltageHistoryStore::Close() {
  sqlite::Database closing;
  {
    std::lock_guard lk(dbMu);
    closing = std::move(db);
  }
  closing.close();
}

uint64_t VoltageHistoryStore::failedWrites() const {
  std::lock_guard lk(mu);
  return failedWrites_;
}

// Returns a copy, so the caller can read it without the lock.
std::optional<Error> VoltageHistoryStore::currentWriteError() const {
  std::lock_guard lk(mu);
  return writeFailing_;
}

// Counts what is in memory, including samples past the window that are not pruned yet; an unknown
// device gives 0.
size_t VoltageHistoryStore::sampleCount(const std::string& deviceUID) const {
  std::lock_guard lk(mu);
  auto it = series.find(deviceUID);
  return it == series.end() ? 0 : it->second.size();
}

}  // namespace vorda::collector
