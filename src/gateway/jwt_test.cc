/*
 * Checks the verifier against a published token and key, then against tokens signed here, and
 * finally tries the base64url decoder on text it must refuse.
 */
#include "gateway/jwt.h"

#include <gtest/gtest.h>

namespace ph::gateway {
namespace {

// RFC 7515, appendix A.1: an HS256 token made elsewhere, with its key.
constexpr const char* kRfcToken =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    "."
    "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kRfcKey =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

TEST(JwtTest, VerifiesTheRfcExampleUntilItExpires) {
  auto key = Base64UrlDecode(kRfcKey);
  ASSERT_TRUE(key.ok());
  auto claims = VerifyHS256(kRfcToken, *key, 1300819379);
  ASSERT_TRUE(claims.ok()) << claims.error().message;
  EXPECT_EQ((*claims)["iss"], "joe");
  EXPECT_TRUE((*claims)["http://example.com/is_root"].get<bool>());

  // One second later than the call above: "exp" must lie after now, so the token is refused from
  // this second on.
  auto expired = VerifyHS256(kRfcToken, *key, 1300819380);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message, "token is expired");
  EXPECT_FALSE(VerifyHS256(kRfcToken, "other key", 1300819379).ok());
}

TEST(JwtTest, SignedTokensVerifyAndErrorsNeverQuoteTheToken) {
  nlohmann::json claims = {{"authorized", true}, {"validity", 42}};
  std::string token = SignHS256(claims, "k");
  EXPECT_TRUE(token.starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));
  // The claims hold no "exp", "nbf" or "iat", so the time passed here has no effect.
  auto back = VerifyHS256(token, "k", 0);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, claims);

  // "AAAA" is valid base64url, so the token fails at the signature comparison and not at decoding.
  std::string forged = token.substr(0, token.rfind('.') + 1) + "AAAA";
  auto bad = VerifyHS256(forged, "k", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.find(token.substr(0, 10)), std::string::npos);
}

TEST(JwtTest, Base64UrlIsStrict) {
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64UrlDecode("-_8"), "\xfb\xff");
  // In order: the standard alphabet, padding, leftover bits that are not zero ("-_9" stands for
  // the same two bytes as "-_8"), a lone character, and a space.
  for (const char* bad : {"+/8", "-_8=", "-_9", "a", "a b"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ph::gateway
