/*
 * Checks the encoders against known pairs, the base64 decoder on good and malformed text, and the
 * escaping of control characters.
 */
#include "net/encoding.h"

#include <gtest/gtest.h>

namespace ph {
namespace {

TEST(EncodingTest, Base64RoundTripsRfcVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
}

// The cases cover short lengths, padding too early or followed by more data, and characters
// outside the alphabet.
TEST(EncodingTest, Base64RejectsMalformed) {
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm 9v", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(text).ok()) << text;
  }
  EXPECT_EQ(Base64Decode("ab!d").error().message, "illegal base64 data at input byte 2");
}

// Lengths 0 to 6 reach each padding amount, 0, 1, 3, 4 and 6, and the start of a second block.
TEST(EncodingTest, Base32MatchesRfcVectors) {
  EXPECT_EQ(Base32Encode(""), "");
  EXPECT_EQ(Base32Encode("f"), "MY======");
  EXPECT_EQ(Base32Encode("fo"), "MZXQ====");
  EXPECT_EQ(Base32Encode("foo"), "MZXW6===");
  EXPECT_EQ(Base32Encode("foob"), "MZXW6YQ=");
  EXPECT_EQ(Base32Encode("fooba"), "MZXW6YTB");
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI======");
}

TEST(EncodingTest, SanitizeRemoteTextEscapesControlCharacters) {
  // The explicit length 8 keeps the embedded NUL, and "\x9b" ends its own literal so that the 2
  // after it is not read as a hex digit. U+00A0 lies just past the C1 range and is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text: ok", "plain text: ok"},
      {"red \x1b[31malert\x1b[0m", "red \\x1b[31malert\\x1b[0m"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "2J", "c1 \\x9b2J"},
      {"caf\xc3\xa9 \xc2\xa0nbsp", "caf\xc3\xa9 \xc2\xa0nbsp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeRemoteText(in), want) << want;
}

}  // namespace
}  // namespace ph

