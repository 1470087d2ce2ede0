#pragma once

// The devstack's state directory: the local CA and the server certificate it signs, and the
// environment file that tells clients where everything is.

#include <string>
#include <vector>

#include "net/result.h"

namespace ph::devstack {

struct ServerTls {
  std::string ca_file;   // <dir>/ca.pem, the certificate clients trust
  std::string cert_pem;  // server certificate followed by the CA certificate
  std::string key_pem;   // server key (PKCS #8)
};

// Creates `dir` (0700) when missing, generates a new CA and a server certificate for 127.0.0.1,
// ::1, localhost and `extra_host` (when it is another name or address), and writes ca.pem,
// server.pem and server-key.pem (0600). The CA key stays in memory only.
Result<ServerTls> PrepareStateDir(const std::string& dir, const std::string& extra_host);

// The lines printed at start-up (without READY), "NAME=value" each.
std::vector<std::string> EnvLines(const std::string& base_url, const std::string& ca_file,
                                  const std::string& admin_token);

}  // namespace ph::devstack
