#include "gateway/rate_limit.h"

#include <ctime>

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

struct RateLimitLayer {
  http::Handler next;
  std::shared_ptr<RequestLimiter> limiter;
  AgentAddresses addresses;
};

asio::awaitable<void> Limit(std::shared_ptr<const RateLimitLayer> layer, http::Context& ctx) {
  SlidingWindowLimiter::Decision decision;
  decision.admitted = true;
  if (layer->limiter) decision = layer->limiter->Try();
  if (decision.admitted) {
    co_await layer->next(ctx);
    co_return;
  }
  auto reset = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(decision.wait);
  http::ResponseWriter& w = ctx.response();
  std::string reset_utc = FormatResetTime(reset, false);
  w.headers().Set("X-RateLimit-Limit", std::to_string(layer->limiter->Limit()));
  w.headers().Set("X-RateLimit-Reset", reset_utc);
  w.headers().Set("Retry-After", reset_utc);
  w.headers().Set("Retry-After-Local-Time", FormatResetTime(reset, true));
  w.headers().Set("porthop-agent-wan-ip", layer->addresses.wan_ip);
  w.headers().Set("porthop-agent-lan-ip", layer->addresses.lan_ip);
  w.headers().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Send(429, "Too Many Requests\n");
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

}  // namespace ph::gateway
