#include "gateway/limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ph::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = SlidingWindowLimiter::Clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point() + 1000h;
  SlidingWindowLimiter::NowFn fn() {
    return [this] { return now; };
  }
};

TEST(SlidingWindowLimiterTest, AdmitsLimitPerWindowAndRefusalsDoNotMoveIt) {
  FakeClock clock;
  SlidingWindowLimiter limiter(3, 60s, clock.fn());
  EXPECT_TRUE(limiter.Try().admitted);  // t = 0
  clock.now += 10s;
  EXPECT_TRUE(limiter.Try().admitted);  // t = 10
  clock.now += 10s;
  EXPECT_TRUE(limiter.Try().admitted);  // t = 20

  clock.now += 15s;  // t = 35: the first admission leaves the window at t = 60
  auto refused = limiter.Try();
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.wait, 25s);
  clock.now += 24s;  // t = 59: refusals were not remembered, the wait is still to t = 60
  refused = limiter.Try();
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.wait, 1s);

  clock.now += 1s;  // t = 60
  EXPECT_TRUE(limiter.Try().admitted);
  refused = limiter.Try();  // the window now holds t = 10, 20, 60
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.wait, 10s);

  clock.now += 1h;  // all old: a full window is free again
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Try().admitted) << i;
  EXPECT_FALSE(limiter.Try().admitted);
}

TEST(RequestLimiterTest, ZeroOrNegativeMeansNoLimit) {
  for (int64_t limit : {0, -1}) {
    RequestLimiter limiter(limit);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.Try().admitted) << limit;
  }
  RequestLimiter one(1);
  EXPECT_TRUE(one.Try().admitted);
  EXPECT_FALSE(one.Try().admitted);
}

TEST(ConnectionLimiterTest, AliveLimitAndClosing) {
  FakeClock clock;
  ConnectionLimiter limiter(10, 2, clock.fn());
  EXPECT_TRUE(limiter.Try());
  EXPECT_TRUE(limiter.Try());
  EXPECT_FALSE(limiter.Try());  // a third simultaneous connection
  limiter.CloseConnection();
  EXPECT_TRUE(limiter.Try());  // closing one lets the next in
  for (int i = 0; i < 5; ++i) limiter.CloseConnection();
  EXPECT_EQ(limiter.alive(), 0);  // never below zero

  // Four admissions so far (one refused by the alive check still counts): six are left in this
  // minute.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(limiter.Try()) << i;
    limiter.CloseConnection();
  }
  EXPECT_FALSE(limiter.Try());
  clock.now += 60s;
  EXPECT_TRUE(limiter.Try());
}

TEST(ConnectionLimiterTest, ZeroOrNegativeLimitsMeanNoLimit) {
  struct Case {
    int64_t limit, alive_limit;
    int admitted_of_50;
  };
  for (Case c : {Case{0, 0, 50}, Case{-1, 3, 3}, Case{5, 0, 5}, Case{5, -2, 5}}) {
    ConnectionLimiter limiter(c.limit, c.alive_limit);
    int admitted = 0;
    for (int i = 0; i < 50; ++i) admitted += limiter.Try() ? 1 : 0;
    EXPECT_EQ(admitted, c.admitted_of_50) << c.limit << "/" << c.alive_limit;
  }
}

TEST(SlidingWindowLimiterTest, RefundGivesTheAdmissionBack) {
  FakeClock clock;
  RequestLimiter limiter(2, clock.fn());
  auto first = limiter.Try();
  clock.now += 1s;
  auto second = limiter.Try();
  ASSERT_TRUE(first.admitted && second.admitted);
  EXPECT_FALSE(limiter.Try().admitted);
  limiter.Refund(second);  // e.g. refused by a guard: it does not count
  auto third = limiter.Try();
  EXPECT_TRUE(third.admitted);
  EXPECT_FALSE(limiter.Try().admitted);
  limiter.Refund(limiter.Try());  // a refusal has nothing to give back
  clock.now += 61s;
  limiter.Refund(first);  // already out of the window: nothing happens
  EXPECT_TRUE(limiter.Try().admitted);
  EXPECT_TRUE(limiter.Try().admitted);
  EXPECT_FALSE(limiter.Try().admitted);
}

