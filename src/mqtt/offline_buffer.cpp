#include "mqtt/offline_buffer.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace vorda::mqtt {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mqtt_queue ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " topic TEXT,"
    " payload TEXT,"
    " qos INTEGER,"
    " created_at REAL);"
    "CREATE TABLE IF NOT EXISTS mqtt_queue_set_aside ("
    " id INTEGER PRIMARY KEY,"
    " topic,"
    " payload,"
    " qos,"
    " created_at,"
    " set_aside_at REAL);";

}  // namespace

Result<OfflineBuffer> OfflineBuffer::open(const std::filesystem::path& file, OfflineBufferLimits limits) {
  auto db = sqlite::Database::open(file);
  if (!db) return fail(db.error());
  // In WAL mode NORMAL still survives a crash of the process; only a power loss may take the
  // last commits. A full flush per filing would cap the buffer far below its use.
  if (auto st = db->exec("PRAGMA synchronous=NORMAL;"); !st) return fail(Error::wrap("offline buffer", st.error()));
  if (auto st = db->exec(kSchema); !st) return fail(Error::wrap("offline buffer schema", st.error()));
  if (limits.maxRows < 1) limits.maxRows = 1;
  OfflineBuffer buf(std::move(*db), limits);
  if (auto st = buf.refreshTotals(); !st) return fail(Error::wrap("offline buffer", st.error()));
  return buf;
}

Status OfflineBuffer::refreshTotals() {
  auto q = db_.prepare("SELECT COUNT(*), COALESCE(SUM(length(CAST(payload AS BLOB))), 0) FROM mqtt_queue");
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  rows_ = *row ? q->columnInt64(0) : 0;
  bytes_ = *row ? q->columnInt64(1) : 0;
  return {};
}

Result<size_t> OfflineBuffer::enqueue(const std::string& topic, const std::string& payload, int qos,
                                      double createdAt) {
  auto ins = db_.prepare("INSERT INTO mqtt_queue(topic, payload, qos, created_at) VALUES(?, ?, ?, ?)");
  if (!ins) return fail(ins.error());
  if (auto st = ins->bindAll(topic, payload, qos, createdAt); !st) return fail(st.error());
  if (auto st = ins->run(); !st) return fail(st.error());
  ++rows_;
  bytes_ += static_cast<int64_t>(payload.size());
  if (rows_ <= static_cast<int64_t>(limits_.maxRows) && bytes_ <= static_cast<int64_t>(limits_.maxBytes)) return 0;
  return trim();
}

Result<size_t> OfflineBuffer::trim() {
  size_t dropped = 0;
  if (rows_ > static_cast<int64_t>(limits_.maxRows)) {
    auto del = db_.prepare(
        "DELETE FROM mqtt_queue WHERE id <= (SELECT id FROM mqtt_queue ORDER BY id DESC LIMIT 1 OFFSET ?)");
    if (!del) return fail(del.error());
    if (auto st = del->bindAll(static_cast<int64_t>(limits_.maxRows)); !st) return fail(st.error());
    if (auto st = del->run(); !st) return fail(st.error());
    dropped += static_cast<size_t>(db_.changes());
    if (auto st = refreshTotals(); !st) return fail(st.error());
  }
  if (bytes_ > static_cast<int64_t>(limits_.maxBytes)) {
    // The oldest rows whose bytes cover the excess go; the newest row always stays.
    const int64_t excess = bytes_ - static_cast<int64_t>(limits_.maxBytes);
    auto q = db_.prepare("SELECT id, length(CAST(payload AS BLOB)) FROM mqtt_queue ORDER BY id");
    if (!q) return fail(q.error());
    int64_t covered = 0, lastId = 0, seen = 0;
    while (covered < excess && seen + 1 < rows_) {
      auto row = q->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      lastId = q->columnInt64(0);
      covered += q->columnInt64(1);
      ++seen;
    }
    q = sqlite::Statement{};
    if (lastId > 0) {
      auto del = db_.prepare("DELETE FROM mqtt_queue WHERE id <= ?");
      if (!del) return fail(del.error());
      if (auto st = del->bindAll(lastId); !st) return fail(st.error());
      if (auto st = del->run(); !st) return fail(st.error());
      dropped += static_cast<size_t>(db_.changes());
    }
    if (auto st = refreshTotals(); !st) return fail(st.error());
  }
  dropped_ += dropped;
  return dropped;
}

