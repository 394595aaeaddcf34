#pragma once
// 24-hour history per device of input voltage, output voltage and temperature, kept in
// voltage_history.db and in memory. A sample is recorded only when forced, when something
// changed enough or when the last one is old enough; the dashboard summary keeps at most 110
// chart points that preserve the peaks. Thread-safe: writers serialise on the database lock,
// readers take only the memory lock, which no disk write holds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collector/event_history.h"  // WriteErrorHandler
#include "collector/telemetry.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sqlite.h"

namespace vorda::collector {

struct VoltagePoint {
  int64_t T = 0;  // Unix seconds, rounded
  double V = 0;
  std::optional<double> OutV;
  std::optional<double> TempC;
  std::string Label;  // local HH:MM of T
};

struct VoltageHistorySummary {
  bool HasData = false;
  bool HasOut = false;
  bool HasTemp = false;
  double MinV = 0, MaxV = 0, AvgV = 0, CurrentV = 0;
  double MinOutV = 0, MaxOutV = 0, CurrentOutV = 0;
  double MinTempC = 0, MaxTempC = 0, CurrentTempC = 0;
  std::string StartTime;
  std::string EndTime;
  std::string SpanLabel;
  int64_t Count = 0;
  std::vector<VoltagePoint> Points;
};

json::Json toJson(const VoltagePoint& p);
json::Json toJson(const VoltageHistorySummary& s);

class VoltageHistoryStore {
 public:
  static constexpr double kWindowSec = 86400;
  static constexpr double kPruneEverySec = 600;
  static constexpr size_t kChartPoints = 110;
  static constexpr const char* kFileName = "voltage_history.db";

  struct rawSample {
    double ts = 0;
    double v = 0;
    double outV = 0;
    bool hasOut = false;
    double tempC = 0;
    bool hasTemp = false;
    std::string status;
    std::string severity;
    // Steady time of recording; absent for samples loaded from disk.
    std::optional<SteadyTime> recordedAt;
  };

  static Result<std::unique_ptr<VoltageHistoryStore>> NewVoltageHistoryStore(
      const std::filesystem::path& root, Clock& clock = SystemClock::instance(),
      WriteErrorHandler onWriteError = nullptr);

  ~VoltageHistoryStore();
  VoltageHistoryStore(const VoltageHistoryStore&) = delete;
  VoltageHistoryStore& operator=(const VoltageHistoryStore&) = delete;

  // Records a sample when due. The sample stays in memory whatever the disk does; a failed
  // write is returned and reported (handler, failedWrites).
  Status RecordFromSnapshot(const TelemetrySnapshot& snap, bool force);
  // The same for every snapshot of a poll cycle, in order, with the due samples written in one
  // transaction: one disk sync per cycle instead of one per sample. A failed write loses none
  // of them from memory and is reported once.
  Status RecordFromSnapshots(std::span<const TelemetrySnapshot* const> snaps, bool force);
  VoltageHistorySummary GetHistorySummary(const std::string& deviceUID) const;
  // Drops the history of every device not in active (a false member counts as absent); an
  // empty set drops everything, on disk too. Returns the disk error, if any.
  Status KeepOnlyActiveUIDs(const std::map<std::string, bool>& active);
  void Close();

  uint64_t failedWrites() const;
  // The error of the latest disk write when it failed; empty once a later write succeeded.
  std::optional<Error> currentWriteError() const;
  size_t sampleCount(const std::string& deviceUID) const;

  // Exposed for tests of the rules themselves.
  static std::optional<double> parseBoundedFloatMetric(const MetricMap& metrics,
                                                       std::initializer_list<std::string_view> keys,
                                                       double low, double high);
  static std::string formatSpanDuration(double seconds);
  static std::vector<rawSample> downsamplePreservingPeaks(const std::vector<rawSample>& samples, size_t n);

 private:
  VoltageHistoryStore(sqlite::Database db, Clock& clock, WriteErrorHandler onWriteError);
  void loadRecentFromDisk();
  // The sample a snapshot gives (needs no lock); absent when it gives none.
  std::optional<rawSample> sampleOf(const TelemetrySnapshot& snap) const;
  // Whether the sample is to be recorded after the device's list (mu held).
  static bool dueLocked(const std::vector<rawSample>& list, const rawSample& sample, bool force);
  // Inserts the rows, and deletes those older than pruneBefore, in one transaction (dbMu held).
  Status writeLocked(const std::vector<std::pair<const std::string*, const rawSample*>>& rows,
                     std::optional<double> pruneBefore);
  void pruneSeriesLocked(double cutoff);  // mu held
  void noteWriteError(const Error& e);  // mu held
  void noteWriteOk() { writeFailing_.reset(); }  // mu held

  Clock& clock_;
  WriteErrorHandler onWriteError_;
  // Taken before mu when both are needed.
  mutable std::mutex dbMu;
  sqlite::Database db;
  SteadyTime lastPrune;
  mutable std::mutex mu;
  std::map<std::string, std::vector<rawSample>> series;
  uint64_t failedWrites_ = 0;
  std::optional<Error> writeFailing_;
};

}  // namespace vorda::collector
