#pragma once

// An ACME client (RFC 8555) that obtains one certificate at a time with the TLS-ALPN-01
// challenge (RFC 8737): directory, nonces (a "badNonce" refusal is retried with the fresh nonce it
// carries), account registration with the terms of service agreed, order, authorization,
// challenge, finalization with a new P-256 key, download of the PEM chain.
//
// The challenge itself is answered elsewhere (the TLS listener that serves the names): the
// client hands the key authorization to a ChallengeResponder and withdraws it afterwards.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "certs/certs.h"
#include "net/result.h"

namespace ph::http {
class Client;
struct ClientResponse;
}  // namespace ph::http

namespace ph::acme {

struct ClientOptions {
  std::string directory_url;  // empty: the AcmeDirectoryURL setting
  std::string email;          // contact of the account; may be empty
  // One order from the first request to the downloaded chain, polling included.
  std::chrono::seconds order_timeout{180};
  // Each HTTP request.
  std::chrono::seconds request_timeout{30};
};

// Shows the TLS-ALPN-01 answer for a name while the certificate authority validates it.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual Status Present(const std::string& domain, const std::string& key_authorization) = 0;
  virtual void Withdraw(const std::string& domain) = 0;
};

struct IssuedCertificate {
  std::string chain_pem;  // leaf first
  std::string key_pem;    // PKCS #8
};

class Client {
 public:
  // `account_key` must be a P-256 key; it identifies the account at every directory.
  Client(ClientOptions options, certs::Key account_key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Obtains a certificate for `domain`. Errors read "acme: <step> <domain>: <reason>", with the
  // certificate authority's problem detail when it sent one. One call at a time.
  boost::asio::awaitable<Result<IssuedCertificate>> Obtain(std::string domain,
                                                           ChallengeResponder& responder);

  const std::string& directory_url() const { return directory_url_; }

 private:
  struct Directory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  boost::asio::awaitable<Status> Prepare(Deadline deadline);
  boost::asio::awaitable<Result<http::ClientResponse>> Send(std::string method, std::string url,
                                                            std::optional<std::string> body,
                                                            std::string accept);
  // A signed POST (`payload` empty: POST-as-GET), retried on "badNonce".
  boost::asio::awaitable<Result<http::ClientResponse>> Post(const std::string& url,
                                                            const std::string& payload,
                                                            const std::string& accept = "");
  boost::asio::awaitable<Status> Authorize(const std::string& domain,
                                           const std::string& authz_url,
                                           ChallengeResponder& responder, Deadline deadline);

  ClientOptions options_;
  std::string directory_url_;
  certs::Key account_key_;
  std::string thumbprint_;
  std::unique_ptr<http::Client> http_;
  std::optional<Directory> directory_;
  std::optional<std::string> account_url_;
  std::string nonce_;
};

}  // namespace ph::acme
