/*
 * Checks encryption, one-time passwords, base32 decoding and the agent's auth header, with fixed
 * inputs where the result is known and round trips where a random nonce makes it vary. The last
 * test ties the parts together: it decodes a header made by Client, recomputes its password with
 * Generate and opens its text with Decrypt.
 */
#include "console/crypto.h"

#include <gtest/gtest.h>

#include "console/client.h"
#include "net/encoding.h"
#include "porthop/build_settings.h"

namespace ph::console {
namespace {

// 32 bytes, so these tests run AES-256.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(CryptoTest, EncryptRoundTripsWithFreshNonce) {
  auto a = Encrypt("hello", kKey, "PHX;AH;");
  auto b = Encrypt("hello", kKey, "PHX;AH;");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind("PHX;AH;", 0), 0u);
  EXPECT_EQ(*Decrypt(*a, kKey, "PHX;AH;"), "hello");
  EXPECT_EQ(*Decrypt(*b, kKey, "PHX;AH;"), "hello");
}

TEST(CryptoTest, EdgeCases) {
  EXPECT_EQ(*Encrypt("", kKey, "P;"), "");
  EXPECT_EQ(*Encrypt("P;already", kKey, "P;"), "P;already");
  EXPECT_EQ(*Decrypt("no prefix", kKey, "P;"), "no prefix");
  // Nothing follows the prefix, so there are 0 decoded bytes where the nonce alone needs 12.
  EXPECT_EQ(Decrypt("P;", kKey, "P;").error().message, "cipherText too short");
  EXPECT_FALSE(Encrypt("x", "short", "P;").ok());
  EXPECT_FALSE(Decrypt("P;!!", kKey, "P;").ok());

  auto sealed = Encrypt("secret", kKey, "P;");
  ASSERT_TRUE(sealed.ok());
  // Flip one bit of the ciphertext and one of the tag (edit the bytes, not the base64 text:
  // a base64 character next to the padding may only carry discarded bits).
  auto raw = Base64Decode(sealed->substr(2));
  ASSERT_TRUE(raw.ok());
  // "secret" seals to 12 + 6 + 16 = 34 bytes: index 12 is the first ciphertext byte and index 33
  // the last byte of the tag.
  for (size_t at : {size_t{12}, raw->size() - 1}) {
    std::string bytes = *raw;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    EXPECT_FALSE(Decrypt("P;" + Base64Encode(bytes), kKey, "P;").ok()) << at;
  }
  EXPECT_FALSE(Decrypt(*sealed, "fedcba9876543210fedcba9876543210", "P;").ok());
}

// RFC 6238 appendix B vectors.
TEST(CryptoTest, TotpMatchesRfcVectors) {
  const std::string sha1 = "12345678901234567890";
  const std::string sha256 = "12345678901234567890123456789012";
  std::string sha512;
  while (sha512.size() < 64) sha512 += "1234567890";
  // Seven rounds of ten characters make 70, cut here to a 64-byte key.
  sha512.resize(64);
  struct Case {
    int64_t t;
    const char *s1, *s256, *s512;
  } cases[] = {{59, "94287082", "46119246", "90693936"},
               {1111111109, "07081804", "68084774", "25091201"},
               {2000000000, "69279037", "90698825", "38618901"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Totp(sha1, c.t, 30, 8, OtpHash::kSHA1), c.s1) << c.t;
    EXPECT_EQ(Totp(sha256, c.t, 30, 8, OtpHash::kSHA256), c.s256) << c.t;
    EXPECT_EQ(Totp(sha512, c.t, 30, 8, OtpHash::kSHA512), c.s512) << c.t;
  }
}

TEST(CryptoTest, GenerateIsStableWithinAPeriod) {
  int64_t period = build::kOtpPeriodSeconds;
  // Moves the fixed time back so that base plus the offset is a multiple of the period; base +
  // period - 1 is then the last second of the same window. For a and b to match, both times must
  // also share one key step.
  int64_t base = 1797407375 - (1797407375 + build::kOtpOffsetSeconds) % period;
  auto a = Generate(Time::FromUnix(base));
  auto b = Generate(Time::FromUnix(base + period - 1));
  auto c = Generate(Time::FromUnix(base + period));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->size(), static_cast<size_t>(build::kOtpDigits));
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(CryptoTest, Base32Decode) {
  EXPECT_EQ(*Base32Decode("MZXW6YTBOI======"), "foobar");
  EXPECT_EQ(*Base32Decode("mzxw6ytboi"), "foobar");
  EXPECT_FALSE(Base32Decode("MZ1W").ok());
  EXPECT_FALSE(Base32Decode("MZ==XW").ok());
}

TEST(AuthHeaderTest, RoundTripsAndRequiresLogin) {
  AgentAuth auth;
  Client client(auth);
  // The client is built before auth is filled in, so the later expectations hold only if it sees
  // changes to the caller's AgentAuth.
  EXPECT_EQ(client.getAuthHeader(true, false).error().message, "login required");
  auth.Email = "a@b.c";
  EXPECT_EQ(client.getAuthHeader(true, false).error().message, "login required");
  auth.Token = "tok";
  EXPECT_EQ(client.getAuthHeader(true, true).error().message, "login with your agent name");
  ASSERT_TRUE(client.getAuthHeader(true, false).ok());

  auto anonymous = client.getAuthHeader(false, false);
  ASSERT_TRUE(anonymous.ok());
  auth.AgentName = "dev";
  auto h1 = client.getAuthHeader(true, true);
  auto h2 = client.getAuthHeader(true, true);
  ASSERT_TRUE(h1.ok() && h2.ok());
  EXPECT_NE(h1->at("agent-auth"), h2->at("agent-auth"));
  auto d1 = AgentAuthHeader::FromJSON(h1->at("agent-auth"));
  auto d2 = AgentAuthHeader::FromJSON(h2->at("agent-auth"));
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ(d1->AgentName, "dev");
  EXPECT_EQ(d1->Token, "tok");
  // The two calls may fall on either side of a second's tick.
  EXPECT_LE(d2->Timestamp - d1->Timestamp, 1);
  // Recomputed from the header's own timestamp, so the check does not depend on when it runs.
  EXPECT_EQ(d1->OTP, *Generate(Time::FromUnix(d1->Timestamp)));
  auto plain = Decrypt(h1->at("agent-auth"), build::kHeaderKey, kAuthHeaderPrefix);
  ASSERT_TRUE(plain.ok());
  // Pins the member order of the text, which is not the alphabetical order a plain nlohmann::json
  // object is written in.
  EXPECT_EQ(plain->rfind("{\"agent_name\":\"dev\",\"email\":\"a@b.c\",\"token\":\"tok\",\"otp\":", 0),
            0u);
}

}  // namespace
}  // namespace ph::console
