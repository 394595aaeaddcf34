#pragma once
// Power-event history: every event the agent reports, kept in trap_events.db (newest 1000) with
// the newest 100 in memory so that page reads never wait on the disk. Thread-safe: writers
// serialise on the database lock, readers take only the memory lock, which no disk write holds.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sqlite.h"

namespace vorda::collector {

struct UpsEventRecord {
  int64_t ID = 0;  // 0 when the event was not stored
  double UnixTs = 0;
  std::string TimeLabel;  // local HH:MM:SS of UnixTs
  std::string UpsName;
  std::string DeviceUID;
  std::string SourceIP;
  std::string SnmpVersion;
  std::string TrapOID;
  std::string EventType;
  std::string Severity;
  std::string Summary;
  std::optional<nlohmann::json> Details;  // an object, or absent (written as null)
};

// The record's JSON form, keys in their fixed order.
json::Json toJson(const UpsEventRecord& rec);


// Local time of day of Unix seconds (truncated to whole seconds): "HH:MM:SS".
std::string localTimeLabel(double unixTs);

// Called (outside the store's lock) with every database write that failed.
using WriteErrorHandler = std::function<void(const Error&)>;

class EventHistoryStore {
 public:
  static constexpr size_t kDiskEvents = 1000;
  static constexpr size_t kMemoryEvents = 100;
  // Inserts between two trims of the disk to kDiskEvents rows; at most this many fewer than
  // kDiskEvents extra rows wait there for the next trim (at the latest at close or open).
  static constexpr size_t kTrimEvery = 50;
  static constexpr const char* kFileName = "trap_events.db";

  static Result<std::unique_ptr<EventHistoryStore>> NewEventHistoryStore(
      const std::filesystem::path& root, Clock& clock = SystemClock::instance(),
      WriteErrorHandler onWriteError = nullptr);

  ~EventHistoryStore();
  EventHistoryStore(const EventHistoryStore&) = delete;
  EventHistoryStore& operator=(const EventHistoryStore&) = delete;

  // Stores the event and returns it with UnixTs, TimeLabel and ID filled. A failed write leaves
  // ID 0, keeps the event in memory and is reported (handler, failedWrites, lastWriteError).
  UpsEventRecord AppendEvent(UpsEventRecord rec);
  // The newest n events, newest first; n outside 1..100 means 50.
  std::vector<UpsEventRecord> GetRecentEvents(int n) const;
  // Forgets every event, in memory and on disk; returns the disk error, if any.
  Status Clear();
  void Close();

  uint64_t failedWrites() const;
  std::optional<Error> lastWriteError() const;
  // The error of the latest disk write when it failed; empty once a later write succeeded.
  std::optional<Error> currentWriteError() const;

 private:
  EventHistoryStore(sqlite::Database db, Clock& clock, WriteErrorHandler onWriteError);
  void loadRecentFromDisk();
  Status trimLocked();  // deletes all but the newest kDiskEvents rows (dbMu held)
  void noteWriteError(const Error& e);  // mu held
  void noteWriteOk() { writeFailing_.reset(); }  // mu held

  Clock& clock_;
  WriteErrorHandler onWriteError_;
  // Taken before mu when both are needed.
  mutable std::mutex dbMu;
  sqlite::Database db;  // closed after Close()
  size_t untrimmed_ = 0;  // inserts since the last trim
  mutable std::mutex mu;
  std::deque<UpsEventRecord> recent;
  uint64_t failedWrites_ = 0;
  std::optional<Error> lastWriteError_;
  std::optional<Error> writeFailing_;
};

}  // namespace vorda::collector
