/*
 * Checks ExecuteJson against a real HTTP server on the loopback address: how query and body are
 * put together, how an unexpected status is reported, and how cookies and time-outs behave. The
 * server runs its event loop on a second thread, records the requests under a mutex and picks its
 * answer by path. The tests call the client synchronously through Execute, then check the result
 * and, where it matters, what the server saw.
 */
#include "console/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "net/run_sync.h"

namespace ph::console {
namespace {

namespace asio = boost::asio;

// A loopback HTTP server on its own thread that records each request head and answers by path.
class TestServer {
 public:
  TestServer() : work_(asio::make_work_guard(io_)) {
    server_ = std::make_unique<http::Server>(io_.get_executor(),
                                             [this](http::Context& ctx) { return Handle(ctx); });
    // Port 0 lets the system pick a free port. It has to be read back here, before the acceptor is
    // moved into Serve.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    EXPECT_TRUE(server_->Serve(std::move(acceptor)).ok());
    // The thread starts last, when the members that Handle uses are constructed. The work guard
    // keeps run() from returning while no request is pending.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // Close has to run on the loop while it still turns. Its completion drops the work guard,
    // which lets run() return and join() finish; joining first would wait forever.
    asio::co_spawn(io_, server_->Close(), [this](std::exception_ptr) { work_.reset(); });
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, since the server thread may append while a test reads.
  std::vector<http::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> Handle(http::Context& ctx) {
    {
      // The inner block releases the lock before the first co_await, so the mutex isn't held while
      // the handler is suspended.
      std::lock_guard lock(mu_);
      requests_.push_back(ctx.request());
    }
    const std::string& path = ctx.request().path;
    if (path == "/denied") {
      (void)co_await ctx.response().Send(401, "{\"error\":\"invalid token\"}", "application/json");
    } else if (path == "/cookie") {
      ctx.response().headers().Add("Set-Cookie", "session=abc; Path=/; HttpOnly");
      (void)co_await ctx.response().Send(200, "{}", "application/json");
    } else if (path == "/slow") {
      // Three seconds outlasts the 1000 ms limit of the impatient client below. The timer suspends
      // only this handler and leaves the loop free.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
      co_await timer.async_wait(asio::use_awaitable);
      (void)co_await ctx.response().Send(200, "{}", "application/json");
    } else {
      // Other paths echo the body, up to 1 << 20 = 1048576 bytes; a failed read is answered with
      // empty text.
      auto body = co_await ctx.ReadBody(1 << 20);
      // (A conditional expression inside co_await is miscompiled by GCC 12; keep it outside.)
      std::string text;
      if (body.ok()) text = *body;
      (void)co_await ctx.response().Send(200, text, "application/json");
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::vector<http::Request> requests_;
};

Result<ResponseConfig> Execute(http::Client& client, const std::string& url,
                               const std::string& method,
                               std::optional<std::map<std::string, std::string>> query,
                               std::optional<nlohmann::json> body, int expected) {
  // Capturing by reference works because RunSync hands back the finished result, so the arguments
  // outlive the coroutine.
  return RunSync<ResponseConfig>([&]() {
    return ExecuteJson(client, url, method, {{"agent-auth", "x"}}, query, body, expected);
  });
}

TEST(ExecuteJsonTest, MergesSortedQueryAndSendsJson) {
  TestServer server;
  auto client = GetClient(false, std::chrono::seconds(5));
  std::map<std::string, std::string> query{{"zone", "in blr/1"}, {"b", "2"}};
  auto res = Execute(*client, server.url("/echo?c=3&a=1"), "POST", query,
                     nlohmann::json{{"totalTrafficIn", 5}}, 200);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->Body, "{\"totalTrafficIn\":5}\n");
  auto seen = server.requests().at(0);
  // c and a from the URL join b and zone from the map and come out in key order. In the zone value
  // the space becomes + and the slash %2F.
  EXPECT_EQ(seen.target, "/echo?a=1&b=2&c=3&zone=in+blr%2F1");
  EXPECT_EQ(seen.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.headers.Get("Accept"), "application/json");
  EXPECT_EQ(seen.headers.Get("agent-auth"), "x");

  res = Execute(*client, server.url("/echo"), "GET", std::nullopt, nlohmann::json{{"a", 1}}, 200);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Body, "");  // GET sends no body
}

TEST(ExecuteJsonTest, UnexpectedStatusCarriesBody) {
  TestServer server;
  auto client = GetClient(false, std::chrono::seconds(5));
  auto res = Execute(*client, server.url("/denied"), "GET", std::nullopt, std::nullopt, 200);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message,
            "failed with status code. [status: 401 Unauthorized, statusCode: 401, body: "
            "{\"error\":\"invalid token\"}]");
  // An expected status of 0 turns the check off, so the same 401 now arrives as a result.
  res = Execute(*client, server.url("/denied"), "GET", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->StatusCode, 401);
}

TEST(ExecuteJsonTest, CookiesAndTimeouts) {
  TestServer server;
  auto client = GetClient(false, std::chrono::seconds(10));
  ASSERT_TRUE(Execute(*client, server.url("/cookie"), "GET", std::nullopt, std::nullopt, 200).ok());
  ASSERT_TRUE(Execute(*client, server.url("/echo"), "GET", std::nullopt, std::nullopt, 200).ok());
  // Index 1 is the /echo request, sent after /cookie by the same client. Only the name and value
  // go back, not Path or HttpOnly.
  EXPECT_EQ(server.requests().at(1).headers.Get("Cookie"), "session=abc");

  auto impatient = GetClient(false, std::chrono::milliseconds(1000));
  auto slow = Execute(*impatient, server.url("/slow"), "GET", std::nullopt, std::nullopt, 200);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().message.find("Client.Timeout exceeded"), std::string::npos)
      << slow.error().message;

  // This counts on nothing listening on port 9. rfind with position 0 tests for a prefix, so the
  // reason after the address may vary.
  auto refused = Execute(*client, "http://127.0.0.1:9/x", "GET", std::nullopt, std::nullopt, 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message.rfind("Get \"http://127.0.0.1:9/x\": dial tcp 127.0.0.1:9: ", 0), 0u)
      << refused.error().message;
}

}  // namespace
}  // namespace ph::console