Result<OldestRows> OfflineBuffer::readOldest(size_t limit) {
  OldestRows out;
  std::vector<int64_t> bad;
  {
    auto q = db_.prepare("SELECT id, topic, payload, qos FROM mqtt_queue ORDER BY id LIMIT ?");
    if (!q) return fail(q.error());
    if (auto st = q->bindAll(static_cast<int64_t>(limit)); !st) return fail(st.error());
    for (;;) {
      auto row = q->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const int64_t id = q->columnInt64(0);
      const bool typed = q->columnType(1) == SQLITE_TEXT && q->columnType(2) == SQLITE_TEXT &&
                         q->columnType(3) == SQLITE_INTEGER;
      const int64_t qos = q->columnInt64(3);
      std::optional<std::string> topic = typed ? q->columnText(1) : std::nullopt;
      std::optional<std::string> payload = typed ? q->columnText(2) : std::nullopt;
      if (!topic || topic->empty() || !payload || (qos != 0 && qos != 1)) {
        bad.push_back(id);
        continue;
      }
      out.rows.push_back(queuedMsg{id, std::move(*topic), std::move(*payload), static_cast<int>(qos)});
    }
  }
  for (int64_t id : bad) {
    if (auto st = setAside(id); !st) return fail(st.error());
    out.setAside.push_back(id);
  }
  return out;
}

Status OfflineBuffer::setAside(int64_t id) {
  sqlite::Transaction tx(db_);
  if (!tx.begun()) return tx.begun();
  auto move = db_.prepare(
      "INSERT OR REPLACE INTO mqtt_queue_set_aside(id, topic, payload, qos, created_at, set_aside_at)"
      " SELECT id, topic, payload, qos, created_at, (julianday('now') - 2440587.5) * 86400.0 FROM mqtt_queue WHERE id = ?");
  if (!move) return fail(move.error());
  if (auto st = move->bindAll(id); !st) return st;
  if (auto st = move->run(); !st) return st;
  auto del = db_.prepare("DELETE FROM mqtt_queue WHERE id = ?");
  if (!del) return fail(del.error());
  if (auto st = del->bindAll(id); !st) return st;
  if (auto st = del->run(); !st) return st;
  auto cap = db_.prepare(
      "DELETE FROM mqtt_queue_set_aside WHERE id NOT IN"
      " (SELECT id FROM mqtt_queue_set_aside ORDER BY id DESC LIMIT ?)");
  if (!cap) return fail(cap.error());
  if (auto st = cap->bindAll(static_cast<int64_t>(kSetAsideMaxRows)); !st) return st;
  if (auto st = cap->run(); !st) return st;
  if (auto st = tx.commit(); !st) return st;
  ++setAside_;
  return refreshTotals();
}

Status OfflineBuffer::remove(const queuedMsg& row) {
  const int64_t id = row.id;
  auto del = db_.prepare("DELETE FROM mqtt_queue WHERE id = ?");
  if (!del) return fail(del.error());
  if (auto st = del->bindAll(id); !st) return st;
  if (auto st = del->run(); !st) return st;
  if (db_.changes() > 0) {
    --rows_;
    bytes_ -= static_cast<int64_t>(row.payload.size());
  }
  return {};
}

Result<int64_t> OfflineBuffer::count() {
  auto q = db_.prepare("SELECT COUNT(*) FROM mqtt_queue");
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  return *row ? q->columnInt64(0) : 0;
}

}  // namespace vorda::mqtt
