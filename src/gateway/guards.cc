#include "gateway/guards.h"

#include <memory>
#include <optional>
#include <utility>

#include "gateway/request.h"
#include "http/client.h"
#include "net/encoding.h"

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnauthorized = "401 Unauthorized";
constexpr std::string_view kBasicChallenge = "Basic realm=\"Enter username and password\"";

struct Credentials {
  std::string username;
  std::string password;
};

// The Basic credentials of the first Authorization header, when it holds any.
std::optional<Credentials> BasicCredentials(const http::Request& request) {
  std::string_view value = request.headers.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // The length check also keeps the later substr in range: a bare "Basic" is five characters, one
  // short of the prefix.
  if (value.size() < kPrefix.size() ||
      !http::EqualsIgnoreCase(value.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = Base64Decode(value.substr(kPrefix.size()));
  if (!decoded.ok()) return std::nullopt;
  // Splitting at the first colon leaves any others to the password: "alice:s3cret:x" gives "alice"
  // and "s3cret:x".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

struct BasicLayer {
  std::string username;
  std::string password;
  http::Handler next;
};

// The shared_ptr is taken by value so that the coroutine frame owns the settings while it is
// suspended.
asio::awaitable<void> Basic(std::shared_ptr<const BasicLayer> layer, http::Context& ctx) {
  bool accepted = false;
  http::AuthOutcome refusal = http::AuthOutcome::kMissing;
  // With both settings empty, the credentials ":" would compare equal, so the header is not even
  // read and the refusal stays kMissing.
  if (!layer->username.empty() || !layer->password.empty()) {
    if (auto c = BasicCredentials(ctx.request())) {
      // Both comparisons always run, so the time taken does not tell which one failed.
      bool user_ok = SecretEquals(c->username, layer->username);
      bool password_ok = SecretEquals(c->password, layer->password);
      accepted = user_ok && password_ok;
      // Set even when the pair matches, because refusal is read only after a rejection. A header
      // that cannot be decoded leaves kMissing.
      refusal = http::AuthOutcome::kFailed;
    }
  }
  if (accepted) {
    ctx.request().auth = http::AuthOutcome::kPassed;
    DelHeader("Authorization", ctx.request());
    co_await layer->next(ctx);
    co_return;
  }
  ctx.request().auth = refusal;
  ctx.response().headers().Set("WWW-Authenticate", std::string(kBasicChallenge));
  co_await WriteTextResponse(ctx.response(), 401, kUnauthorized);
}

struct TokenLayer {
  std::string token;
  std::string query_key;
  std::string header_name;
  http::Handler next;
};

asio::awaitable<void> Token(std::shared_ptr<const TokenLayer> layer, http::Context& ctx) {
  http::Request& request = ctx.request();
  bool accepted = false;
  bool offered = false;
  if (!layer->token.empty()) {
    auto query = http::ParseQuery(request.raw_query);
    // lower_bound stops at the first entry for the key, so a wrong first value is not rescued by a
    // right second one.
    auto it = query.lower_bound(layer->query_key);
    if (it != query.end() && it->first == layer->query_key) {
      offered = true;
      accepted = SecretEquals(it->second, layer->token);
    }
    // A wrong query value does not end the check: the header still gets its turn, and offered
    // remembers that something was presented.
    if (!accepted) {
      std::vector<std::string> values = GetHeaderValues(layer->header_name, request);
      offered = offered || !values.empty();
      accepted = !values.empty() && SecretEquals(values.front(), layer->token);
    }
  }
  if (!accepted) {
    request.auth = offered ? http::AuthOutcome::kFailed : http::AuthOutcome::kMissing;
    co_await WriteTextResponse(ctx.response(), 401, kUnauthorized);
    co_return;
  }
  request.auth = http::AuthOutcome::kPassed;
  // Both carriers are cleared whichever one matched, and before next runs, so the token does not
  // travel on in the other.
  DelQuery(layer->query_key, request);
  DelHeader(layer->header_name, request);
  co_await layer->next(ctx);
}

asio::awaitable<void> NotAvailable(std::shared_ptr<const std::string> body, http::Context& ctx) {
  ctx.request().auth = http::AuthOutcome::kMissing;
  co_await WriteTextResponse(ctx.response(), 500, *body);
}

}  // namespace

http::Handler MiddlewareBasicAuthentication(std::string username, std::string password,
                                            http::Handler next) {
  auto layer = std::make_shared<const BasicLayer>(
      BasicLayer{std::move(username), std::move(password), std::move(next)});
  return [layer](http::Context& ctx) { return Basic(layer, ctx); };
}

http::Handler MiddlewareAuthToken(std::string token, std::string query_key, std::string header_name,
                                  http::Handler next) {
  // Defaults are filled in here once, so Token can use both names without checking for empty ones.
  if (query_key.empty()) query_key = kDefaultTokenKey;
  if (header_name.empty()) header_name = kDefaultTokenKey;
  auto layer = std::make_shared<const TokenLayer>(
      TokenLayer{std::move(token), std::move(query_key), std::move(header_name), std::move(next)});
  return [layer](http::Context& ctx) { return Token(layer, ctx); };
}

http::Handler MiddlewareAuthHandlerNotAvailable(std::string provider_name, std::string problem) {
  auto body = std::make_shared<const std::string>(
      "Problem with authentication handler, name:" + provider_name + ", problem:" + problem);
  return [body](http::Context& ctx) { return NotAvailable(body, ctx); };
}

}  // namespace ph::gateway
