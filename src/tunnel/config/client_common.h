#pragma once

// Common settings of the tunnel client: server, connection, authentication, heartbeats, logging.
// Durations are whole seconds. Plain value: the owner builds it, the client only reads it.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "net/result.h"

namespace ph::tunnel_config {

struct ClientCommonConf {
  // Authentication.
  std::string authentication_method = "token";  // "token" or "oidc"
  bool authenticate_heartbeats = false;
  bool authenticate_new_work_conns = false;
  std::string oidc_client_id;
  std::string oidc_client_secret;  // secret: never logged
  std::string oidc_audience;
  std::string oidc_token_endpoint_url;
  std::map<std::string, std::string> oidc_additional_endpoint_params;
  std::string token;  // secret shared with the server; also the stream-encryption key

  // Connection and behaviour.
  std::string server_addr = "0.0.0.0";
  int32_t server_port = 7000;
  int64_t dial_server_timeout = 10;  // 0: no limit of its own
  int64_t dial_server_keepalive = 7200;
  std::string connect_server_local_ip;
  std::string http_proxy;  // GetDefaultClientConf takes it from the environment
  std::string log_file = "console";
  std::string log_way = "console";
  std::string log_level = "info";
  int64_t log_max_days = 3;
  bool disable_log_color = false;
  std::string admin_addr = "127.0.0.1";
  int32_t admin_port = 0;  // 0: no admin server
  std::string admin_user;
  std::string admin_pwd;  // secret: never logged
  std::string assets_dir;
  int32_t pool_count = 1;
  bool tcp_mux = true;
  int64_t tcp_mux_keepalive_interval = 60;
  std::string user;
  std::string dns_server;
  bool login_fail_exit = true;
  std::vector<std::string> start;
  std::string protocol = "tcp";  // "tcp", "kcp" or "websocket"
  bool tls_enable = false;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_trusted_ca_file;
  std::string tls_server_name;
  bool disable_custom_tls_first_byte = false;
  int64_t heartbeat_interval = 30;  // <= 0: no heartbeats
  int64_t heartbeat_timeout = 90;   // <= 0: never times out
  std::map<std::string, std::string> metas;
  int64_t udp_packet_size = 1500;
  std::vector<std::string> include_config_files;  // key "includes"
  bool pprof_enable = false;

  bool operator==(const ClientCommonConf&) const = default;
};

// Environment variable read for the default outbound proxy.
inline constexpr const char* kHttpProxyEnv = "http_proxy";

// The defaults, with http_proxy taken from the environment at the time of the call.
ClientCommonConf GetDefaultClientConf();

// Checks the settings: heartbeat timeout not below the interval (when both are positive), a known
// protocol, and an existing directory for every include. TLS files set while TLS is off print a
// warning line to `warnings` (standard output by default) and are not errors.
Status Validate(const ClientCommonConf& conf);
Status Validate(const ClientCommonConf& conf, std::ostream& warnings);

// Derives log_way from log_file.
void Complete(ClientCommonConf& conf);

}  // namespace ph::tunnel_config
