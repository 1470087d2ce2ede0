// The two gateway layers on a small handler, over real HTTP on loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "gateway/guards.h"
#include "gateway/rate_limit.h"
#include "gateway/test_util.h"
#include "gateway/traffic.h"
#include "http/client.h"

namespace ph::gateway {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ServerHarness;

// Echoes the body behind "got ", so that response lengths are easy to work out. Two paths differ:
// /stream writes in pieces, an empty one among them, and /empty writes no body at all.
asio::awaitable<void> Reply(http::Context& ctx) {
  auto body = co_await ctx.ReadBody(1 << 20);
  std::string text = "got " + (body.ok() ? *body : std::string("?"));
  ctx.response().headers().Set("X-Handler", "yes");
  if (ctx.request().path == "/stream") {
    (void)co_await ctx.response().WriteHeader(200);
    (void)co_await ctx.response().Write("abc");
    (void)co_await ctx.response().Write("");
    (void)co_await ctx.response().Write("defg");
    co_return;
  }
  if (ctx.request().path == "/empty") co_return;  // only a header field; the server finishes
  (void)co_await ctx.response().Send(200, text);
}

// A blocking client socket whose reads give up after the test time-out.
struct RawClient {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;

  explicit RawClient(uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Dividing by 1s gives whole seconds; a time-out under one second would become 0, which for
    // SO_RCVTIMEO means no limit.
    timeval tv{static_cast<time_t>(testing::kTestTimeout / 1s), 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
};

Result<http::ClientResponse> Send(const std::string& url, std::optional<std::string> body = {}) {
  http::Client client(http::ClientOptions{});
  http::ClientRequest request;
  // The method follows from whether a body was passed, so even an empty string makes a POST. This
  // is read before the body is moved out below.
  request.method = body ? "POST" : "GET";
  request.url = url;
  request.body = std::move(body);
  return client.DoSync(std::move(request));
}

// Counts the requests whose handler has returned: a client may read the whole response before
// the server's write completes and is counted, so the tests wait for this instead.
class Completions {
 public:
  // The returned handler keeps a plain pointer to this object, so the Completions must outlive the
  // server; the test declares it before the harness, which is therefore destroyed first.
  http::Handler Wrap(http::Handler inner) {
    auto shared = std::make_shared<const http::Handler>(std::move(inner));
    return [shared, this](http::Context& ctx) { return Run(shared, this, ctx); };
  }
  // True when `n` handlers have returned within the test time-out.
  bool WaitFor(int n) {
    // done_ is tested under the lock before waiting, so a handler that finished earlier is not
    // missed. The count is not reset between requests, hence WaitFor(2) for the second one.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kTestTimeout, [&] { return done_ >= n; });
  }

 private:
  // A static function rather than a coroutine lambda: parameters are copied into the coroutine
  // frame, so `inner` stays alive for the whole run, while captures would live in the closure.
  static asio::awaitable<void> Run(std::shared_ptr<const http::Handler> inner, Completions* self,
                                   http::Context& ctx) {
    co_await (*inner)(ctx);
    // Locked only after the co_await, so the mutex is not held across a suspension.
    std::lock_guard lock(self->mu_);
    ++self->done_;
    self->cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

TEST(MeasureTrafficTest, CountsDeclaredBodiesAndResponseBodies) {
  Statistics stats([] {});
  stats.UpdateLimit(int64_t{1} << 40);
  Completions completions;
  // The counter wraps the measuring layer, so a request is counted as done only after that layer
  // has finished too.
  ServerHarness h(completions.Wrap(MiddlewareMeasureTraffic(Reply, stats)));

  auto res = Send(h.url() + "/x", std::string("hello"));
  ASSERT_TRUE(res.ok()) << res.error().message;
  ASSERT_TRUE(completions.WaitFor(1));
  EXPECT_EQ(res->body, "got hello");
  EXPECT_EQ(res->headers["X-Handler"], "yes");  // fields set on the wrapper reach the client
  // 5 bytes of "hello" in and 9 of "got hello" out.
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{5}, int64_t{9}));

  stats.Reset();
  res = Send(h.url() + "/stream");
  ASSERT_TRUE(res.ok()) << res.error().message;
  ASSERT_TRUE(completions.WaitFor(2));
  EXPECT_EQ(res->body, "abcdefg");
  // "abc", "" and "defg" make 3 + 0 + 4 = 7; a GET without a body adds nothing to the first
  // number.
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{0}, int64_t{7}));

