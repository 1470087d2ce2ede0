#include "cli/start.h"

#include <gtest/gtest.h>

#include <string>

namespace ph::cli {
namespace {

using namespace std::chrono_literals;
using Clock = ReportTracker::Clock;

// A console that stays out of reach from the start: the tracker ticks every interval, and each
// report fails. Returns the give-up message and when it came (since the start), or empty when the
// run was still going after `limit`.
struct Outcome {
  std::string message;
  Clock::duration at{};
  int complaints = 0;
};
Outcome RunOutage(int64_t unreported, Clock::duration limit) {
  ReportPolicy policy;
  const Clock::time_point start = Clock::time_point() + 1000h;
  ReportTracker tracker(policy, start);
  Outcome outcome;
  for (Clock::time_point now = start + policy.interval; now - start <= limit;
       now += policy.interval) {
    if (!tracker.Tick(now, unreported)) continue;
    ReportTracker::Verdict verdict = tracker.Failed(now, unreported);
    if (verdict.complain) ++outcome.complaints;
    if (verdict.give_up) {
      outcome.message = verdict.message;
      outcome.at = now - start;
      return outcome;
    }
  }
  return outcome;
}

TEST(ReportTrackerTest, GivesUpOnEitherTriggerAndSaysHowLongItReallyWas) {
  const ReportPolicy policy;
  // Much traffic unreported: the sixth failed report ends the run, 6 intervals in (4m30s), and
  // the message says so rather than the quiet period.
  Outcome busy = RunOutage(policy.big_bytes, 2h);
  EXPECT_EQ(busy.at, 6 * policy.interval);
  EXPECT_EQ(busy.message, "unable to reach server about 4m30s , terminating the process");

  // Some traffic, under the big mark: every tick reports, and the run ends once the quiet period
  // has passed since the last success.
  Outcome some = RunOutage(policy.small_bytes, 2h);
  EXPECT_EQ(some.at, 20 * policy.interval);  // 15 minutes
  EXPECT_EQ(some.message, "unable to reach server about 15m0s , terminating the process");

  // Next to nothing: a report goes out once per quiet period, so six failures take six of them.
  Outcome idle = RunOutage(0, 2h);
  EXPECT_EQ(idle.at, 6 * policy.quiet);
  EXPECT_EQ(idle.message, "unable to reach server about 1h30m0s , terminating the process");
}

TEST(ReportTrackerTest, ASuccessStartsTheCountAgain) {
  ReportPolicy policy;
  policy.complain_every = 2;
  const Clock::time_point start = Clock::time_point() + 1000h;
  ReportTracker tracker(policy, start);
  Clock::time_point now = start;
  auto fail = [&] {
    now += policy.interval;
    EXPECT_TRUE(tracker.Tick(now, policy.small_bytes));
    return tracker.Failed(now, policy.small_bytes);
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fail().complain) << i;
  ReportTracker::Verdict sixth = fail();
  EXPECT_TRUE(sixth.complain);  // six failures, a multiple of two: one line, and on
  EXPECT_FALSE(sixth.give_up);
  now += policy.interval;
  ASSERT_TRUE(tracker.Tick(now, policy.small_bytes));
  tracker.Succeeded(now);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fail().give_up) << i;
  EXPECT_FALSE(tracker.Tick(now + 1s, 0)) << "little traffic waits for the quiet period";
}

}  // namespace
}  // namespace ph::cli
