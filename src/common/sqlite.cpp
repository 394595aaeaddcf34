/*
 * Turns SQLite result codes into Status and Result values and ties the raw handles to object
 * lifetimes. Database::open yields the connection, and prepare hands out Statements, which are
 * bound, stepped and read, then reset for another run. A Statement borrows the connection pointer
 * for its error texts, so its Database must stay open while it is used. Transaction holds a
 * reference to its Database, sends its commands through exec and rolls back unless commit
 * succeeds. Calls on closed or moved-from objects give an error or a neutral value such as 0 and
 * do not reach SQLite.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace vorda::sqlite {

namespace {

Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  // sqlite3_errmsg describes the latest call on the connection, so this must run before any other
  // call on it. Without a handle only the code can be turned into text.
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(fmt::format("sqlite {}: {} (code {})", what, msg ? msg : sqlite3_errstr(rc), rc));
}

}  // namespace

// ---- Database ----

Database::~Database() { close(); }

// The source is left with a null handle, so one object alone closes the connection.
Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  int flags = options.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The owner serialises every call, so SQLite's own per-connection mutex is not needed.
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every failure path below
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the detailed message. It is read
    // here, before db goes out of scope and closes it.
    return fail(Error::wrap(fmt::format("open {}", path.string()), sqliteError(raw, rc, "open")));
  }
  // From here on errors carry the detailed code, for example 2067 for a unique constraint instead
  // of the general 19.
  sqlite3_extended_result_codes(raw, 1);
  const auto ms = options.busyTimeout.count();
  sqlite3_busy_timeout(raw, ms < 0 ? 0 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms)));
  if (options.writeAheadLog && !options.readOnly) {
    if (auto st = db.exec("PRAGMA journal_mode=WAL;"); !st) {
      return fail(Error::wrap(fmt::format("open {}", path.string()), st.error()));
    }
  }
  return db;
}

void Database::close() noexcept {
  if (db_) {
    // close_v2 defers the close until any statement still alive is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Database::exec(std::string_view sql) {
  if (!db_) return fail("sqlite exec: database is closed");
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied because err is freed before it is used.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(fmt::format("sqlite exec: {} (code {})", msg, rc));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return fail("sqlite prepare: database is closed");
  // The length is passed as an int below; a larger size would not survive the cast.
  if (sql.size() > static_cast<size_t>(INT_MAX)) return fail("sqlite prepare: statement too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc, "prepare"));
  Statement st(stmt, db_);
  // SQLite reports success with a null statement when the text is empty or holds only comments.
  if (!stmt) return fail("sqlite prepare: empty statement");
  // One statement per prepare: trailing SQL would silently be ignored otherwise.
  if (tail && !trimSpace(std::string_view(tail, sql.data() + sql.size() - tail)).empty()) {
    const std::string rest = trimSpace(std::string_view(tail, sql.data() + sql.size() - tail));
    // The tail starts after the first semicolon: "SELECT 1;" leaves nothing and "SELECT 1;;"
    // leaves ";", both accepted. Anything else is refused, even a trailing comment.
    if (rest != ";") return fail("sqlite prepare: more than one statement");
  }
  return st;
}

int64_t Database::lastInsertRowId() const noexcept {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int64_t Database::changes() const noexcept { return db_ ? sqlite3_changes64(db_) : 0; }

Result<std::string> Database::journalMode() {
  auto stmt = prepare("PRAGMA journal_mode;");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("sqlite: journal_mode returned no row");
  return toLowerAscii(stmt->columnText(0).value_or(""));
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Status Statement::check(int rc, std::string_view what) const {
  if (rc == SQLITE_OK) return {};
  return fail(sqliteError(db_, rc, what));
}

Status Statement::bind(int index, int64_t value) {
  if (!stmt_) return fail("sqlite bind: no statement");
  return check(sqlite3_bind_int64(stmt_, index, value), "bind");
}

Status Statement::bind(int index, double value) {
  if (!stmt_) return fail("sqlite bind: no statement");
  return check(sqlite3_bind_double(stmt_, index, value), "bind");
}

Status Statement::bind(int index, std::string_view text) {
  if (!stmt_) return fail("sqlite bind: no statement");
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before step().
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8),
               "bind");
}

Status Statement::bindNull(int index) {
  if (!stmt_) return fail("sqlite bind: no statement");
  return check(sqlite3_bind_null(stmt_, index), "bind");
}

Result<bool> Statement::step() {
  if (!stmt_) return fail("sqlite step: no statement");
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, so that its text is the one of the failed step.
  Error e = sqliteError(db_, rc, "step");
  // Leave the statement reusable after a failure (busy, constraint, ...).
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Status Statement::run() {
  // Rows that the statement does return are stepped over and dropped.
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

Status Statement::reset() {
  if (!stmt_) return fail("sqlite reset: no statement");
  // sqlite3_reset repeats the error of the last step rather than reporting one of its own, so its
  // result is ignored.
  sqlite3_reset(stmt_);
  return check(sqlite3_clear_bindings(stmt_), "reset");
}

int Statement::columnCount() const noexcept { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

int Statement::columnType(int column) const noexcept {
  return stmt_ ? sqlite3_column_type(stmt_, column) : SQLITE_NULL;
}

bool Statement::columnIsNull(int column) const noexcept { return columnType(column) == SQLITE_NULL; }

int64_t Statement::columnInt64(int column) const noexcept {
  return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

double Statement::columnDouble(int column) const noexcept {
  return stmt_ ? sqlite3_column_double(stmt_, column) : 0.0;
}

std::optional<std::string> Statement::columnText(int column) const {
  if (!stmt_) return std::nullopt;
  // The type is read before the text, because sqlite3_column_text may convert the value and the
  // type is undefined after that. Numbers pass and come back as their text form.
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL || type == SQLITE_BLOB) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return std::nullopt;
  // The byte count is asked for after the conversion, when it is the length of the text. Using it
  // keeps NUL bytes inside the value.
  const int n = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n < 0 ? 0 : n));
}

// ---- Transaction ----

Transaction::Transaction(Database& db) : db_(db) {
  // IMMEDIATE takes the write lock now, so a busy database shows up in begun() and not at the
  // first write.
  begun_ = db_.exec("BEGIN IMMEDIATE;");
  open_ = begun_.has_value();
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!open_) return fail("sqlite commit: no open transaction");
  auto st = db_.exec("COMMIT;");
  if (!st) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open. open_ is
    // still true here, which rollback() needs in order to act.
    rollback();
    return st;
  }
  open_ = false;
  return {};
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  // Cleared first, so the destructor's call after a commit failure or an explicit rollback does
  // nothing.
  open_ = false;
  // Nothing to report to: a failed rollback leaves SQLite to roll back when the connection closes.
  if (db_.isOpen()) (void)db_.exec("ROLLBACK;");
}

}  // namespace vorda::sqlite
