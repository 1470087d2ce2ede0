/*
 * Puts a sign-in check in front of a handler and relays refused requests to the OAuth2-proxy
 * server. MiddlewareOAuth2ProxyAuthentication builds one OAuth2Layer, shared by the requests of
 * its handler; OAuth2Authenticate then runs Check, records the outcome in the request and awaits
 * either `next` or the forwarder. OAuth2Proxy::Forward buffers the request, sends it through its
 * own client and copies the answer back without the fields that belong to a single connection.
 * Check sends no body and leaves the incoming one unread, so whichever handler comes next can
 * still read it. The process-wide map of forwarders is changed only under its mutex.
 */
#include "gateway/oauth2_proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "gateway/request.h"
#include "http/client.h"
#include "log/log.h"

namespace ph::gateway {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// 60 s: one exchange with the OAuth2-proxy server through the forwarder.
constexpr std::chrono::milliseconds kForwardTimeout{60000};
// 1 MiB: the answer of an authentication check is a status with a short body.
constexpr size_t kMaxCheckBodyBytes = 1 << 20;
// As many redirects of a check as a browser would follow.
constexpr int kMaxCheckRedirects = 10;

// Hop-by-hop fields (RFC 9110, 7.6.1) are never passed on, and the framing fields are set anew.
bool IsHopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    if (http::EqualsIgnoreCase(name, h)) return true;
  }
  return false;
}

// The field names listed in the Connection header values.
std::vector<std::string> ConnectionTokens(const http::HeaderList& headers) {
  // "close, X-Private" gives "close" and "X-Private"; empty items, as in "a,,b", are dropped. The
  // items are copied into strings, so the result does not depend on `headers` staying alive.
  std::vector<std::string> out;
  for (std::string_view v : headers.Values("Connection")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      // `t` is cut before `v` moves on. Without a comma `v` becomes empty, which ends the loop
      // after this last item.
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

// Compares without regard to case, because field names are case-insensitive: "x-private" in a
// Connection value must also drop "X-Private".
bool Listed(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (http::EqualsIgnoreCase(n, name)) return true;
  }
  return false;
}

// "/base/" and "/oauth2/start" give "/base/oauth2/start", and "/base" with "start" gives
// "/base/start". An empty `a` with "/x" stays "/x", so a server URL without a path adds nothing.
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// `url` without its password and query, for messages: neither may be shown or logged.
std::string RedactedUrl(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return "<invalid url>";
  urls::url u(*parsed);
  if (u.has_password()) u.set_password("xxxxx");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

// The client's error text with every copy of `url` redacted.
std::string RedactedError(std::string message, std::string_view url) {
  // An empty search text is found at every position, and each replacement would lengthen the
  // message, so the loop below would never end.
  if (url.empty()) return message;
  std::string safe = RedactedUrl(url);
  // The search goes on behind the inserted text. A URL with nothing to redact can be its own
  // replacement, and searching again from the same place would find it forever.
  for (size_t pos = message.find(url); pos != std::string::npos;
       pos = message.find(url, pos + safe.size())) {
    message.replace(pos, url.size(), safe);
  }
  return message;
}

http::ClientOptions RelayClientOptions(std::chrono::milliseconds timeout, size_t max_body) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.max_body_bytes = max_body;
  // One client carries the requests of many visitors, so a cookie set for one of them must not be
  // kept and sent with another's request.
  options.cookie_jar = false;
  return options;
}

}  // namespace

OAuth2Proxy::OAuth2Proxy(std::string server, std::string origin, std::string path,
                         std::string query)
    : server_(std::move(server)),
      origin_(std::move(origin)),
      path_(std::move(path)),
      query_(std::move(query)),
      client_(std::make_unique<http::Client>(
          RelayClientOptions(kForwardTimeout, kMaxForwardBodyBytes))) {}

// Defined here, where http::Client is a complete type: the header only declares it, and destroying
// the unique_ptr needs the definition.
OAuth2Proxy::~OAuth2Proxy() = default;

