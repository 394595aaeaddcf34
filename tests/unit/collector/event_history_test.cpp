/*
 * Exercises an event log that keeps recent events in memory for reading and a longer tail in an
 * SQLite file. Tests write through the store and then look at the file over a second connection,
 * or reopen the store, to tell what reached the disk from what was merely remembered. An id of 0
 * marks an event that is not on disk, and many checks rest on that. The harder cases are a locked
 * database, several writer threads and a child process killed while writing.
 */
#include "common/paths.h"
#include "collector/event_history.h"

#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::collector {
namespace {

using namespace std::chrono_literals;

// Each test gets an empty folder and a clock standing at a known time, so ids start at 1 and time
// labels can be written out.
class EventHistoryTest : public ::testing::Test {
 protected:
  // POSIX zones count westwards, so the -2 means two hours ahead of UTC. The setting applies to
  // the whole process and takes effect with tzset.
  void SetUp() override {
    // A fixed zone two hours east of UTC, so labels show the local conversion.
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
  }
  // May be called repeatedly in a test to reopen the same files. It returns null after a failure,
  // because the ASSERT macros need a void function; callers therefore assert on the result before
  // using it.
  std::unique_ptr<EventHistoryStore> open() {
    auto s = EventHistoryStore::NewEventHistoryStore(dir_.path(), clock_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::filesystem::path dbPath() const { return agentStateDir(dir_.path()) / "trap_events.db"; }
  // Uses its own connection, so it sees committed rows and not the store's memory. The condition
  // goes into the SQL as it stands; the default 1 selects all rows. The lowest id is left in
  // minId_, with 0 for an empty table, where min would give NULL.
  int64_t rowCount(const char* where = "1") {
    auto db = sqlite::Database::open(dbPath());
    auto st = db->prepare(std::string("SELECT count(*), coalesce(min(id),0) FROM ups_events WHERE ") + where);
    EXPECT_TRUE(st && st->step().value_or(false));
    minId_ = st->columnInt64(1);
    return st->columnInt64(0);
  }
  // With a time of 0 the store fills in the clock's time, so tests that do not care about time can
  // leave it out.
  static UpsEventRecord event(const std::string& summary, double ts = 0) {
    UpsEventRecord r;
    r.UnixTs = ts;
    r.UpsName = "ups1";
    r.DeviceUID = "uid-1";
    r.EventType = "STATUS_CHANGE";
    r.Severity = "warning";
    r.Summary = summary;
    return r;
  }

  test::TempDir dir_;
  FakeClock clock_;  // 2023-11-14 22:13:20 UTC
  int64_t minId_ = 0;
};

TEST_F(EventHistoryTest, AppendFillsTimeLabelAndIncreasingIds) {
  auto store = open();
  ASSERT_TRUE(store);
  UpsEventRecord first = event("no time");
  // A label handed in must be overwritten, as it could contradict the time stored beside it.
  first.TimeLabel = "stale";
  const UpsEventRecord a = store->AppendEvent(first);
  // Time 0 was replaced by the clock's 22:13:20 UTC, which is 00:13:20 in the test zone.
  EXPECT_DOUBLE_EQ(a.UnixTs, 1'700'000'000.0);
  EXPECT_EQ(a.TimeLabel, "00:13:20");
  EXPECT_GT(a.ID, 0);

  // The time ends at 19.9 seconds, so rounding would give 00:14:20 where truncation gives
  // 00:14:19.
  UpsEventRecord second = event("given time", 1'700'000'059.9);
  second.TimeLabel = "12:00:00";
  const UpsEventRecord b = store->AppendEvent(second);
  EXPECT_EQ(b.TimeLabel, "00:14:19");  // recomputed, truncated to the second
  EXPECT_GT(b.ID, a.ID);
  EXPECT_EQ(store->failedWrites(), 0u);
  EXPECT_EQ(std::filesystem::exists(agentStateDir(dir_.path()) / "trap_events.db"), true);
}

// Counts from 1 to 100 are taken as given; others, such as 0, -5 and 101, mean the default of 50.
// With 7 events stored the default cannot be told from a large request, so the test runs again
// with 120.
TEST_F(EventHistoryTest, RecentEventCounts) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 7; ++i) store->AppendEvent(event("e" + std::to_string(i)));
  struct Case {
    int n;
    size_t got;
  };
  for (const Case& c : {Case{0, 7}, Case{-5, 7}, Case{101, 7}, Case{30, 7}, Case{3, 3}, Case{1, 1}}) {
    SCOPED_TRACE(c.n);
    const auto got = store->GetRecentEvents(c.n);
    // Has to be an ASSERT, since front() on an empty list is undefined.
    ASSERT_EQ(got.size(), c.got);
    EXPECT_EQ(got.front().Summary, "e6");  // newest first
  }
  for (int i = 7; i < 120; ++i) store->AppendEvent(event("e" + std::to_string(i)));
  struct Big {
    int n;
    size_t got;
  };
  for (const Big& c : {Big{0, 50}, Big{-5, 50}, Big{101, 50}, Big{100, 100}, Big{99, 99}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(store->GetRecentEvents(c.n).size(), c.got);
  }
}

// Writes one event more than the disk keeps, so exactly the oldest must go.
TEST_F(EventHistoryTest, KeepsNewestThousandOnDiskAndHundredInMemoryAcrossReopen) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    int64_t lastId = 0;
    for (int i = 1; i <= 1001; ++i) {
      // Ids must rise strictly, and a failed insert would show here as 0.
      const auto r = store->AppendEvent(event("e" + std::to_string(i), 1'700'000'000.0 + i));
      ASSERT_GT(r.ID, lastId);
      lastId = r.ID;
    }
    EXPECT_EQ(store->GetRecentEvents(100).size(), 100u);
    store->Close();
    store->Close();  // a second close does nothing
  }
  EXPECT_EQ(rowCount(), 1000);
  // Rows 2 to 1001 make 1000, so the event with id 1 was the one removed.
  EXPECT_EQ(minId_, 2);

  auto reopened = open();
  ASSERT_TRUE(reopened);
  const auto events = reopened->GetRecentEvents(100);
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().Summary, "e1001");
  // Memory is refilled from the newest 100 rows on disk, 1001 down to 902.
  EXPECT_EQ(events.back().Summary, "e902");
  EXPECT_EQ(events.front().ID, 1001);
  EXPECT_EQ(events.front().TimeLabel, localTimeLabel(1'700'001'001.0));
  EXPECT_EQ(events.front().UpsName, "ups1");
  EXPECT_EQ(events.front().Severity, "warning");
  // Ids keep growing after a reopen.
  EXPECT_EQ(reopened->AppendEvent(event("next")).ID, 1002);
}

// Follows details from the record to the stored text and back. The three outcomes are absent, a
// normal object, and a value JSON cannot express.
TEST_F(EventHistoryTest, DetailsRoundTrip) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> details;
    const char* stored;
    std::optional<nlohmann::json> reloaded;
  };
  // Keys are stored sorted, so b, a, n comes out as a, b, n. Numbers are expected back as doubles,
  // though nlohmann compares 1 and 1.0 as equal. NaN has no JSON form, so those details do not
  // survive a reload, while the event itself does.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "null", std::nullopt},
      {"object", nlohmann::json{{"b", 1}, {"a", "x"}, {"n", {{"k", 2}}}}, R"({"a":"x","b":1,"n":{"k":2}})",
       nlohmann::json{{"a", "x"}, {"b", 1.0}, {"n", {{"k", 2.0}}}}},
      {"not_a_number", nlohmann::json{{"v", std::numeric_limits<double>::quiet_NaN()}}, "", std::nullopt},
  };
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (const Case& c : cases) {
      UpsEventRecord r = event(c.name);
      r.Details = c.details;
      // The returned record still holds the details it was given, even those that cannot be
      // stored.
      EXPECT_EQ(store->AppendEvent(r).Details.has_value(), c.details.has_value()) << c.name;
    }
  }
  {
    // The store above is gone by now, so the rows are read from the file and not from its memory.
    auto db = sqlite::Database::open(dbPath());
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT summary, details_json FROM ups_events ORDER BY id");
    ASSERT_TRUE(st);
    for (const Case& c : cases) {
      ASSERT_TRUE(st->step().value_or(false));
      EXPECT_EQ(st->columnText(0), c.name);
      EXPECT_EQ(st->columnText(1), c.stored) << c.name;
    }
    // Text that is not an object, and a row with an unreadable (NULL) text column.
    ASSERT_TRUE(db->exec("INSERT INTO ups_events (unix_ts, ups_name, device_uid, source_ip, snmp_version,"
                         " trap_oid, event_type, severity, summary, details_json)"
                         " VALUES (1, '', '', '', '', '', '', '', 'list', '[1,2]')"));
    // The columns not named here are NULL, and reading this row must not stop the others from
    // loading.
    ASSERT_TRUE(db->exec("INSERT INTO ups_events (unix_ts, summary) VALUES (1, 'nulls')"));
  }
  auto store = open();
  ASSERT_TRUE(store);
  const auto events = store->GetRecentEvents(100);
  ASSERT_EQ(events.size(), cases.size() + 1);  // the NULL row is skipped
  EXPECT_EQ(events.front().Summary, "list");
  EXPECT_FALSE(events.front().Details.has_value());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Events come newest first while the cases were written oldest first, and index 0 is the extra
    // list row. So events[1] belongs to the last case and events[3] to the first.
    const Case& c = cases[cases.size() - 1 - i];
    EXPECT_EQ(events[i + 1].Details, c.reloaded) << c.name;
  }
}

