/*
 * Runs the SQLite wrapper against real database files in a temporary folder. The fixture gives
 * each test a fresh database with one table, and the tests prepare, bind and step statements on it
 * or open further connections to the same file. Failures come back as results that test false and
 * carry an error message, so a result is checked before its value is used.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::sqlite {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_ / "t.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, v REAL, n INTEGER);"));
  }
  // Declared before db_ so that it is destroyed after it: the connection closes before the folder
  // goes.
  test::TempDir dir_;
  Database db_;
};

TEST_F(SqliteTest, OpensInWriteAheadLogMode) {
  auto mode = db_.journalMode();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal");
}

TEST_F(SqliteTest, BoundValuesRoundTripAndAreNeverParsedAsSql) {
  const std::string hostile = "x'); DROP TABLE t; --";
  auto ins = db_.prepare("INSERT INTO t (name, v, n) VALUES (?, ?, ?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bindAll(hostile, 2.5, int64_t{-7}));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db_.lastInsertRowId(), 1);
  ASSERT_TRUE(ins->reset());
  // An empty optional binds NULL. Bind positions count from 1, whereas the column reads below
  // count from 0.
  ASSERT_TRUE(ins->bind(1, std::optional<std::string>{}));
  ASSERT_TRUE(ins->bind(2, std::optional<double>{}));
  ASSERT_TRUE(ins->bind(3, 9));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db_.lastInsertRowId(), 2);

  auto sel = db_.prepare("SELECT id, name, v, n FROM t ORDER BY id");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  // The first test rules out an error, the second an end of rows; after the last row, step
  // succeeds but holds false.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->columnText(1), hostile);
  EXPECT_DOUBLE_EQ(sel->columnDouble(2), 2.5);
  EXPECT_EQ(sel->columnInt64(3), -7);
  row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE(sel->columnText(1).has_value());
  EXPECT_TRUE(sel->columnIsNull(2));
  EXPECT_EQ(sel->columnInt64(3), 9);
  row = sel->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST_F(SqliteTest, ErrorsAreReported) {
  struct Case {
    const char* sql;
  };
  // A misspelt keyword, an unknown table, a second statement after the first, and empty text. A
  // lone trailing semicolon is accepted, as checked below.
  for (const Case& c : {Case{"SELEC 1"}, Case{"SELECT * FROM missing"}, Case{"SELECT 1; DELETE FROM t"},
                        Case{""}}) {
    SCOPED_TRACE(c.sql);
    EXPECT_FALSE(db_.prepare(c.sql));
  }
  EXPECT_TRUE(db_.prepare("SELECT 1;"));
  EXPECT_FALSE(db_.exec("INSERT INTO missing VALUES (1)"));
  db_.close();
  EXPECT_FALSE(db_.exec("SELECT 1"));
  EXPECT_FALSE(db_.prepare("SELECT 1"));
}

TEST_F(SqliteTest, OpenFailsForUnusablePath) {
  EXPECT_FALSE(Database::open(dir_ / "no" / "such" / "folder" / "x.db"));
  // 8192 'z' bytes lack the SQLite file header, so open has to touch the content to notice.
  test::writeText(dir_ / "garbage.db", std::string(8192, 'z'));
  EXPECT_FALSE(Database::open(dir_ / "garbage.db"));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // Leaves its scope without a commit, so the destructor must undo the insert of 'a'.
    Transaction tx(db_);
    ASSERT_TRUE(tx.begun());
    ASSERT_TRUE(db_.exec("INSERT INTO t (name) VALUES ('a')"));
  }
  {
    Transaction tx(db_);
    ASSERT_TRUE(tx.begun());
    ASSERT_TRUE(db_.exec("INSERT INTO t (name) VALUES ('b')"));
    ASSERT_TRUE(tx.commit());
  }
  auto sel = db_.prepare("SELECT group_concat(name) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value_or(false));
  // Had the first insert survived, the joined names would hold both 'a' and 'b'.
  EXPECT_EQ(sel->columnText(0), "b");
}

// A second connection holding the write lock: the insert waits the short busy time-out, then
// fails with an error the caller sees, and works again once the lock is gone.
TEST_F(SqliteTest, BusyWriterIsReportedAfterTimeoutNotLost) {
  OpenOptions quick;
  quick.busyTimeout = 50ms;
  auto mine = Database::open(dir_ / "t.db", quick);
  ASSERT_TRUE(mine);
  auto other = Database::open(dir_ / "t.db");
  ASSERT_TRUE(other);
  // Kept on the heap so the lock can be released mid-test. Nothing is written through this
  // connection, so beginning the transaction must itself take the write lock.
  auto tx = std::make_unique<Transaction>(*other);
  ASSERT_TRUE(tx->begun());

  auto ins = mine->prepare("INSERT INTO t (name) VALUES (?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, "x"));
  auto st = ins->run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("locked"), std::string::npos) << st.error().message();

  // Readers are not blocked by the writer in WAL mode.
  auto sel = mine->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->step().value_or(false));
  // The step stopped on a row, so the reset ends that read before the connection writes again.
  ASSERT_TRUE(sel->reset());

  tx.reset();
  // Runs with "x" still bound and no explicit reset, so a busy failure must leave the statement
  // reusable.
  EXPECT_TRUE(ins->run());
}

}  // namespace
}  // namespace vorda::sqlite
