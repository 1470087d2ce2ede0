#pragma once

// Certificates of the agent's TLS endpoints that come from a directory: a pair supplied by the
// user ("<host>.crt", "<host>.key") or, when that pair is absent, a self-signed pair the agent
// generates once ("<host>_generated.crt", "<host>_generated.key") and reuses afterwards.
//
// Generated private keys are written owner-only (0600), through a temporary file renamed into
// place, into a directory created owner-only (0700). No key material is ever put into an error
// text or a log line; errors name the file that failed.

#include <memory>
#include <string>

#include "net/result.h"
#include "net/tls.h"

namespace ph::certs {

// One year: the validity of a generated certificate. It is never renewed; removing the generated
// pair makes the next start write a new one.
inline constexpr int kGeneratedCertValidityDays = 365;

// The four file names for `host` (the BaseDomain setting when `host` is empty).
struct SslCertFiles {
  std::string cert;            // "<dir>/<host>.crt"
  std::string key;             // "<dir>/<host>.key"
  std::string generated_cert;  // "<dir>/<host>_generated.crt"
  std::string generated_key;   // "<dir>/<host>_generated.key"
};
SslCertFiles SslCertFileNames(const std::string& dir, const std::string& host);

// Writes a new self-signed pair for `host` (the BaseDomain setting when empty) to
// "<host>_generated.crt" / "<host>_generated.key" in `dir`, creating `dir` and its missing parents
// (0700). The certificate: RSA 2048, a random 128-bit serial number, subject and issuer with
// organisation = host and no common name, valid for kGeneratedCertValidityDays from now, key usage
// digital signature and key encipherment, extended key usage server authentication, not a CA,
// no subject alternative names, signed SHA-256 with RSA. The key: PKCS #8 "PRIVATE KEY", 0600.
// Creates `dir` and its missing parents owner-only (0700); an existing directory is left as it
// is, a path that exists and is not a directory is an error.
Status MakeOwnerOnlyDirs(const std::string& dir);

Status GenerateSSLCert(const std::string& dir, const std::string& host);

// The server TLS configuration for `host` (the BaseDomain setting when empty) from `dir`: the
// supplied pair when both files exist as regular files, else the generated pair (generated first
// when either file is missing). No application protocols are offered (clients speak HTTP/1.1).
// A file that cannot be read or parsed, or a key that does not match, fails with the path named.
Result<std::shared_ptr<const net::TlsConfig>> GetSslTLSConfig(const std::string& dir,
                                                              const std::string& host);

}  // namespace ph::certs