TEST_F(EventHistoryTest, ClearEmptiesMemoryAndDisk) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) store->AppendEvent(event("e"));
  EXPECT_TRUE(store->Clear());
  EXPECT_TRUE(store->GetRecentEvents(10).empty());
  // The store is still open here; the rows must be gone on disk at once, or they would come back
  // on reopening.
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(EventHistoryTest, ClosedStoreKeepsWorkingInMemory) {
  auto store = open();
  ASSERT_TRUE(store);
  store->Close();
  const auto r = store->AppendEvent(event("after close"));
  // 0 tells the caller that the event has no row on disk.
  EXPECT_EQ(r.ID, 0);
  EXPECT_EQ(r.TimeLabel, "00:13:20");
  ASSERT_EQ(store->GetRecentEvents(5).size(), 1u);
  // Appending after a close is expected use, so it is not counted as a failed write.
  EXPECT_EQ(store->failedWrites(), 0u);
  EXPECT_EQ(rowCount(), 0);
}

// Another process holding the write lock: the insert fails after the short busy time-out and is
// reported, not silently lost; the event is still kept in memory.
TEST_F(EventHistoryTest, BusyDatabaseReportsTheFailedInsert) {
  std::vector<std::string> reported;
  // The third argument receives write errors as they happen, apart from the counter and the last
  // error that can be asked for later.
  auto s = EventHistoryStore::NewEventHistoryStore(dir_.path(), clock_,
                                                   [&](const Error& e) { reported.push_back(e.message()); });
  ASSERT_TRUE(s);
  auto& store = *s;
  // SQLite locks belong to a connection, so a second one in this process blocks the store just as
  // another process would.
  auto other = sqlite::Database::open(dbPath());
  ASSERT_TRUE(other);
  {
    // The inner scope limits the lock: it ends before the last append, which must then succeed.
    sqlite::Transaction tx(*other);
    ASSERT_TRUE(tx.begun());
    const auto r = store->AppendEvent(event("while locked"));
    EXPECT_EQ(r.ID, 0);
  }
  EXPECT_EQ(store->failedWrites(), 1u);
  ASSERT_TRUE(store->lastWriteError());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("locked"), std::string::npos) << reported[0];
  EXPECT_EQ(store->GetRecentEvents(5).size(), 1u);
  // One failed write must not put the store out of action; the next insert gets a real id again.
  EXPECT_GT(store->AppendEvent(event("after")).ID, 0);
}

