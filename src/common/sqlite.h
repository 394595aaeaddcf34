#pragma once
// Thin RAII layer over the SQLite C API: one connection per Database, statements with bound
// parameters only, explicit transactions. A Database is not thread-safe by itself; its owner
// serialises use (every store keeps it behind its own lock).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorda::sqlite {

struct OpenOptions {
  // How long a statement waits for another connection's lock before failing with "busy".
  // Short on purpose: callers may hold their own locks while writing.
  std::chrono::milliseconds busyTimeout{500};
  // Sets journal_mode=WAL right after opening.
  bool writeAheadLog = true;
  bool readOnly = false;
};

class Statement;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing, unless read-only) the file at path. No URI parsing.
  static Result<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

  bool isOpen() const noexcept { return db_ != nullptr; }
  void close() noexcept;

  // Runs fixed SQL text (one or more statements, no parameters). Never pass outside input here.
  Status exec(std::string_view sql);
  // Compiles one statement; parameters are bound on the returned Statement.
  Result<Statement> prepare(std::string_view sql);

  int64_t lastInsertRowId() const noexcept;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const noexcept;
  // The journal mode in effect ("wal", "delete", ...), lower case.
  Result<std::string> journalMode();

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bindNull(int index);
  template <typename T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bindNull(index);
    return bind(index, *value);
  }
  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Status bindAll(const Args&... args) {
    int index = 0;
    Status st;
    ((st = st ? bind(++index, args) : st), ...);
    return st;
  }

  // Advances one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Status run();
  // Makes the statement ready to run again; bindings are cleared too.
  Status reset();

  int columnCount() const noexcept;
  bool columnIsNull(int column) const noexcept;
  int64_t columnInt64(int column) const noexcept;
  double columnDouble(int column) const noexcept;
  // The column as text; absent for NULL and for a value that is not text (nor convertible:
  // blobs are refused).
  std::optional<std::string> columnText(int column) const;
  // SQLite's fundamental type code of the column in the current row (SQLITE_INTEGER, ...).
  int columnType(int column) const noexcept;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status check(int rc, std::string_view what) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (see ok()); rolls back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The result of BEGIN.
  const Status& begun() const noexcept { return begun_; }
  Status commit();
  void rollback() noexcept;

 private:
  Database& db_;
  Status begun_;
  bool open_ = false;
};

}  // namespace vorda::sqlite
