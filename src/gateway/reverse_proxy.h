#pragma once

// The forwarder of one endpoint: a reverse proxy to the endpoint's local service over HTTP/1.1,
// with the endpoint's header rules, keep-alive connections reused, bodies streamed both ways in
// bounded memory, and protocol upgrades (WebSocket) carried through.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/header_rules.h"
#include "gateway/location.h"
#include "http/server.h"
#include "net/result.h"

namespace ph::gateway {

// Response headers naming the agent's addresses.
inline constexpr std::string_view kAgentWanIpHeader = "porthop-agent-wan-ip";
inline constexpr std::string_view kAgentLanIpHeader = "porthop-agent-lan-ip";

struct ForwarderOptions {
  // Skip certificate verification of an https service.
  bool insecure = false;
  HeaderRules global_rules;
  HeaderRules local_rules;  // applied after the global rules, so they win
  AgentAddresses addresses;
  // Name lookup, connect and TLS handshake to the local service together; a service that does
  // not answer in time gets 502.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(30)};
  // Time from the end of the request to the response head; past it the client gets 504.
  std::chrono::milliseconds response_timeout{std::chrono::minutes(5)};
  // Each write to the service (the head, a piece of the body of at most 32 KiB) must be taken
  // within this: a service that stops reading ends the exchange (502 when nothing was answered).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Silence allowed inside a response body before the exchange is ended.
  std::chrono::milliseconds body_idle_timeout{std::chrono::minutes(5)};
  // Idle keep-alive connections kept for reuse, and how long each may stay idle.
  size_t max_idle = 64;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  // Receives "http: proxy error: <why>" lines; unset: the process's log at error level.
  std::function<void(std::string_view)> error_log;
};

// The forwarder for `target` (an http or https URL, possibly with a path and a query). For every
// request: the URL's scheme and host replace the request's, its path is joined with the request
// path by one slash and its query with the request's by "&"; the Host header stays as the client
// sent it (unless a "host" rule changes it); the global then the local header rules apply;
// hop-by-hop headers go (an upgrade keeps Connection: Upgrade and Upgrade); every X-Forwarded-*
// header is replaced by one X-Forwarded-For carrying the request's X-Real-Ip (the client address
// given by the edge; empty when absent). Responses, 101 included, carry kAgentWanIpHeader and
// kAgentLanIpHeader. A service that cannot be reached or breaks the protocol gets the client 502
// with an empty body, one that does not answer in time 504. The response is read while the
// request body is still being sent, so an early answer (401, 413) reaches the client; the rest of
// the body is then not sent and the connection to the service not reused.
//
// The forwarder and its connection pool live as long as the returned handler (and any copy).
Result<http::Handler> GetReverseProxy(std::string_view target, ForwarderOptions options);

// "/a/" + "/b" -> "/a/b", "/a" + "b" -> "/a/b".
std::string SingleJoiningSlash(std::string_view a, std::string_view b);

}  // namespace ph::gateway
