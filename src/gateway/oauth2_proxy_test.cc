// The OAuth2-proxy guard against a stand-in forward-authentication server on loopback.

#include "gateway/oauth2_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "gateway/test_util.h"

namespace ph::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EchoRequest;
using testing::Seen;
using testing::SendRequest;
using testing::ServerHarness;

// The stand-in server: "<prefix>/auth" answers the status named by the X-Verdict header the
// client sent (copied into the check), 401 without one; "/redirect/auth" redirects to
// "/oauth2/auth", "/loop/auth" to itself; "/slow/auth" answers only once released. Every other
// path is its "sign-in page": an echo marked with X-From: oauth2.
class AuthServer {
 public:
  // The handler uses the members through `this`, which works because h_ is declared last and so
  // starts after they are built.
  AuthServer() : h_([this](http::Context& ctx) { return Serve(ctx); }) {}
  // Runs before any member is destroyed, so a "/slow/auth" handler still polling leaves its loop
  // at the next 10 ms tick instead of going on for up to 2000 ticks, or 20 s.
  ~AuthServer() { released_ = true; }

  std::string url() const { return h_.url(); }
  // Returns a copy made under the lock, so the caller can compare it while further requests are
  // being recorded.
  std::vector<std::string> checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  nlohmann::json last_check_headers() {
    std::lock_guard lock(mu_);
    return last_headers_;
  }

