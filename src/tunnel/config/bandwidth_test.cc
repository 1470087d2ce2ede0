/*
 * Tests parsing, the rule that empty input keeps the old value, and the JSON form. A table drives
 * the parser through NewBandwidthQuantity, so each row starts from zero bytes and a failed row
 * must still show zero.
 */
#include "tunnel/config/bandwidth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ph::tunnel_config {
namespace {

struct BandwidthCase {
  const char* text;
  int64_t bytes;      // expected when error is empty
  const char* error;  // prefix of the expected error; empty = accepted
  const char* stored;
};

// Rows cover both factors, sign, fraction and the three error kinds. For example 1.5 * 1048576 =
// 1572864, while 0.3 * 1024 = 307.2 is cut to 307. "1e300MB" and "nanMB" pass the number parser
// and fail only at the range check.
TEST(BandwidthQuantityTest, Parses) {
  const BandwidthCase cases[] = {
      {" 2MB ", 2097152, "", "2MB"},
      {"1.5MB", 1572864, "", "1.5MB"},
      {"100KB", 102400, "", "100KB"},
      {"-1KB", -1024, "", "-1KB"},
      {"0.3KB", 307, "", "0.3KB"},  // truncated towards zero
      {"2mb", 0, "unit not support", ""},
      {"2GB", 0, "unit not support", ""},
      {"200", 0, "unit not support", ""},
      {"MB", 0, "invalid bandwidth number", ""},
      {"2 MB", 0, "invalid bandwidth number", ""},
      {"1e300MB", 0, "bandwidth value out of range", ""},
      {"nanMB", 0, "bandwidth value out of range", ""},
  };
  for (const BandwidthCase& c : cases) {
    auto [q, status] = NewBandwidthQuantity(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(status.ok()) << c.text << ": " << status.error().message;
      EXPECT_EQ(q.Bytes(), c.bytes) << c.text;
      EXPECT_EQ(q.String(), c.stored) << c.text;
    } else {
      ASSERT_FALSE(status.ok()) << c.text;
      // rfind with position 0 matches only at the start, so this is a prefix test; the full
      // messages also quote the input.
      EXPECT_EQ(status.error().message.rfind(c.error, 0), 0u)
          << c.text << ": " << status.error().message;
      EXPECT_EQ(q.Bytes(), 0) << "a failed parse changes nothing";
    }
  }
}

// Blank text succeeds without storing anything, so the 1024 bytes from "1KB" survive the second
// call.
TEST(BandwidthQuantityTest, EmptyTextKeepsTheValue) {
  BandwidthQuantity q;
  ASSERT_TRUE(q.UnmarshalString("1KB").ok());
  ASSERT_TRUE(q.UnmarshalString("   ").ok());
  EXPECT_EQ(q.Bytes(), 1024);
  EXPECT_EQ(NewBandwidthQuantity("").first.Bytes(), 0);
}

TEST(BandwidthQuantityTest, JsonFormAndEqual) {
  auto [q, status] = NewBandwidthQuantity("1024KB");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(q.ToJson().dump(), "\"1024KB\"");
  BandwidthQuantity r;
  ASSERT_TRUE(r.FromJson(nlohmann::json("1MB")).ok());
  // 1024 * 1024 bytes on both sides; Equal ignores how the amount was written.
  EXPECT_TRUE(q.Equal(r)) << "equal byte values, different texts";
  ASSERT_TRUE(r.FromJson(nlohmann::json()).ok());
  EXPECT_EQ(r.String(), "1MB") << "null leaves the quantity unchanged";
  EXPECT_FALSE(r.FromJson(nlohmann::json(5)).ok());
  EXPECT_FALSE(BandwidthQuantity().Equal(r));
}

}  // namespace
}  // namespace ph::tunnel_config
