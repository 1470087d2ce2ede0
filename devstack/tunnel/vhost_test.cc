/*
 * Tests host normalization, the routing table, the request rewriter and the auth key check, mostly
 * as tables of inputs and expected results. The rewriter cases go through Rewrite, which cuts one
 * byte stream into pieces of a given size, so the same expectation is held against different
 * splits of the input. Failures are compared by message where the text matters, and otherwise only
 * by the fact that the call failed.
 */
#include "devstack/tunnel/vhost.h"

#include <gtest/gtest.h>

#include "devstack/tunnel/auth_key.h"

namespace ph::devstack::tunnel {
namespace {

TEST(NormalizeHostTest, DropsPortCaseAndTrailingDot) {
  struct Case {
    std::string_view in, want;
  };
  // "a.test:8080" has one colon and loses its port, while "::1" has two and stays whole.
  for (const Case& c : {Case{"App.Example.COM", "app.example.com"}, Case{"a.test:8080", "a.test"},
                        Case{"a.test.", "a.test"}, Case{"[::1]:80", "::1"}, Case{"::1", "::1"},
                        Case{" a.test ", "a.test"}, Case{"", ""}}) {
    EXPECT_EQ(NormalizeHost(c.in), c.want) << c.in;
  }
}

TEST(VhostRoutesTest, ExactBeforeWildcardAndConflictsRefused) {
  VhostRoutes routes;
  ASSERT_TRUE(routes.Add({"app.test", "*.test"}, "p1").ok());
  ASSERT_TRUE(routes.Add({"*.b.test"}, "p2").ok());
  EXPECT_EQ(routes.Find("APP.test:81"), "p1");
  EXPECT_EQ(routes.Find("x.b.test"), "p2");    // the longer wildcard
  EXPECT_EQ(routes.Find("x.y.b.test"), "p2");  // wildcards span labels
  EXPECT_EQ(routes.Find("other.test"), "p1");
  EXPECT_EQ(routes.Find("test"), std::nullopt);  // a wildcard needs one more label
  EXPECT_EQ(routes.Find(""), std::nullopt);

  // A conflict claims nothing, not even the free domains of the same call.
  Status taken = routes.Add({"new.test", "app.test"}, "p3");
  // "new.test" stands before the conflicting name, so it would have been claimed if Add wrote
  // entries while still checking them.
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message, "domain [app.test] is already registered by another proxy");
  EXPECT_EQ(routes.Find("new.test"), "p1");  // still the *.test wildcard
  EXPECT_FALSE(routes.Add({"bad domain"}, "p3").ok());
  EXPECT_FALSE(routes.Add({"*."}, "p3").ok());

