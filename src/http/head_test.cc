/*
 * Feeds literal request and response heads to the parsers and compares the start-line parts, field
 * lookups and errors that come back. It also checks where a head ends inside a longer buffer and
 * how a token is matched in a comma-separated field value.
 */
#include "http/head.h"

#include <gtest/gtest.h>

namespace ph::http {
namespace {

TEST(HttpHeadTest, ParsesRequestHeadsAndRefusesMalformedOnes) {
  // The CRLF before the request line is skipped, and the blanks around the Host value are trimmed.
  Result<HttpHead> head = ParseRequestHead(
      "\r\nGET /a?b HTTP/1.1\r\nHost:  a.test:80 \r\nX-A: 1\r\nSet-Cookie: a\nset-cookie: "
      "b\r\n\r\n");
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/a?b");
  EXPECT_EQ(head->version, "HTTP/1.1");
  EXPECT_EQ(head->Get("host"), "a.test:80");
  EXPECT_EQ(head->headers.Find("missing"), std::nullopt);
  EXPECT_EQ(head->headers.Values("SET-COOKIE"), (std::vector<std::string_view>{"a", "b"}))
      << "repeated fields keep their order; bare LF ends a line too";
  // Request lines with a missing or extra part come first, then a wrong protocol, broken field
  // lines (folded ones included), a bad method character and empty heads.
  for (std::string_view bad :
       {"GET /\r\n\r\n", "GET / HTTP/1.1 x\r\n\r\n", "GET / SPDY/3\r\n\r\n",
        "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", "GET / HTTP/1.1\r\n: empty\r\n\r\n",
        "G(T / HTTP/1.1\r\n\r\n", "\r\n\r\n", ""}) {
    Result<HttpHead> refused = ParseRequestHead(bad);
    EXPECT_FALSE(refused.ok()) << bad;
    if (!refused.ok()) {
      EXPECT_TRUE(refused.error().Is(Error::Code::kProtocol)) << bad;
    }
  }
  // The offset is just past the blank line: 16 + 6 + 2 = 24, and with bare LF 15 + 5 + 1 = 21.
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nA: 1\r\n\r\nBODY"), 24u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nA: 1\n\nBODY"), 21u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nA: 1\r\n"), std::nullopt);
}

TEST(HttpHeadTest, ParsesResponseHeads) {
  Result<HttpHead> ok = ParseResponseHead(
      "HTTP/1.0 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic\r\n\r\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 407);
  EXPECT_EQ(ok->StatusText(), "407 Proxy Authentication Required");
  EXPECT_EQ(ok->Get("proxy-authenticate"), "Basic");
  // The reason phrase may be missing together with the space before it.
  Result<HttpHead> bare = ParseResponseHead("HTTP/1.1 101\r\n\r\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->StatusText(), "101");
  for (std::string_view bad :
       {"HTTP/1.1 20 OK\r\n\r\n", "HTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "HTTP/1.1 200 OK"}) {
    EXPECT_FALSE(ParseResponseHead(bad).ok()) << bad;
  }
  EXPECT_TRUE(HeaderHasToken("keep-alive, Upgrade", "upgrade"));
  // Tokens match whole, so a longer word starting with "upgrade" does not count.
  EXPECT_FALSE(HeaderHasToken("keep-alive, Upgraded", "upgrade"));
}

}  // namespace
}  // namespace ph::http
