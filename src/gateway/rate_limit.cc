/*
 * Wraps HTTP handlers in two throttles that answer 429 themselves instead of calling the wrapped
 * handler. Each factory moves its arguments into a shared const layer, and the returned handler
 * starts a coroutine holding its own reference to it. Both layers read the request's auth outcome
 * after the wrapped handler finishes: one to give a slot back, the other to record a failure.
 */
#include "gateway/rate_limit.h"

#include <algorithm>
#include <ctime>

#include "gateway/request.h"

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

struct RateLimitLayer {
  http::Handler next;
  std::shared_ptr<RequestLimiter> limiter;
  AgentAddresses addresses;
};

// The layer is taken by value so the coroutine frame owns it across suspensions; ctx is a
// reference and must outlive the awaitable.
asio::awaitable<void> Limit(std::shared_ptr<const RateLimitLayer> layer, http::Context& ctx) {
  SlidingWindowLimiter::Decision decision;
  decision.admitted = true;
  if (layer->limiter) decision = layer->limiter->Try();
  if (decision.admitted) {
    co_await layer->next(ctx);
    const http::Request& r = ctx.request();
    // This has to follow the co_await, because the outcome is read from what the inner handlers
    // left in the request. If the handler throws, the slot stays spent.
    if (layer->limiter &&
        (r.auth == http::AuthOutcome::kMissing || r.auth == http::AuthOutcome::kFailed) &&
        !EdgeClientAddress(r).empty()) {
      layer->limiter->Refund(decision);
    }
    co_return;
  }
  auto reset = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(decision.wait);
  http::ResponseWriter& w = ctx.response();
  std::string reset_utc = FormatResetTime(reset, false);
  // The limiter cannot be null here: without one, admitted stays true and the coroutine has
  // already returned.
  w.headers().Set("X-RateLimit-Limit", std::to_string(layer->limiter->Limit()));
  w.headers().Set("X-RateLimit-Reset", reset_utc);
  w.headers().Set("Retry-After", reset_utc);
  w.headers().Set("Retry-After-Local-Time", FormatResetTime(reset, true));
  w.headers().Set("porthop-agent-wan-ip", layer->addresses.wan_ip);
  w.headers().Set("porthop-agent-lan-ip", layer->addresses.lan_ip);
  w.headers().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Send(429, "Too Many Requests\n");
}

struct AuthFailureLayer {
  std::shared_ptr<AuthFailureLimiter> limiter;
  http::Handler guard;
};

asio::awaitable<void> LimitFailures(std::shared_ptr<const AuthFailureLayer> layer,
                                    http::Context& ctx) {
  // Copied because the address is used again after the guard has run, when a view into the headers
  // might no longer hold.
  const std::string client(EdgeClientAddress(ctx.request()));
  if (client.empty() || !layer->limiter) {
    co_await layer->guard(ctx);
    co_return;
  }
  SlidingWindowLimiter::Decision decision = layer->limiter->Check(client);
  if (!decision.admitted) {
    // A refusal like the guard's own: it does not count against the plan's budget either.
    ctx.request().auth = http::AuthOutcome::kFailed;
    http::ResponseWriter& w = ctx.response();
    // Rounded up so that a client is never told to return too early: 2.1 s gives 3, and a zero
    // wait still gives 1.
    w.headers().Set("Retry-After",
                    std::to_string(std::max<int64_t>(
                        1, std::chrono::ceil<std::chrono::seconds>(decision.wait).count())));
    w.headers().Set("X-Content-Type-Options", "nosniff");
    (void)co_await w.Send(429, "Too Many Requests\n");
    co_return;
  }
  co_await layer->guard(ctx);
  // Missing credentials do not count, only a failed check does.
  if (ctx.request().auth == http::AuthOutcome::kFailed) layer->limiter->Failed(client);
}

}  // namespace

std::string FormatResetTime(std::chrono::system_clock::time_point t, bool local) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  char buf[64];
  // strftime returns the length without the terminator, or 0 if the text does not fit, which
  // yields an empty string.
  size_t n = std::strftime(buf, sizeof(buf),
                           local ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

http::Handler MiddlewareRateLimiter(http::Handler next, std::shared_ptr<RequestLimiter> limiter,
                                    AgentAddresses addresses) {
  auto layer = std::make_shared<const RateLimitLayer>(
      RateLimitLayer{std::move(next), std::move(limiter), std::move(addresses)});
  return [layer](http::Context& ctx) { return Limit(layer, ctx); };
}

http::Handler MiddlewareAuthFailureLimit(std::shared_ptr<AuthFailureLimiter> limiter,
                                         http::Handler guard) {
  auto layer = std::make_shared<const AuthFailureLayer>(
      AuthFailureLayer{std::move(limiter), std::move(guard)});
  return [layer](http::Context& ctx) { return LimitFailures(layer, ctx); };
}

}  // namespace ph::gateway