// A write waiting on a busy disk (here another process's lock, up to the busy time-out) holds
// no lock the page's reads need: each read returns at once, from memory.
TEST_F(EventHistoryTest, ReadsDoNotWaitForAWriteStuckOnTheDisk) {
  auto store = open();
  ASSERT_TRUE(store);
  // Gives the reads something to find, so an empty result during the blocked write would be an
  // error.
  store->AppendEvent(event("before"));
  auto other = sqlite::Database::open(dbPath());
  ASSERT_TRUE(other);
  // Declared after its connection and so destroyed before it, which keeps the lock until the end
  // of the test.
  sqlite::Transaction tx(*other);
  ASSERT_TRUE(tx.begun());
  const auto longest = test::longestCallDuring([&] { store->AppendEvent(event("while locked")); }, [&] {
    EXPECT_FALSE(store->GetRecentEvents(5).empty());
    (void)store->currentWriteError();
  });
  // The write waits half a second; a read that queued behind it would wait nearly as long.
  EXPECT_LT(longest, 250ms);
  // The insert failed because of the lock, yet the event is the newest one in memory.
  EXPECT_EQ(store->GetRecentEvents(5).front().Summary, "while locked");
}

TEST_F(EventHistoryTest, OpenErrors) {
  // The state folder cannot be made: the root is a file.
  test::writeText(dir_ / "rootfile", "x");
  EXPECT_FALSE(EventHistoryStore::NewEventHistoryStore(dir_ / "rootfile", clock_));
  // A file that is not a database.
  std::filesystem::create_directories(agentStateDir(dir_.path()));
  // SQLite looks at a file's header when it first reads it, not when opening it, so the factory
  // has to touch the database to notice these 4096 bytes of q.
  test::writeText(dbPath(), std::string(4096, 'q'));
  EXPECT_FALSE(EventHistoryStore::NewEventHistoryStore(dir_.path(), clock_));
}

