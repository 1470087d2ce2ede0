// The gateway's routing, header rules, compression and reverse proxy, over real HTTP on loopback.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "gateway/gzip.h"
#include "gateway/header_rules.h"
#include "gateway/reverse_proxy.h"
#include "gateway/router.h"
#include "gateway/test_util.h"

namespace ph::gateway {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::EchoRequest;
using testing::SendRequest;
using testing::ServerHarness;

// ---------------------------------------------------------------------------------------------
// Header rules

TEST(HeaderRulesTest, EachRuleKindActsOnTheForwardedRequest) {
  // The host is kept in `req.host` as well as in the header list; the "host" rule is checked on
  // `req.host`.
  http::Request req;
  req.host = "app.example.com";
  req.headers.Add("Host", "app.example.com");
  req.headers.Add("X-Drop", "1");
  req.headers.Add("X-Keep-Cookie", "1");
  req.headers.Add("Cookie", "a=1");
  req.headers.Add("X-Real-Ip", "203.0.113.9");
  // Each rule probes one form. The markers are recognised with spaces around them, and the cookie
  // markers in either case. "_empty_" in lower case is an ordinary value, and an ordinary value
  // keeps its spaces. X-Real-Ip and X-Forwarded-For are names that rules cannot set.
  HeaderRules rules = {
      {"x-empty", "  _EMPTY_ "},
      {"X-Drop", "_DELETE_"},
      {"session", " _cookie_add_Secret "},
      {"gone", "_COOKIE_DELETE_x"},
      {"x-literal", "_empty_"},
      {"x-set", " spaced value "},
      {"x-real-ip", "1.2.3.4"},
      {"X-Forwarded-For", "1.2.3.4"},
      {"host", "internal.example"},
  };
  UpdateHeaders(req, rules);
  EXPECT_EQ(req.headers.Get("X-Empty"), "");
  // Get also returns an empty string for a missing field, so Has is needed to show that the field
  // is present and empty.
  EXPECT_TRUE(req.headers.Has("X-Empty"));
  EXPECT_FALSE(req.headers.Has("X-Drop"));
  // The cookie is named after the rule's key and appended to the existing ones; the case of
  // "Secret" is kept although the marker is in lower case.
  EXPECT_EQ(req.headers.Get("Cookie"), "a=1; session=Secret");
  // A cookie rule acts on the cookie called "gone" and must not create a header of that name.
  EXPECT_FALSE(req.headers.Has("gone"));
  EXPECT_EQ(req.headers.Get("X-Literal"), "_empty_");
  EXPECT_EQ(req.headers.Get("X-Set"), " spaced value ");
  EXPECT_EQ(req.headers.Get("X-Real-Ip"), "203.0.113.9");
  EXPECT_FALSE(req.headers.Has("X-Forwarded-For"));
  EXPECT_EQ(req.host, "internal.example");
  EXPECT_EQ(CanonicalHeaderKey("x-my-header"), "X-My-Header");
  // A space is not allowed in a field name, so the name comes back unchanged instead of being
  // capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

// ---------------------------------------------------------------------------------------------
// Router

TEST(RouterTest, CleanPathsAndHosts) {
  // Besides the usual dot segments: percent-encoded dots count as dots in either case of the hex
  // digits, ".." at the root stays at the root, and "/a/b/.." loses its final slash while "/a//b/"
  // keeps it. "c..d" and "..." are ordinary names.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//a", "/a"},
      {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/%2e%2E/b", "/b"},
      {"/a/%2e/b", "/a/b"},
      {"/a.b/c..d", "/a.b/c..d"},
      {"/x/.../y", "/x/.../y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(StripPort("a.example:8080"), "a.example");
  EXPECT_EQ(StripPort("a.example"), "a.example");
  // The colons inside the brackets belong to the IPv6 address, so only what follows "]" is a port.
  EXPECT_EQ(StripPort("[::1]:80"), "[::1]");
}

// Answers with its own name as the body, so a test can read from the response which route was
// chosen.
http::Handler Named(std::string name) { return http::StatusHandler(200, std::move(name)); }

// a.example gets its short prefix first and b.example its long one, so the length and not the
// order of adding must decide. The two "/api" routes tie, and there the earlier one wins.
TEST(RouterTest, LongestPrefixOfTheHostWinsThenTheFirstAdded) {
  auto router = std::make_shared<Router>();
  router->Add("a.example", "/", Named("root"));
  router->Add("a.example", "/api", Named("api"));
  router->Add("a.example", "/api", Named("api-second"));
  router->Add("b.example", "/public", Named("b-public"));
  router->Add("b.example", "/", Named("b-root"));
  ServerHarness h([router](http::Context& ctx) { return router->Serve(ctx); });
  // "/apix" goes to "/api" because prefixes are compared as text and not by path segment. One
  // final dot of a host is ignored, so "a.example.." matches no route.
  struct Case {
    std::string host, path;
    int status;
    std::string body;
  } cases[] = {
      {"a.example", "/x", 200, "root"},
      {"a.example:9000", "/apix", 200, "api"},
      {"a.example", "/api/v1", 200, "api"},
      {"b.example", "/public/x", 200, "b-public"},
      {"b.example", "/private", 200, "b-root"},
      {"A.Example.", "/", 200, "root"},  // host names compare in any case, with a final dot
      {"a.example..", "/", 404, "404 page not found\n"},
      {"c.example", "/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto res = SendRequest("GET", h.url() + c.path, {{"Host", c.host}});
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status_code, c.status) << c.host << c.path;
    EXPECT_EQ(res->body, c.body) << c.host << c.path;
  }
  // Unclean paths are redirected to their clean form, the query kept.
  tcp::iostream raw("127.0.0.1", std::to_string(h.port()));
  // Written by hand so that the path goes out exactly as typed and the 301 itself can be read.
  // "Connection: close" makes the server end the stream, without which reading to the end below
  // would not return.
  raw << "GET /api//v1/./x/../y?q=1 HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"
      << std::flush;
  std::string reply((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_NE(reply.find("HTTP/1.1 301"), std::string::npos) << reply;
  // "/api//v1/./x/../y" loses the double slash, the "." and the pair "x/..", which leaves
  // "/api/v1/y".
  EXPECT_NE(reply.find("Location: /api/v1/y?q=1\r\n"), std::string::npos) << reply;
}

// ---------------------------------------------------------------------------------------------
// Compression

std::string Gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window size in bits, and adding 16 makes zlib expect a gzip header and
  // trailer instead of its own format.
  inflateInit2(&z, 15 + 16);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Goes on while inflate makes progress. The end of the stream, damaged data and input that stops
  // too early each end the loop with a different code, and only Z_STREAM_END counts as success.
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // `avail_out` is the space left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

// The whole query string is the body size, as in "/plain?5000", and the path selects how the body
// is sent.
asio::awaitable<void> Payload(http::Context& ctx) {
  const std::string& p = ctx.request().path;
  size_t size = static_cast<size_t>(std::stoul(ctx.request().raw_query));
  std::string body;
  for (size_t i = 0; body.size() < size; ++i) body += "line " + std::to_string(i) + "\n";
  body.resize(size);
  // Only the field is set and the bytes stay plain text: the middleware has to leave a response
  // alone that is already marked as encoded.
  if (p == "/encoded") ctx.response().headers().Set("Content-Encoding", "br");
  if (p == "/streamed") {
    // Unknown length, in small pieces.
    for (size_t at = 0; at < body.size(); at += 100) {
      (void)co_await ctx.response().Write(std::string_view(body).substr(at, 100));
    }
    co_return;
  }
  (void)co_await ctx.response().Send(200, body,
                                     p == "/events" ? "text/event-stream" : "text/plain");
}

TEST(GzipTest, CompressesWhatIsWorthIt) {
  ServerHarness h(MiddlewareGzip(Payload));
  // Sizes sit on both sides of the threshold: 1399 bytes stay plain and 5000 are compressed. The
  // streamed cases announce no length, so the decision depends on how much is actually written.
  struct Case {
    std::string path;
    size_t size;
    std::string accept;
    bool compressed;
  } cases[] = {
      {"/plain", 5000, "gzip, deflate", true}, {"/streamed", 50000, "br;q=1, gzip;q=0.5", true},
      {"/streamed", 1000, "gzip", false},  // ended below the threshold
      {"/plain", 1399, "gzip", false},         {"/plain", 5000, "", false},
      {"/plain", 5000, "gzip;q=0", false},     {"/plain", 5000, "*", true},
      {"/encoded", 5000, "gzip", false},       {"/events", 5000, "gzip", false},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    if (!c.accept.empty()) headers["Accept-Encoding"] = c.accept;
    auto res = SendRequest("GET", h.url() + c.path + "?" + std::to_string(c.size), headers);
    ASSERT_TRUE(res.ok()) << res.error().message;
    std::string label = c.path + " " + std::to_string(c.size) + " " + c.accept;
    // Expected on uncompressed answers too, because a cache must know that the answer depends on
    // Accept-Encoding.
    EXPECT_EQ(res->headers["Vary"], "Accept-Encoding") << label;
    EXPECT_EQ(res->headers.count("Content-Encoding") && res->headers["Content-Encoding"] == "gzip",
              c.compressed)
        << label;
    std::string body = c.compressed ? Gunzip(res->body) : res->body;
    EXPECT_EQ(body.size(), c.size) << label;
    EXPECT_EQ(body.substr(0, 7), "line 0\n") << label;
    // The compressed size is not known when the head goes out, so a length there could only be the
    // wrong one.
    if (c.compressed) EXPECT_EQ(res->headers.count("Content-Length"), 0u) << label;
  }
  EXPECT_TRUE(AcceptsGzip("deflate, GZIP"));
  // An explicit "gzip;q=0" wins over the wildcard, which alone would allow gzip.
  EXPECT_FALSE(AcceptsGzip("*;q=0.5, gzip;q=0"));
}

// ---------------------------------------------------------------------------------------------
// Reverse proxy

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // Returns the 32 raw bytes and not hex digits; built with an explicit length, since a digest may
  // contain zero bytes.
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string RandomBytes(size_t n) {
  // The fixed seed makes each call with the same size return the same bytes, so a test can rebuild
  // what the service sent without sharing a buffer with it.
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The local service: echoes what reached it (EchoRequest), and a few special paths.
struct Service {
  std::mutex mu;
  std::set<std::string> peers;  // remote addresses seen: one per connection used

  static asio::awaitable<void> Serve(Service* self, http::Context& ctx) {
    {
      // The block releases the lock before the first co_await; held across one, it could block
      // other handlers or be released on another thread.
      std::lock_guard lock(self->mu);
      self->peers.insert(ctx.request().remote_address.ToString());
    }
    const std::string& path = ctx.request().path;
    if (path == "/base/big") {
      std::string big = RandomBytes(8 << 20);
      // 8 MiB in pieces of 64 KiB makes 128 writes with no length announced, so the proxy has to
      // pass on a body whose size it does not know.
      for (size_t at = 0; at < big.size(); at += 1 << 16) {
        auto s = co_await ctx.response().Write(std::string_view(big).substr(at, 1 << 16));
        // A failed write means nobody is reading any more, so the remaining pieces are not
        // produced.
        if (!s.ok()) co_return;
      }
      co_return;
    }
    if (path == "/base/upload") {
      std::string got;
      std::array<uint8_t, 65536> buf;
      for (;;) {
        auto n = co_await ctx.body().ReadSome(buf);
        // Ends at the first result that is not ok, which includes the regular end of the body. The
        // digest and the size in the answer let the test notice a body that was cut short.
        if (!n.ok()) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)co_await ctx.response().Send(200, Sha256(got) + std::to_string(got.size()));
      co_return;
    }
    if (path == "/base/cut") {
      // Promises 100000 bytes and sends 1000 before it throws, so the head is already out and the
      // failure can no longer be turned into an error status.
      ctx.response().headers().Set("Content-Length", "100000");
      (void)co_await ctx.response().WriteHeader(200);
      (void)co_await ctx.response().Write(std::string(1000, 'x'));
      throw std::runtime_error("service fails mid-body");
    }
    if (path == "/base/cookies") {
      ctx.response().headers().Add("Set-Cookie", "a=1");
      ctx.response().headers().Add("Set-Cookie", "b=2");
      (void)co_await ctx.response().Send(200, "ok");
      co_return;
    }
    if (path == "/base/ws") {
      co_await testing::UpperCaseUpgrade(ctx);
      co_return;
    }
    co_await EchoRequest(ctx);
  }
};

// Chains client, proxy and service. An empty `target` means the fixture's own service; tests of
// failing services pass another address, and the upstream harness then runs unused.
struct ProxyFixture {
  Service service;
  std::unique_ptr<ServerHarness> upstream;
  std::unique_ptr<ServerHarness> proxy;
  std::mutex log_mu;
  std::vector<std::string> log;

  explicit ProxyFixture(ForwarderOptions options = {}, std::string target = "") {
    upstream = std::make_unique<ServerHarness>(
        [this](http::Context& ctx) { return Service::Serve(&service, ctx); });
    options.addresses = {"198.51.100.7", "192.168.1.20"};
    options.error_log = [this](std::string_view line) {
      // Tests read `log` from their own thread, so both sides take the lock.
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    };
    // The path and the fixed query are there to show that the proxy joins both with those of the
    // request.
    if (target.empty()) target = upstream->url() + "/base?fixed=1";
    auto handler = GetReverseProxy(target, std::move(options));
    EXPECT_TRUE(handler.ok()) << handler.error().message;
    proxy = std::make_unique<ServerHarness>(*handler);
  }
};

TEST(ReverseProxyTest, RewritesTheRequestAndMarksTheResponse) {
  ForwarderOptions options;
  // X-Both is also set by a local rule, to show which one wins. X-Forwarded-Host is a name the
  // proxy keeps for itself, so this rule is expected to have no effect.
  options.global_rules = {{"X-Global", "g"}, {"X-Both", "global"}, {"X-Forwarded-Host", "h"}};
  options.local_rules = {{"X-Both", "local"}};
  ProxyFixture f(options);
  // The Connection field lists a field the client sends, one that a rule sets, and
  // X-Forwarded-For. Only what the client sent may be dropped for it: the values set by the rule
  // and by the proxy must still reach the service.
  auto res = SendRequest("POST", f.proxy->url() + "/app/x?q=1",
                         {{"Host", "public.example"},
                          {"X-Real-Ip", "203.0.113.5"},
                          {"X-Forwarded-For", "6.6.6.6"},
                          {"X-Forwarded-Proto", "https"},
                          {"Connection", "X-Private, X-Global, X-Forwarded-For"},
                          {"X-Private", "hop"}},
                         std::string("payload"));
  ASSERT_TRUE(res.ok()) << res.error().message;
  auto seen = testing::Seen(res);
  ASSERT_TRUE(seen.is_object()) << res->body;
  EXPECT_EQ(seen["path"], "/base/app/x");
  EXPECT_EQ(seen["query"], "fixed=1&q=1");
  EXPECT_EQ(seen["body"], "payload");
  auto& hs = seen["headers"];
  EXPECT_EQ(hs["host"], nlohmann::json({"public.example"}));
  EXPECT_EQ(hs["x-forwarded-for"], nlohmann::json({"203.0.113.5"}));
  EXPECT_FALSE(hs.contains("x-forwarded-proto"));
  EXPECT_FALSE(hs.contains("x-forwarded-host"));
  EXPECT_FALSE(hs.contains("x-private"));
  EXPECT_EQ(hs["x-global"], nlohmann::json({"g"}));
  EXPECT_EQ(hs["x-both"], nlohmann::json({"local"}));
  EXPECT_EQ(res->headers["porthop-agent-wan-ip"], "198.51.100.7");
  EXPECT_EQ(res->headers["porthop-agent-lan-ip"], "192.168.1.20");

  // Without X-Real-Ip the header is sent empty.
  res = SendRequest("GET", f.proxy->url() + "/", {{"Host", "public.example"}});
  ASSERT_TRUE(res.ok());
  seen = testing::Seen(res);
  // An array holding one empty string: the field is present without a value, which differs from a
  // missing field.
  EXPECT_EQ(seen["headers"]["x-forwarded-for"], nlohmann::json({""}));

  // Repeated response fields survive.
  res = SendRequest("GET", f.proxy->url() + "/cookies");
  ASSERT_TRUE(res.ok());
  int cookies = 0;
  // `all_headers` keeps repeated fields apart, so two Set-Cookie fields folded into one would be
  // noticed here.
  for (const auto& [name, value] : res->all_headers) {
    if (name == "Set-Cookie") ++cookies;
  }
  EXPECT_EQ(cookies, 2);
}

TEST(ReverseProxyTest, StreamsLargeBodiesAndReusesConnections) {
  ProxyFixture f;
  http::ClientOptions options;
  options.timeout = testing::kTestTimeout;
  http::Client client(options);
  std::string upload = RandomBytes(12 << 20);
  // 12 MiB out and 8 MiB back through one client, which keeps its connection between the calls.
  auto res = client.DoSync({"PUT", f.proxy->url() + "/upload", {}, upload});
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, Sha256(upload) + std::to_string(upload.size()));

  res = client.DoSync({"GET", f.proxy->url() + "/big", {}, std::nullopt});
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body.size(), size_t{8} << 20);
  EXPECT_EQ(Sha256(res->body), Sha256(RandomBytes(8 << 20)));

  for (int i = 0; i < 5; ++i) {
    res = client.DoSync({"GET", f.proxy->url() + "/n" + std::to_string(i), {}, std::nullopt});
    ASSERT_TRUE(res.ok());
  }
  // The handler inserts into this set under the same mutex.
  std::lock_guard lock(f.service.mu);
  // One client connection, answered one request after another: one service connection.
  EXPECT_EQ(f.service.peers.size(), 1u);
}

TEST(ReverseProxyTest, AServiceThatFailsGetsBadGateway) {
  {
    // Nothing listens on the target.
    ProxyFixture f({}, "http://127.0.0.1:1/");
    auto res = SendRequest("GET", f.proxy->url() + "/x");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status_code, 502);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->headers["porthop-agent-wan-ip"], "198.51.100.7");
    std::lock_guard lock(f.log_mu);
    ASSERT_EQ(f.log.size(), 1u);
    // rfind with position 0 only tries the start of the line, so this is a prefix test that leaves
    // the system's own error text open.
    EXPECT_EQ(f.log[0].rfind("http: proxy error: dial tcp 127.0.0.1:1", 0), 0u) << f.log[0];
  }
  {
    // A body cut short must not reach the client as a whole one.
    ProxyFixture f;
    auto res = SendRequest("GET", f.proxy->url() + "/cut");
    // Either outcome is acceptable: an error, or a body that is visibly shorter than announced.
    // Only 100000 bytes reported as a success would hide the cut.
    EXPECT_FALSE(res.ok() && res->body.size() == 100000);
  }
  {
    // A service that accepts and never answers: 504 once the response time-out passes.
    asio::io_context io;
    // The kernel completes connections for a listening socket without any call to accept, so the
    // proxy connects and sends but gets no answer.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ForwarderOptions options;
    options.response_timeout = 200ms;
    ProxyFixture f(options, "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    auto res = SendRequest("GET", f.proxy->url() + "/x");
    ASSERT_TRUE(res.ok());
    // Differs from the 502 of a refused connection: the service was reached and only its answer is
    // overdue.
    EXPECT_EQ(res->status_code, 504);
  }
}

TEST(ReverseProxyTest, ChecksAnHttpsServiceUnlessToldNotTo) {
  // A service with a self-signed certificate: no trusted root vouches for it.
  auto tls = testing::SelfSignedLoopbackTls();
  ASSERT_NE(tls, nullptr);
  ServerHarness service(http::StatusHandler(200, "secret page"), tls);

  // The same service and certificate serve both rounds, so `insecure` alone explains the
  // difference in status.
  for (bool insecure : {false, true}) {
    std::vector<std::string> log;
    ForwarderOptions options;
    options.insecure = insecure;
    options.error_log = [&log](std::string_view line) { log.emplace_back(line); };
    auto handler = GetReverseProxy(service.url("https"), std::move(options));
    ASSERT_TRUE(handler.ok()) << handler.error().message;
    {
      // The harness holds the only copy: its pooled connections go before its I/O context.
      ServerHarness proxy(std::move(*handler));
      auto res = SendRequest("GET", proxy.url() + "/");
      ASSERT_TRUE(res.ok());
      EXPECT_EQ(res->status_code, insecure ? 200 : 502) << insecure;
      // With checking on, the page must not leak into the 502 answer either.
      EXPECT_EQ(res->body.find("secret page") != std::string::npos, insecure);
    }
    if (!insecure) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find("certificate verify failed"), std::string::npos) << log[0];
    }
  }
}

// A blocking client for exchanges that http::Client does not cover. The buffer is a member because
// reading a head may take in bytes that follow it, and those have to be available to the next
// read.
struct RawClient {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  explicit RawClient(uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<time_t>(testing::kTestTimeout / 1s), 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
};

TEST(ReverseProxyTest, CarriesAnUpgradeThrough) {
  ProxyFixture f;
  RawClient raw(f.proxy->port());
  std::string head = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  asio::write(raw.socket, asio::buffer(head));
  bhttp::response_parser<bhttp::empty_body> parser;
  // Tells the parser to stop after the head: what follows a 101 belongs to the upgraded protocol
  // and not to an HTTP body.
  parser.skip(true);
  bhttp::read_header(raw.socket, raw.buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 101u);
  EXPECT_EQ(parser.get()["porthop-agent-lan-ip"], "192.168.1.20");
  EXPECT_EQ(parser.get()["Upgrade"], "echo");
  // Bytes that arrived together with the head are already in the buffer and will not come from the
  // socket again, so the echo starts with them.
  std::string got(raw.buffer.size(), 0);
  asio::buffer_copy(asio::buffer(got), raw.buffer.data());
  std::string sent;
  // Sends the 50 pieces without reading in between, so data can be under way in both directions at
  // once.
  for (int i = 0; i < 50; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    sent += piece;
    asio::write(raw.socket, asio::buffer(piece));
  }
  // TCP may merge or split the pieces, so the loop counts bytes. Changing to upper case keeps the
  // length, which makes `sent.size()` the right goal.
  while (got.size() < sent.size()) {
    char c[4096];
    size_t n = raw.socket.read_some(asio::buffer(c));
    got.append(c, n);
  }
  for (char& c : sent) c = static_cast<char>(toupper(c));
  EXPECT_EQ(got, sent);
  // Closes the sending side only. The end of input has to travel through the proxy to the service,
  // and the service's own close has to come back as end of file.
  raw.socket.shutdown(tcp::socket::shutdown_send);
  char c;
  boost::system::error_code ec;
  raw.socket.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A local service that misbehaves on purpose: each accepted connection is handed to `serve` on a
// thread of its own (blocking sockets, bounded by the test time-out), with a future that is ready
// once the service is being torn down (to hold a connection open until then).
class RawService {
 public:
  using Serve = std::function<void(tcp::socket&, std::shared_future<void>)>;
  explicit RawService(Serve serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // A small receive buffer before listening, so the accepted sockets take little unread data.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.listen();
    // Started in the constructor body, when the members declared after `thread_` have already been
    // built; the loop uses several of them.
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        // The destructor shuts the listening socket down, which makes accept fail and is the
        // regular way out of this loop.
        if (ec) return;
        timeval tv{static_cast<time_t>(testing::kTestTimeout / 1s), 0};
        setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::lock_guard lock(mu_);
        sockets_.push_back(socket);
        // The worker holds its own copies of the socket pointer, the function and the future, so
        // it does not depend on locals of the accept loop, which moves on at once.
        workers_.emplace_back([socket, serve, done = done_] { serve(*socket, done); });
      }
    });
  }
  // The order matters. Workers waiting on the future are released first, then accepting is stopped
  // and its thread joined, so no new worker can appear. Shutting the sockets down wakes workers
  // blocked on one, and only then can they be joined; destroying a joinable std::thread would end
  // the process.
  ~RawService() {
    stop_.set_value();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> stop_;
  // Has to be declared after `stop_`, because members are initialised in order of declaration and
  // this one takes its future from the promise.
  std::shared_future<void> done_ = stop_.get_future().share();
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};

// Reads a request head off `socket`.
void ReadHead(tcp::socket& socket) {
  // The buffer is local, so body bytes that came in with the head are dropped with it, and a read
  // error is ignored: the callers only need the head out of the way.
  boost::beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  boost::system::error_code ec;
  bhttp::read_header(socket, buffer, parser, ec);
}

TEST(ReverseProxyTest, AServiceThatStallsEndsTheExchange) {
  // Each case runs against a fresh service and proxy. Status 0 stands for a response that must not
  // parse as complete.
  struct Case {
    std::string name;
    RawService::Serve service;
    int status;  // what the client gets; 0: the connection ends without a whole body
    std::string body;
  };
  const Case cases[] = {
      // Takes the head, never the body, never answers: the stalled write ends it.
      {"never reads",
       [](tcp::socket& s, std::shared_future<void> done) {
         ReadHead(s);
         // Keeps the connection open until the test ends. If the function returned and the socket
         // closed, the proxy would see a disconnect and not the silence this case is about.
         done.wait_for(testing::kTestTimeout);
       },
       502, ""},
      // Answers before reading the body (and closes): the answer reaches the client.
      {"answers early",
       [](tcp::socket& s, std::shared_future<void> done) {
         ReadHead(s);
         asio::write(s,
                     asio::buffer(std::string_view(
                         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large")));
         done.wait_for(testing::kTestTimeout);
       },
       413, "too large"},
      // Starts the answer, then falls silent: the silence inside the body ends it.
      {"stalls mid-body",
       [](tcp::socket& s, std::shared_future<void> done) {
         ReadHead(s);
         // Announces 100 bytes and sends 10, so the proxy has already passed on a 200 when the
         // silence begins and can only end the connection.
         asio::write(s, asio::buffer(std::string_view(
                            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..")));
         done.wait_for(testing::kTestTimeout);
       },
       0, ""},
  };
  for (const Case& c : cases) {
    RawService service(c.service);
    ForwarderOptions options;
    // Both limits are short so that the stall ends quickly, while the service itself would stay
    // silent for up to kTestTimeout.
    options.write_timeout = 300ms;
    options.body_idle_timeout = 300ms;
    ProxyFixture f(options, service.url());
    RawClient raw(f.proxy->port());
    // A body far larger than the service and the sockets take; sent from a thread of its own
    // while the answer is read here.
    const bool upload = c.name != "stalls mid-body";
    // A single thread could get stuck writing a body nobody reads and would never come to read the
    // answer.
    std::thread sender([&] {
      // 67108864 bytes are the 64 blocks of 1 MiB written below. A write error stops the loop,
      // which is expected when the proxy gives up before the body is through.
      std::string head = upload ? "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n"
                                : "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
      boost::system::error_code ec;
      asio::write(raw.socket, asio::buffer(head), ec);
      std::string block(1 << 20, 'u');
      for (int i = 0; upload && i < 64 && !ec; ++i)
        asio::write(raw.socket, asio::buffer(block), ec);
    });
    bhttp::response_parser<bhttp::string_body> parser;
    boost::system::error_code ec;
    bhttp::read(raw.socket, raw.buffer, parser, ec);
    ::shutdown(raw.socket.native_handle(), SHUT_RDWR);
    // The shutdown just before makes a write that is still blocked fail, so this join cannot wait
    // on a full socket.
    sender.join();
    if (c.status == 0) {
      // The 200 has arrived, so the read error is the only sign that the body is incomplete.
      EXPECT_TRUE(ec) << c.name << ": a cut-off body is not taken for a whole one";
    } else {
      EXPECT_EQ(parser.get().result_int(), static_cast<unsigned>(c.status))
          << c.name << ": " << ec.message();
      EXPECT_EQ(parser.get().body(), c.body) << c.name;
    }
  }
}

TEST(ReverseProxyTest, RefusesTargetsItCannotServe) {
  // An unsupported scheme, an empty host, and text that is no absolute URL.
  for (std::string target : {"ftp://h/", "http://", "::"}) {
    EXPECT_FALSE(GetReverseProxy(target, {}).ok()) << target;
  }
  // Two slashes become one, a missing one is added, and an empty first part leaves the second
  // unchanged.
  EXPECT_EQ(SingleJoiningSlash("/a/", "/b"), "/a/b");
  EXPECT_EQ(SingleJoiningSlash("/a", "b"), "/a/b");
  EXPECT_EQ(SingleJoiningSlash("", "/b"), "/b");
}

}  // namespace
}  // namespace ph::gateway
