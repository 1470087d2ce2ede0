#include "certs/ssl_config.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/certs.h"
#include "net/settings.h"

namespace ph::certs {

namespace {

constexpr int kSerialBits = 128;
constexpr long kSecondsPerDay = 86400;

std::string HostOrBaseDomain(const std::string& host) {
  return host.empty() ? settings::BaseDomain() : host;
}

Result<Certificate> SelfSigned(const Key& key, const std::string& organisation) {
  Certificate cert(X509_new());
  X509* x = cert.get();
  if (!x || !X509_set_version(x, X509_VERSION_3)) return OpenSslError("new certificate");
  BIGNUM* serial = BN_new();
  bool serial_ok = serial && BN_rand(serial, kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
                   BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  if (!serial_ok) return OpenSslError("certificate serial");
  if (!X509_gmtime_adj(X509_getm_notBefore(x), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), kGeneratedCertValidityDays * kSecondsPerDay)) {
    return OpenSslError("certificate validity");
  }
  X509_NAME* name = X509_get_subject_name(x);
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(organisation.data()),
                                  static_cast<int>(organisation.size()), -1, 0) ||
      !X509_set_issuer_name(x, name)) {
    return OpenSslError("certificate subject");
  }
  if (!X509_set_pubkey(x, key.get())) return OpenSslError("certificate key");
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    if (Status s = AddExtension(x, x, nid, value); !s.ok()) return s.error();
  }
  if (!X509_sign(x, key.get(), EVP_sha256())) return OpenSslError("sign certificate");
  return cert;
}

}  // namespace

Status MakeOwnerOnlyDirs(const std::string& dir) {
  if (dir.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error("mkdir " + dir + ": not a directory");
  }
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error("mkdir " + built.string() + ": " + std::strerror(errno));
    }
  }
  return Status::Ok();
}

SslCertFiles SslCertFileNames(const std::string& dir, const std::string& host) {
  std::string h = HostOrBaseDomain(host);
  auto in_dir = [&](const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
  };
  return SslCertFiles{in_dir(h + ".crt"), in_dir(h + ".key"), in_dir(h + "_generated.crt"),
                      in_dir(h + "_generated.key")};
}

Status GenerateSSLCert(const std::string& dir, const std::string& host) {
  std::string h = HostOrBaseDomain(host);
  SslCertFiles files = SslCertFileNames(dir, h);
  Result<Key> key = GenerateKey(KeyType::kRsa2048);
  if (!key.ok()) return key.error();
  Result<Certificate> cert = SelfSigned(*key, h);
  if (!cert.ok()) return cert.error();
  std::string cert_pem = CertificatePem(*cert);
  std::string key_pem = PrivateKeyPem(*key);
  if (cert_pem.empty() || key_pem.empty()) return OpenSslError("encode generated certificate");
  if (Status s = MakeOwnerOnlyDirs(dir); !s.ok()) return s;
  if (Status s = WriteFile(files.generated_cert, cert_pem, 0644); !s.ok()) return s;
  return WriteFile(files.generated_key, key_pem, 0600);
}

Result<std::shared_ptr<const net::TlsConfig>> GetSslTLSConfig(const std::string& dir,
                                                              const std::string& host) {
  std::string h = HostOrBaseDomain(host);
  SslCertFiles files = SslCertFileNames(dir, h);
  std::string cert_path = files.cert;
  std::string key_path = files.key;
  if (!IsRegularFile(cert_path) || !IsRegularFile(key_path)) {
    cert_path = files.generated_cert;
    key_path = files.generated_key;
    if (!IsRegularFile(cert_path) || !IsRegularFile(key_path)) {
      if (Status s = GenerateSSLCert(dir, h); !s.ok()) return s.error();
    }
  }
  Result<std::string> cert_pem = ReadPemFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.error();
  if (Result<Certificate> c = ParseCertificatePem(*cert_pem); !c.ok()) {
    return Error("certificate " + cert_path + ": not a PEM certificate");
  }
  Result<std::string> key_pem = ReadPemFile(key_path);
  if (!key_pem.ok()) return key_pem.error();
  if (Result<Key> k = ParsePrivateKeyPem(*key_pem); !k.ok()) {
    return Error("key " + key_path + ": not a PEM private key");
  }
  auto config = net::NewServerTlsConfig(*cert_pem, *key_pem);
  if (!config.ok()) {
    return Error("certificate " + cert_path + " with key " + key_path + ": " +
                 config.error().message);
  }
  return config;
}

}  // namespace ph::certs
