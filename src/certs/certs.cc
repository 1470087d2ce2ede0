/*
 * Creates keys and X.509 certificates with OpenSSL, converts them to and from PEM, and reads and
 * writes the files that hold them. CA and leaf certificates share one path: NewCertificate fills
 * in the basic fields, AddExtension adds the extensions, and signing comes last because the
 * signature covers all that precedes it. OpenSSL failures are turned into Error values by
 * OpenSslError, which also empties the thread's error queue. File writes go through a temporary
 * file that replaces the target only once it is complete.
 */
#include "certs/certs.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ph::certs {

Error OpenSslError(std::string_view what) {
  // Takes the oldest queued error, usually the root cause, and discards the rest so that a later
  // failure doesn't report a stale one. With an empty queue the message is just `what`.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error(std::string(what) + ": " + buf);
}

Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where to look up derived values: "hash" is computed from the public
  // key of cert, and "keyid" is copied from issuer. The public key must therefore be set before
  // this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return OpenSslError("certificate extension");
  // The certificate stores a copy, so ext is freed whether or not this succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return OpenSslError("certificate extension");
  return Status::Ok();
}

namespace {

// 128 random bits: serial numbers that never repeat in practice (RFC 5280 allows up to 20 bytes).
constexpr int kSerialBits = 128;
// Certificates start an hour in the past so a peer whose clock is slightly behind accepts them.
constexpr long kBackdateSeconds = 3600;
constexpr long kSecondsPerDay = 86400;

// The free function is a template argument, so the deleter has no state and the smart pointer
// needs no stored function pointer.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the caller's BIO is
  // destroyed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A certificate with serial, validity, subject and public key set; signed by the caller.
Result<Certificate> NewCertificate(const Key& key, std::string_view common_name, int valid_days) {
  Certificate cert(X509_new());
  X509* x = cert.get();
  if (!x || !X509_set_version(x, X509_VERSION_3)) return OpenSslError("new certificate");
  BnPtr serial(BN_new());
  // A number whose top bit is set needs an extra zero byte in DER to stay positive, so the serial
  // takes at most 17 bytes.
  if (!serial || !BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x))) {
    return OpenSslError("certificate serial");
  }
  // Both times are offsets from now. With valid_days of 7 the certificate ends 604800 seconds from
  // now, and the backdated hour comes on top of that.
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -kBackdateSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), valid_days * kSecondsPerDay)) {
    return OpenSslError("certificate validity");
  }
  X509_NAME* name = X509_get_subject_name(x);
  if (!common_name.empty() &&
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.data()),
                                  static_cast<int>(common_name.size()), -1, 0)) {
    return OpenSslError("certificate subject");
  }
  if (!X509_set_pubkey(x, key.get())) return OpenSslError("certificate key");
  return cert;
}

Result<NamesPtr> AltNames(const LeafOptions& options) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSslError("subject alternative names");
  for (const auto& dns : options.dns_names) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Either allocation may have failed, and text isn't part of gen yet, so both are freed
    // separately; null is accepted.
    if (!gen || !text || !ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()))) {
      GENERAL_NAME_free(gen);
      ASN1_IA5STRING_free(text);
      return OpenSslError("subject alternative names");
    }
    GENERAL_NAME_set0_value(gen, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), gen);
  }
  for (const auto& ip : options.ip_addresses) {
    // Gives 4 bytes for an IPv4 address and 16 for IPv6, the binary form the extension needs. Text
    // that doesn't parse returns null; the queue is then cleared because the error names the bad
    // address itself.
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    if (!octets) {
      ERR_clear_error();
      return Error("invalid IP address \"" + ip + "\"");
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (!gen) {
      ASN1_OCTET_STRING_free(octets);
      return OpenSslError("subject alternative names");
    }
    GENERAL_NAME_set0_value(gen, GEN_IPADD, octets);
    sk_GENERAL_NAME_push(names.get(), gen);
  }
  return names;
}

}  // namespace

void Key::Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void Certificate::Free::operator()(X509* p) const { X509_free(p); }

Result<Key> GenerateKey(KeyType type) {
  // Any type other than kRsa2048 produces a P-256 key.
  EVP_PKEY* pkey = type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!pkey) return OpenSslError("generate key");
  return Key(pkey);
}

Result<Certificate> CreateCaCertificate(const Key& key, std::string_view common_name,
                                        int valid_days) {
  auto cert = NewCertificate(key, common_name, valid_days);
  if (!cert.ok()) return cert;
  X509* x = cert->get();
  // Copying the subject into the issuer marks the certificate as self-issued, so it has to follow
  // NewCertificate, which sets the subject.
  if (!X509_set_issuer_name(x, X509_get_subject_name(x))) return OpenSslError("certificate issuer");
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Status s = AddExtension(x, x, nid, value); !s.ok()) return s.error();
  }
  if (!X509_sign(x, key.get(), EVP_sha256())) return OpenSslError("sign certificate");
  return cert;
}

