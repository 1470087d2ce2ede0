/*
 * Picks the handler for a request from an ordered route list. Serve first sends a request with an
 * unclean path away with a redirect, then looks up the normalised host and path, and answers 404
 * when nothing matches. Add does the ordering, so Match can stop at the first hit. Add and Match
 * depend on HostKey giving both sides the same spelling of a host.
 */
#include "gateway/router.h"

#include <algorithm>
#include <cctype>

#include "gateway/request.h"

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

// "." or ".." with any of their dots percent-encoded ("%2e", "%2E") count as dots: a service
// behind the gateway would decode them.
int DotCount(std::string_view seg) {
  int dots = 0;
  size_t i = 0;
  while (i < seg.size()) {
    if (seg[i] == '.') {
      i += 1;
    } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' &&
               (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      i += 3;
    } else {
      return 0;
    }
    // Three or more dots make an ordinary name, so "..." yields 0 while ".%2e" yields 2.
    if (++dots > 2) return 0;
  }
  return dots;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  // The bound includes path.size() so that the text after the last slash, even if empty, is a
  // segment too. "/a/%2e%2E/b/" pushes "a", pops it, pushes "b" and ends as "/b/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    int dots = DotCount(seg);
    if (dots == 2) {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && dots != 1) {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A non-empty result implies a non-empty path, so back() is valid here.
  if (path.back() == '/') out += '/';
  return out;
}

std::string_view StripPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return host;
  // More than one colon without brackets: not a host:port form.
  if (host.find(':') != colon) return host;
  return host.substr(0, colon);
}

std::string HostKey(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  std::string key(host);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

void Router::Add(std::string host, std::string prefix, http::Handler handler) {
  Route route{HostKey(host), std::move(prefix), std::move(handler)};
  // Inserting before the first strictly shorter prefix puts the new route after those of equal
  // length, which keeps their order of adding.
  auto at = std::find_if(routes_.begin(), routes_.end(),
                         [&](const Route& r) { return r.prefix.size() < route.prefix.size(); });
  routes_.insert(at, std::move(route));
}

const Router::Route* Router::Match(std::string_view host, std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.host == host && path.starts_with(r.prefix)) return &r;
  }
  return nullptr;
}

asio::awaitable<void> Router::Serve(http::Context& ctx) const {
  http::Request& req = ctx.request();
  // CONNECT and "*" targets carry no path to clean.
  if (req.method != "CONNECT" && !req.path.empty() && req.path.front() == '/') {
    std::string clean = CleanPath(req.path);
    // Matching must not see an unclean path: "/x/../api" would miss the "/api" prefix. The query
    // is carried over unchanged.
    if (clean != req.path) {
      std::string location = clean;
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      ctx.response().headers().Set("Location", location);
      co_await WriteTextResponse(ctx.response(), 301, "");
      co_return;
    }
  }
  const Route* route = Match(HostKey(StripPort(req.host)), req.path);
  if (route == nullptr) {
    co_await WriteTextResponse(ctx.response(), 404, kNotFoundBody);
    co_return;
  }
  co_await route->handler(ctx);
}

}  // namespace ph::gateway
