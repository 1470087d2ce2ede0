/*
 * Builds the signed messages and certificates an ACME client needs from an OpenSSL key and a few
 * strings. EcPublicJwk is the common root of the account side: JwkThumbprint hashes its text, and
 * SignAcmeRequest embeds it when the request has no kid, so both describe the key in the same
 * form. The CSR and the challenge certificate are assembled from OpenSSL objects instead, the
 * certificate starting from CreateLeafCertificate. Failures come back as errors in the Result, and
 * the OpenSSL objects allocated on the way are released before returning.
 */
#include "certs/acme_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "net/encoding.h"

namespace ph::certs {

namespace {

// P-256 coordinates and ES256 signature halves are 32 bytes each (RFC 7518 section 3.4).
constexpr size_t kP256FieldBytes = 32;
// A challenge certificate only has to live through the validation.
constexpr int kChallengeValidityDays = 7;
constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// The big-endian bytes of the key parameter `name`, left-padded to `width`.
Result<std::string> KeyParam(const Key& key, const char* name, size_t width) {
  // Must start as null: OpenSSL then allocates the number itself, and this function has to free
  // it.
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key.get(), name, &bn)) return OpenSslError("key parameter");
  std::string out(width, '\0');
  // A BIGNUM drops leading zero bytes, so about one coordinate in 256 would come out as 31 bytes
  // or fewer. The padded form still gives `width` bytes, and returns -1 if the number doesn't fit.
  int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width));
  BN_free(bn);
  if (ok < 0) return OpenSslError("key parameter");
  return out;
}

// The key type is checked first because only then is a group name expected. OpenSSL reports the
// P-256 curve under the name "prime256v1", so that is the string to compare with, even for a key
// generated as "P-256".
bool IsP256(const Key& key) {
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                        &len) &&
         std::string_view(group, len) == "prime256v1";
}

}  // namespace

std::string Base64Url(std::string_view data) {
  std::string text = Base64Encode(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  // The two characters that have a meaning in URLs are swapped one for one, so the length stays
  // the same. Bytes FB FF encode as "+/8=", lose the padding and end as "-_8".
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<std::string> EcPublicJwk(const Key& key) {
  if (!IsP256(key)) return Error("account key: not a P-256 key");
  Result<std::string> x = KeyParam(key, OSSL_PKEY_PARAM_EC_PUB_X, kP256FieldBytes);
  if (!x.ok()) return x;
  Result<std::string> y = KeyParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, kP256FieldBytes);
  if (!y.ok()) return y;
  // Written by hand: the member order and the absence of white space are part of the format.
  return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + Base64Url(*x) + "\",\"y\":\"" +
         Base64Url(*y) + "\"}";
}

Result<std::string> JwkThumbprint(const Key& key) {
  Result<std::string> jwk = EcPublicJwk(key);
  if (!jwk.ok()) return jwk;
  // The raw 32-byte digest is encoded, not its hex form, which gives 43 characters.
  return Base64Url(Sha256(*jwk));
}

std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  return std::string(token) + "." + std::string(thumbprint);
}

Result<std::string> SignAcmeRequest(const Key& account_key, std::string_view nonce,
                                    std::string_view url, std::string_view payload,
                                    const std::optional<std::string>& kid) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (kid) {
    header["kid"] = *kid;
  } else {
    Result<std::string> jwk = EcPublicJwk(account_key);
    if (!jwk.ok()) return jwk;
    // Parsed so that the header holds a nested object and not a quoted string. The json type sorts
    // its keys, so the members keep the order EcPublicJwk wrote them in.
    header["jwk"] = nlohmann::json::parse(*jwk);
  }
  // The encoded header is made once and used both in the signing input and in the output. The
  // signature covers this exact text, so serializing the header a second time in another form
  // would invalidate it.
  std::string protected64 = Base64Url(header.dump());
  std::string payload64 = Base64Url(payload);
  std::string signing_input = protected64 + "." + payload64;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t der_len = 0;
  // Signing takes two calls: the first, without a buffer, only reports the largest possible size,
  // and the second writes the signature and lowers der_len to the real length. DER lengths vary,
  // so the decoding below uses der_len and not der.size().
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, account_key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return OpenSslError("sign request");
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return OpenSslError("sign request");
  }
  // JWS carries r || s, each 32 bytes, instead of the DER sequence OpenSSL produces.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) return OpenSslError("sign request");
  std::string raw(2 * kP256FieldBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Both numbers still belong to sig, so they are copied out before it is freed. Padding keeps s
  // at offset 32 even when r has fewer significant bytes.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, kP256FieldBytes) >= 0 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + kP256FieldBytes, kP256FieldBytes) >= 0;
  ECDSA_SIG_free(sig);
  if (!ok) return OpenSslError("sign request");
  nlohmann::json jws = {
      {"protected", protected64}, {"payload", payload64}, {"signature", Base64Url(raw)}};
  return jws.dump();
}

