/*
 * Supplies client defaults, checks a finished configuration and fills in the one derived setting.
 * Validate returns at the first error, while unused TLS files only produce warning lines on the
 * given stream. It changes nothing in the configuration; Complete is the function that writes to
 * it.
 */
#include "tunnel/config/client_common.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace ph::tunnel_config {

ClientCommonConf GetDefaultClientConf() {
  ClientCommonConf conf;
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  if (const char* proxy = std::getenv(kHttpProxyEnv)) conf.http_proxy = proxy;
  return conf;
}

Status Validate(const ClientCommonConf& conf) { return Validate(conf, std::cout); }

Status Validate(const ClientCommonConf& conf, std::ostream& warnings) {
  // Equal values pass: a timeout of 30 with an interval of 30 is accepted, 20 with 30 is not.
  if (conf.heartbeat_timeout > 0 && conf.heartbeat_interval > 0 &&
      conf.heartbeat_timeout < conf.heartbeat_interval) {
    return Error("invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval");
  }
  if (!conf.tls_enable) {
    if (!conf.tls_cert_file.empty()) {
      warnings << "WARNING! tls_cert_file is invalid when tls_enable is false\n";
    }
    if (!conf.tls_key_file.empty()) {
      warnings << "WARNING! tls_key_file is invalid when tls_enable is false\n";
    }
    if (!conf.tls_trusted_ca_file.empty()) {
      warnings << "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n";
    }
  }
  if (conf.protocol != "tcp" && conf.protocol != "kcp" && conf.protocol != "websocket") {
    return Error("invalid protocol");
  }
  for (const std::string& include : conf.include_config_files) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(include).parent_path();
    // A bare name such as "extra.ini" has an empty parent path, so the working directory is
    // checked instead. Only the directory is tested, not the file itself.
    if (parent.empty()) parent = ".";
    std::filesystem::path dir = std::filesystem::absolute(parent, ec);
    if (ec) return Error("include: parse directory of " + include + " failed: " + ec.message());
    if (!std::filesystem::exists(dir, ec)) {
      return Error("include: directory of " + include + " not exist");
    }
  }
  return Status::Ok();
}

void Complete(ClientCommonConf& conf) {
  // Only the exact text "console" selects the console; any other value, even an empty one, gives
  // "file".
  conf.log_way = conf.log_file == "console" ? "console" : "file";
}

}  // namespace ph::tunnel_config