Result<Certificate> CreateLeafCertificate(const Key& key, const LeafOptions& options,
                                          const Certificate* issuer, const Key* issuer_key) {
  // Either both pointers are given or neither is. An issuer without its key would name a signer
  // that didn't sign.
  if ((issuer == nullptr) != (issuer_key == nullptr)) {
    return Error("leaf certificate: issuer and issuer key go together");
  }
  auto cert = NewCertificate(key, options.common_name, options.valid_days);
  if (!cert.ok()) return cert;
  X509* x = cert->get();
  // Without an issuer the certificate acts as its own signer, so its own subject becomes the
  // issuer name.
  X509* signer = issuer ? issuer->get() : x;
  if (!X509_set_issuer_name(x, X509_get_subject_name(signer))) {
    return OpenSslError("certificate issuer");
  }
  bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  // Key encipherment applies to RSA key exchange, where the peer encrypts to this key; an EC key
  // here only signs.
  const char* usage =
      rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature";
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_key_usage, usage},
        std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Status s = AddExtension(x, signer, nid, value); !s.ok()) return s.error();
  }
  if (issuer) {
    // Links the leaf to the issuer's subject key identifier. "always" makes this fail if the
    // issuer has none; certificates from CreateCaCertificate carry one.
    if (Status s = AddExtension(x, signer, NID_authority_key_identifier, "keyid:always"); !s.ok()) {
      return s.error();
    }
  }
  auto names = AltNames(options);
  if (!names.ok()) return names.error();
  // With no names the extension is left out, as an empty list isn't valid in it.
  if (sk_GENERAL_NAME_num(names->get()) > 0 &&
      !X509_add1_ext_i2d(x, NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT)) {
    return OpenSslError("subject alternative names");
  }
  EVP_PKEY* signing_key = issuer_key ? issuer_key->get() : key.get();
  if (!X509_sign(x, signing_key, EVP_sha256())) return OpenSslError("sign certificate");
  return cert;
}

std::string CertificatePem(const Certificate& cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Failure is reported as an empty string, not an Error, so callers have to test for it.
  if (!bio || !PEM_write_bio_X509(bio.get(), cert.get())) return "";
  return BioText(bio.get());
}

std::string PrivateKeyPem(const Key& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      !PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return "";
  }
  return BioText(bio.get());
}

Result<Key> ParsePrivateKeyPem(std::string_view pem) {
  // The BIO reads straight from pem without copying, which is fine because it is gone before this
  // function returns.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!pkey) return OpenSslError("parse private key");
  return Key(pkey);
}

Result<Certificate> ParseCertificatePem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Reads only the first certificate block, so for a chain the result is its first entry.
  X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!x) return OpenSslError("parse certificate");
  return Certificate(x);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts. A missing or unreachable path
  // gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> ReadPemFile(const std::string& path) {
  // 1 MiB: far above any certificate chain or key file; a larger file is not one.
  constexpr std::uintmax_t kMaxPemFileBytes = 1 << 20;
  // Tested before opening, because opening a named pipe could block until a writer appears.
  if (!IsRegularFile(path)) return Error("read " + path + ": not a regular file");
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Error("read " + path + ": " + ec.message());
  if (size > kMaxPemFileBytes) return Error("read " + path + ": file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": read error");
  return text.str();
}

Status WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  auto fail = [&](const std::string& step) {
    return Error(step + " " + path + ": " + std::strerror(errno));
  };
  // The temporary file sits in the same directory, so the final rename stays within one file
  // system and replaces the target in one step. mkstemp overwrites the six X characters in place,
  // and temp then holds the real name.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());  // created 0600
  if (fd < 0) return fail("write");
  auto abandon = [&](const std::string& step) {
    // The error is built first because close and unlink may change errno.
    Error e = fail(step);
    close(fd);
    unlink(temp.c_str());
    return e;
  };
  // The mode is set before any content is written, so the file never appears under its final name
  // with other permissions.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("chmod");
  // write may accept fewer bytes than asked, so the loop resumes at done; an interrupted call is
  // simply repeated. Empty content skips the loop and produces an empty file.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("write");
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the final name shouldn't point to
  // content that never reached the disk.
  if (fsync(fd) != 0) return abandon("sync");
  if (close(fd) != 0) {
    Error e = fail("write");
    unlink(temp.c_str());
    return e;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    Error e = fail("rename");
    unlink(temp.c_str());
    return e;
  }
  return Status::Ok();
}

}  // namespace ph::certs
