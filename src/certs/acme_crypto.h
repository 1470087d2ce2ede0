#pragma once

// The cryptographic pieces of an ACME client (RFC 8555) with the TLS-ALPN-01 challenge
// (RFC 8737): JSON Web Key thumbprints (RFC 7638), flattened JWS requests signed ES256
// (RFC 7515 / RFC 7518), key authorizations and the challenge certificate. Pure functions of
// their inputs; no network and no files.

#include <optional>
#include <string>
#include <string_view>

#include "certs/certs.h"
#include "net/result.h"

namespace ph::certs {

// Base64url without padding (RFC 4648 section 5), as JOSE uses it.
std::string Base64Url(std::string_view data);

// The public JWK of a P-256 key: {"crv":"P-256","kty":"EC","x":...,"y":...}, members in
// lexicographic order without white space (the form RFC 7638 hashes). Fails for other keys.
Result<std::string> EcPublicJwk(const Key& key);

// RFC 7638 thumbprint (base64url of SHA-256 over the canonical JWK).
Result<std::string> JwkThumbprint(const Key& key);

// "<token>.<thumbprint>" (RFC 8555 section 8.1).
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);

// A flattened JWS of `payload` (empty for POST-as-GET) for `url`, signed ES256 with the P-256
// `account_key`; the protected header carries "kid" when `kid` is set, else the public "jwk".
Result<std::string> SignAcmeRequest(const Key& account_key, std::string_view nonce,
                                    std::string_view url, std::string_view payload,
                                    const std::optional<std::string>& kid);

// A certificate signing request for `domain` (its only subject alternative name, also the
// subject common name) signed SHA-256 with `key`, in DER as RFC 8555's "csr" field wants it.
Result<std::string> CreateCsrDer(const Key& key, std::string_view domain);

// The self-signed certificate answering a TLS-ALPN-01 challenge for `domain` (RFC 8737 section 3):
// `domain` as its only subject alternative name and the critical acmeIdentifier extension
// (1.3.6.1.5.5.7.1.31) holding the SHA-256 digest of `key_authorization`.
Result<Certificate> CreateTlsAlpn01Certificate(const Key& key, std::string_view domain,
                                               std::string_view key_authorization);

}  // namespace ph::certs
