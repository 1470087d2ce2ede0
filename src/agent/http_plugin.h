#pragma once

// "http_phx": the endpoint plugin of the agent's web endpoints. Its proxy's work connections each
// carry the HTTP traffic of one outside client connection; the plugin serves them with an
// in-process HTTP server whose handler is the endpoint gateway.
//
// Every work connection is handed straight to that server: there is no loopback listener and no
// second copy of every byte through a local TCP hop. Each connection takes one slot of the
// live-connection limiter for its whole life; while it only waits for a request head the slot
// may pass to a new connection, which closes it. A connection refused for the limits is answered
// 503 with Retry-After on plain HTTP and cut without a byte over TLS. The gateway counts its
// bytes, and the forwarding headers carry the address the edge gave (X-Real-Ip).

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "agent/plugin_config.h"
#include "gateway/limiter.h"
#include "gateway/location.h"
#include "log/log.h"
#include "net/result.h"
#include "net/tls.h"
#include "tunnel/plugin/plugin.h"

namespace ph::acme {
class Manager;
}  // namespace ph::acme

namespace ph::agent {

struct HttpPluginOptions {
  boost::asio::any_io_executor executor;
  // Null: the process-wide limiter (or no limit when the run set none).
  std::shared_ptr<gateway::ConnectionLimiter> connection_limiter;
  log::Logger logger;
  // The run's learnt addresses, read when the gateway is built; null: none known. Must outlive
  // the plugin's creation.
  const gateway::KnownAgentAddresses* addresses = nullptr;
  // Failed authentications per client address, shared by the gateways of a run; null: each
  // gateway keeps its own.
  std::shared_ptr<gateway::AuthFailureLimiter> auth_failures;
};

// What tells the gateway plugins ("http_phx", "https_phx", "end2end_phx") apart.
struct GatewayPluginKind {
  std::string name;              // the plugin's Name()
  std::string error_log_prefix;  // of the HTTP server's error lines ("HTTP", "HTTPS_TLS", ...)
  // Set: each work connection is a TLS connection that ends here, with this server configuration.
  std::shared_ptr<const net::TlsConfig> tls;
  // Set when `tls` takes its certificates from an ACME manager; closed with the plugin.
  std::shared_ptr<acme::Manager> certificates;
  EndpointMap endpoints;
  console::CustomStringMap global_headers;
  AuthProviderMap auth_providers;
};

// The gateway for `kind`'s endpoints, serving each work connection in-process; the gateway's
// setup error is returned as is.
Result<std::shared_ptr<plugin::Plugin>> NewGatewayPlugin(const GatewayPluginKind& kind,
                                                         HttpPluginOptions options);

// Decodes the "plugin_config" parameter (a PluginHttp record; absent means empty), refuses an
// empty endpoint table ("no endpoints provided") and builds the gateway (its setup error is
// returned as is).
Result<std::shared_ptr<plugin::Plugin>> NewHttpPlugin(const plugin::Params& params,
                                                      HttpPluginOptions options);

// Registers the agent's endpoint plugins ("http_phx", "https_phx", "end2end_phx",
// "end2end_external_phx") in `registry`; their servers run on `executor` and their gateways
// answer with the addresses `addresses` holds when each is made (it must outlive the registry).
void RegisterAgentPlugins(plugin::Registry& registry, boost::asio::any_io_executor executor,
                          const gateway::KnownAgentAddresses& addresses);

}  // namespace ph::agent