TEST(ConnectionLimiterTest, FullLimitEvictsTheConnectionParkedLongest) {
  FakeClock clock;
  ConnectionLimiter limiter(0, 2, clock.fn());
  std::vector<int> evicted;
  ASSERT_TRUE(limiter.Try());
  ASSERT_TRUE(limiter.Try());
  SlidingWindowLimiter::Clock::duration retry{};
  EXPECT_FALSE(limiter.Try(&retry));  // nobody waits: refused
  EXPECT_EQ(retry, kAliveRetryAfter);

  uint64_t a = limiter.Park([&] { evicted.push_back(1); });
  uint64_t b = limiter.Park([&] { evicted.push_back(2); });
  EXPECT_TRUE(limiter.Unpark(b));  // b got a request: no longer a candidate
  b = limiter.Park([&] { evicted.push_back(2); });
  EXPECT_TRUE(limiter.Try());  // takes a's unit
  EXPECT_EQ(evicted, std::vector<int>{1});
  EXPECT_EQ(limiter.alive(), 2);
  EXPECT_FALSE(limiter.Unpark(a));  // a learns its unit is gone
  EXPECT_TRUE(limiter.Try());       // then b's
  EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
  EXPECT_FALSE(limiter.Unpark(b));
  EXPECT_FALSE(limiter.Try());
  EXPECT_EQ(limiter.parked(), 0u);
}

TEST(ConnectionLimiterTest, RateRefusalSaysWhenToRetry) {
  FakeClock clock;
  ConnectionLimiter limiter(1, 0, clock.fn());
  ASSERT_TRUE(limiter.Try());
  clock.now += 20s;
  SlidingWindowLimiter::Clock::duration retry{};
  EXPECT_FALSE(limiter.Try(&retry));
  EXPECT_EQ(retry, 40s);
}

TEST(AuthFailureLimiterTest, BlocksAnAddressAfterItsFailuresOnly) {
  FakeClock clock;
  AuthFailureLimiter limiter(3, 60s, 100, clock.fn());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.Check("198.51.100.1").admitted) << i;
    limiter.Failed("198.51.100.1");
    clock.now += 1s;
  }
  auto refused = limiter.Check("198.51.100.1");
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.wait, 57s);  // the first failure (t = 0) leaves at t = 60; now t = 3
  EXPECT_TRUE(limiter.Check("198.51.100.2").admitted);  // another address is not touched
  clock.now += 57s;
  EXPECT_TRUE(limiter.Check("198.51.100.1").admitted);
  limiter.Failed("198.51.100.1");  // back at three in the window
  EXPECT_FALSE(limiter.Check("198.51.100.1").admitted);
}

TEST(AuthFailureLimiterTest, RemembersABoundedNumberOfAddresses) {
  FakeClock clock;
  AuthFailureLimiter limiter(1, 60s, 3, clock.fn());
  for (int i = 0; i < 10; ++i) limiter.Failed("10.0.0." + std::to_string(i));
  EXPECT_EQ(limiter.clients(), 3u);
  EXPECT_FALSE(limiter.Check("10.0.0.9").admitted);  // the most recent are kept
  EXPECT_TRUE(limiter.Check("10.0.0.0").admitted);   // the oldest were forgotten
}

TEST(GlobalLimitersTest, CreatedOnceAndNeverRebuilt) {
  // The only test of this binary that touches the process-wide limiters.
  EXPECT_EQ(GlobalRequestLimiter(), nullptr);
  EXPECT_EQ(GlobalConnectionLimiter(), nullptr);
  InitRequestLimiter(5);
  InitConnectionLimiter(10, 1);
  InitRequestLimiter(50);  // a reload keeps the first limiters
  InitConnectionLimiter(100, 100);
  ASSERT_NE(GlobalRequestLimiter(), nullptr);
  EXPECT_EQ(GlobalRequestLimiter()->Limit(), 5);
  ASSERT_NE(GlobalConnectionLimiter(), nullptr);
  EXPECT_TRUE(GlobalConnectionLimiter()->Try());
  EXPECT_FALSE(GlobalConnectionLimiter()->Try());  // alive limit 1
}

}  // namespace
}  // namespace ph::gateway
