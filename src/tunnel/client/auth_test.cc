/*
 * Tests the client's authentication setters and the range of the random reconnect delay. The
 * coroutine tests run inside RunCo and use CO_ASSERT_TRUE where a failure must end the coroutine.
 * The OIDC test runs a real HTTP server on the loopback address, so the form body and the
 * Authorization header are checked as a server receives them.
 */
#include "tunnel/client/auth.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/client.h"
#include "http/server.h"
#include "net/encoding.h"
#include "tunnel/client/service.h"
#include "tunnel/wire/test_util.h"

namespace ph::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wire::testing::RunCo;

// Fixed digests pin the exact text that is hashed. The other tests compare against GetAuthKey
// itself and would not notice a change in it.
TEST(AuthTest, AuthKeyIsMd5OfTokenAndTimestamp) {
  EXPECT_EQ(GetAuthKey("", 0), "cf28e99e320aa551945fbb5fc2d31b35");       // MD5("0")
  EXPECT_EQ(GetAuthKey("abc", 123), "e9a5b934db6905019371cfe0d9a9ede8");  // MD5("abc123")
}

// `quiet` has both switches off and `strict` has both on. The same ping and conn go through both,
// so the strict calls also start from messages the quiet ones left empty.
TEST(AuthTest, TokenSetterFillsPingsAndWorkConnectionsOnlyWhenAsked) {
  RunCo([](asio::any_io_executor) -> asio::awaitable<void> {
    TokenAuthSetterVerifier quiet({"token", false, false}, "tok");
    wire::Login login;
    login.timestamp = 1700000000;
    CO_ASSERT_TRUE((co_await quiet.SetLogin(login)).ok());
    EXPECT_EQ(login.privilege_key, GetAuthKey("tok", 1700000000));
    wire::Ping ping;
    CO_ASSERT_TRUE((co_await quiet.SetPing(ping)).ok());
    // Comparing the whole message also catches a timestamp set without a key.
    EXPECT_EQ(ping, wire::Ping{});
    wire::NewWorkConn conn;
    CO_ASSERT_TRUE((co_await quiet.SetNewWorkConn(conn)).ok());
    EXPECT_TRUE(conn.privilege_key.empty());

    TokenAuthSetterVerifier strict({"token", true, true}, "tok");
    CO_ASSERT_TRUE((co_await strict.SetPing(ping)).ok());
    // The timestamp comes from the clock and cannot be predicted, so the test recomputes the key
    // from whatever value was stored.
    EXPECT_NE(ping.timestamp, 0);
    EXPECT_EQ(ping.privilege_key, GetAuthKey("tok", ping.timestamp));
    CO_ASSERT_TRUE((co_await strict.SetNewWorkConn(conn)).ok());
    EXPECT_EQ(conn.privilege_key, GetAuthKey("tok", conn.timestamp));
  });
}

TEST(AuthTest, UnknownMethodIsRefused) {
  tunnel_config::ClientCommonConf conf;
  conf.authentication_method = "kerberos";
  Result<std::shared_ptr<Setter>> setter = NewAuthSetter(conf);
  ASSERT_FALSE(setter.ok());
  EXPECT_EQ(setter.error().message, "wrong authentication method: 'kerberos'");
  // Only the method changes here: "oidc" is accepted with all its other settings at their
  // defaults, because nothing is fetched while the setter is built.
  conf.authentication_method = "oidc";
  EXPECT_TRUE(NewAuthSetter(conf).ok());
}

TEST(AuthTest, OidcClientCredentialsGrant) {
  RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The handler writes these locals by reference; the test reads them after the awaited call has
    // returned, when the request has been answered.
    std::string seen_body, seen_auth;
    int calls = 0;
    bool refuse = false;
    http::Server server(ex, [&](http::Context& ctx) -> asio::awaitable<void> {
      ++calls;
      Result<std::string> body = co_await ctx.ReadBody(4096);
      seen_body = body.ok() ? *body : "";
      seen_auth = std::string(ctx.request().headers.Get("Authorization"));
      if (refuse) {
        (void)co_await ctx.response().Send(401, "{\"error\":\"invalid_client\"}");
        co_return;
      }
      (void)co_await ctx.response().Send(
          200, "{\"access_token\":\"at-1\",\"token_type\":\"bearer\"}", "application/json");
    });
    // Port 0 lets the system pick a free port, which is read back for the endpoint URL.
    auto acceptor = http::ListenTcp(ex, "127.0.0.1", 0);
    CO_ASSERT_TRUE(acceptor.ok());
    const uint16_t port = acceptor->local_endpoint().port();
    CO_ASSERT_TRUE(server.Serve(std::move(*acceptor)).ok());

    OidcClientConfig oidc{"client id",
                          "s3cret",
                          "api://tunnel",
                          "http://127.0.0.1:" + std::to_string(port) + "/token",
                          {{"resource", "x y"}}};
    OidcAuthProvider provider({"oidc", false, true}, oidc);
    wire::Login login;
    CO_ASSERT_TRUE((co_await provider.SetLogin(login)).ok());
    EXPECT_EQ(login.privilege_key, "at-1");
    // The OIDC setter fills the key alone and leaves the timestamp at its default.
    EXPECT_EQ(login.timestamp, 0);
    // Fields arrive sorted by name, so "resource" comes before "scope" although it was added
    // later. The space in "x y" becomes "+", and "://" becomes "%3A%2F%2F".
    EXPECT_EQ(seen_body, "grant_type=client_credentials&resource=x+y&scope=api%3A%2F%2Ftunnel");
    // The client id is form-encoded before Base64 is applied, so "client id" is sent as
    // "client+id".
    EXPECT_EQ(seen_auth, "Basic " + Base64Encode("client+id:s3cret"));
    // Pings stay empty without the switch; work connections ask for a fresh token every time.
    wire::Ping ping;
    CO_ASSERT_TRUE((co_await provider.SetPing(ping)).ok());
    EXPECT_TRUE(ping.privilege_key.empty());
    wire::NewWorkConn conn;
    CO_ASSERT_TRUE((co_await provider.SetNewWorkConn(conn)).ok());
    // One request for the login, none for the skipped ping, one for the work connection: two in
    // all.
    EXPECT_EQ(calls, 2);

    refuse = true;
    Status failed = co_await provider.SetNewWorkConn(conn);
    CO_ASSERT_TRUE(!failed.ok());
    const bool prefixed =
        failed.error().message.rfind("couldn't generate OIDC token for login: ", 0) == 0;
    EXPECT_TRUE(prefixed) << failed.error().message;
    // The server is closed before the locals its handler refers to go out of scope.
    co_await server.Close();
  });
}

TEST(ReconnectTest, RandomDurationStaysInItsRange) {
  struct Case {
    double low, high;
    int64_t min_ms, max_ms;
  };
  // With a base of 10 s, factors 0.9 to 1.1 span 9000 to 11000 ms. The upper end is expected to
  // stay out of reach, hence 10999 after truncation to milliseconds; equal factors must give
  // exactly 10000.
  for (const Case& c :
       {Case{0.9, 1.1, 9000, 10999}, Case{0, 1, 0, 9999}, Case{1, 1, 10000, 10000}}) {
    // The result is random, so one draw could fall in range by luck; 200 draws make a wrong bound
    // likely to show.
    for (int i = 0; i < 200; ++i) {
      auto d =
          std::chrono::duration_cast<std::chrono::milliseconds>(RandomDuration(10s, c.low, c.high));
      EXPECT_GE(d.count(), c.min_ms);
      EXPECT_LE(d.count(), c.max_ms);
    }
  }
}

}  // namespace
}  // namespace ph::client