  stats.Reset();
  res = Send(h.url() + "/empty");
  ASSERT_TRUE(res.ok()) << res.error().message;
  ASSERT_TRUE(completions.WaitFor(3));
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->headers["X-Handler"], "yes");
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{0}, int64_t{0}));

  // A chunked body has no declared length and is not counted.
  RawClient raw(h.port());
  std::string chunked =
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  stats.Reset();
  asio::write(raw.socket, asio::buffer(chunked));
  bhttp::response<bhttp::string_body> reply;
  bhttp::read(raw.socket, raw.buffer, reply);
  ASSERT_TRUE(completions.WaitFor(4));
  EXPECT_EQ(reply.body(), "got abc");
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{0}, int64_t{7}));
}

TEST(MeasureTrafficTest, CountsBothDirectionsOfATakenOverConnection) {
  Statistics stats([] {});
  stats.UpdateLimit(int64_t{1} << 40);
  ServerHarness h(MiddlewareMeasureTraffic(testing::UpperCaseUpgrade, stats));
  RawClient raw(h.port());
  std::string head = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  asio::write(raw.socket, asio::buffer(head));
  bhttp::response_parser<bhttp::empty_body> parser;
  // skip tells the parser to expect no body, so it stops after the head and leaves later bytes in
  // the buffer.
  parser.skip(true);
  bhttp::read_header(raw.socket, raw.buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 101u);

  // read_header may read past the head, and such bytes already belong to the new protocol; they
  // are kept as the start of the echo.
  std::string got(raw.buffer.size(), 0);
  asio::buffer_copy(asio::buffer(got), raw.buffer.data());
  for (std::string_view frame : {"hello ", "websocket"}) {
    asio::write(raw.socket, asio::buffer(frame));
    size_t want = got.size() + frame.size();
    // TCP may deliver an echo in parts, so reading goes on until the length is reached: 6 bytes
    // after the first frame, 15 after the second.
    while (got.size() < want) {
      char c[64];
      size_t n = raw.socket.read_some(asio::buffer(c));
      got.append(c, n);
    }
  }
  EXPECT_EQ(got, "HELLO WEBSOCKET");
  // The handler closes once it reads the end: every write it made has been counted by then.
  raw.socket.shutdown(tcp::socket::shutdown_send);
  char c;
  boost::system::error_code ec;
  raw.socket.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // 15 bytes each way; the response head is not counted.
  EXPECT_EQ(stats.GetStatistics(), std::make_pair(int64_t{15}, int64_t{15}));
}

// Parses "Tue, 15 Dec 2026 01:02:03 UTC".
std::chrono::system_clock::time_point ParseUtc(const std::string& text) {
  std::tm tm{};
  // "UTC" is matched as plain text, and timegm then reads the fields as UTC whatever the local
  // zone is. `end` must be at the final zero, so trailing text fails.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S UTC", &tm);
  EXPECT_TRUE(end != nullptr && *end == '\0') << text;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(RateLimiterTest, AnswersTooManyRequestsWithTheResetTime) {
  // The limiter's clock and the test share this time point, so the test moves the window by hand
  // instead of waiting. The reset header, though, is checked against the real clock.
  auto fake_now = std::make_shared<SlidingWindowLimiter::Clock::time_point>(
      SlidingWindowLimiter::Clock::time_point() + 1000h);
  auto limiter = std::make_shared<RequestLimiter>(3, [fake_now] { return *fake_now; });
  ServerHarness h(MiddlewareRateLimiter(Reply, limiter, {"203.0.113.7", "192.168.1.5"}));

  for (int i = 0; i < 3; ++i) {
    auto res = Send(h.url() + "/any");
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status_code, 200) << i;
  }
  *fake_now += 10s;  // the first admission leaves the window in 50 s
  auto before = std::chrono::system_clock::now();
  auto res = Send(h.url() + "/any");
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status_code, 429);
  EXPECT_EQ(res->body, "Too Many Requests\n");
  EXPECT_EQ(res->headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(res->headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res->headers["X-RateLimit-Limit"], "3");
  EXPECT_EQ(res->headers["Retry-After"], res->headers["X-RateLimit-Reset"]);
  EXPECT_FALSE(res->headers["Retry-After-Local-Time"].empty());
  EXPECT_EQ(res->headers["porthop-agent-wan-ip"], "203.0.113.7");
  EXPECT_EQ(res->headers["porthop-agent-lan-ip"], "192.168.1.5");
  auto reset = ParseUtc(res->headers["X-RateLimit-Reset"]);
  // The header has whole seconds, so the lower bound is rounded down: with `before` at 12:00:00.7
  // the header may say 12:00:50, earlier than 12:00:50.7.
  EXPECT_GE(reset, std::chrono::floor<std::chrono::seconds>(before + 50s));
  EXPECT_LE(reset, after + 50s);

  *fake_now += 50s;  // the refusal did not move the window
  res = Send(h.url() + "/any");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
}

