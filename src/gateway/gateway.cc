/*
 * Turns a table of endpoints into one request handler. For each enabled endpoint, updateProxy has
 * Target pick what serves it and Guard wrap that when authentication is on, then registers the
 * result in a shared router under domain and prefix. All routes go in before the router is made
 * const and wrapped in the traffic, gzip and rate-limit layers. Bridges made on the way are kept
 * in the gateway, so that Close can end them.
 */
#include "gateway/gateway.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "bridge/tcp2ws.h"
#include "gateway/auth_page.h"
#include "gateway/file_browser.h"
#include "gateway/guards.h"
#include "gateway/gzip.h"
#include "gateway/oauth2_proxy.h"
#include "gateway/rate_limit.h"
#include "gateway/router.h"
#include "gateway/traffic.h"

namespace ph::gateway {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Holds references to the arguments and locals of GetProxyMultipleEndpoints, so it is valid during
// that call alone. A handler that outlives the build must not capture it.
struct Build {
  const EndpointTable& endpoints;
  const HeaderRules& global_headers;
  const AuthProviderTable& auth_providers;
  GatewayOptions& options;
  Router& router;
  Gateway& gateway;
  std::vector<std::shared_ptr<bridge::Tcp2WsHandler>>& bridges;
};

HeaderRules Rules(const console::CustomStringMap& m) { return HeaderRules(m.begin(), m.end()); }

// Works on a copy of the shared forwarder options, so one endpoint's header rules and insecure
// setting do not carry over to the next.
Result<http::Handler> Forwarder(const Build& b, std::string_view target,
                                const console::Endpoint& endpoint) {
  ForwarderOptions fo = b.options.forwarder;
  fo.insecure = endpoint.lan.Insecure;
  fo.global_rules = b.global_headers;
  fo.local_rules = Rules(endpoint.lan.Headers);
  fo.addresses = b.options.addresses;
  return GetReverseProxy(target, std::move(fo));
}

// A free coroutine with by-value parameters, because a coroutine lambda keeps its captures in the
// closure and not in the coroutine frame. The frame thus owns the handler and addresses until the
// request ends. The fields are set before the handler runs, so they are in place when it sends the
// answer's head.
asio::awaitable<void> ServeWithAgentAddresses(std::shared_ptr<const http::Handler> next,
                                              AgentAddresses addresses, http::Context& ctx) {
  ctx.response().headers().Set(std::string(kAgentWanIpHeader), addresses.wan_ip);
  ctx.response().headers().Set(std::string(kAgentLanIpHeader), addresses.lan_ip);
  co_await (*next)(ctx);
}

// `next` with the agent's address fields on every answer (101 included), as the forwarder puts
// them on the answers it passes on.
http::Handler WithAgentAddresses(http::Handler next, AgentAddresses addresses) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [shared, addresses](http::Context& ctx) {
    return ServeWithAgentAddresses(shared, addresses, ctx);
  };
}

// The handler that serves the endpoint itself, before any guard.
Result<http::Handler> Target(const Build& b, const console::Endpoint& endpoint) {
  // Decided before the address is parsed, so an index page endpoint may have an empty or malformed
  // address.
  if (endpoint.IsIndexPage) return IndexPageHandler(b.endpoints, b.auth_providers);
  const std::string& address = endpoint.lan.Address;
  auto parsed = urls::parse_uri_reference(address);
  if (!parsed) return Error("parse \"" + address + "\": " + parsed.error().message());
  std::string scheme(parsed->scheme());
  // Schemes are case-insensitive, so "TCP" must match "tcp" below. The cast to unsigned char is
  // needed because tolower is undefined for negative values other than EOF.
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (scheme == "file") {
    if (address.size() <= 7) return Error("file address \"" + address + "\" names no directory");
    return NewHandlerWithMiddleware(address.substr(7), b.options.addresses);
  }
  if (scheme == "tcp") {
    // Served here, behind the endpoint's guard: no listener of its own to reach around it.
    auto tcp_bridge =
        bridge::NewTcp2WsHandler(b.options.executor, std::string(parsed->encoded_host_and_port()));
    // Recorded so that Gateway::Close can reach the bridge; the router holds just its handler.
    b.bridges.push_back(tcp_bridge);
    return WithAgentAddresses(tcp_bridge->handler(), b.options.addresses);
  }
  return Forwarder(b, address, endpoint);
}

