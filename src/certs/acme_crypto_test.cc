/*
 * Checks the ACME helpers against OpenSSL and a JSON parser instead of stored outputs. Keys are
 * generated for each test that needs one, so signatures and thumbprints differ between runs and
 * the tests compare properties: the encoded public point, signature validity, header members and
 * extension bytes. FromBase64Url and VerifiesWith undo the encodings that the code under test
 * applies.
 */
#include "certs/acme_crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "net/encoding.h"

namespace ph::certs {
namespace {

// Restores the standard alphabet and the padding before decoding, so "Zg" becomes "Zg==". Bad
// input records a test failure and yields an empty string, which lets the calling test carry on
// without reading a failed Result.
std::string FromBase64Url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  Result<std::string> out = Base64Decode(text);
  EXPECT_TRUE(out.ok()) << text;
  return out.ok() ? *out : "";
}

TEST(AcmeCryptoTest, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  // Lengths zero to three cover each padding case. The last input, FB FF, splits into the six-bit
  // values 62, 63 and 60, so it exercises both replaced characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Url(in), out) << out;
}

TEST(AcmeCryptoTest, JwkNamesThePublicPointAndOnlyP256KeysAreAccepted) {
  auto key = GenerateKey(KeyType::kEcP256);
  ASSERT_TRUE(key.ok());
  auto jwk_text = EcPublicJwk(*key);
  ASSERT_TRUE(jwk_text.ok());
  EXPECT_EQ(jwk_text->find(' '), std::string::npos);
  EXPECT_EQ(jwk_text->rfind("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u) << *jwk_text;
  auto jwk = nlohmann::json::parse(*jwk_text);
  // An uncompressed EC point is the byte 04 followed by x and y, 65 bytes here. Comparing it with
  // OpenSSL's own encoding also catches a coordinate that lost its leading zeros.
  std::string point = "\x04" + FromBase64Url(jwk["x"]) + FromBase64Url(jwk["y"]);
  unsigned char pub[65];
  size_t pub_len = 0;
  ASSERT_TRUE(EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub),
                                              &pub_len));
  EXPECT_EQ(point, std::string(reinterpret_cast<char*>(pub), pub_len));

  auto thumbprint = JwkThumbprint(*key);
  ASSERT_TRUE(thumbprint.ok());
  EXPECT_EQ(thumbprint->size(), 43u) << "SHA-256, base64url without padding";
  EXPECT_EQ(KeyAuthorization("tok", *thumbprint), "tok." + *thumbprint);

  auto rsa = GenerateKey(KeyType::kRsa2048);
  ASSERT_TRUE(rsa.ok());
  EXPECT_FALSE(JwkThumbprint(*rsa).ok());
  // Passing no kid matters: that is the branch in which signing calls EcPublicJwk, which refuses
  // the RSA key.
  EXPECT_FALSE(SignAcmeRequest(*rsa, "n", "u", "", std::nullopt).ok());
}

// True when `jws` carries a valid ES256 signature by `key` over its protected header and payload.
bool VerifiesWith(const nlohmann::json& jws, const Key& key) {
  // The input is rebuilt from the encoded strings as they stand in the message, since those are
  // what was signed.
  std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
  std::string raw = FromBase64Url(jws["signature"]);
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // sig takes over both numbers, so freeing sig releases them too. The halves are r at offset 0
  // and s at offset 32.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies DER signatures, so this reverses the conversion at the end of
  // SignAcmeRequest.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

TEST(AcmeCryptoTest, SignedRequestsVerifyAndCarryJwkOrKid) {
  auto key = GenerateKey(KeyType::kEcP256);
  // The second key proves that VerifiesWith can fail, and that a signature is tied to its key.
  auto other = GenerateKey(KeyType::kEcP256);
  ASSERT_TRUE(key.ok() && other.ok());
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> kid;
  };
  const Case cases[] = {
      {"new account with jwk", R"({"termsOfServiceAgreed":true})", std::nullopt},
      {"POST-as-GET with kid", "", "https://ca.test/acct/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = SignAcmeRequest(*key, "nonce-1", "https://ca.test/new", c.payload, c.kid);
    ASSERT_TRUE(text.ok()) << text.error().message;
    auto jws = nlohmann::json::parse(*text);
    EXPECT_TRUE(VerifiesWith(jws, *key));
    EXPECT_FALSE(VerifiesWith(jws, *other));
    EXPECT_EQ(FromBase64Url(jws["payload"]), c.payload);
    auto header = nlohmann::json::parse(FromBase64Url(jws["protected"]));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new");
    if (c.kid) {
      EXPECT_EQ(header["kid"], *c.kid);
      EXPECT_FALSE(header.contains("jwk"));
    } else {
      EXPECT_FALSE(header.contains("kid"));
      // Both sides are compact with sorted members, so the text can be compared directly.
      EXPECT_EQ(header["jwk"].dump(), *EcPublicJwk(*key));
    }
  }
}

TEST(AcmeCryptoTest, ChallengeCertificateCarriesTheDigestInACriticalAcmeIdentifier) {
  auto key = GenerateKey(KeyType::kEcP256);
  ASSERT_TRUE(key.ok());
  const std::string key_auth = "token-abc.thumbprint-xyz";
  auto cert = CreateTlsAlpn01Certificate(*key, "app.example.test", key_auth);
  ASSERT_TRUE(cert.ok()) << cert.error().message;
  X509* x = cert->get();
  EXPECT_EQ(X509_verify(x, key->get()), 1) << "signed after the extension was added";
  EXPECT_EQ(X509_check_host(x, "app.example.test", 0, 0, nullptr), 1);
  // The check returns 0 for a mismatch and a negative value for an error, so anything but 1 counts
  // as no match.
  EXPECT_NE(X509_check_host(x, "other.example.test", 0, 0, nullptr), 1);

  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int index = X509_get_ext_by_OBJ(x, oid, -1);
  ASN1_OBJECT_free(oid);
  // A missing extension gives -1, and the test has to stop before using that as an index.
  ASSERT_GE(index, 0);
  // The extension still belongs to the certificate, so it isn't freed here.
  X509_EXTENSION* ext = X509_get_ext(x, index);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    static_cast<size_t>(ASN1_STRING_length(data)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_auth.data()), key_auth.size(), digest);
  // DER OCTET STRING of 32 bytes: tag 0x04, length 0x20, the digest.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32));
}

}  // namespace
}  // namespace ph::certs