TEST(RateLimiterTest, GuardRefusalsGiveTheirSlotBackAndWrongCredentialsAreLimitedPerClient) {
  auto requests = std::make_shared<RequestLimiter>(3);
  auto failures = std::make_shared<AuthFailureLimiter>(2);
  http::Handler guarded =
      MiddlewareAuthFailureLimit(failures, MiddlewareAuthToken("T", "", "", Reply));
  ServerHarness h(MiddlewareRateLimiter(guarded, requests, {}));
  struct Step {
    std::string client, token;
    int status;
  } steps[] = {
      {"198.51.100.1", "wrong", 401}, {"198.51.100.1", "wrong", 401},
      {"198.51.100.1", "T", 429},  // over its failures: not even the right token is checked
      {"198.51.100.2", "", 401},      {"198.51.100.2", "", 401},
      {"198.51.100.2", "", 401},      {"198.51.100.2", "", 401},  // no token: no guessing
      {"198.51.100.3", "T", 200},     {"198.51.100.3", "T", 200},
      {"198.51.100.3", "T", 200},  // the plan's three: none went to the refusals
      {"198.51.100.3", "T", 429},
  };
  int i = 0;
  for (const Step& step : steps) {
    // The requests all come from this process; X-Real-Ip is what tells the clients apart for the
    // failure limit.
    http::Headers headers = {{"X-Real-Ip", step.client}};
    if (!step.token.empty()) headers.emplace("phx-token", step.token);
    auto res = testing::SendRequest("GET", h.url() + "/", headers);
    ASSERT_TRUE(res.ok()) << i;
    EXPECT_EQ(res->status_code, step.status) << "step " << i;
    if (step.status == 429 && step.client == "198.51.100.1") {
      // Slightly under 60 s are left by then, so 60 holds only if the fraction is rounded up and
      // the steps so far take less than a second.
      EXPECT_EQ(res->headers["Retry-After"], "60") << "seconds until the first failure expires";
    }
    ++i;
  }
}

TEST(RateLimiterTest, WithoutALimiterEveryRequestPasses) {
  // A null limiter stands for no limit; five requests are more than the three that the other tests
  // allow.
  ServerHarness h(MiddlewareRateLimiter(Reply, nullptr, {}));
  for (int i = 0; i < 5; ++i) {
    auto res = Send(h.url() + "/any");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status_code, 200);
  }
}

TEST(RateLimiterTest, FormatsResetTimesAsHttpDates) {
  auto t = std::chrono::system_clock::from_time_t(1797296523);  // 2026-12-15 01:02:03 UTC
  EXPECT_EQ(FormatResetTime(t, false), "Tue, 15 Dec 2026 01:02:03 UTC");
  // The POSIX sign is reversed: IST-5:30 lies 5:30 ahead of UTC, so 01:02:03 becomes 06:32:03.
  setenv("TZ", "IST-5:30", 1);  // POSIX form: needs no time-zone database
  tzset();
  EXPECT_EQ(FormatResetTime(t, true), "Tue, 15 Dec 2026 06:32:03 IST");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace ph::gateway
