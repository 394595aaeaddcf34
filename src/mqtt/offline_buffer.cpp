/*
 * Keeps unsent messages in an SQLite queue that is mirrored in memory by a list of row ids and
 * payload sizes, so limits are checked without querying the table. Opening prepares the statements
 * and then loads that list; each later change goes to the database first and to the list only once
 * it has succeeded. Filing trims from the old end, reading moves unreadable rows to a second
 * table, and removal takes out a sent row. Closing drops the statements, and their absence makes
 * later calls fail.
 */
#include "mqtt/offline_buffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>

namespace vorda::mqtt {

namespace {

// AUTOINCREMENT never hands out an id twice, even after the queue was emptied, so id order is
// filing order. The set-aside columns carry no type, so SQLite keeps each value there in the form
// it had in the queue.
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

struct OfflineBuffer::Statements {
  sqlite::Statement insert, dropUpTo, removeOne, oldest, moveAside, capAside;
};

namespace {

// Resets a cached statement when its use ends, whatever the path: a read left mid-way would
// keep its snapshot open.
struct InUse {
  explicit InUse(sqlite::Statement& s) : stmt(s) {}
  ~InUse() { (void)stmt.reset(); }  // nothing to report: the next use binds afresh
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  sqlite::Statement& stmt;
};

}  // namespace

OfflineBuffer::OfflineBuffer(sqlite::Database db, OfflineBufferLimits limits)
    : db_(std::move(db)), stmts_(std::make_unique<Statements>()), limits_(limits) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the full
// definition of Statements.
OfflineBuffer::OfflineBuffer(OfflineBuffer&&) noexcept = default;
OfflineBuffer& OfflineBuffer::operator=(OfflineBuffer&&) noexcept = default;
OfflineBuffer::~OfflineBuffer() = default;

void OfflineBuffer::close() {
  // Statements must be finalised before their connection closes. The null pointer is also the
  // closed mark that the other methods test.
  stmts_.reset();
  db_.close();
}

Result<OfflineBuffer> OfflineBuffer::open(const std::filesystem::path& file, OfflineBufferLimits limits) {
  auto db = sqlite::Database::open(file);
  if (!db) return fail(db.error());
  // In WAL mode NORMAL still survives a crash of the process; only a power loss may take the
  // last commits. A full flush per filing would cap the buffer far below its use.
  if (auto st = db->exec("PRAGMA synchronous=NORMAL;"); !st) return fail(Error::wrap("offline buffer", st.error()));
  if (auto st = db->exec(kSchema); !st) return fail(Error::wrap("offline buffer schema", st.error()));
  // A new row is kept whatever the limits say, so a limit of 0 rows could not be honoured.
  if (limits.maxRows < 1) limits.maxRows = 1;
  OfflineBuffer buf(std::move(*db), limits);
  if (auto st = buf.prepare(); !st) return fail(Error::wrap("offline buffer", st.error()));
  if (auto st = buf.loadTotals(); !st) return fail(Error::wrap("offline buffer", st.error()));
  return buf;
}

Status OfflineBuffer::prepare() {
  struct Text {
    sqlite::Statement* slot;
    const char* sql;
  };
  // A second move of the same id replaces the earlier copy instead of failing on the key. The cap
  // keeps the highest ids, which are the latest filed and not the latest moved: with a limit of
  // 100, the 101st row pushes out the lowest id.
  const Text all[] = {
      {&stmts_->insert, "INSERT INTO mqtt_queue(topic, payload, qos, created_at) VALUES(?, ?, ?, ?)"},
      {&stmts_->dropUpTo, "DELETE FROM mqtt_queue WHERE id <= ?"},
      {&stmts_->removeOne, "DELETE FROM mqtt_queue WHERE id = ?"},
      {&stmts_->oldest, "SELECT id, topic, payload, qos FROM mqtt_queue ORDER BY id LIMIT ?"},
      {&stmts_->moveAside,
       "INSERT OR REPLACE INTO mqtt_queue_set_aside(id, topic, payload, qos, created_at, set_aside_at)"
       " SELECT id, topic, payload, qos, created_at, (julianday('now') - 2440587.5) * 86400.0 FROM mqtt_queue"
       " WHERE id = ?"},
      {&stmts_->capAside,
       "DELETE FROM mqtt_queue_set_aside WHERE id NOT IN"
       " (SELECT id FROM mqtt_queue_set_aside ORDER BY id DESC LIMIT ?)"},
  };
  for (const auto& t : all) {
    auto st = db_.prepare(t.sql);
    if (!st) return fail(st.error());
    *t.slot = std::move(*st);
  }
  return {};
}

Status OfflineBuffer::loadTotals() {
  // The cast to BLOB makes length() count bytes, not characters, to match payload.size() in
  // enqueue: "é" counts as 2. A NULL payload counts as 0. The order by id is what the binary
  // search in forget relies on.
  auto q = db_.prepare("SELECT id, COALESCE(length(CAST(payload AS BLOB)), 0) FROM mqtt_queue ORDER BY id");
  if (!q) return fail(q.error());
  std::deque<Held> held;
  int64_t bytes = 0;
  for (;;) {
    auto row = q->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    held.push_back(Held{q->columnInt64(0), q->columnInt64(1)});
    bytes += held.back().bytes;
  }
  // Assigned only after a full read, so a failed one leaves the totals untouched.
  held_ = std::move(held);
  bytes_ = bytes;
  return {};
}

void OfflineBuffer::forget(int64_t id) {
  if (!held_.empty() && held_.front().id == id) {  // the usual case: the oldest row was sent
    bytes_ -= held_.front().bytes;
    held_.pop_front();
    return;
  }
  // A row may also leave from the middle, for instance when it is set aside. An id that is not
  // held changes nothing.
  auto it = std::lower_bound(held_.begin(), held_.end(), id, [](const Held& h, int64_t v) { return h.id < v; });
  if (it != held_.end() && it->id == id) {
    bytes_ -= it->bytes;
    held_.erase(it);
  }
}

Result<size_t> OfflineBuffer::enqueue(const std::string& topic, const std::string& payload, int qos,
                                      double createdAt) {
  if (!stmts_) return fail("offline buffer is closed");
  // The oldest rows that must go for the new one to fit; the new row itself always stays.
  const auto size = static_cast<int64_t>(payload.size());
  size_t drop = 0;
  size_t rows = held_.size() + 1;
  int64_t bytes = bytes_ + size;
  // With 5000 rows held and a limit of 5000, rows starts at 5001 and one drop brings it back to
  // 5000. A payload larger than maxBytes empties the queue, and the loop then ends because nothing
  // is left to drop.
  while (drop < held_.size() && (rows > limits_.maxRows || bytes > static_cast<int64_t>(limits_.maxBytes))) {
    bytes -= held_[drop].bytes;
    --rows;
    ++drop;
  }
  // A lone insert commits by itself; with a trim both commit together.
  std::optional<sqlite::Transaction> tx;
  if (drop > 0) {
    tx.emplace(db_);
    if (!tx->begun()) return fail(tx->begun().error());
  }
  int64_t id = 0;
  {
    InUse use(stmts_->insert);
    if (auto st = use.stmt.bindAll(topic, payload, qos, createdAt); !st) return fail(st.error());
    if (auto st = use.stmt.run(); !st) return fail(st.error());
    id = db_.lastInsertRowId();
  }
  if (drop > 0) {
    InUse use(stmts_->dropUpTo);
    // Ids rise with age order, so one delete up to the last dropped id covers them all and cannot
    // reach the new row, whose id is higher.
    if (auto st = use.stmt.bindAll(held_[drop - 1].id); !st) return fail(st.error());
    if (auto st = use.stmt.run(); !st) return fail(st.error());
  }
  if (tx) {
    if (auto st = tx->commit(); !st) return fail(st.error());
  }
  // The in-memory totals change only after the commit; an earlier return leaves them as they were.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
  held_.push_back(Held{id, size});
  bytes_ = bytes;
  dropped_ += drop;
  return drop;
}

Result<OldestRows> OfflineBuffer::readOldest(size_t limit) {
  if (!stmts_) return fail("offline buffer is closed");
  OldestRows out;
  // Collected first and moved once the read statement is reset, so the queue is not changed while
  // it is being walked. Bad rows use up the limit too: ten bad rows under a limit of 10 give no
  // rows and ten ids in setAside, although more may be waiting.
  std::vector<int64_t> bad;
  {
    InUse use(stmts_->oldest);
    auto& q = use.stmt;
    if (auto st = q.bindAll(static_cast<int64_t>(limit)); !st) return fail(st.error());
    for (;;) {
      auto row = q.step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const int64_t id = q.columnInt64(0);
      // Column affinity does not stop SQLite from storing a blob or NULL in a TEXT column, so the
      // stored type is checked. This comes before the text is fetched, since fetching may convert
      // the value. An empty payload is accepted, an empty topic is not.
      const bool typed = q.columnType(1) == SQLITE_TEXT && q.columnType(2) == SQLITE_TEXT &&
                         q.columnType(3) == SQLITE_INTEGER;
      const int64_t qos = q.columnInt64(3);
      std::optional<std::string> topic = typed ? q.columnText(1) : std::nullopt;
      std::optional<std::string> payload = typed ? q.columnText(2) : std::nullopt;
      if (!topic || topic->empty() || !payload || (qos != 0 && qos != 1)) {
        bad.push_back(id);
        continue;
      }
      out.rows.push_back(queuedMsg{id, std::move(*topic), std::move(*payload), static_cast<int>(qos)});
    }
  }
  for (int64_t id : bad) {
    // On failure the good rows already read are not returned, but they are still in the queue for
    // the next call.
    if (auto st = setAside(id); !st) return fail(st.error());
    out.setAside.push_back(id);
  }
  return out;
}

Status OfflineBuffer::setAside(int64_t id) {
  if (!stmts_) return fail("offline buffer is closed");
  sqlite::Transaction tx(db_);
  if (!tx.begun()) return tx.begun();
  {
    InUse use(stmts_->moveAside);
    if (auto st = use.stmt.bindAll(id); !st) return st;
    if (auto st = use.stmt.run(); !st) return st;
  }
  bool removed = false;
  {
    InUse use(stmts_->removeOne);
    if (auto st = use.stmt.bindAll(id); !st) return st;
    if (auto st = use.stmt.run(); !st) return st;
    // Read at once, because the capping delete below overwrites the change count.
    removed = db_.changes() > 0;
  }
  {
    InUse use(stmts_->capAside);
    if (auto st = use.stmt.bindAll(static_cast<int64_t>(kSetAsideMaxRows)); !st) return st;
    if (auto st = use.stmt.run(); !st) return st;
  }
  if (auto st = tx.commit(); !st) return st;
  ++setAside_;
  if (removed) forget(id);
  return {};
}

Status OfflineBuffer::remove(const queuedMsg& row) {
  if (!stmts_) return fail("offline buffer is closed");
  InUse use(stmts_->removeOne);
  if (auto st = use.stmt.bindAll(row.id); !st) return st;
  if (auto st = use.stmt.run(); !st) return st;
  // A row already trimmed by enqueue deletes nothing, and its bytes have been subtracted before;
  // the call still succeeds.
  if (db_.changes() > 0) forget(row.id);
  return {};
}

Result<int64_t> OfflineBuffer::count() {
  if (!stmts_) return fail("offline buffer is closed");
  return static_cast<int64_t>(held_.size());
}

}  // namespace vorda::mqtt
