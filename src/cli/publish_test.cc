/*
 * Checks two helpers of `publish`: which texts ParseLocalUrl accepts and how it trims them, and
 * how PublishTimeLimit turns the plan's text into a limit. The first runs over a table of cases;
 * the second also changes an environment variable, which it clears before and after.
 */
#include "cli/publish.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

namespace ph::cli {
namespace {

struct UrlCase {
  std::string text;
  std::string error;  // "" when accepted
  std::string trimmed;
};

TEST(ParseLocalUrlTest, AcceptsSchemeWithHostOrAbsolutePath) {
  const UrlCase cases[] = {
      {" http://localhost:8080 ", "", "http://localhost:8080"},
      {"HTTPS://127.0.0.1:8443/app", "", "HTTPS://127.0.0.1:8443/app"},
      {"file:///tmp", "", "file:///tmp"},
      {"tcp://127.0.0.1:22\n", "", "tcp://127.0.0.1:22"},
      {"localhost:8080", "invalid local address", ""},
      {"http://", "invalid local address", ""},
      {"/srv/files", "invalid local address", ""},
      {"http://exa mple", "error on parsing local url, error:", ""},
  };
  for (const UrlCase& c : cases) {
    Result<std::string> u = ParseLocalUrl(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok()) << c.text;
      // rfind with start 0 can match at position 0 only, so this is a prefix test: the text after
      // "error:" may vary.
      EXPECT_EQ(u.error().message.rfind(c.error, 0), 0u) << c.text << ": " << u.error().message;
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message;
    EXPECT_EQ(*u, c.trimmed) << c.text;
  }
}

TEST(PublishTimeLimitTest, PlanTextWithTwoHourFallback) {
  // A value left in the environment would replace the plan texts below, and "30m" would not come
  // back as 30 minutes.
  unsetenv("PORTHOP_TEST_PUBLISH_TIMEOUT");
  using std::chrono::hours;
  using std::chrono::minutes;
  EXPECT_EQ(PublishTimeLimit("30m"), Duration(minutes(30)));
  EXPECT_EQ(PublishTimeLimit(""), Duration(hours(2)));
  EXPECT_EQ(PublishTimeLimit("soon"), Duration(hours(2)));
  EXPECT_EQ(PublishTimeLimit("0s"), std::nullopt);
  EXPECT_EQ(PublishTimeLimit("-1m"), std::nullopt);
  setenv("PORTHOP_TEST_PUBLISH_TIMEOUT", "2s", 1);
  EXPECT_EQ(PublishTimeLimit("1h"), Duration(std::chrono::seconds(2)));
  unsetenv("PORTHOP_TEST_PUBLISH_TIMEOUT");
}

}  // namespace
}  // namespace ph::cli
