/*
 * Produces the authentication values the client puts into its Login, Ping and NewWorkConn
 * messages. NewAuthSetter chooses one of two setters from the settings, and callers then work
 * through the Setter interface. The token setter computes a digest locally, while the OIDC setter
 * makes an HTTP request to the token endpoint for every message it fills. A login is filled
 * unconditionally; pings and work connections are left untouched unless their switch is on. The
 * token setter hashes the timestamp already in the login, so the caller must set it before
 * SetLogin.
 */
#include "tunnel/client/auth.h"

#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "net/encoding.h"

namespace ph::client {

namespace {

// Reads the wall clock because the value travels in the message, and a steady clock's epoch means
// nothing on another machine.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Time limit of one token request: a stuck endpoint must not hold a login for ever.
constexpr std::chrono::seconds kTokenRequestTimeout{10};
// Bound on the endpoint's answer quoted in an error.
constexpr size_t kQuotedBodyLimit = 200;

}  // namespace

std::string GetAuthKey(std::string_view token, int64_t timestamp) {
  std::string text(token);
  text += std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // `digest` has room for the largest digest OpenSSL supports; `length` receives the size really
  // written, 16 bytes for MD5, which gives 32 hex characters.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

boost::asio::awaitable<Status> TokenAuthSetterVerifier::SetLogin(wire::Login& login) {
  login.privilege_key = GetAuthKey(token_, login.timestamp);
  co_return Status::Ok();
}

// The timestamp is stored before the key is computed from it, so the two members sent together
// always match.
boost::asio::awaitable<Status> TokenAuthSetterVerifier::SetPing(wire::Ping& ping) {
  if (base_.authenticate_heartbeats) {
    ping.timestamp = NowSeconds();
    ping.privilege_key = GetAuthKey(token_, ping.timestamp);
  }
  co_return Status::Ok();
}

boost::asio::awaitable<Status> TokenAuthSetterVerifier::SetNewWorkConn(wire::NewWorkConn& conn) {
  if (base_.authenticate_new_work_conns) {
    conn.timestamp = NowSeconds();
    conn.privilege_key = GetAuthKey(token_, conn.timestamp);
  }
  co_return Status::Ok();
}

boost::asio::awaitable<Result<std::string>> OidcAuthProvider::FetchAccessToken() {
  // A multimap lets an additional parameter repeat a name, such as a second "scope", without
  // replacing the first. It also orders the fields by name, not by insertion.
  std::multimap<std::string, std::string> form{{"grant_type", "client_credentials"}};
  if (!oidc_.audience.empty()) form.emplace("scope", oidc_.audience);
  for (const auto& [key, value] : oidc_.additional_params) form.emplace(key, value);
  http::ClientRequest request;
  request.method = "POST";
  request.url = oidc_.token_endpoint_url;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.headers["Accept"] = "application/json";
  // Client authentication with HTTP Basic, as RFC 6749 recommends; both parts form-encoded.
  request.headers["Authorization"] =
      "Basic " + Base64Encode(http::QueryEscape(oidc_.client_id) + ":" +
                              http::QueryEscape(oidc_.client_secret));
  request.body = http::EncodeQuery(form);
  http::ClientOptions options;
  options.timeout = kTokenRequestTimeout;
  // At most 1 MiB (1,048,576 bytes) of the answer is accepted.
  options.max_body_bytes = 1 << 20;
  http::Client client(options);
  Result<http::ClientResponse> response = co_await client.Do(std::move(request));
  if (!response.ok()) co_return Error("oauth2: cannot fetch token: " + response.error().message);
  if (response->status_code < 200 || response->status_code > 299) {
    co_return Error("oauth2: cannot fetch token: " + response->status +
                    "\nResponse: " + response->body.substr(0, kQuotedBodyLimit));
  }
  // Parsing runs with exceptions off: malformed JSON gives a discarded value, which is not an
  // object and so ends in the "missing access_token" error below.
  nlohmann::json body = nlohmann::json::parse(response->body, nullptr, false);
  // The order of the tests matters: each one makes the next legal, since get<std::string>() throws
  // on a value that is not a string.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty()) {
    co_return Error("oauth2: server response missing access_token");
  }
  co_return body["access_token"].get<std::string>();
}

// On failure the message member keeps its earlier value, and the error gets the same prefix
// whichever message was being filled.
boost::asio::awaitable<Status> OidcAuthProvider::Fill(std::string& privilege_key) {
  Result<std::string> token = co_await FetchAccessToken();
  if (!token.ok()) {
    co_return Error("couldn't generate OIDC token for login: " + token.error().message);
  }
  privilege_key = std::move(*token);
  co_return Status::Ok();
}

boost::asio::awaitable<Status> OidcAuthProvider::SetLogin(wire::Login& login) {
  co_return co_await Fill(login.privilege_key);
}

boost::asio::awaitable<Status> OidcAuthProvider::SetPing(wire::Ping& ping) {
  // Returning before Fill also saves the request to the token endpoint.
  if (!base_.authenticate_heartbeats) co_return Status::Ok();
  co_return co_await Fill(ping.privilege_key);
}

boost::asio::awaitable<Status> OidcAuthProvider::SetNewWorkConn(wire::NewWorkConn& conn) {
  if (!base_.authenticate_new_work_conns) co_return Status::Ok();
  co_return co_await Fill(conn.privilege_key);
}

// The method name must match exactly, including case. Building the OIDC setter does not contact
// the endpoint, so unusable endpoint settings show up only at the first fetch.
Result<std::shared_ptr<Setter>> NewAuthSetter(const tunnel_config::ClientCommonConf& conf) {
  BaseAuthConfig base{conf.authentication_method, conf.authenticate_heartbeats,
                      conf.authenticate_new_work_conns};
  if (conf.authentication_method == "token") {
    return std::shared_ptr<Setter>(std::make_shared<TokenAuthSetterVerifier>(base, conf.token));
  }
  if (conf.authentication_method == "oidc") {
    OidcClientConfig oidc{conf.oidc_client_id, conf.oidc_client_secret, conf.oidc_audience,
                          conf.oidc_token_endpoint_url, conf.oidc_additional_endpoint_params};
    return std::shared_ptr<Setter>(std::make_shared<OidcAuthProvider>(base, std::move(oidc)));
  }
  return Error("wrong authentication method: '" + conf.authentication_method + "'");
}

}  // namespace ph::client
