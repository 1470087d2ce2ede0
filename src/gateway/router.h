#pragma once

// Routes each request of a gateway to an endpoint's handler by host name and path prefix.

#include <string>
#include <vector>

#include "http/server.h"

namespace ph::gateway {

// The body of the answer to a request that no route takes.
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// An ordered set of routes (exact host, path prefix, handler).
//
// Precedence: the longest matching prefix of the request's host wins; among routes with prefixes
// of one length the one added first wins. Within one endpoint this keeps the order its routes are
// added in (bypass prefixes, the OAuth2 proxy prefix, then the main prefix) whenever one prefix
// extends another, and it gives overlapping routes of different endpoints a fixed precedence
// (/api beats / for /api/x, whatever order the endpoints were set up in).
//
// Read-only once serving starts; serves any number of requests at once.
class Router {
 public:
  // Hosts compare as DNS names do, with the request's host without its port: in any letter case,
  // a trailing dot or none ("APP.example.com." is "app.example.com"); a prefix is a plain text
  // prefix of the request path ("/api" matches "/api", "/api/x" and "/apix").
  void Add(std::string host, std::string prefix, http::Handler handler);

  // A request whose path is not in clean form is redirected (301) to the cleaned path; a request
  // that no route takes is answered 404 kNotFoundBody.
  boost::asio::awaitable<void> Serve(http::Context& ctx) const;

  size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string host;
    std::string prefix;
    http::Handler handler;
  };
  const Route* Match(std::string_view host, std::string_view path) const;

  std::vector<Route> routes_;  // longest prefix first, stable
};

// The path in clean form: one slash between segments, no "." or ".." segments (".." at the root
// stays at the root), rooted; a trailing slash stays. "" becomes "/".
std::string CleanPath(std::string_view path);

// The host as routes compare it: lower case, without a trailing dot.
std::string HostKey(std::string_view host);

// The host without a trailing ":port" (an IPv6 literal keeps its brackets).
std::string_view StripPort(std::string_view host);

}  // namespace ph::gateway
