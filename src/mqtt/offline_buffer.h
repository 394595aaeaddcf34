#pragma once
// The offline buffer: messages that could not be sent while the cloud link was down, kept in
// SQLite (mqtt_offline_buffer.db in the state folder, table mqtt_queue) and sent oldest first
// once the link is up again.
//
// Contract:
// - Bounded: at most `maxRows` rows and `maxBytes` payload bytes; a filing beyond either drops
//   the oldest rows first and counts them (`droppedCount`).
// - A row that cannot be sent as stored (not text, empty topic, a QoS other than 0 or 1) is
//   moved to the table mqtt_queue_set_aside (itself capped) and counted, so the sender never
//   stops on it again.
// - Commits are not flushed to the disk one by one (WAL with synchronous=NORMAL): a message
//   filed survives the agent being killed, not the machine losing power.
// - One transaction per filing (the insert and the trim of the oldest rows together). The
//   row and byte totals are read once at open and then kept as rows come and go, so a filing
//   into a full buffer costs no more than the rows it drops.
// Not thread-safe by itself: the transport serialises every call under its lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sqlite.h"

namespace vorda::mqtt {

inline constexpr const char* kOfflineBufferFile = "mqtt_offline_buffer.db";
inline constexpr size_t kOfflineBufferMaxRows = 5000;
inline constexpr size_t kOfflineBufferMaxBytes = size_t{64} << 20;
inline constexpr size_t kSetAsideMaxRows = 100;

// One row as read back.
struct queuedMsg {
  int64_t id = 0;
  std::string topic;
  std::string payload;
  int qos = 0;
};

struct OfflineBufferLimits {
  size_t maxRows = kOfflineBufferMaxRows;
  size_t maxBytes = kOfflineBufferMaxBytes;
};

// What one read of the oldest rows found.
struct OldestRows {
  std::vector<queuedMsg> rows;  // oldest first
  std::vector<int64_t> setAside;  // ids of unreadable rows moved aside by this read
};

class OfflineBuffer {
 public:
  // Opens (creating) the file, sets WAL and creates the tables. Any failure is the error.
  static Result<OfflineBuffer> open(const std::filesystem::path& file, OfflineBufferLimits limits = {});

  OfflineBuffer(OfflineBuffer&&) noexcept;
  OfflineBuffer& operator=(OfflineBuffer&&) noexcept;
  ~OfflineBuffer();

  // Files one message; returns how many old rows were dropped to stay within the limits.
  Result<size_t> enqueue(const std::string& topic, const std::string& payload, int qos, double createdAt);
  // Up to `limit` of the oldest rows; unreadable ones among them are set aside.
  Result<OldestRows> readOldest(size_t limit);
  // Deletes a row that was sent.
  Status remove(const queuedMsg& row);
  // Moves a row that can never be sent to the set-aside table.
  Status setAside(int64_t id);
  // Rows in the buffer (kept in memory; never fails once open).
  Result<int64_t> count();

  uint64_t droppedCount() const { return dropped_; }
  uint64_t setAsideCount() const { return setAside_; }
  void close();

 private:
  struct Statements;
  // A row as the totals see it.
  struct Held {
    int64_t id;
    int64_t bytes;
  };
  OfflineBuffer(sqlite::Database db, OfflineBufferLimits limits);
  Status prepare();
  Status loadTotals();
  void forget(int64_t id);

  sqlite::Database db_;
  std::unique_ptr<Statements> stmts_;  // finalised before db_ closes
  OfflineBufferLimits limits_;
  std::deque<Held> held_;  // every row of mqtt_queue, oldest first
  int64_t bytes_ = 0;      // their payload bytes
  uint64_t dropped_ = 0;
  uint64_t setAside_ = 0;
};

}  // namespace vorda::mqtt