// Compares text, because comparing parsed objects would not notice a change in key order.
TEST_F(EventHistoryTest, JsonFormKeepsKeyOrder) {
  UpsEventRecord r = event("s", 1.5);
  r.ID = 3;
  r.TimeLabel = "01:02:03";
  EXPECT_EQ(json::dump(toJson(r), false),
            R"({"id":3,"unix_ts":1.5,"time_label":"01:02:03","ups_name":"ups1","device_uid":"uid-1",)"
            R"("source_ip":"","snmp_version":"","trap_oid":"","event_type":"STATUS_CHANGE",)"
            R"("severity":"warning","summary":"s","details":null})");
}

// Rows past the newest 1000 that a run ending between two trims left on disk go at the next open.
TEST_F(EventHistoryTest, OpenTrimsRowsLeftBetweenTrims) {
  { ASSERT_TRUE(open()); }
  {
    auto db = sqlite::Database::open(dbPath());
    ASSERT_TRUE(db);
    // One transaction for all rows avoids a disk sync per insert.
    sqlite::Transaction tx(*db);
    ASSERT_TRUE(tx.begun());
    auto ins = db->prepare(
        "INSERT INTO ups_events (unix_ts, ups_name, device_uid, source_ip, snmp_version, trap_oid, event_type,"
        " severity, summary, details_json) VALUES (?, '', '', '', '', '', '', '', ?, 'null')");
    ASSERT_TRUE(ins);
    // This is the largest surplus that can build up without a trim: one more row would have
    // triggered it.
    for (int i = 1; i <= static_cast<int>(EventHistoryStore::kDiskEvents + EventHistoryStore::kTrimEvery - 1); ++i) {
      // A statement that has run must be reset before new values can be bound to it.
      ASSERT_TRUE(ins->reset() && ins->bindAll(1'700'000'000.0 + i, "e" + std::to_string(i)) && ins->run());
    }
    ASSERT_TRUE(tx.commit());
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(rowCount(), static_cast<int64_t>(EventHistoryStore::kDiskEvents));
  // Of ids 1 to kDiskEvents + kTrimEvery - 1 the newest kDiskEvents remain, so the lowest is
  // kTrimEvery.
  EXPECT_EQ(minId_, static_cast<int64_t>(EventHistoryStore::kTrimEvery));
  ASSERT_EQ(store->GetRecentEvents(1).size(), 1u);
  EXPECT_EQ(store->GetRecentEvents(1).front().Summary,
            "e" + std::to_string(EventHistoryStore::kDiskEvents + EventHistoryStore::kTrimEvery - 1));
}

// Writers on several threads: every event stored once, ids unique.
TEST_F(EventHistoryTest, ConcurrentAppendsAreAllStored) {
  auto store = open();
  ASSERT_TRUE(store);
  // Each thread fills its own list, so the test needs no lock and adds no ordering of its own
  // between the writers.
  std::vector<int64_t> ids[4];
  {
    // Leaving this scope joins the threads, so the lists are complete before they are read.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) ids[w].push_back(store->AppendEvent(event("w")).ID);
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 4 writers with 50 events each; a repeated id would make the set smaller.
  EXPECT_EQ(all.size(), 200u);
  // An insert that failed would have returned 0.
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_EQ(rowCount(), 200);
  EXPECT_EQ(store->GetRecentEvents(100).size(), 100u);
}

// A process killed between two inserts leaves a database that opens and holds every committed event.
TEST_F(EventHistoryTest, KillBetweenInsertsLeavesReadableDatabase) {
  { ASSERT_TRUE(open()); }  // create the schema first
  // The child sends a byte after each stored event, which tells the parent how many must be found
  // later.
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFd[0]);
    // The child opens its own store after the fork, since an SQLite connection must not be carried
    // across one.
    FakeClock clock;
    auto s = EventHistoryStore::NewEventHistoryStore(dir_.path(), clock);
    // _exit skips destructors and exit handlers. A normal exit would run the parent's test
    // framework clean-up in the child. The codes 3, 4 and 5 tell the failing step.
    if (!s) ::_exit(3);
    // Has no end of its own, so the kill arrives while the child is still writing.
    for (int i = 1;; ++i) {
      const auto r = (*s)->AppendEvent(event("child " + std::to_string(i)));
      if (r.ID == 0) ::_exit(4);
      const char one = 1;
      // Written after the append has returned, so a byte never stands for an event that is not yet
      // committed.
      if (::write(pipeFd[1], &one, 1) != 1) ::_exit(5);
    }
  }
  ::close(pipeFd[1]);
  // The parent has closed its copy of the write end. With it open, a child that died early would
  // leave the read waiting forever instead of returning 0.
  int seen = 0;
  char buf = 0;
  while (seen < 40 && ::read(pipeFd[0], &buf, 1) == 1) ++seen;
  // Comes before the check of seen, so a failing test does not leave the child running.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waits until the child is really gone, and with it its file locks, before the database is
  // opened again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFd[0]);
  ASSERT_EQ(seen, 40) << "child stopped early";
  // False if the child had left through one of its _exit calls.
  EXPECT_TRUE(WIFSIGNALED(status));

  auto store = open();
  ASSERT_TRUE(store);
  const auto events = store->GetRecentEvents(100);
  // More than 40 is allowed, because the child may store further events before the signal reaches
  // it.
  ASSERT_GE(events.size(), 40u);
  {
    auto db = sqlite::Database::open(dbPath());
    ASSERT_TRUE(db);
    // SQLite answers with a single row "ok" when it finds no damage.
    auto st = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->columnText(0), "ok");
  }
  // New ids continue above those the killed process stored.
  EXPECT_GT(store->AppendEvent(event("after kill")).ID, events.front().ID);
}

}  // namespace
}  // namespace vorda::collector

namespace vorda::collector {
namespace {

// Opened first on a fresh root, a store makes the state folder private like everything else.
TEST(HistoryStoresStateFolder, FreshRootGetsAPrivateStateFolder) {
  // Nothing else has touched this folder, so the mode found below comes from the store itself.
  test::TempDir root;
  FakeClock clock;
  // The store is a temporary and is closed at once; the folder it made stays.
  ASSERT_TRUE(EventHistoryStore::NewEventHistoryStore(root.path(), clock));
  struct stat st {};
  ASSERT_EQ(::stat(agentStateDir(root.path()).c_str(), &st), 0);
  // The mask removes the file type bits. 0700 leaves group and others without access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vorda::collector