Result<std::shared_ptr<const OAuth2Proxy>> GetOAuth2Proxy(std::string_view server) {
  // The parse result refers to the characters of this string rather than copying them, so `text`
  // has to live until the last part has been taken out.
  std::string text(server);
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Error("parse \"" + text + "\": " + parsed.error().message());
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(tolower(c));
  if (scheme != "http" && scheme != "https") {
    return Error("parse \"" + text + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
  if (parsed->encoded_host().empty()) return Error("parse \"" + text + "\": missing host");
  std::string origin = scheme + "://" + std::string(parsed->encoded_host_and_port());
  std::string query = parsed->has_query() ? std::string(parsed->encoded_query()) : "";
  // Uses `new` because the constructor is private; this function is a friend, std::make_shared is
  // not.
  return std::shared_ptr<const OAuth2Proxy>(new OAuth2Proxy(
      text, std::move(origin), std::string(parsed->encoded_path()), std::move(query)));
}

Result<std::shared_ptr<const OAuth2Proxy>> GetOAuth2ProxyForProvider(std::string_view provider_name,
                                                                     std::string_view server) {
  static std::mutex mu;
  // Lives for the process: forwarders outlast every reload of the routes that use them.
  static auto* forwarders =
      new std::map<std::string, std::shared_ptr<const OAuth2Proxy>, std::less<>>();
  // Held from the lookup to the store, so two threads asking for the same provider at once cannot
  // each build a forwarder.
  std::lock_guard lock(mu);
  auto it = forwarders->find(provider_name);
  // The URL is compared as configured text, so a different spelling of the same address also
  // builds a new forwarder. Handlers that hold the replaced one keep it alive through their own
  // shared_ptr.
  if (it != forwarders->end() && it->second->server() == server) return it->second;
  auto proxy = GetOAuth2Proxy(server);
  // A URL that is refused leaves the provider's earlier entry in the map as it was.
  if (!proxy.ok()) return proxy;
  (*forwarders)[std::string(provider_name)] = *proxy;
  return proxy;
}

http::Handler OAuth2Proxy::Handler(std::shared_ptr<const OAuth2Proxy> proxy) {
  // The lambda is no coroutine itself: it returns Forward's awaitable, which holds a plain `this`.
  // The forwarder therefore lives as long as the handler does, and the handler must outlast the
  // request.
  return [proxy](http::Context& ctx) { return proxy->Forward(ctx); };
}

// Works in a fixed order: build the target, copy the fields, read the body, exchange, copy the
// answer. Nothing is written to the client before the exchange has ended, so a failure can still
// be answered with its own status.
asio::awaitable<void> OAuth2Proxy::Forward(http::Context& ctx) const {
  const http::Request& r = ctx.request();
  http::ResponseWriter& w = ctx.response();
  http::ClientRequest out;
  out.method = r.method;
  out.url = origin_ + SingleJoiningSlash(path_, r.path);
  if (!query_.empty() && !r.raw_query.empty()) {
    out.url += "?" + query_ + "&" + r.raw_query;
  } else if (!query_.empty() || !r.raw_query.empty()) {
    // One of the two is empty here, so joining them yields the other alone, with no stray "&".
    out.url += "?" + query_ + r.raw_query;
  }
  std::vector<std::string> listed = ConnectionTokens(r.headers);
  // Fields sent more than once are folded into one value, as `out.headers` holds one per name: two
  // Cookie fields "a=1" and "b=2" become "a=1; b=2", others are joined with a comma. Host is set
  // separately below.
  for (const auto& [name, value] : r.headers) {
    if (IsHopByHop(name) || Listed(listed, name) || http::EqualsIgnoreCase(name, "Host")) continue;
    auto [it, inserted] = out.headers.emplace(name, value);
    if (!inserted) it->second += (http::EqualsIgnoreCase(name, "Cookie") ? "; " : ", ") + value;
  }
  out.headers["Host"] = r.host;
  if (r.remote_address.ip) {
    std::string ip = r.remote_address.ip->to_string();
    auto [it, inserted] = out.headers.emplace("X-Forwarded-For", ip);
    if (!inserted) it->second += ", " + ip;
  }
  // A chunked request declares no length, so it is tested for separately; without either sign of a
  // body none is read and `out.body` stays unset.
  if (r.chunked || r.content_length.value_or(0) > 0) {
    auto body = co_await ctx.ReadBody(kMaxForwardBodyBytes);
    if (!body.ok()) {
      co_await WriteTextResponse(w, 413, "request body too large");
      co_return;
    }
    out.body = std::move(*body);
  }

  // Copied before `out` is moved into the client, because the error path needs the exact URL to
  // find and redact it in the message.
  std::string url = out.url;
  auto res = co_await client_->Do(std::move(out));
  if (!res.ok()) {
    log::Write(log::Level::kError, "http: proxy error: " + RedactedError(res.error().message, url));
    w.headers().Set("Content-Length", "0");
    (void)co_await w.WriteHeader(502);
    co_return;
  }
  http::HeaderList upstream;
  for (const auto& [name, value] : res->all_headers) upstream.Add(name, value);
  std::vector<std::string> res_listed = ConnectionTokens(upstream);
  // Walks the full list and uses Add, so repeated fields such as Set-Cookie stay separate fields.
  for (const auto& [name, value] : res->all_headers) {
    if (IsHopByHop(name) || Listed(res_listed, name)) continue;
    w.headers().Add(name, value);
  }
  // The server's own length and transfer coding were skipped above; the length is that of the body
  // now held in memory.
  w.headers().Set("Content-Length", std::to_string(res->body.size()));
  // Awaited into a variable: GCC 12 miscompiled the co_await inside the if condition here
  // (the frame was resumed after it had ended).
  Status sent = co_await w.WriteHeader(res->status_code);
  if (!sent.ok()) co_return;
  co_await WriteResponse(w, res->body);
}

namespace {

// Filled in once by the middleware and const from then on, which lets concurrent requests share
// it. `forwarder` may be null; a refused request then gets a plain 401.
struct OAuth2Layer {
  std::string check_url;
  http::Handler next;
  std::shared_ptr<const OAuth2Proxy> forwarder;
  std::unique_ptr<http::Client> client;
};

// Leaves out other 3xx answers such as 304, which do not send the client to a new address; Check
// returns those as the final status.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Fields a redirect to another host must not carry.
bool IsSensitive(std::string_view name) {
  return http::EqualsIgnoreCase(name, "Authorization") ||
         http::EqualsIgnoreCase(name, "Www-Authenticate") ||
         http::EqualsIgnoreCase(name, "Cookie") || http::EqualsIgnoreCase(name, "Cookie2");
}

// Sends the check, following redirects. Errors carry no password or query of a URL.
asio::awaitable<Result<int>> Check(const OAuth2Layer& layer, const http::Request& incoming) {
  // The check is a GET without a body, so the incoming framing fields would describe a body that
  // is not sent, and Host would name the gateway instead of the server asked.
  http::Headers headers;
  for (const auto& [name, value] : incoming.headers) {
    if (http::EqualsIgnoreCase(name, "Host") || http::EqualsIgnoreCase(name, "Content-Length") ||
        http::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    headers.emplace(name, value);  // the first value of each name
  }
  std::string url = layer.check_url;
  // `redirects` counts those already followed: the first request runs with 0, and a redirect
  // answered at 10 is refused, so at most 11 requests go out.
  for (int redirects = 0;; ++redirects) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = headers;
    auto res = co_await layer.client->Do(std::move(req));
    if (!res.ok()) co_return Error(RedactedError(res.error().message, url));
    auto location = res->headers.find("Location");
    if (!IsRedirect(res->status_code) || location == res->headers.end()) {
      co_return res->status_code;
    }
    if (redirects == kMaxCheckRedirects) {
      co_return Error("Get \"" + RedactedUrl(url) + "\": stopped after 10 redirects");
    }
    // A relative Location is resolved against the URL of the current hop, not the first one.
    // `base` refers to the characters of `url`, so `url` may only be replaced after the last use
    // of `base`.
    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(location->second);
    urls::url next;
    if (!base || !ref || !urls::resolve(*base, *ref, next)) {
      co_return Error("Get \"" + RedactedUrl(url) + "\": bad redirect location");
    }
    if (next.encoded_host_and_port() != base->encoded_host_and_port()) {
      // Erased from the set used by later hops too, so a redirect that leads back to the first
      // host does not bring the credentials back.
      std::erase_if(headers, [](const auto& kv) { return IsSensitive(kv.first); });
    }
    url = std::string(next.buffer());
  }
}

// Takes the shared_ptr by value so that the coroutine frame itself keeps the layer alive across
// its suspensions.
asio::awaitable<void> OAuth2Authenticate(std::shared_ptr<const OAuth2Layer> layer,
                                         http::Context& ctx) {
  http::Request& r = ctx.request();
  Result<int> status = co_await Check(*layer, r);
  // The provider judges the credentials; anything but its yes sends the client to sign in.
  r.auth = status.ok() && *status == 202 ? http::AuthOutcome::kPassed : http::AuthOutcome::kMissing;
  if (!status.ok()) {
    // Where the check goes and why it failed is for the agent's log, not for a visitor.
    log::Write(log::Level::kError, "oauth2 proxy check failed: " + status.error().message);
    co_await WriteTextResponse(ctx.response(), 401, kCheckFailedBody);
    co_return;
  }
  if (*status == 202) {
    co_await layer->next(ctx);
    co_return;
  }
  if (!layer->forwarder) {
    co_await WriteTextResponse(ctx.response(), 401, "401 Unauthorized");
    co_return;
  }
  // Set replaces a value the client may have sent. The query is parsed and encoded again, which
  // can reorder it: "b=2&a=x+y" becomes "a=x+y&b=2". The "?" is there even when the query is
  // empty.
  r.headers.Set("X-Auth-Request-Redirect", "https://" + r.host + r.path + "?" +
                                               http::EncodeQuery(http::ParseQuery(r.raw_query)));
  co_await layer->forwarder->Forward(ctx);
}

}  // namespace

http::Handler MiddlewareOAuth2ProxyAuthentication(const console::CustomMap& settings,
                                                  http::Handler next,
                                                  std::shared_ptr<const OAuth2Proxy> forwarder,
                                                  std::chrono::milliseconds check_timeout) {
  std::string prefix = settings.GetString("proxyPrefix");
  if (prefix.empty() || prefix == "/") prefix = kDefaultOAuth2ProxyPrefix;
  auto layer = std::make_shared<OAuth2Layer>();
  layer->check_url = settings.GetString("server") + prefix + "/auth";
  layer->next = std::move(next);
  layer->forwarder = std::move(forwarder);
  // The check has its own client because its time-out and body limit differ from those of the
  // forwarder.
  layer->client =
      std::make_unique<http::Client>(RelayClientOptions(check_timeout, kMaxCheckBodyBytes));
  std::shared_ptr<const OAuth2Layer> shared = std::move(layer);
  return [shared](http::Context& ctx) { return OAuth2Authenticate(shared, ctx); };
}

}  // namespace ph::gateway
