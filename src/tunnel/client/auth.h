#pragma once

// Authentication values carried by Login, Ping and NewWorkConn: a digest of the shared token and
// a timestamp, or an OAuth 2.0 access token from a client-credentials grant.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/result.h"
#include "tunnel/config/client_common.h"
#include "tunnel/wire/msg.h"

namespace ph::client {

// Lower-case hex MD5 of the token followed by the decimal timestamp.
std::string GetAuthKey(std::string_view token, int64_t timestamp);

// Fills the authentication members of the messages that carry them.
class Setter {
 public:
  virtual ~Setter() = default;
  virtual boost::asio::awaitable<Status> SetLogin(wire::Login& login) = 0;
  virtual boost::asio::awaitable<Status> SetPing(wire::Ping& ping) = 0;
  virtual boost::asio::awaitable<Status> SetNewWorkConn(wire::NewWorkConn& conn) = 0;
};

struct BaseAuthConfig {
  std::string authentication_method;
  bool authenticate_heartbeats = false;
  bool authenticate_new_work_conns = false;
};

// The shared token: the login always carries the key for its timestamp; pings and work
// connections only when their switch is on. Never fails.
class TokenAuthSetterVerifier final : public Setter {
 public:
  TokenAuthSetterVerifier(BaseAuthConfig base, std::string token)
      : base_(std::move(base)), token_(std::move(token)) {}
  boost::asio::awaitable<Status> SetLogin(wire::Login& login) override;
  boost::asio::awaitable<Status> SetPing(wire::Ping& ping) override;
  boost::asio::awaitable<Status> SetNewWorkConn(wire::NewWorkConn& conn) override;

 private:
  BaseAuthConfig base_;
  std::string token_;
};

struct OidcClientConfig {
  std::string client_id;
  std::string client_secret;  // never logged
  std::string audience;       // sent as the single scope
  std::string token_endpoint_url;
  std::map<std::string, std::string> additional_params;
};

// An access token from the token endpoint (client-credentials grant), fetched anew for every
// message that needs one.
class OidcAuthProvider final : public Setter {
 public:
  OidcAuthProvider(BaseAuthConfig base, OidcClientConfig oidc)
      : base_(std::move(base)), oidc_(std::move(oidc)) {}
  boost::asio::awaitable<Status> SetLogin(wire::Login& login) override;
  boost::asio::awaitable<Status> SetPing(wire::Ping& ping) override;
  boost::asio::awaitable<Status> SetNewWorkConn(wire::NewWorkConn& conn) override;

  // One client-credentials request; the access token or an error.
  boost::asio::awaitable<Result<std::string>> FetchAccessToken();

 private:
  boost::asio::awaitable<Status> Fill(std::string& privilege_key);

  BaseAuthConfig base_;
  OidcClientConfig oidc_;
};

// The setter the settings ask for, or "wrong authentication method: '<method>'".
Result<std::shared_ptr<Setter>> NewAuthSetter(const tunnel_config::ClientCommonConf& conf);

}  // namespace ph::client
