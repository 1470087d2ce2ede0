/*
 * Tests the counters with a callback that merely counts its calls, with several threads, and with
 * the default callback, which needs a child process because it ends the process.
 */
#include "gateway/statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ph::gateway {
namespace {

TEST(StatisticsTest, CountsResetsAndStopsAtTheLimit) {
  int reached = 0;
  Statistics stats([&] { ++reached; });
  stats.EnableLimit();
  stats.UpdateLimit(100);
  stats.AddTrafficIn(30);
  stats.AddTrafficOut(20);
  stats.AddTrafficIn(0);    // nothing to count
  stats.AddTrafficOut(-5);  // never subtracts
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{30}, int64_t{20}));
  EXPECT_EQ(reached, 0);

  stats.AddTrafficOut(49);  // 99: still below
  EXPECT_EQ(reached, 0);
  stats.AddTrafficIn(1);  // 100: reaching the limit is enough
  EXPECT_EQ(reached, 1);

  // A report resets the totals; the limit stays until the next report replaces it.
  stats.Reset();
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{0}, int64_t{0}));
  stats.AddTrafficIn(99);
  EXPECT_EQ(reached, 1);
  // The 99 bytes counted since the reset stay: adding 800 gives 899, still below 1000, and the
  // next 101 bring the sum to exactly 1000.
  stats.UpdateLimit(1000);
  stats.AddTrafficIn(800);
  EXPECT_EQ(reached, 1);
  stats.AddTrafficOut(101);
  EXPECT_EQ(reached, 2);
}

TEST(StatisticsTest, ConcurrentCountsAreNotLost) {
  Statistics stats([] {});
  // A limit far above the expected 120000 bytes keeps the callback out of this test.
  stats.UpdateLimit(int64_t{1} << 62);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        stats.AddTrafficIn(1);
        stats.AddTrafficOut(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 10000 rounds each give 40000 rounds, at 1 byte in and 2 bytes out.
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{40000}, int64_t{80000}));
}

TEST(StatisticsDeathTest, TrafficBeforeAnyLimitEndsTheProcess) {
  // This style runs the child by starting the test binary anew, so threads of the parent do not
  // disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Statistics stats;
        stats.AddTrafficIn(1);
      },
      ::testing::ExitedWithCode(1), "reached the allocated bandwidth, terminating the connection");
}

}  // namespace
}  // namespace ph::gateway