  // This drops both "app.test" and "*.test"; if the wildcard were left, the lookup below would
  // still answer "p1".
  routes.Remove("p1");
  EXPECT_EQ(routes.Find("app.test"), std::nullopt);
  EXPECT_TRUE(routes.Add({"app.test"}, "p3").ok());
}

// What the rewriter forwards for a byte stream, fed in pieces of `piece` bytes.
Result<std::string> Rewrite(std::string_view in, size_t piece) {
  // One rewriter sees all the pieces, so its state has to survive from call to call. `piece` must
  // not be zero, or the loop would not advance.
  HttpRequestRewriter rw("10.1.2.3");
  std::string out;
  for (size_t i = 0; i < in.size(); i += piece) {
    if (Status s = rw.Feed(in.substr(i, piece), out); !s.ok()) return s.error();
  }
  return out;
}

TEST(HttpRequestRewriterTest, PutsTheClientAddressIntoEveryRequest) {
  struct Case {
    std::string name, in, want;
  };
  // The fixed-length case declares 20 bytes, exactly "GET /no HTTP/1.1" (16) and two line ends
  // (4). It must come out without an added header, while the request behind it gets one.
  const Case cases[] = {
      {"one request, spoofed address replaced",
       "GET / HTTP/1.1\r\nHost: a\r\nx-real-ip: 6.6.6.6\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Real-Ip: 10.1.2.3\r\n\r\n"},
      {"bare LF line ends", "GET / HTTP/1.0\nHost: a\n\n",
       "GET / HTTP/1.0\r\nHost: a\r\nX-Real-Ip: 10.1.2.3\r\n\r\n"},
      {"fixed-length body that looks like a head, then the next request",
       "POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\nGET /no HTTP/1.1\r\n\r\nGET /2 "
       "HTTP/1.1\r\n\r\n",
       "POST /p HTTP/1.1\r\nContent-Length: 20\r\nX-Real-Ip: 10.1.2.3\r\n\r\nGET /no "
       "HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nX-Real-Ip: 10.1.2.3\r\n\r\n"},
      {"chunked body with extension and trailer, then the next request",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: "
       "1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nX-Real-Ip: "
       "10.1.2.3\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.1\r\nX-Real-Ip: "
       "10.1.2.3\r\n\r\n"},
      {"upgrade: raw bytes after the head",
       "GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\nGET / "
       "HTTP/1.1\r\n\r\n",
       "GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nX-Real-Ip: "
       "10.1.2.3\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
      {"CONNECT: raw bytes after the head", "CONNECT a:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "CONNECT a:443 HTTP/1.1\r\nX-Real-Ip: 10.1.2.3\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Whole input puts several requests into one call, single bytes split every line end and blank
    // line, and sevens cut at varying places.
    for (size_t piece : {c.in.size(), size_t{1}, size_t{7}}) {
      Result<std::string> out = Rewrite(c.in, piece);
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
      EXPECT_EQ(*out, c.want) << c.name << " (pieces of " << piece << ")";
    }
  }
}

TEST(HttpRequestRewriterTest, RefusesAmbiguousFraming) {
  // The header value alone has 65536 bytes, so the request line and field name push the head over
  // the limit before its blank line arrives.
  const std::string too_long_head =
      "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHeadBytes, 'a') + "\r\n\r\n";
  // The chunk "2\r\nabX" fails at the 'X', where only a line end may follow the two data bytes.
  // The last element is a view of too_long_head, which therefore has to outlive the array.
  const std::string_view bads[] = {
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n",
      std::string_view(too_long_head)};
  for (std::string_view bad : bads) {
    Result<std::string> out = Rewrite(bad, 5);
    EXPECT_FALSE(out.ok()) << bad.substr(0, 80);
  }
  // Failures are sticky.
  HttpRequestRewriter rw("10.1.2.3");
  std::string out;
  // The second request is well formed and would pass in a new rewriter, so its failure can only
  // come from the stored error.
  EXPECT_FALSE(rw.Feed("BAD\r\n\r\n", out).ok());
  EXPECT_FALSE(rw.Feed("GET / HTTP/1.1\r\n\r\n", out).ok());
}

TEST(AuthKeyTest, Md5OfTokenAndTimestampWithinTheWindow) {
  EXPECT_EQ(GetAuthKey("", 0), "cf28e99e320aa551945fbb5fc2d31b35");       // MD5("0")
  EXPECT_EQ(GetAuthKey("abc", 123), "e9a5b934db6905019371cfe0d9a9ede8");  // MD5("abc123")
  struct Case {
    std::string_view name;
    std::string key;
    int64_t timestamp;
    std::string_view error;
  };
  // With a window of 300 seconds, a difference of exactly 300 must pass and 301 must fail, in both
  // directions.
  const int64_t now = 1'700'000'000;
  const std::string good = GetAuthKey("tok", now - 300);
  // The stale and future rows carry keys that match their timestamps, so only the time can refuse
  // them. INT64_MIN covers a timestamp whose plain difference from `now` would overflow 64 bits.
  const Case cases[] = {
      {"edge of the window", good, now - 300, ""},
      {"altered key", "E" + good.substr(1), now - 300, kErrAuthFailed},
      {"other token", GetAuthKey("tok2", now), now, kErrAuthFailed},
      {"stale", GetAuthKey("tok", now - 301), now - 301, kErrAuthTimeout},
      {"future", GetAuthKey("tok", now + 301), now + 301, kErrAuthTimeout},
      {"far past", GetAuthKey("tok", INT64_MIN), INT64_MIN, kErrAuthTimeout},
      {"empty key", "", now, kErrAuthFailed},
  };
  for (const Case& c : cases) {
    Status s = VerifyAuthKey("tok", c.key, c.timestamp, now, 300);
    EXPECT_EQ(s.ok() ? "" : s.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace ph::devstack::tunnel
