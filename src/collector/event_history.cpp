/*
 * Records events in an SQLite table and mirrors the newest ones in a deque, newest first, that
 * serves reads. Opening creates the schema, trims the table and fills the deque; each append
 * writes the row first and then updates the deque while still holding the database lock, so both
 * keep the same order. A failed or impossible write does not lose the event from memory. Write
 * failures are counted under the memory lock and handed to the callback once both locks are
 * released.
 */
#include "collector/event_history.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/files.h"

namespace vorda::collector {

namespace {

// AUTOINCREMENT keeps SQLite from reusing ids, even after the table is emptied, so a higher id
// means a later insert. Trimming and loading rely on this instead of unix_ts, which callers may
// supply out of order.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS ups_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " unix_ts REAL NOT NULL,"
    " ups_name TEXT, device_uid TEXT, source_ip TEXT, snmp_version TEXT, trap_oid TEXT,"
    " event_type TEXT, severity TEXT, summary TEXT, details_json TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_ups_events_ts ON ups_events(unix_ts DESC);";

bool hasNonFinite(const nlohmann::json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (hasNonFinite(v)) return true;
    }
  }
  return false;
}

// Stored form of the details: "null" when absent, "" when they cannot be encoded.
std::string encodeDetails(const std::optional<nlohmann::json>& details) {
  if (!details) return "null";
  // Checked beforehand because dump would silently write NaN or infinity as null.
  if (hasNonFinite(*details)) return "";
  try {
    // The replace handler substitutes invalid UTF-8 bytes; the default one would throw.
    return details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

// Numbers read back from disk become floats, as the details were always read.
void numbersToFloats(nlohmann::json& j) {
  if (j.is_number_integer()) {
    // Integers beyond 2^53 may lose their last digits here.
    j = j.is_number_unsigned() ? static_cast<double>(j.get<uint64_t>()) : static_cast<double>(j.get<int64_t>());
  } else if (j.is_structured()) {
    for (auto& v : j) numbersToFloats(v);
  }
}

std::optional<nlohmann::json> decodeDetails(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto j = json::parseSorted(text);  // bounded depth: numbersToFloats recurses
  // The stored "null" ends here, so absent details and details that could not be encoded (empty
  // text, above) both read back as absent.
  if (!j || !j->is_object()) return std::nullopt;
  numbersToFloats(*j);
  return std::move(*j);
}

}  // namespace

json::Json toJson(const UpsEventRecord& r) {
  json::Json j = json::Json::object();
  j["id"] = r.ID;
  j["unix_ts"] = json::number(r.UnixTs);
  j["time_label"] = r.TimeLabel;
  j["ups_name"] = r.UpsName;
  j["device_uid"] = r.DeviceUID;
  j["source_ip"] = r.SourceIP;
  j["snmp_version"] = r.SnmpVersion;
  j["trap_oid"] = r.TrapOID;
  j["event_type"] = r.EventType;
  j["severity"] = r.Severity;
  j["summary"] = r.Summary;
  j["details"] = r.Details ? json::Json(*r.Details) : json::Json(nullptr);
  return j;
}


std::string localTimeLabel(double unixTs) {
  // Converting a double that time_t cannot hold is undefined behaviour, so such values become 0
  // and show the local time of the epoch.
  if (!std::isfinite(unixTs) || std::fabs(unixTs) > 1e15) unixTs = 0;
  const auto t = static_cast<std::time_t>(unixTs);  // truncates toward zero
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "00:00:00";
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::unique_ptr<EventHistoryStore>> EventHistoryStore::NewEventHistoryStore(
    const std::filesystem::path& root, Clock& clock, WriteErrorHandler onWriteError) {
  const auto dir = agentStateDir(root);
  (void)ensureAgentStateDir(root);  // a failure shows up as the open error below
  auto db = sqlite::Database::open(dir / kFileName);
  if (!db) return fail(db.error());
  if (auto st = db->exec(kSchema); !st) {
    db->close();
    return fail(Error::wrap(fmt::format("open {}", (dir / kFileName).string()), st.error()));
  }
  std::unique_ptr<EventHistoryStore> store(
      new EventHistoryStore(std::move(*db), clock, std::move(onWriteError)));
  store->loadRecentFromDisk();
  return store;
}

EventHistoryStore::EventHistoryStore(sqlite::Database database, Clock& clock,
                                     WriteErrorHandler onWriteError)
    : clock_(clock), onWriteError_(std::move(onWriteError)), db(std::move(database)) {}

EventHistoryStore::~EventHistoryStore() { Close(); }

Status EventHistoryStore::trimLocked() {
  // The subquery finds the newest row that is too many. With ids 1 to 1050 and offset 1000 it
  // yields 50, so 1 to 50 go and 51 to 1050 stay. With 1000 rows or fewer it yields NULL, and a
  // comparison with NULL deletes nothing.
  auto trim = db.prepare(
      "DELETE FROM ups_events WHERE id <= "
      "(SELECT id FROM ups_events ORDER BY id DESC LIMIT 1 OFFSET ?)");
  if (!trim) return fail(trim.error());
  if (auto st = trim->bind(1, static_cast<int64_t>(kDiskEvents)); !st) return st;
  return trim->run();
}

void EventHistoryStore::loadRecentFromDisk() {
  std::scoped_lock lk(dbMu, mu);
  if (!db.isOpen()) return;
  // Rows beyond the newest 1000 that a run ending between two trims left behind.
  (void)trimLocked();  // a failure leaves them for the next trim
  auto stmt = db.prepare(
      "SELECT id, unix_ts, ups_name, device_uid, source_ip, snmp_version, trap_oid, event_type,"
      " severity, summary, details_json FROM ups_events ORDER BY id DESC LIMIT ?");
  if (!stmt || !stmt->bind(1, static_cast<int64_t>(kMemoryEvents))) return;
  // Filled apart and moved into recent only after the last row, so an error midway never leaves a
  // partial list. Descending id order matches the newest-first order that AppendEvent keeps with
  // push_front.
  std::deque<UpsEventRecord> loaded;
  for (;;) {
    auto row = stmt->step();
    if (!row) return;  // a failing query leaves the list empty
    if (!*row) break;
    if (stmt->columnIsNull(0) || stmt->columnIsNull(1)) continue;
    UpsEventRecord r;
    r.ID = stmt->columnInt64(0);
    r.UnixTs = stmt->columnDouble(1);
    std::string* texts[] = {&r.UpsName, &r.DeviceUID, &r.SourceIP, &r.SnmpVersion, &r.TrapOID,
                            &r.EventType, &r.Severity, &r.Summary};
    bool readable = true;
    // Columns 2 to 9 follow the order of the texts array; a change to the SELECT list must be made
    // in both.
    for (int c = 0; c < 8 && readable; ++c) {
      auto t = stmt->columnText(2 + c);
      if (t) *texts[c] = std::move(*t);
      else readable = false;
    }
    auto details = stmt->columnText(10);
    if (!readable || !details) continue;  // a row that cannot be read is skipped
    r.TimeLabel = localTimeLabel(r.UnixTs);
    r.Details = decodeDetails(*details);
    loaded.push_back(std::move(r));
  }
  recent = std::move(loaded);
}

void EventHistoryStore::noteWriteError(const Error& e) {
  // lastWriteError_ stays after recovery, while writeFailing_ is cleared by the next successful
  // write.
  ++failedWrites_;
  lastWriteError_ = e;
  writeFailing_ = e;
}

UpsEventRecord EventHistoryStore::AppendEvent(UpsEventRecord rec) {
  // Written as !(x > 0) so that NaN is caught as well as zero and negative times.
  if (!(rec.UnixTs > 0) || !std::isfinite(rec.UnixTs)) rec.UnixTs = clock_.unixSeconds();
  rec.TimeLabel = localTimeLabel(rec.UnixTs);
  // A caller's ID is dropped; a new one is set only after the commit, so a nonzero ID means the
  // row is stored.
  rec.ID = 0;
  const std::string detailsJson = encodeDetails(rec.Details);

  std::optional<Error> failed;
  {
    std::lock_guard dbLk(dbMu);
    // With the database closed the event goes to memory only, with ID 0, and counts neither as a
    // failure nor as a success.
    const bool open = db.isOpen();
    if (open) {
      // One disk write per event; every kTrimEvery inserts the trim commits with the insert.
      auto write = [&]() -> Status {
        sqlite::Transaction tx(db);
        if (!tx.begun()) return fail(tx.begun().error());
        auto ins = db.prepare(
            "INSERT INTO ups_events (unix_ts, ups_name, device_uid, source_ip, snmp_version, trap_oid,"
            " event_type, severity, summary, details_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!ins) return fail(ins.error());
        if (auto st = ins->bindAll(rec.UnixTs, rec.UpsName, rec.DeviceUID, rec.SourceIP, rec.SnmpVersion,
                                   rec.TrapOID, rec.EventType, rec.Severity, rec.Summary, detailsJson);
            !st) {
          return st;
        }
        if (auto st = ins->run(); !st) return st;
        const int64_t id = db.lastInsertRowId();
        // A failed trim keeps the event; the next insert tries the trim again.
        const Status trimmed = ++untrimmed_ >= kTrimEvery ? trimLocked() : Status{};
        if (auto st = tx.commit(); !st) {
          // The insert did not last, so its count is taken back.
          --untrimmed_;
          return st;
        }
        rec.ID = id;
        // On the 50th insert a good trim restarts the count. After a failed one the count stays at
        // 50 or more, so the next insert tries again; the error is still returned and reported
        // although the event has its ID.
        if (trimmed && untrimmed_ >= kTrimEvery) untrimmed_ = 0;
        return trimmed;
      };
      if (auto st = write(); !st) failed = Error::wrap("store event", st.error());
    }
    // Still under dbMu, so the list keeps the order of the inserts.
    std::lock_guard lk(mu);
    if (failed) {
      noteWriteError(*failed);
    } else if (open) {
      noteWriteOk();
    }
    recent.push_front(rec);
    while (recent.size() > kMemoryEvents) recent.pop_back();
  }
  // Both locks are released by now, so the handler may call back into the store without deadlock.
  if (failed && onWriteError_) onWriteError_(*failed);
  return rec;
}

std::vector<UpsEventRecord> EventHistoryStore::GetRecentEvents(int n) const {
  std::lock_guard lk(mu);
  if (n < 1 || n > static_cast<int>(kMemoryEvents)) n = 50;
  const size_t count = std::min(static_cast<size_t>(n), recent.size());
  return std::vector<UpsEventRecord>(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(count));
}

Status EventHistoryStore::Clear() {
  std::optional<Error> failed;
  {
    // Holding dbMu throughout keeps an append from landing between the disk delete and the
    // clearing of the list.
    std::lock_guard dbLk(dbMu);
    const bool open = db.isOpen();
    if (open) {
      if (auto st = db.exec("DELETE FROM ups_events;"); !st) failed = Error::wrap("clear events", st.error());
    }
    std::lock_guard lk(mu);
    // Memory is emptied even if the delete failed; rows still on disk then come back at the next
    // open.
    recent.clear();
    if (failed) {
      noteWriteError(*failed);
    } else if (open) {
      noteWriteOk();
    }
  }
  if (failed) {
    if (onWriteError_) onWriteError_(*failed);
    return fail(*failed);
  }
  return {};
}

void EventHistoryStore::Close() {
  sqlite::Database closing;
  {
    std::lock_guard lk(dbMu);
    // What is on disk at rest is the newest 1000 events, whenever the last trim ran.
    if (db.isOpen() && untrimmed_ > 0) (void)trimLocked();  // a failure leaves them for the next open
    untrimmed_ = 0;
    // Moved out under the lock and closed after it is released, so waiting writers are not held up
    // by the close; they find the database closed and keep events in memory only. The destructor
    // calls this again after an explicit Close, when there is nothing left to trim.
    closing = std::move(db);
  }
  closing.close();
}

uint64_t EventHistoryStore::failedWrites() const {
  std::lock_guard lk(mu);
  return failedWrites_;
}

std::optional<Error> EventHistoryStore::lastWriteError() const {
  std::lock_guard lk(mu);
  return lastWriteError_;
}

std::optional<Error> EventHistoryStore::currentWriteError() const {
  std::lock_guard lk(mu);
  return writeFailing_;
}

}  // namespace vorda::collector