// Wraps the target in the check its provider asks for. A missing, null or unknown provider, or a
// config that does not decode, yields a handler built without the target, so the endpoint stays
// closed while the build goes on. A failing oauth2 forwarder is different: its error fails the
// whole build.
Result<http::Handler> Guard(const Build& b, const console::Endpoint& endpoint, http::Handler target,
                            const std::string& domain) {
  const std::string& provider_name = endpoint.wan.AuthProviderName;
  auto found =
      provider_name.empty() ? b.auth_providers.end() : b.auth_providers.find(provider_name);
  if (found == b.auth_providers.end() || !found->second) {
    return MiddlewareAuthHandlerNotAvailable(provider_name, "not available");
  }
  const console::AuthConfig& provider = *found->second;
  const console::CustomMap& settings = provider.Config;
  if (provider.Provider == "basic") {
    return MiddlewareBasicAuthentication(settings.GetString("username"),
                                         settings.GetString("password"), std::move(target));
  }
  if (provider.Provider == "auth_page") {
    auto config = console::DecodeAuthPageConfig(settings);
    if (!config.ok())
      return MiddlewareAuthHandlerNotAvailable(provider_name, config.error().message);
    return MiddlewareAuthPage(*config, std::move(target));
  }
  if (provider.Provider == "auth_token") {
    auto config = console::DecodeAuthTokenConfig(settings);
    if (!config.ok())
      return MiddlewareAuthHandlerNotAvailable(provider_name, config.error().message);
    return MiddlewareAuthToken(config->AuthToken, config->KeyQueryParameter, config->KeyHeaderName,
                               std::move(target));
  }
  if (provider.Provider == "oauth2_proxy") {
    auto forwarder = GetOAuth2ProxyForProvider(provider_name, settings.GetString("server"));
    if (!forwarder.ok()) return forwarder.error();
    std::string prefix = settings.GetString("proxyPrefix");
    // With "/" the unguarded proxy pages would claim the same route as an endpoint whose own
    // prefix is empty or "/".
    if (prefix.empty() || prefix == "/") prefix = std::string(kDefaultOAuth2ProxyPrefix);
    // The proxy's own pages (sign-in, callback) are served unguarded.
    b.router.Add(domain, prefix, OAuth2Proxy::Handler(*forwarder));
    return MiddlewareOAuth2ProxyAuthentication(settings, std::move(target), *forwarder);
  }
  return MiddlewareAuthHandlerNotAvailable(provider_name, "not available");
}

// The target is copied, not moved, because the bypass prefixes, the guard and the final route may
// each need it. Bypass routes get the bare target, with neither the guard nor the failure limit.
Status updateProxy(const Build& b, const console::Endpoint& endpoint) {
  auto target = Target(b, endpoint);
  if (!target.ok()) return target.error();
  const std::string domain = endpoint.GetFullDomain();
  http::Handler handler = *target;
  if (endpoint.wan.AuthEnabled) {
    for (const std::string& prefix : endpoint.wan.PrefixToBypassAuth) {
      b.router.Add(domain, prefix, *target);
    }
    auto guarded = Guard(b, endpoint, *target, domain);
    if (!guarded.ok()) return guarded.error();
    // The limiter wraps the guard from outside, so it can act before the guard runs and see how
    // the guard answered.
    handler = MiddlewareAuthFailureLimit(b.options.auth_failures, *guarded);
  }
  b.router.Add(domain, endpoint.wan.Prefix.empty() ? "/" : endpoint.wan.Prefix, handler);
  return Status::Ok();
}

// Holding the router by shared_ptr keeps it alive for the whole request, even if the gateway is
// dropped meanwhile.
asio::awaitable<void> ServeRouter(std::shared_ptr<const Router> router, http::Context& ctx) {
  co_await router->Serve(ctx);
}

asio::awaitable<void> CloseBridges(std::vector<std::shared_ptr<bridge::Tcp2WsHandler>> bridges) {
  for (auto& bridge : bridges) co_await bridge->Close();
}

}  // namespace

// The pairs of a gateway dropped without Close end with the server that serves them.
Gateway::~Gateway() = default;

// The list is swapped out before the first wait, so a second Close finds it empty and returns at
// once, without waiting for the first. Nothing after the swap touches the gateway, but it must
// still exist when the awaitable first runs.
asio::awaitable<void> Gateway::Close() {
  std::vector<std::shared_ptr<bridge::Tcp2WsHandler>> bridges;
  bridges.swap(bridges_);
  co_await CloseBridges(std::move(bridges));
}

Result<std::shared_ptr<Gateway>> GetProxyMultipleEndpoints(const EndpointTable& endpoints,
                                                           const HeaderRules& global_headers,
                                                           const AuthProviderTable& auth_providers,
                                                           GatewayOptions options) {
  auto gateway = std::make_shared<Gateway>();
  auto router = std::make_shared<Router>();
  // Filled in before any guard is built, so that all endpoints of this gateway count failures in
  // the same limiter.
  if (!options.auth_failures) options.auth_failures = std::make_shared<AuthFailureLimiter>();
  Build b{endpoints, global_headers, auth_providers, options, *router, *gateway, gateway->bridges_};
  for (const auto& [name, endpoint] : endpoints) {
    // Skipped before any setup, so a disabled endpoint with a bad address cannot fail the build.
    if (!endpoint.Enabled) continue;
    Status s = updateProxy(b, endpoint);
    if (!s.ok()) {
      return Error("error on endpoint[" + name + "] setup, error:" + s.error().message);
    }
  }
  Statistics* statistics = options.statistics ? options.statistics : &GlobalStatistics();
  std::shared_ptr<RequestLimiter> limiter =
      options.request_limiter ? options.request_limiter : GlobalRequestLimiter();
  std::shared_ptr<const Router> shared_router = std::move(router);
  http::Handler handler = [shared_router](http::Context& ctx) {
    return ServeRouter(shared_router, ctx);
  };
  // Each wrap goes around the previous one, so the last is outermost: a request passes traffic,
  // gzip, rate limit, then router. Requests refused by the rate limit are therefore still counted,
  // and traffic is measured outside compression.
  handler = MiddlewareRateLimiter(std::move(handler), limiter, options.addresses);
  handler = MiddlewareGzip(std::move(handler));
  handler = MiddlewareMeasureTraffic(std::move(handler), *statistics);
  gateway->handler_ = std::move(handler);
  return gateway;
}

}  // namespace ph::gateway
