// The request-id counter is process-wide, so these checks run in a process of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "snmp/ber.h"

namespace vorda::snmp {
namespace {

// Writes each byte as its high and then its low four bits: 0xE9 gives digits 14 and 9, "E9". The
// space goes before every byte but the first.
std::string toHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The order matters: the two single packets take ids 1001 and 1002, so the threads must start at
// 1003.
TEST(RequestId, FirstPacketCarries1001AndIdsGrowByOneAcrossThreads) {
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.2.0"};
  const auto first = buildPacket(kVersion2c, "public", kPduGetRequest, oids);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->requestId, 1001);
  EXPECT_EQ(toHex(first->bytes),
            "30 27 02 01 01 04 06 70 75 62 6C 69 63 A0 1A 02 02 03 E9 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 "
            "02 01 01 02 00 05 00");
  const auto second = buildPacket(kVersion2c, "public", kPduGetRequest, oids);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->requestId, 1002);

  // Eight threads take 2,000 ids each: together exactly the next 16,000 ids, none twice.
  constexpr int kThreads = 8, kEach = 2000;
  // Sized up front, so each thread appends only to its own inner vector.
  std::vector<std::vector<std::int32_t>> seen(kThreads);
  {
    // jthread joins when destroyed, so closing this block waits for all the threads before seen is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even turns build a packet and odd turns take a bare id; both must draw on the same
        // counter.
        for (int i = 0; i < kEach; ++i) seen[t].push_back(i % 2 ? nextRequestId() : buildPacket(kVersion1, "c", kPduGetNextRequest, oids)->requestId);
      });
    }
  }
  std::vector<std::int32_t> all;
  for (auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // With 16,000 sorted ids, matching 1003 to 17002 one by one rules out gaps and duplicates.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 1003 + static_cast<std::int32_t>(i));
}

}  // namespace
}  // namespace vorda::snmp
