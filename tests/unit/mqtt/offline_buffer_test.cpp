// The offline buffer: order, limits, unreadable rows and survival across a reopen.

#include "mqtt/offline_buffer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace vorda::mqtt {
namespace {

std::vector<std::string> payloads(OfflineBuffer& b, size_t limit = 10000) {
  auto r = b.readOldest(limit);
  EXPECT_TRUE(r.has_value());
  std::vector<std::string> out;
  if (r) {
    for (auto& row : r->rows) out.push_back(row.payload);
  }
  return out;
}

TEST(OfflineBuffer, KeepsTheNewestRowsWithinTheRowLimitOldestFirst) {
  test::TempDir dir;
  auto b = OfflineBuffer::open(dir / "buf.db");
  ASSERT_TRUE(b) << b.error().message();
  size_t dropped = 0;
  for (int i = 1; i <= 5001; ++i) {
    auto r = b->enqueue("t/telemetry", "m" + std::to_string(i), i % 2, 1000.0 + i);
    ASSERT_TRUE(r);
    dropped += *r;
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(b->droppedCount(), 1u);
  EXPECT_EQ(*b->count(), 5000);
  auto rows = b->readOldest(2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].payload, "m2");  // m1, the oldest, went
  EXPECT_EQ(rows->rows[0].qos, 0);
  EXPECT_EQ(rows->rows[1].payload, "m3");
  EXPECT_EQ(rows->rows[1].qos, 1);
}

TEST(OfflineBuffer, DropsTheOldestRowsBeyondTheByteLimitButKeepsTheNewest) {
  test::TempDir dir;
  auto b = OfflineBuffer::open(dir / "buf.db", OfflineBufferLimits{100, 25});
  ASSERT_TRUE(b);
  for (const char* p : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) ASSERT_TRUE(b->enqueue("t", p, 0, 1));
  EXPECT_EQ(payloads(*b), (std::vector<std::string>{"bbbbbbbbbb", "cccccccccc"}));
  EXPECT_EQ(b->droppedCount(), 1u);
  // One message larger than the whole limit is still kept: it is the newest.
  ASSERT_TRUE(b->enqueue("t", std::string(40, 'x'), 0, 1));
  EXPECT_EQ(payloads(*b), (std::vector<std::string>{std::string(40, 'x')}));
  EXPECT_EQ(b->droppedCount(), 3u);
}

TEST(OfflineBuffer, SetsUnreadableRowsAsideInsteadOfStoppingOnThem) {
  test::TempDir dir;
  const auto file = dir / "buf.db";
  {
    auto b = OfflineBuffer::open(file);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->enqueue("t", "first", 0, 1));
  }
  {
    // Rows another program (or a damaged file) left behind.
    auto db = sqlite::Database::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO mqtt_queue(topic, payload, qos, created_at) VALUES('t', NULL, 0, 1);"
                         "INSERT INTO mqtt_queue(topic, payload, qos, created_at) VALUES(x'00ff', 'p', 0, 1);"
                         "INSERT INTO mqtt_queue(topic, payload, qos, created_at) VALUES('t', 'p', 7, 1);"
                         "INSERT INTO mqtt_queue(topic, payload, qos, created_at) VALUES('', 'p', 0, 1);"
                         "INSERT INTO mqtt_queue(topic, payload, qos, created_at) VALUES('t', 'last', 1, 1);"));
  }
  auto b = OfflineBuffer::open(file);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->count(), 6);
  auto r = b->readOldest(50);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0].payload, "first");
  EXPECT_EQ(r->rows[1].payload, "last");
  EXPECT_EQ(r->setAside.size(), 4u);
  EXPECT_EQ(b->setAsideCount(), 4u);
  EXPECT_EQ(*b->count(), 2);
  // Kept for a look, not sent again.
  auto db = sqlite::Database::open(file);
  auto q = db->prepare("SELECT COUNT(*) FROM mqtt_queue_set_aside");
  ASSERT_TRUE(q);
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->columnInt64(0), 4);

  ASSERT_TRUE(b->remove(r->rows[0]));
  EXPECT_EQ(payloads(*b), (std::vector<std::string>{"last"}));
}

// The totals are read at open and then kept in memory: after a reopen, with the same or
// tighter limits, and after rows are sent, the cap still drops exactly the oldest rows.
TEST(OfflineBuffer, TheCapAndTheOldestFirstOrderHoldAcrossReopensAndSends) {
  test::TempDir dir;
  const auto file = dir / "buf.db";
  auto ten = [](int i) { return fmt::format("p{:<9}", i); };  // 10 bytes each
  auto names = [&](std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int i : ids) out.push_back(ten(i));
    return out;
  };
  {
    auto b = OfflineBuffer::open(file, OfflineBufferLimits{4, 1000});
    ASSERT_TRUE(b);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b->enqueue("t", ten(i), 0, i));
  }
  {
    auto b = OfflineBuffer::open(file, OfflineBufferLimits{4, 1000});
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->count(), 3);
    for (int i = 4; i <= 6; ++i) ASSERT_TRUE(b->enqueue("t", ten(i), 0, i));
    EXPECT_EQ(b->droppedCount(), 2u);
    EXPECT_EQ(payloads(*b), names({3, 4, 5, 6}));
  }
  {
    // Tighter limits than the file holds: the next filing drops what the bytes require.
    auto b = OfflineBuffer::open(file, OfflineBufferLimits{4, 25});
    ASSERT_TRUE(b);
    auto r = b->enqueue("t", ten(7), 1, 7);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(payloads(*b), names({6, 7}));
    // A sent row leaves the totals; the next filing fits without dropping.
    auto oldest = b->readOldest(1);
    ASSERT_TRUE(oldest);
    ASSERT_EQ(oldest->rows.size(), 1u);
    ASSERT_TRUE(b->remove(oldest->rows[0]));
    ASSERT_TRUE(b->remove(oldest->rows[0]));  // twice: gone already, nothing changes
    EXPECT_EQ(*b->count(), 1);
    ASSERT_EQ(b->enqueue("t", ten(8), 0, 8), 0u);
    EXPECT_EQ(payloads(*b), names({7, 8}));
  }
  auto b = OfflineBuffer::open(file, OfflineBufferLimits{4, 25});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->count(), 2);
  ASSERT_EQ(b->enqueue("t", ten(9), 0, 9), 1u);
  EXPECT_EQ(payloads(*b), names({8, 9}));
  auto r = b->readOldest(10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_LT(r->rows[0].id, r->rows[1].id);
  EXPECT_EQ(r->rows[0].qos, 0);
}

TEST(OfflineBuffer, RowsSurviveAReopenAndAnUnusablePathIsAnError) {
  test::TempDir dir;
  {
    auto b = OfflineBuffer::open(dir / "buf.db");
    ASSERT_TRUE(b);
    for (const char* p : {"1", "2", "3"}) ASSERT_TRUE(b->enqueue("t", p, 0, 1));
  }
  auto b = OfflineBuffer::open(dir / "buf.db");
  ASSERT_TRUE(b);
  EXPECT_EQ(payloads(*b), (std::vector<std::string>{"1", "2", "3"}));

  std::filesystem::create_directories(dir / "a-folder.db");
  EXPECT_FALSE(OfflineBuffer::open(dir / "a-folder.db"));
  test::writeText(dir / "junk.db", std::string(4096, 'j'));
  EXPECT_FALSE(OfflineBuffer::open(dir / "junk.db"));
}

}  // namespace
}  // namespace vorda::mqtt