 private:
  // Records each check before it answers, so once a test has its response the check is already
  // visible through checks() and last_check_headers().
  asio::awaitable<void> Serve(http::Context& ctx) {
    const http::Request& r = ctx.request();
    if (!r.path.ends_with("/auth")) {
      ctx.response().headers().Set("X-From", "oauth2");
      ctx.response().headers().Add("Set-Cookie", "_oauth2_proxy_csrf=c1");
      co_await EchoRequest(ctx);
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      checks_.push_back(r.path);
      last_headers_ = nlohmann::json::object();
      // Assignment by name keeps the last value of a repeated field.
      for (const auto& [k, v] : r.headers) last_headers_[k] = v;
    }
    if (r.path == "/redirect/auth" || r.path == "/loop/auth") {
      ctx.response().headers().Set("Location",
                                   r.path == "/loop/auth" ? "/loop/auth" : "/oauth2/auth");
      (void)co_await ctx.response().Send(302, "");
      co_return;
    }
    if (r.path == "/slow/auth") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Waits on a timer instead of sleeping, so the thread running the server stays free for
      // other connections. The loop count bounds the wait even if nothing releases it.
      for (int i = 0; i < 2000 && !released_; ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    // The client chooses the verdict: its X-Verdict field is copied into the check, also across a
    // redirect on the same host. The value has to be a number, as std::stoi throws on other text.
    std::string verdict(r.headers.Get("X-Verdict"));
    (void)co_await ctx.response().Send(verdict.empty() ? 401 : std::stoi(verdict), "check body");
  }

  std::mutex mu_;
  std::vector<std::string> checks_;
  nlohmann::json last_headers_;
  std::atomic<bool> released_{false};
  ServerHarness h_;  // last: stops before the members it uses go
};

console::CustomMap Settings(std::string server, std::string prefix) {
  console::CustomMap m;
  m.values = {{"server", std::move(server)}, {"proxyPrefix", std::move(prefix)}};
  return m;
}

http::Handler Guard(const std::string& server, const std::string& prefix,
                    std::chrono::milliseconds timeout = kOAuth2CheckTimeout) {
  auto forwarder = GetOAuth2Proxy(server);
  EXPECT_TRUE(forwarder.ok()) << forwarder.error().message;
  return MiddlewareOAuth2ProxyAuthentication(Settings(server, prefix), EchoRequest, *forwarder,
                                             timeout);
}

TEST(OAuth2ProxyTest, OnlyAcceptedChecksReachTheServiceOthersGoToTheProxy) {
  AuthServer auth;
  ServerHarness gw(Guard(auth.url(), "/oauth2"));
  std::string host = "127.0.0.1:" + std::to_string(gw.port());
  struct Case {
    const char* verdict;
    bool passes;
  };
  // 200 is among the refusals: 202 alone lets a request through, so a server that answers a page
  // with 200 does not count as consent.
  for (auto c : {Case{"202", true}, Case{"401", false}, Case{"403", false}, Case{"200", false}}) {
    auto res = SendRequest("POST", gw.url() + "/app/page?b=2&a=x+y",
                           {{"X-Verdict", c.verdict}, {"Cookie", "_oauth2_proxy=s1"}}, "payload");
    ASSERT_TRUE(res.ok()) << res.error().message;
    // Also 200 for refused requests, because the sign-in page is an echo as well; the X-From tests
    // below show which side answered.
    EXPECT_EQ(res->status_code, 200) << c.verdict;
    auto seen = Seen(res);
    EXPECT_EQ(seen["path"], "/app/page") << c.verdict;
    // The body arrives on both routes, which shows that the check did not consume it.
    EXPECT_EQ(seen["body"], "payload") << c.verdict;
    // The check carried the client's fields, but not its Host or body framing.
    auto check = auth.last_check_headers();
    EXPECT_EQ(check["Cookie"], "_oauth2_proxy=s1") << c.verdict;
    EXPECT_NE(check["Host"], host) << c.verdict;
    EXPECT_FALSE(check.contains("Content-Length")) << c.verdict;
    if (c.passes) {
      EXPECT_FALSE(res->headers.contains("X-From")) << c.verdict;
      EXPECT_FALSE(seen["headers"].contains("x-auth-request-redirect")) << c.verdict;
      continue;
    }
    EXPECT_EQ(res->headers["X-From"], "oauth2") << c.verdict;
    EXPECT_EQ(res->headers["Set-Cookie"], "_oauth2_proxy_csrf=c1") << c.verdict;
    // The forwarded query keeps the client's order, while the redirect field below carries the
    // re-encoded form with "a" before "b".
    EXPECT_EQ(seen["query"], "b=2&a=x+y") << c.verdict;
    EXPECT_EQ(seen["headers"]["host"][0], host) << c.verdict;
    EXPECT_EQ(seen["headers"]["x-auth-request-redirect"][0],
              "https://" + host + "/app/page?a=x+y&b=2")
        << c.verdict;
  }
  // One check for each of the four verdicts: forwarding a refused request to the sign-in page does
  // not trigger another.
  EXPECT_EQ(auth.checks(), std::vector<std::string>(4, "/oauth2/auth"));
}

TEST(OAuth2ProxyTest, ThePrefixDefaultsToOAuth2) {
  AuthServer auth;
  for (const char* prefix : {"", "/", "/sso"}) {
    ServerHarness gw(Guard(auth.url(), prefix));
    auto res = SendRequest("GET", gw.url() + "/", {{"X-Verdict", "202"}});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status_code, 200);
  }
  // The empty prefix and "/" both end up at the default, while "/sso" is used as given.
  EXPECT_EQ(auth.checks(), (std::vector<std::string>{"/oauth2/auth", "/oauth2/auth", "/sso/auth"}));
}

