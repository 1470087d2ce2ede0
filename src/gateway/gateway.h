#pragma once

// The endpoint gateway: one HTTP handler that serves every enabled endpoint of an endpoint
// plugin. It counts traffic, compresses responses, applies the request-rate limit, routes each
// request by host and path prefix to its endpoint, puts the endpoint's access guard in front (but
// not on its bypass prefixes), and serves the endpoint: a reverse proxy to the local service, a
// file browser, the index page, or a TCP service through a WebSocket bridge served in process.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/records.h"
#include "gateway/header_rules.h"
#include "gateway/index_page.h"
#include "gateway/limiter.h"
#include "gateway/location.h"
#include "gateway/reverse_proxy.h"
#include "gateway/statistics.h"
#include "http/server.h"
#include "log/log.h"
#include "net/result.h"

namespace ph::bridge {
class Tcp2WsHandler;
}  // namespace ph::bridge

namespace ph::gateway {

struct GatewayOptions {
  // The event loop of the server that serves the gateway's handler (the tcp endpoints' bridges
  // wait on it).
  boost::asio::any_io_executor executor;
  log::Logger logger;
  // The agent's addresses, put in the answers of the forwarders, the file browsers and the
  // rate-limit layer.
  AgentAddresses addresses;
  // Null: the process-wide ones.
  Statistics* statistics = nullptr;
  std::shared_ptr<RequestLimiter> request_limiter;
  // Failed authentications per client address, before every guard; null: one of the gateway's
  // own. Share one between the gateways of a run so a client cannot spread its attempts.
  std::shared_ptr<AuthFailureLimiter> auth_failures;
  // Time-outs and pool sizes of the forwarders (rules and addresses are set per endpoint).
  ForwarderOptions forwarder;
};

// A built gateway. Its handler may outlive it; Close ends the connections that the bridges of
// tcp endpoints serve (taken over from the HTTP server) and completes once they have ended.
class Gateway {
 public:
  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  const http::Handler& handler() const { return handler_; }
  boost::asio::awaitable<void> Close();

 private:
  friend Result<std::shared_ptr<Gateway>> GetProxyMultipleEndpoints(
      const EndpointTable& endpoints, const HeaderRules& global_headers,
      const AuthProviderTable& auth_providers, GatewayOptions options);

  http::Handler handler_;
  std::vector<std::shared_ptr<bridge::Tcp2WsHandler>> bridges_;
};

// Builds the gateway of an endpoint table. Endpoints are set up in name order; the first that
// cannot be set up fails the build with "error on endpoint[<name>] setup, error:<why>".
Result<std::shared_ptr<Gateway>> GetProxyMultipleEndpoints(const EndpointTable& endpoints,
                                                           const HeaderRules& global_headers,
                                                           const AuthProviderTable& auth_providers,
                                                           GatewayOptions options);

}  // namespace ph::gateway
