/*
 * Creates a fresh TLS identity for the local servers, a CA and a leaf certificate it signs, and
 * formats the variables that point clients at them. PrepareStateDir settles the directory first,
 * does all key and certificate work in memory, and only then writes the three files, so a failed
 * generation leaves earlier files as they were. EnvLines touches no files; it needs the CA path
 * that PrepareStateDir returned.
 */
#include "devstack/console/state_dir.h"

#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>

#include "certs/certs.h"

namespace ph::devstack {

namespace fs = std::filesystem;

Result<ServerTls> PrepareStateDir(const std::string& dir, const std::string& extra_host) {
  std::error_code ec;
  // Made absolute because ca_file ends up in SSL_CERT_FILE, read by clients with other working
  // directories.
  fs::path path = fs::absolute(fs::path(dir), ec).lexically_normal();
  if (ec) return Error(ec.message());
  if (!fs::exists(path, ec)) {
    fs::create_directories(path, ec);
    if (ec) return Error("cannot create it: " + ec.message());
    fs::permissions(path, fs::perms::owner_all, ec);
  }
  if (!fs::is_directory(path, ec)) return Error("not a directory");

  auto ca_key = certs::GenerateKey();
  if (!ca_key.ok()) return ca_key.error();
  auto ca = certs::CreateCaCertificate(*ca_key, "porthop devstack local CA");
  if (!ca.ok()) return ca.error();
  auto key = certs::GenerateKey();
  if (!key.ok()) return key.error();
  certs::LeafOptions leaf;
  leaf.common_name = "porthop devstack";
  leaf.dns_names = {"localhost"};
  leaf.ip_addresses = {"127.0.0.1", "::1"};
  boost::system::error_code parse_ec;
  auto address = boost::asio::ip::make_address(extra_host, parse_ec);
  if (!parse_ec) {
    // The canonical form catches other spellings: "0:0:0:0:0:0:0:1" turns into "::1", which is
    // already listed.
    std::string ip = address.to_string();
    if (ip != "127.0.0.1" && ip != "::1") leaf.ip_addresses.push_back(ip);
  } else if (!extra_host.empty() && extra_host != "localhost") {
    leaf.dns_names.push_back(extra_host);
  }
  auto cert = certs::CreateLeafCertificate(*key, leaf, &*ca, &*ca_key);
  if (!cert.ok()) return cert.error();

  ServerTls tls;
  tls.ca_file = (path / "ca.pem").string();
  std::string ca_pem = certs::CertificatePem(*ca);
  // Leaf first, then its issuer: the order a chain file needs.
  tls.cert_pem = certs::CertificatePem(*cert) + ca_pem;
  tls.key_pem = certs::PrivateKeyPem(*key);
  if (Status s = certs::WriteFile(tls.ca_file, ca_pem, 0644); !s.ok()) return s.error();
  if (Status s = certs::WriteFile((path / "server.pem").string(), tls.cert_pem, 0644); !s.ok()) {
    return s.error();
  }
  if (Status s = certs::WriteFile((path / "server-key.pem").string(), tls.key_pem, 0600); !s.ok()) {
    return s.error();
  }
  return tls;
}

std::vector<std::string> EnvLines(const std::string& base_url, const std::string& ca_file,
                                  const std::string& admin_token) {
  return {
      "PORTHOP_CONSOLE_URL=" + base_url,
      "PORTHOP_DOWNLOAD_URL=" + base_url + "/download",
      "PORTHOP_GEOLOCATION_URL=" + base_url + "/geo",
      "SSL_CERT_FILE=" + ca_file,
      "DEVSTACK_ADMIN_URL=" + base_url + "/devstack",
      "DEVSTACK_ADMIN_TOKEN=" + admin_token,
  };
}

}  // namespace ph::devstack