TEST(OAuth2ProxyTest, RedirectsOfTheCheckAreFollowedUpToTen) {
  AuthServer auth;
  ServerHarness follows(Guard(auth.url(), "/redirect"));
  auto res = SendRequest("GET", follows.url() + "/", {{"X-Verdict", "202"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
  // The second check answers 202 only because X-Verdict was carried along to the redirected
  // address.
  EXPECT_EQ(auth.checks(), (std::vector<std::string>{"/redirect/auth", "/oauth2/auth"}));

  ServerHarness loops(Guard(auth.url(), "/loop"));
  res = SendRequest("GET", loops.url() + "/");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 401);
  EXPECT_EQ(res->body, kCheckFailedBody);
  // Two checks from the first half, then 11 from the loop: the original request and the ten
  // redirects that were followed.
  EXPECT_EQ(auth.checks().size(), 2u + 11u);
}

TEST(OAuth2ProxyTest, AnUnreachableOrSlowServerRefusesTheRequest) {
  // Nothing listens on a port that was just released.
  std::string dead;
  {
    // The acceptor closes at the end of this block, which frees the port while `dead` keeps its
    // number.
    asio::io_context io;
    auto acceptor = http::ListenTcp(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok());
    dead = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
  }
  ServerHarness to_dead(Guard(dead, ""));
  auto res = SendRequest("GET", to_dead.url() + "/x");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 401);
  EXPECT_EQ(res->body, kCheckFailedBody) << "neither the check's address nor the error";

  AuthServer auth;
  // The verdict sent is 202, so the request would pass if the answer were awaited; the 200 ms
  // limit ends the check long before the server gives in.
  ServerHarness to_slow(Guard(auth.url(), "/slow", 200ms));
  res = SendRequest("GET", to_slow.url() + "/x", {{"X-Verdict", "202"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 401);
  EXPECT_EQ(res->body, kCheckFailedBody);
}

TEST(OAuth2ProxyTest, TheForwarderJoinsPathsAndQueries) {
  AuthServer auth;
  // The path ends in a slash and the request paths start with one, so a plain concatenation would
  // show up as "/base//oauth2/start".
  auto forwarder = GetOAuth2Proxy(auth.url() + "/base/?s=1");
  ASSERT_TRUE(forwarder.ok()) << forwarder.error().message;
  ServerHarness gw(OAuth2Proxy::Handler(*forwarder));
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  for (auto c : {Case{"/oauth2/start?rd=%2Fx", "/base/oauth2/start", "s=1&rd=%2Fx"},
                 Case{"/", "/base/", "s=1"}}) {
    // Proxy-Authorization is meant for the next hop only and must not reach the server behind the
    // forwarder.
    auto res = SendRequest("GET", gw.url() + c.target, {{"Proxy-Authorization", "Basic eA=="}});
    ASSERT_TRUE(res.ok());
    auto seen = Seen(res);
    EXPECT_EQ(seen["path"], c.path) << c.target;
    EXPECT_EQ(seen["query"], c.query) << c.target;
    EXPECT_FALSE(seen["headers"].contains("proxy-authorization")) << c.target;
    EXPECT_EQ(seen["headers"]["x-forwarded-for"][0], "127.0.0.1") << c.target;
  }
}

TEST(OAuth2ProxyTest, TheForwarderAnswers502WhenTheServerIsDown) {
  std::string dead;
  {
    asio::io_context io;
    auto acceptor = http::ListenTcp(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor.ok());
    dead = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
  }
  auto forwarder = GetOAuth2Proxy(dead);
  ASSERT_TRUE(forwarder.ok());
  ServerHarness gw(OAuth2Proxy::Handler(*forwarder));
  // The forwarder is used without the guard, so an unreachable server shows as 502 here and not as
  // the 401 of a failed check.
  auto res = SendRequest("GET", gw.url() + "/oauth2/callback?code=secret");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 502);
  EXPECT_EQ(res->body, "");
}

TEST(OAuth2ProxyTest, ServerUrlsAreCheckedAndForwardersKeptPerProvider) {
  // In order: no scheme, a scheme that would start with a digit, an unsupported scheme, an empty
  // host, and a space in the host.
  for (const char* bad : {"", "127.0.0.1:4180", "ftp://host", "http://", "http://a b"}) {
    auto r = GetOAuth2Proxy(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("parse \"")) << r.error().message;
  }
  auto a = GetOAuth2ProxyForProvider("sso", "http://127.0.0.1:4180");
  auto again = GetOAuth2ProxyForProvider("sso", "http://127.0.0.1:4180");
  auto other = GetOAuth2ProxyForProvider("other", "http://127.0.0.1:4180");
  ASSERT_TRUE(a.ok() && again.ok() && other.ok());
  // Compares addresses: the same provider and URL give the same object, while another provider
  // gets its own even for an equal URL.
  EXPECT_EQ(a->get(), again->get());
  EXPECT_NE(a->get(), other->get());
  auto moved = GetOAuth2ProxyForProvider("sso", "http://127.0.0.1:4181");
  ASSERT_TRUE(moved.ok());
  // `a` still holds the first forwarder, so its address cannot have been reused and a different
  // pointer proves a new object.
  EXPECT_NE(moved->get(), a->get());
  EXPECT_EQ((*moved)->server(), "http://127.0.0.1:4181");
}

}  // namespace
}  // namespace ph::gateway
