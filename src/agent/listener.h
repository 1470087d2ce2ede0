#pragma once

// The control API's TLS listener: one per process, opened while the tunnel settings are first
// built (its actual address becomes the local side of the tunnel proxy through which the console
// reaches the API) and served later by the control API.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "certs/certs.h"
#include "net/result.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace ph::agent {

// Asked for when the console gives no address: loopback, any free port.
inline constexpr std::string_view kDefaultAgentAPIAddress = "127.0.0.1:0";
inline constexpr std::string_view kLocalAddressParseError = "local address listener parse failed";

// Subject of the listener's certificate (with the base domain as common name and organisation).
inline constexpr std::string_view kCertCountry = "IN";
inline constexpr std::string_view kCertOrganizationalUnit = "Porthop Agent";
inline constexpr int kCertValidityYears = 10;
// Subject key identifier of the listener's certificate: a constant of ours, the same in every
// process (the certificate is trusted by skipping verification or pinning it, never by chain).
inline constexpr std::array<uint8_t, 10> kCertSubjectKeyId = {0x70, 0x68, 0x78, 0x2d, 0x61,
                                                              0x67, 0x65, 0x6e, 0x74, 0x01};

struct X509KeyPair {
  certs::Key key;
  certs::Certificate certificate;
};

// A self-signed certificate for the listener: a new RSA-2048 key (kept in memory only), serial
// number `now` in Unix seconds, subject C=IN, O and CN = `base_domain`, OU "Porthop Agent",
// valid from `now` for 10 years, CA, key usage digital signature, key encipherment and
// certificate signing, extended key usage server authentication, the fixed subject key id.
Result<X509KeyPair> GenX509KeyPair(std::string_view base_domain, std::time_t now);

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port" of a listener split into host and decimal port ("[::1]:8080" gives "::1");
// anything else fails with "local address listener parse failed".
Result<HostPort> SplitLocalAddress(std::string_view address);

// The listening TLS socket. Immutable once made; safe to use from any thread.
class CustomListener {
 public:
  // Listens on `address` ("host:port", empty: kDefaultAgentAPIAddress) with TLS offering
  // "http/1.1" and only a fresh GenX509KeyPair certificate for the BaseDomain setting.
  static Result<std::unique_ptr<CustomListener>> Listen(std::string address);
  ~CustomListener();
  CustomListener(const CustomListener&) = delete;
  CustomListener& operator=(const CustomListener&) = delete;

  const std::string& GivenLocalAddress() const { return given_local_address_; }
  // The actual address, split as SplitLocalAddress does.
  Result<HostPort> LocalAddress() const;
  // An acceptor on `executor` for this listener: it owns a duplicate of the listening socket, so
  // closing it (or the server that serves it) leaves the listener itself open.
  Result<boost::asio::ip::tcp::acceptor> Acceptor(boost::asio::any_io_executor executor) const;
  // The TLS settings every accepted connection uses.
  std::shared_ptr<boost::asio::ssl::context> tls() const { return tls_; }
  const certs::Certificate& certificate() const { return key_pair_.certificate; }

 private:
  CustomListener() = default;

  std::string given_local_address_;
  std::string local_address_;  // "127.0.0.1:43123"
  bool v6_ = false;
  int fd_ = -1;
  X509KeyPair key_pair_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// Opens one listener on the first Init and keeps it; concurrent first calls open one. Every later
// call does nothing and returns what the first returned, whatever its address (a failed first
// call stays failed: the process never gets a control API listener).
class ListenerOnce {
 public:
  Status Init(std::string_view address);
  // The listener, or null before a successful Init.
  const CustomListener* get() const;

 private:
  std::once_flag once_;
  Status status_;
  std::unique_ptr<CustomListener> listener_;
  std::atomic<const CustomListener*> published_{nullptr};
};

// The process-wide listener of the control API (a ListenerOnce).
Status InitClientListener(std::string_view address);
const CustomListener* ClientListener();

}  // namespace ph::agent
