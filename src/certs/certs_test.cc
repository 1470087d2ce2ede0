#include "certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ph::certs {
namespace {

// Verifies `leaf` against `ca` the way a TLS client does for a server certificate.
bool VerifiesAgainst(const Certificate& leaf, const Certificate& ca) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(CertsTest, LeafSignedByCaVerifiesForItsNamesOnly) {
  auto ca_key = GenerateKey();
  ASSERT_TRUE(ca_key.ok());
  auto ca = CreateCaCertificate(*ca_key, "porthop test CA");
  ASSERT_TRUE(ca.ok()) << ca.error().message;
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  LeafOptions options;
  options.common_name = "localhost";
  options.dns_names = {"localhost"};
  options.ip_addresses = {"127.0.0.1", "::1"};
  auto leaf = CreateLeafCertificate(*key, options, &*ca, &*ca_key);
  ASSERT_TRUE(leaf.ok()) << leaf.error().message;

  // Through PEM and back, as the files carry them.
  auto parsed = ParseCertificatePem(CertificatePem(*leaf));
  ASSERT_TRUE(parsed.ok());
  auto parsed_ca = ParseCertificatePem(CertificatePem(*ca));
  ASSERT_TRUE(parsed_ca.ok());
  EXPECT_TRUE(VerifiesAgainst(*parsed, *parsed_ca));
  EXPECT_FALSE(VerifiesAgainst(*parsed_ca, *parsed)) << "a leaf is no CA";

  EXPECT_EQ(X509_check_host(parsed->get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(parsed->get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(parsed->get(), "::1", 0), 1);
  EXPECT_NE(X509_check_host(parsed->get(), "example.com", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(parsed->get(), "10.0.0.1", 0), 1);

  auto other_ca_key = GenerateKey();
  auto other_ca = CreateCaCertificate(*other_ca_key, "other");
  EXPECT_FALSE(VerifiesAgainst(*parsed, *other_ca));

  std::string key_pem = PrivateKeyPem(*key);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "PKCS #8";
  auto parsed_key = ParsePrivateKeyPem(key_pem);
  ASSERT_TRUE(parsed_key.ok());
  EXPECT_EQ(X509_check_private_key(parsed->get(), parsed_key->get()), 1);
}

TEST(CertsTest, SelfSignedRsaAndBadInput) {
  auto key = GenerateKey(KeyType::kRsa2048);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  LeafOptions options;
  options.common_name = "agent";
  options.ip_addresses = {"127.0.0.1"};
  auto cert = CreateLeafCertificate(*key, options, nullptr, nullptr);
  ASSERT_TRUE(cert.ok()) << cert.error().message;
  EXPECT_EQ(X509_check_private_key(cert->get(), key->get()), 1);
  EXPECT_EQ(X509_verify(cert->get(), key->get()), 1) << "signed by its own key";

  options.ip_addresses = {"300.1.1.1"};
  auto bad = CreateLeafCertificate(*key, options, nullptr, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid IP address \"300.1.1.1\"");
  EXPECT_FALSE(ParseCertificatePem("not a certificate").ok());
  EXPECT_FALSE(ParsePrivateKeyPem("").ok());
}

TEST(CertsTest, WriteFileReplacesAtomicallyWithTheGivenMode) {
  auto dir = std::filesystem::temp_directory_path() / ("ph-certs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "key.pem").string();
  ASSERT_TRUE(WriteFile(path, "old", 0644).ok());
  ASSERT_TRUE(WriteFile(path, "secret", 0600).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "secret");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temp left";

  Status missing = WriteFile((dir / "no" / "such" / "dir").string(), "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ph::certs
