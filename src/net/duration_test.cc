/*
 * Checks the duration parser and formatter against tables of texts, values and exact error
 * messages, then feeds formatted values back through the parser.
 */
#include "net/duration.h"

#include <gtest/gtest.h>

namespace ph {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The long mixed case ends in 1001001 ns, which is 1 ms + 1 us + 1 ns; 2562047 is the largest
// whole number of hours that int64 nanoseconds can hold.
TEST(DurationTest, ParsesValidTexts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"0s", Duration(0)},
      {"2h", hours(2)},
      {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5m", seconds(30)},
      {"-1m", -minutes(1)},
      {"+3ms", milliseconds(3)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + Duration(1001001)},
      {"2562047h", hours(2562047)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A unit runs up to the next digit or dot, so "1h 30m" fails on the unit "h " with its space,
// while "h" and ".s" fail for lack of a number.
TEST(DurationTest, RejectsInvalidTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"h", "time: invalid duration \"h\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(DurationTest, FormatsCanonically) {
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
  EXPECT_EQ(FormatDuration(hours(2)), "2h0m0s");
  EXPECT_EQ(FormatDuration(minutes(90)), "1h30m0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(Duration(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(FormatDuration(Duration(7)), "7ns");
  EXPECT_EQ(FormatDuration(-seconds(61)), "-1m1s");
  // The smallest int64 has no positive counterpart, so this covers the unsigned negation.
  EXPECT_EQ(FormatDuration(Duration::min()), "-2562047h47m16.854775808s");
}

// 25 h + 3 ns formats as "25h0m0.000000003s", which exercises zeros inside the fraction.
TEST(DurationTest, RoundTrips) {
  for (Duration d : {Duration(1), Duration(999), Duration(seconds(59)), hours(25) + Duration(3)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace ph
