#include "agent/listener.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>

#include "http/server.h"
#include "net/settings.h"
#include "net/stream.h"

namespace ph::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using certs::OpenSslError;

Status AddNameEntry(X509_NAME* name, const char* field, std::string_view value) {
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0)) {
    return OpenSslError("certificate subject");
  }
  return Status::Ok();
}

// `now` plus whole calendar years, in UTC.
std::time_t AddYears(std::time_t now, int years) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

// "host:port" for listening: the last ':' separates the port; brackets around an IPv6 host are
// dropped; an empty host means every interface.
Result<std::pair<std::string, uint16_t>> ParseListenAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error("listen tcp " + address + ": address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Error("listen tcp " + address + ": address " + address + ": invalid port");
  }
  return std::make_pair(host, static_cast<uint16_t>(std::stoul(port)));
}

}  // namespace

Result<X509KeyPair> GenX509KeyPair(std::string_view base_domain, std::time_t now) {
  auto key = certs::GenerateKey(certs::KeyType::kRsa2048);
  if (!key.ok()) return key.error();
  certs::Certificate cert(X509_new());
  X509* x = cert.get();
  if (!x || !X509_set_version(x, X509_VERSION_3)) return OpenSslError("new certificate");
  if (!ASN1_INTEGER_set_int64(X509_get_serialNumber(x), static_cast<int64_t>(now))) {
    return OpenSslError("certificate serial");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(x), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), AddYears(now, kCertValidityYears))) {
    return OpenSslError("certificate validity");
  }
  X509_NAME* name = X509_get_subject_name(x);
  for (auto [field, value] : {std::pair<const char*, std::string_view>{"C", kCertCountry},
                              {"O", base_domain},
                              {"OU", kCertOrganizationalUnit},
                              {"CN", base_domain}}) {
    if (Status s = AddNameEntry(name, field, value); !s.ok()) return s.error();
  }
  if (!X509_set_issuer_name(x, name)) return OpenSslError("certificate issuer");
  if (!X509_set_pubkey(x, key->get())) return OpenSslError("certificate key");
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"},
        std::pair{NID_ext_key_usage, "serverAuth"}}) {
    if (Status s = certs::AddExtension(x, x, nid, value); !s.ok()) return s.error();
  }
  ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
  bool ski_ok = ski != nullptr &&
                ASN1_OCTET_STRING_set(ski, kCertSubjectKeyId.data(),
                                      static_cast<int>(kCertSubjectKeyId.size())) &&
                X509_add1_ext_i2d(x, NID_subject_key_identifier, ski, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_OCTET_STRING_free(ski);
  if (!ski_ok) return OpenSslError("certificate subject key identifier");
  if (!X509_sign(x, key->get(), EVP_sha256())) return OpenSslError("sign certificate");
  return X509KeyPair{std::move(*key), std::move(cert)};
}

Result<HostPort> SplitLocalAddress(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return Error(std::string(kLocalAddressParseError));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos) return Error(std::string(kLocalAddressParseError));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return Error(std::string(kLocalAddressParseError));
  }
  int value = std::stoi(std::string(port));
  if (value > 65535) return Error(std::string(kLocalAddressParseError));
  return HostPort{std::string(host), value};
}

Result<std::unique_ptr<CustomListener>> CustomListener::Listen(std::string address) {
  std::unique_ptr<CustomListener> listener(new CustomListener());
  listener->given_local_address_ = address;
  if (address.empty()) address = std::string(kDefaultAgentAPIAddress);
  auto host_port = ParseListenAddress(address);
  if (!host_port.ok()) return host_port.error();

  auto pair = GenX509KeyPair(settings::BaseDomain(), std::time(nullptr));
  if (!pair.ok()) return pair.error();
  listener->key_pair_ = std::move(*pair);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3);
  if (SSL_CTX_use_certificate(tls->native_handle(), listener->key_pair_.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls->native_handle(), listener->key_pair_.key.get()) != 1) {
    return OpenSslError("agent api TLS settings");
  }
  http::SelectHttp11Alpn(*tls);
  listener->tls_ = std::move(tls);

  // Opened on a private loop only to bind and listen; the socket then lives on as a plain
  // descriptor that every server duplicates into an acceptor of its own executor.
  asio::io_context io;
  auto acceptor = http::ListenTcp(io.get_executor(), host_port->first, host_port->second);
  if (!acceptor.ok()) return acceptor.error();
  boost::system::error_code ec;
  tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  listener->local_address_ = net::Address{"tcp", local.address(), local.port()}.ToString();
  listener->v6_ = local.address().is_v6();
  listener->fd_ = acceptor->release(ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  return listener;
}

CustomListener::~CustomListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<HostPort> CustomListener::LocalAddress() const { return SplitLocalAddress(local_address_); }

Result<tcp::acceptor> CustomListener::Acceptor(asio::any_io_executor executor) const {
  int fd = ::dup(fd_);
  if (fd < 0) return Error("agent api listener: " + std::string(std::strerror(errno)));
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(v6_ ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error("agent api listener: " + ec.message());
  }
  return acceptor;
}

Status ListenerOnce::Init(std::string_view address) {
  std::call_once(once_, [&] {
    auto listener = CustomListener::Listen(std::string(address));
    if (!listener.ok()) {
      status_ = listener.error();
      return;
    }
    listener_ = std::move(*listener);
    published_.store(listener_.get(), std::memory_order_release);
  });
  return status_;
}

const CustomListener* ListenerOnce::get() const {
  return published_.load(std::memory_order_acquire);
}

namespace {
ListenerOnce& GlobalListener() {
  // Never destroyed: the control API serves on it until the process ends.
  static ListenerOnce* once = new ListenerOnce();
  return *once;
}
}  // namespace

Status InitClientListener(std::string_view address) { return GlobalListener().Init(address); }

const CustomListener* ClientListener() { return GlobalListener().get(); }

}  // namespace ph::agent