Result<std::string> CreateCsrDer(const Key& key, std::string_view domain) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || !X509_REQ_set_version(req.get(), X509_REQ_VERSION_1)) return OpenSslError("csr");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The length is passed explicitly because a string_view need not end in a null byte.
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(domain.data()),
                                  static_cast<int>(domain.size()), -1, 0)) {
    return OpenSslError("csr subject");
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  bool ok = names && dns && text &&
            ASN1_STRING_set(text, domain.data(), static_cast<int>(domain.size()));
  if (ok) {
    // Ownership moves step by step: text goes to dns here, then dns goes to names. Each pointer is
    // set to null once handed over, so the shared cleanup below frees every object exactly once,
    // whichever step failed; the free functions accept null.
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    text = nullptr;
    ok = sk_GENERAL_NAME_push(names, dns) > 0;
    if (ok) dns = nullptr;
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The names are encoded into the extension, not taken over, so names is still freed below.
  X509_EXTENSION* san = ok ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
  ok = exts && san && sk_X509_EXTENSION_push(exts, san) > 0;
  if (ok) san = nullptr;
  ok = ok && X509_REQ_add_extensions(req.get(), exts);
  X509_EXTENSION_free(san);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ASN1_IA5STRING_free(text);
  GENERAL_NAME_free(dns);
  GENERAL_NAMES_free(names);
  if (!ok) return OpenSslError("csr names");
  if (!X509_REQ_set_pubkey(req.get(), key.get()) ||
      !X509_REQ_sign(req.get(), key.get(), EVP_sha256())) {
    return OpenSslError("sign csr");
  }
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return OpenSslError("encode csr");
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // i2d moves the pointer it is given past the written bytes, which is why a separate variable is
  // passed and der itself stays usable.
  if (i2d_X509_REQ(req.get(), &out) != len) return OpenSslError("encode csr");
  return der;
}

Result<Certificate> CreateTlsAlpn01Certificate(const Key& key, std::string_view domain,
                                               std::string_view key_authorization) {
  LeafOptions options;
  options.dns_names = {std::string(domain)};
  options.valid_days = kChallengeValidityDays;
  // Built unsigned-then-signed by CreateLeafCertificate; the extension is added and the
  // certificate signed again so the signature covers it.
  Result<Certificate> cert = CreateLeafCertificate(key, options, nullptr, nullptr);
  if (!cert.ok()) return cert;

  std::string digest = Sha256(key_authorization);
  ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
  unsigned char* encoded = nullptr;
  int encoded_len = -1;
  if (inner && ASN1_OCTET_STRING_set(inner, reinterpret_cast<const unsigned char*>(digest.data()),
                                     static_cast<int>(digest.size()))) {
    // An extension value is itself DER, so the digest is wrapped twice: this inner string is 04 20
    // plus 32 digest bytes, 34 in total, and becomes the content of the outer one. With encoded
    // null, OpenSSL allocates the buffer, which OPENSSL_free releases.
    encoded_len = i2d_ASN1_OCTET_STRING(inner, &encoded);
  }
  ASN1_OCTET_STRING_free(inner);
  if (encoded_len <= 0) return OpenSslError("acmeIdentifier");
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  // The 1 accepts only the dotted numeric form, so no registered name is looked up.
  ASN1_OBJECT* oid = OBJ_txt2obj(kAcmeIdentifierOid, 1);
  X509_EXTENSION* ext = nullptr;
  if (value && oid && ASN1_OCTET_STRING_set(value, encoded, encoded_len)) {
    ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, /*crit=*/1, value);
  }
  // The extension holds its own copies of the object id and value, so all inputs can go here, on
  // success and on failure.
  OPENSSL_free(encoded);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
  if (!ext) return OpenSslError("acmeIdentifier");
  int added = X509_add_ext(cert->get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (!added || !X509_sign(cert->get(), key.get(), EVP_sha256())) {
    return OpenSslError("acmeIdentifier");
  }
  return cert;
}

}  // namespace ph::certs
