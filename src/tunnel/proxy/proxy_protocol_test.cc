/*
 * Pins the exact bytes of the header in text and binary form, and the inputs that must give none.
 * Expected values are spelled out here instead of being taken from the builder's constants, so a
 * change to those constants shows up as a failure.
 */
#include "tunnel/proxy/proxy_protocol.h"

#include <gtest/gtest.h>

namespace ph::proxy {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

const std::string kSig = Bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

TEST(ProxyProtocolTest, VersionOneText) {
  EXPECT_EQ(BuildProxyProtocolHeader("v1", "203.0.113.7", 5555, "", 8080),
            "PROXY TCP4 203.0.113.7 127.0.0.1 5555 8080\r\n");
  EXPECT_EQ(BuildProxyProtocolHeader("v1", "2001:db8::1", 443, "2001:db8::2", 80),
            "PROXY TCP6 2001:db8::1 2001:db8::2 443 80\r\n");
  // An IPv6 source with the default destination: 127.0.0.1 as an IPv4-mapped address.
  EXPECT_EQ(BuildProxyProtocolHeader("v1", "::1", 1, "", 2),
            "PROXY TCP6 ::1 ::ffff:127.0.0.1 1 2\r\n");
}

TEST(ProxyProtocolTest, VersionTwoBinary) {
  EXPECT_EQ(BuildProxyProtocolHeader("v2", "203.0.113.7", 5555, "", 8080),
            kSig + Bytes({0x21, 0x11, 0x00, 0x0C, 203, 0, 113, 7, 127, 0, 0, 1, 0x15, 0xB3, 0x1F,
                          0x90}));
  std::string v6 = BuildProxyProtocolHeader("v2", "2001:db8::1", 1, "2001:db8::2", 2);
  // An ASSERT, because substr(48) below throws on a shorter string. The ports start at 48: 12
  // signature bytes, 4 fixed bytes and two 16-byte addresses.
  ASSERT_EQ(v6.size(), 16u + 36u);
  EXPECT_EQ(v6.substr(12, 4), Bytes({0x21, 0x21, 0x00, 0x24}));
  EXPECT_EQ(v6.substr(16, 2), Bytes({0x20, 0x01}));
  EXPECT_EQ(v6.substr(48), Bytes({0, 1, 0, 2}));
}

// The dots in "not.an.address" select IPv4 before parsing fails, the IPv6 destination clashes with
// an IPv4 source, and "V1" shows that the version match is case-sensitive.
TEST(ProxyProtocolTest, NoHeaderWhenItCannotBeBuilt) {
  struct Case {
    const char *version, *src;
    uint16_t src_port;
    const char* dst;
  } cases[] = {
      {"", "203.0.113.7", 1, ""},       {"v3", "203.0.113.7", 1, ""},
      {"v2", "", 1, ""},                {"v2", "203.0.113.7", 0, ""},
      {"v1", "not.an.address", 1, ""},  {"v2", "203.0.113.7", 1, "2001:db8::2"},
      {"V1", "203.0.113.7", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildProxyProtocolHeader(c.version, c.src, c.src_port, c.dst, 80), "")
        << c.version << " " << c.src << " " << c.src_port << " " << c.dst;
  }
}

}  // namespace
}  // namespace ph::proxy
