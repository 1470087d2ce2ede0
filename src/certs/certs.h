#pragma once

// X.509 helpers on OpenSSL 3: keys, a self-signed CA, leaf certificates for DNS names and IP
// addresses, PEM texts and owner-only key files.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/result.h"

namespace ph::certs {

enum class KeyType {
  kEcP256,   // the default: small and fast
  kRsa2048,  // for peers that only take RSA
};

// 825 days: the longest validity current TLS clients accept for a leaf certificate.
inline constexpr int kDefaultLeafValidityDays = 825;
// Ten years for a local CA.
inline constexpr int kDefaultCaValidityDays = 3650;

// A private key. Movable, owns its OpenSSL object.
class Key {
 public:
  Key() = default;
  explicit Key(EVP_PKEY* pkey) : pkey_(pkey) {}
  EVP_PKEY* get() const { return pkey_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const;
  };
  std::unique_ptr<EVP_PKEY, Free> pkey_;
};

// A certificate. Movable, owns its OpenSSL object.
class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(X509* x509) : x509_(x509) {}
  X509* get() const { return x509_.get(); }

 private:
  struct Free {
    void operator()(X509* p) const;
  };
  std::unique_ptr<X509, Free> x509_;
};

Result<Key> GenerateKey(KeyType type = KeyType::kEcP256);

// A self-signed CA certificate (basic constraints CA:TRUE, key usage certificate and CRL signing).
Result<Certificate> CreateCaCertificate(const Key& key, std::string_view common_name,
                                        int valid_days = kDefaultCaValidityDays);

struct LeafOptions {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 texts
  int valid_days = kDefaultLeafValidityDays;
};

// A server certificate for `key` (subject alternative names from the options, extended key usage
// server authentication) signed by `issuer`/`issuer_key`, or self-signed when both are null.
// Fails on an IP address text that does not parse.
Result<Certificate> CreateLeafCertificate(const Key& key, const LeafOptions& options,
                                          const Certificate* issuer, const Key* issuer_key);

std::string CertificatePem(const Certificate& cert);
// PKCS #8 ("BEGIN PRIVATE KEY"), unencrypted.
std::string PrivateKeyPem(const Key& key);

Result<Key> ParsePrivateKeyPem(std::string_view pem);
Result<Certificate> ParseCertificatePem(std::string_view pem);

bool IsRegularFile(const std::string& path);
// The whole text of a certificate or key file (at most 1 MiB); errors name the path.
Result<std::string> ReadPemFile(const std::string& path);

// Writes `content` to `path` through a temporary file in the same directory that is created with
// `mode` (0600 for keys) and renamed over `path`, so a reader never sees a partial file.
Status WriteFile(const std::string& path, std::string_view content, unsigned mode);

// The error `what`, with OpenSSL's first queued error appended (the queue is cleared).
Error OpenSslError(std::string_view what);
// Adds one extension given in OpenSSL's configuration syntax, issued by `issuer` (fixed texts
// only, never outside input).
Status AddExtension(X509* cert, X509* issuer, int nid, const char* value);

}  // namespace ph::certs
