#pragma once

// Forward authentication against an OAuth2-proxy server: each request is first checked with the
// server's "<prefix>/auth" endpoint; a request it does not accept is handed to the server itself
// (its sign-in page or a redirect to the identity provider), through a forwarder that also serves
// the server's own pages under the prefix.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "console/records.h"
#include "http/server.h"
#include "net/result.h"

namespace ph::http {
class Client;
}  // namespace ph::http

namespace ph::gateway {

// 30 s: the connect time-out the check has always had; it now bounds the whole check, so that a
// stalled server cannot hold requests forever.
inline constexpr std::chrono::milliseconds kOAuth2CheckTimeout{30000};

// The prefix under which an OAuth2-proxy server serves its own pages by default.
inline constexpr std::string_view kDefaultOAuth2ProxyPrefix = "/oauth2";
// The 401 body when the check could not be made (the reason goes to the log).
inline constexpr std::string_view kCheckFailedBody = "error: the authentication check failed";

// A reverse proxy to one OAuth2-proxy server. The target of each request is rewritten onto the
// server's URL: the server's path joined with the request path by one slash, the server's query
// and the request's joined with "&". The Host header is passed on as the client sent it. When
// the server cannot be reached the client gets 502 with an empty body and "http: proxy error: ..."
// goes to the error log. Bodies are held in memory, up to kMaxForwardBodyBytes each way.
//
// Thread safety: immutable after construction; serves any number of requests at once.
class OAuth2Proxy {
 public:
  // 16 MiB: a sign-in page with its assets, or a form; larger bodies are refused.
  static constexpr size_t kMaxForwardBodyBytes = 16 << 20;

  ~OAuth2Proxy();
  OAuth2Proxy(const OAuth2Proxy&) = delete;
  OAuth2Proxy& operator=(const OAuth2Proxy&) = delete;

  boost::asio::awaitable<void> Forward(http::Context& ctx) const;
  // A handler that forwards every request; it keeps this forwarder alive.
  static http::Handler Handler(std::shared_ptr<const OAuth2Proxy> proxy);

  const std::string& server() const { return server_; }

 private:
  friend Result<std::shared_ptr<const OAuth2Proxy>> GetOAuth2Proxy(std::string_view server);
  OAuth2Proxy(std::string server, std::string origin, std::string path, std::string query);

  std::string server_;  // as configured
  std::string origin_;  // "https://host:port"
  std::string path_;    // encoded, possibly empty
  std::string query_;   // encoded, possibly empty
  std::unique_ptr<http::Client> client_;
};

// Parses the server URL (scheme http or https, a host, an optional path and query) and builds a
// forwarder to it. Errors read "parse \"<url>\": <why>".
Result<std::shared_ptr<const OAuth2Proxy>> GetOAuth2Proxy(std::string_view server);

// The process-wide forwarder of the provider `provider_name`: built on first use and kept for the
// life of the process; rebuilt when the provider's server URL changes. Safe from any thread.
Result<std::shared_ptr<const OAuth2Proxy>> GetOAuth2ProxyForProvider(std::string_view provider_name,
                                                                     std::string_view server);

// For every request: sends GET <server><proxyPrefix>/auth with the request's header fields (first
// value of each; not Host) and passes the request to `next` when the answer is 202. Any other
// status hands the request, with X-Auth-Request-Redirect set to the page asked for, to
// `forwarder`. A check that cannot be made answers 401 kCheckFailedBody. `settings` is the
// provider's settings map ("server", "proxyPrefix"; an empty or "/" prefix means "/oauth2").
// Redirects of the check are followed up to 10 times; the whole check takes at most
// `check_timeout`.
http::Handler MiddlewareOAuth2ProxyAuthentication(
    const console::CustomMap& settings, http::Handler next,
    std::shared_ptr<const OAuth2Proxy> forwarder,
    std::chrono::milliseconds check_timeout = kOAuth2CheckTimeout);

}  // namespace ph::gateway
