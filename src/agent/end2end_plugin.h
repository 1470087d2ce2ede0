#pragma once

// The agent's end-to-end endpoint plugins. An outside client's TLS session passes the tunnel
// server still encrypted, as a raw TCP stream over the agent's one end-to-end proxy, and ends here:
//
// - "end2end_phx" terminates TLS with a certificate from a directory (supplied or self-signed)
//   and serves the endpoint gateway behind it, exactly like "http_phx" serves it in plain HTTP;
// - "https_phx" is the same with the fixed directory "./cert" (registered, never selected by the
//   settings builder);
// - "end2end_external_phx" does not terminate TLS: it forwards each encrypted stream to an
//   external TLS server and counts the bytes in the process-wide traffic counters.
//
// Like "http_phx", the TLS plugins hand each work connection straight to an in-process server
// (TLS, then HTTP) instead of joining it with a loopback listener; each connection still takes
// one slot of the live-connection limiter for its whole life.

#include <chrono>
#include <memory>
#include <string>

#include "agent/http_plugin.h"
#include "net/result.h"
#include "tunnel/plugin/plugin.h"

namespace ph::agent {

// Certificate directory of "end2end_phx" when the settings name no provider.
inline constexpr const char* kDefaultEnd2EndCertDir = "./certs";
// Certificate directory of "https_phx".
inline constexpr const char* kHttpsCertDir = "./cert";
// 30 s: connect time-out towards the external TLS server.
inline constexpr std::chrono::seconds kExternalConnectTimeout{30};

// Decodes a PluginEnd2End and checks, in this order: endpoints present ("no endpoints provided"),
// a certificate directory ("certDir is required"), provider "ssl", "acme" or empty
// ("certProvider is required"), an e-mail for "acme" ("certEmail is required"). Then loads or
// generates the certificate; a certificate problem is logged ("error on getting end2end ssl
// certificate") and returned.
Result<std::shared_ptr<plugin::Plugin>> NewEnd2EndPlugin(const plugin::Params& params,
                                                         HttpPluginOptions options);

// "https_phx": a PluginHttps record, the certificate from kHttpsCertDir.
Result<std::shared_ptr<plugin::Plugin>> NewHttpsPlugin(const plugin::Params& params,
                                                       HttpPluginOptions options);

// "end2end_external_phx": the external server is the host and port of the URL in certConfig's
// "address" ("error on parsing server address. input:[%s] error:%s" when it is no URL). A URL
// without a host or port leaves the plugin running; each connection then fails at the dial.
Result<std::shared_ptr<plugin::Plugin>> NewTlsPlugin(const plugin::Params& params,
                                                     HttpPluginOptions options);

}  // namespace ph::agent
