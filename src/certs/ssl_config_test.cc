#include "certs/ssl_config.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/certs.h"
#include "net/settings.h"

namespace ph::certs {
namespace {

namespace fs = std::filesystem;

class SslConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ssl_config_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // DER of the certificate a server configuration presents.
  static std::string PresentedDer(const net::TlsConfig& config) {
    X509* x = SSL_CTX_get0_certificate(config.ctx());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }
  static std::string FileDer(const std::string& path) {
    auto cert = ParseCertificatePem(Read(path));
    EXPECT_TRUE(cert.ok()) << path;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert->get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }
  // A supplied pair for `host`, as a user would put it in the directory (any valid pair).
  void WriteSuppliedPair(const std::string& dir, const std::string& host) {
    auto key = GenerateKey();
    ASSERT_TRUE(key.ok());
    LeafOptions options;
    options.dns_names = {host};
    auto cert = CreateLeafCertificate(*key, options, nullptr, nullptr);
    ASSERT_TRUE(cert.ok());
    SslCertFiles files = SslCertFileNames(dir, host);
    Write(files.cert, CertificatePem(*cert));
    Write(files.key, PrivateKeyPem(*key));
  }

  std::string root_;
};

TEST_F(SslConfigTest, GeneratedCertificateHasTheDocumentedShapeAndOwnerOnlyKey) {
  const std::string dir = root_ + "/a/b/certs";
  ASSERT_TRUE(GenerateSSLCert(dir, "example.test").ok());
  SslCertFiles files = SslCertFileNames(dir, "example.test");
  EXPECT_EQ(files.generated_cert, dir + "/example.test_generated.crt");
  EXPECT_EQ(files.generated_key, dir + "/example.test_generated.key");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(root_ + "/a"), 0700u);
  EXPECT_EQ(Mode(files.generated_key), 0600u);
  // Nothing but the two files (no temporary file left behind).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  std::string key_pem = Read(files.generated_key);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "PKCS #8";
  std::string cert_pem = Read(files.generated_cert);
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  auto cert = ParseCertificatePem(cert_pem);
  auto key = ParsePrivateKeyPem(key_pem);
  ASSERT_TRUE(cert.ok());
  ASSERT_TRUE(key.ok());
  X509* x = cert->get();

  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  EXPECT_EQ(X509_check_private_key(x, key->get()), 1);
  EXPECT_EQ(X509_verify(x, key->get()), 1) << "self-signed";
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);

  char org[256] = {};
  EXPECT_GT(
      X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof(org)),
      0);
  EXPECT_STREQ(org, "example.test");
  EXPECT_EQ(X509_NAME_get_index_by_NID(X509_get_subject_name(x), NID_commonName, -1), -1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  EXPECT_NE(X509_check_host(x, "example.test", 0, 0, nullptr), 1)
      << "names the host only as its organisation";

  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));

  int days = 0, seconds = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)));
  EXPECT_EQ(days, 365);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x)), 0) << "valid from now";

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
}

// Which pair the configuration presents, by which files are in the directory.
struct ChoiceCase {
  const char* name;
  bool supplied_cert, supplied_key, generated_before;
  bool expect_supplied;
};

TEST_F(SslConfigTest, SuppliedPairWinsOnlyWhenBothFilesExist) {
  const ChoiceCase cases[] = {
      {"empty directory: generated", false, false, false, false},
      {"both supplied", true, true, false, true},
      {"both supplied beside a generated pair", true, true, true, true},
      {"certificate only: generated", true, false, false, false},
      {"key only: generated pair reused", false, true, true, false},
  };
  const std::string host = "example.test";
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + std::to_string(&c - cases);
    fs::create_directories(dir);
    SslCertFiles files = SslCertFileNames(dir, host);
    std::string generated_before;
    if (c.generated_before) {
      ASSERT_TRUE(GenerateSSLCert(dir, host).ok());
      generated_before = Read(files.generated_cert);
    }
    WriteSuppliedPair(dir, host);
    if (!c.supplied_cert) fs::remove(files.cert);
    if (!c.supplied_key) fs::remove(files.key);

    auto config = GetSslTLSConfig(dir, host);
    ASSERT_TRUE(config.ok()) << config.error().message;
    std::string presented = PresentedDer(**config);
    if (c.expect_supplied) {
      EXPECT_EQ(presented, FileDer(files.cert));
    } else {
      EXPECT_EQ(presented, FileDer(files.generated_cert));
      if (c.generated_before) EXPECT_EQ(Read(files.generated_cert), generated_before);
    }
    // A second start reuses what the first one chose or wrote.
    auto again = GetSslTLSConfig(dir, host);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(PresentedDer(**again), presented);
  }
}

TEST_F(SslConfigTest, EmptyHostMeansTheBaseDomain) {
  SslCertFiles files = SslCertFileNames("d", "");
  EXPECT_EQ(files.cert, "d/" + settings::BaseDomain() + ".crt");
  EXPECT_EQ(files.generated_key, "d/" + settings::BaseDomain() + "_generated.key");
}

TEST_F(SslConfigTest, UnusableFilesFailNamingTheFileAndNoKeyMaterial) {
  const std::string host = "example.test";
  struct Broken {
    const char* name;
    bool break_cert;  // else the key
    std::string content;
  };
  const Broken cases[] = {
      {"certificate not PEM", true, "not a certificate\n"},
      {"key not PEM", false, "not a key\n"},
      {"key of another pair", false, ""},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + std::to_string(&c - cases);
    fs::create_directories(dir);
    WriteSuppliedPair(dir, host);
    SslCertFiles files = SslCertFileNames(dir, host);
    const std::string supplied_key = Read(files.key);
    std::string content = c.content;
    if (content.empty()) {
      auto other = GenerateKey();
      content = PrivateKeyPem(*other);
    }
    Write(c.break_cert ? files.cert : files.key, content);
    auto config = GetSslTLSConfig(dir, host);
    ASSERT_FALSE(config.ok());
    const std::string& msg = config.error().message;
    EXPECT_NE(msg.find(c.break_cert ? files.cert : files.key), std::string::npos) << msg;
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
    for (const std::string& key_pem : {supplied_key, Read(files.key)}) {
      if (key_pem.size() > 70)
        EXPECT_EQ(msg.find(key_pem.substr(30, 40)), std::string::npos) << msg;
    }
  }
}

TEST_F(SslConfigTest, GenerationFailsWhenTheDirectoryCannotBeMade) {
  Write(root_ + "/file", "x");
  Status s = GenerateSSLCert(root_ + "/file/certs", "example.test");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find(root_ + "/file"), std::string::npos) << s.error().message;
}

}  // namespace
}  // namespace ph::certs
