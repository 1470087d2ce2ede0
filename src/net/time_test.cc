/*
 * Checks that Time and RFC 3339 text convert both ways, comparing seconds, nanoseconds and the
 * canonical UTC text, and that malformed text yields an error.
 */
#include "net/time.h"

#include <gtest/gtest.h>

namespace ph {
namespace {

TEST(TimeTest, ZeroTimeRoundTrips) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.ToRFC3339(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

// The offset is subtracted to reach UTC: 13:19:35+05:30 becomes 07:49:35Z, and midnight at -01:00
// becomes second 3600.
TEST(TimeTest, ParsesFractionsAndOffsets) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    const char* canonical;
  } cases[] = {
      {"2026-12-16T07:49:35Z", 1797407375, 0, "2026-12-16T07:49:35Z"},
      {"2026-12-16T07:49:35.25Z", 1797407375, 250000000, "2026-12-16T07:49:35.25Z"},
      {"2026-12-16T13:19:35.123456789+05:30", 1797407375, 123456789,
       "2026-12-16T07:49:35.123456789Z"},
      {"1970-01-01T00:00:00-01:00", 3600, 0, "1970-01-01T01:00:00Z"},
      {"1969-12-31T23:59:59Z", -1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    // A failed parse ends the whole test here, because the lines below dereference t.
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->ToRFC3339(), c.canonical);
  }
}

TEST(TimeTest, RejectsMalformed) {
  // Month 13 and 30 February have the right shape but name no real date; the other texts break the
  // accepted form.
  for (const char* text : {"", "2026-12-16", "2026-12-16T07:49:35", "2026-13-01T00:00:00Z",
                           "2026-02-30T00:00:00Z", "2026-12-16T07:49:35.Z",
                           "2026-12-16T07:49:35Zjunk", "2026-12-16 07:49:35Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(text).ok()) << text;
  }
}

}  // namespace
}  // namespace ph
