#pragma once

// Certificates from an ACME certificate authority for a fixed list of host names, obtained on
// the first handshake that asks for each name and renewed before they expire.
//
// The manager is the certificate selector of a TLS server configuration: each handshake names a
// host (SNI); a name outside the list fails at once, without any request to the authority; a
// name with a valid certificate is served from memory or from the cache directory; otherwise one
// order runs for the name (handshakes arriving meanwhile wait for the same order) and its
// TLS-ALPN-01 challenge is answered on the same listener: a hello that offers only "acme-tls/1"
// gets the challenge certificate.
//
// Cache directory (created 0700): "acme_account.key" (the account's P-256 key) and, per name,
// "<name>.acme.pem" (the certificate's private key, then its chain), both 0600 and written
// through a temporary file renamed into place. A file that does not parse is reported with its
// path and replaced by a new order. No key material goes into a log line or an error text.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acme/client.h"
#include "log/log.h"
#include "net/result.h"
#include "net/sync.h"
#include "net/task_group.h"
#include "net/tls.h"

namespace ph::acme {

// A certificate is renewed when less than this much of its life is left (or a third of its
// whole life, for short-lived ones).
inline constexpr std::chrono::hours kRenewBefore{30 * 24};
// How often the cached certificates are checked for renewal.
inline constexpr std::chrono::hours kRenewalCheckInterval{12};
// After a failed order for a name no new one starts for a while (handshakes meanwhile fail at
// once): a minute after the first failure, doubling with each further one up to an hour, as
// certificate authorities limit failed validations per name and hour.
inline constexpr std::chrono::seconds kRetryAfterFailure{60};
inline constexpr std::chrono::seconds kMaxRetryAfterFailure{3600};
// The application protocols served with an obtained certificate. The gateway behind it speaks
// HTTP/1.1 only, so "h2" is not offered.
inline const std::vector<std::string> kServedAlpn = {"http/1.1"};

struct ManagerOptions {
  std::string email;
  std::string cache_dir;
  std::string directory_url;       // empty: the AcmeDirectoryURL setting
  std::vector<std::string> hosts;  // the only names certificates are obtained for
  log::Logger logger;
  std::chrono::seconds order_timeout{180};
};

class Manager final : public net::TlsCertSelector,
                      public ChallengeResponder,
                      public std::enable_shared_from_this<Manager> {
 public:
  // No network and no files yet: the cache directory is made and read on first use.
  static std::shared_ptr<Manager> Create(boost::asio::any_io_executor executor,
                                         ManagerOptions options);
  ~Manager() override;

  // The server configuration whose certificates come from this manager.
  Result<std::shared_ptr<const net::TlsConfig>> TlsConfig();

  // net::TlsCertSelector
  boost::asio::awaitable<Result<std::shared_ptr<const net::TlsConfig>>> Select(
      net::ClientHelloInfo hello) override;

  // ChallengeResponder (called by the ACME client during an order)
  Status Present(const std::string& domain, const std::string& key_authorization) override;
  void Withdraw(const std::string& domain) override;

  // Ends the renewal checks and any order under way.
  boost::asio::awaitable<void> Close();

  // For tests: the cache file of `host`.
  std::string CachePath(const std::string& host) const;

 private:
  struct Cached {
    std::shared_ptr<const net::TlsConfig> config;
    std::chrono::system_clock::time_point not_before;
    std::chrono::system_clock::time_point not_after;
  };
  struct Order;

  Manager(boost::asio::any_io_executor executor, ManagerOptions options);

  // The certificate of `host` from memory or the cache directory, expired ones excluded.
  std::optional<Cached> Lookup(const std::string& host);
  bool NeedsRenewal(const Cached& cached) const;
  // The order for `host` under way, or a new one started now.
  std::shared_ptr<Order> StartOrder(const std::string& host);
  boost::asio::awaitable<void> RunOrder(std::string host, std::shared_ptr<Order> order);
  static boost::asio::awaitable<void> RenewalLoop(std::weak_ptr<Manager> weak);
  Result<certs::Key> AccountKey();

  boost::asio::any_io_executor executor_;
  ManagerOptions options_;
  std::set<std::string> hosts_;
  net::TaskGroup tasks_;
  std::unique_ptr<Client> client_;  // made with the account key on the first order
  net::AsyncMutex client_lock_;     // the client runs one order at a time

  std::map<std::string, Cached> certs_;
  std::map<std::string, std::shared_ptr<const net::TlsConfig>> challenges_;
  std::map<std::string, std::shared_ptr<Order>> orders_;
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Failures> failures_;
};

// The end-to-end TLS configuration of the "acme" certificate provider: certificates for `hosts`
// from the ACME directory at `directory_url` (the AcmeDirectoryURL setting when empty), cached in
// `cache_dir`. Does no network work and no file work; the returned manager must be closed with
// the server that uses the configuration.
struct AcmeTls {
  std::shared_ptr<const net::TlsConfig> config;
  std::shared_ptr<Manager> manager;
};
Result<AcmeTls> GetAcmeTLSConfig(boost::asio::any_io_executor executor, const std::string& email,
                                 const std::string& cache_dir, const std::string& directory_url,
                                 const std::vector<std::string>& hosts, log::Logger logger);

}  // namespace ph::acme
