#pragma once

// The `tunnel:` section of the scenario file: how the local tunnel server listens, which token
// it checks, and the canned faults it can play.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "devstack/console/scenario.h"
#include "net/result.h"

namespace ph::devstack::tunnel {

// 300 s: login and work-connection timestamps accepted this far either side of now.
inline constexpr int64_t kDefaultTimestampWindow = 300;
// 90 s: three missed heartbeats of a client that pings every 30 s.
inline constexpr int64_t kDefaultHeartbeatTimeout = 90;

// Canned misbehaviour, for the clients' failure tests. Replaceable at run time (admin API).
struct TunnelFaults {
  bool silent_login = false;  // accept the connection and read Login, but never answer it
  std::string login_error;    // refuse every login with this text (when not empty)
  bool operator==(const TunnelFaults&) const = default;
};

struct TunnelSettings {
  bool enabled = true;
  uint16_t port = 0;  // 0 picks a free one
  bool tls = true;    // TLS required (the first byte 0x17 optional)
  bool tcp_mux = true;
  std::string token;  // secret: never logged
  uint16_t vhost_http_port = 0;
  int64_t timestamp_window = kDefaultTimestampWindow;
  std::string base_domain;  // sub-domains of http proxies are routed under it
  // The free-tier domain of every scenario server, "free-tier.<worker>.<base_domain>": sub-domains
  // are routed under each of them too, as a server's free tier serves quick publishes.
  std::vector<std::string> free_tier_domains;
  bool authenticate_heartbeats = false;                  // every Ping must carry a valid key
  bool authenticate_new_work_conns = false;              // every NewWorkConn must carry a valid key
  int64_t heartbeat_timeout = kDefaultHeartbeatTimeout;  // without tcp_mux; 0: never
  TunnelFaults faults;
};

// Decodes a fault set ({"silent_login": true, "login_error": "..."}); unknown keys are refused.
Result<TunnelFaults> ParseTunnelFaults(const nlohmann::json& j);
nlohmann::json TunnelFaultsJson(const TunnelFaults& faults);

// Reads the `tunnel` member of the scenario's root mapping (absent: all defaults). The token
// defaults to the token of the scenario's servers, which must then agree; the base domain to
// `default_base_domain`. Errors name the key ("tunnel.port: ...").
Result<TunnelSettings> TunnelSettingsFromJson(const nlohmann::json& root, const Scenario& scenario,
                                              std::string_view default_base_domain);
// The same from the scenario's text.
Result<TunnelSettings> ParseTunnelSettings(std::string_view yaml_text, const Scenario& scenario,
                                           std::string_view default_base_domain);
Result<TunnelSettings> LoadTunnelSettings(const std::string& path, const Scenario& scenario,
                                          std::string_view default_base_domain);

}  // namespace ph::devstack::tunnel
