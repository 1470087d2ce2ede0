/*
 * Turns the "tunnel" section of the scenario YAML into checked TunnelSettings. LoadTunnelSettings
 * reads the file, ParseTunnelSettings converts it to JSON, and TunnelSettingsFromJson validates it
 * key by key, stopping at the first error. The parsed Scenario supplies the free-tier domains and
 * a fallback token. The value helpers share a convention: a missing or null value gives the
 * default, and a wrong type gives an error that names the key.
 */
#include "devstack/tunnel/settings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ph::devstack::tunnel {

using nlohmann::json;

namespace {

// 1 MiB, as for the scenario itself.
constexpr uintmax_t kMaxScenarioBytes = 1 << 20;
// A day: a wider window would make the timestamp check meaningless.
constexpr int64_t kMaxTimestampWindow = 86'400;
constexpr int64_t kMaxHeartbeatTimeout = 86'400;

// Returns a reference into `j`, which must outlive it. A missing key, or a `j` that is no object,
// gives a static null, so callers can look keys up without checking first.
const json& Field(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Catches misspelt keys that would otherwise silently leave a default in place: "prot" under
// tunnel gives "tunnel.prot: unknown key". Callers make sure that `j` is an object.
Status OnlyKeys(const json& j, const std::string& where, const std::set<std::string>& known) {
  for (const auto& [key, value] : j.items()) {
    if (!known.contains(key)) return Error(where + "." + key + ": unknown key");
  }
  return Status::Ok();
}

Result<bool> Bool(const json& j, const std::string& where, bool fallback) {
  if (j.is_null()) return fallback;
  if (!j.is_boolean()) return Error(where + ": expected true or false");
  return j.get<bool>();
}

// The fallback is returned without a range check. Floats are refused even when whole, such as
// 80.0.
Result<int64_t> Integer(const json& j, const std::string& where, int64_t fallback, int64_t min,
                        int64_t max) {
  if (j.is_null()) return fallback;
  if (!j.is_number_integer()) return Error(where + ": expected an integer");
  // Must come before the signed conversion, where a value above the int64_t range would wrap:
  // 18446744073709551615 would turn into -1. The cast needs a `max` that is not negative, which
  // holds for the callers here.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(max)) {
    return Error(where + ": must be between " + std::to_string(min) + " and " +
                 std::to_string(max));
  }
  int64_t v = j.get<int64_t>();
  if (v < min || v > max) {
    return Error(where + ": must be between " + std::to_string(min) + " and " +
                 std::to_string(max));
  }
  return v;
}

Result<std::string> Text(const json& j, const std::string& where) {
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.get<std::string>();
  // An unquoted token such as 12345 arrives from YAML as a number; dump() turns it back into text.
  if (j.is_number()) return j.dump();
  return Error(where + ": expected a text");
}

// The token every zone server of the scenario carries; empty when none has one.
Result<std::string> ServersToken(const Scenario& scenario) {
  std::string token;
  for (const auto& [zone, server] : scenario.servers) {
    // Servers without a token do not count as a disagreement: "", "a", "a" gives "a", while "a",
    // "b" is an error.
    if (server.Token.empty()) continue;
    if (token.empty()) {
      token = server.Token;
    } else if (server.Token != token) {
      return Error("tunnel.token: the servers carry different tokens; set tunnel.token");
    }
  }
  return token;
}

}  // namespace

// Serves both the scenario and the admin API. Its messages start at "faults", and each caller puts
// its own prefix in front.
Result<TunnelFaults> ParseTunnelFaults(const json& j) {
  TunnelFaults faults;
  if (j.is_null()) return faults;
  if (!j.is_object()) return Error("faults: expected a mapping");
  if (Status s = OnlyKeys(j, "faults", {"silent_login", "login_error"}); !s.ok()) return s.error();
  auto silent = Bool(Field(j, "silent_login"), "faults.silent_login", false);
  if (!silent.ok()) return silent.error();
  faults.silent_login = *silent;
  auto error = Text(Field(j, "login_error"), "faults.login_error");
  if (!error.ok()) return error.error();
  faults.login_error = *error;
  return faults;
}

// Uses the same keys and types that ParseTunnelFaults reads, so a reply can be sent back unchanged
// as a request.
json TunnelFaultsJson(const TunnelFaults& faults) {
  return json{{"silent_login", faults.silent_login}, {"login_error", faults.login_error}};
}

Result<TunnelSettings> TunnelSettingsFromJson(const json& root, const Scenario& scenario,
                                              std::string_view default_base_domain) {
  TunnelSettings s;
  // A missing section is not an error: `t` is then null, and each lookup below falls back to its
  // default.
  const json& t = Field(root, "tunnel");
  if (!t.is_null() && !t.is_object()) return Error("tunnel: expected a mapping");
  if (t.is_object()) {
    Status known = OnlyKeys(t, "tunnel",
                            {"enabled", "port", "tls", "tcp_mux", "token", "vhost_http_port",
                             "timestamp_window", "base_domain", "authenticate_heartbeats",
                             "authenticate_new_work_conns", "heartbeat_timeout", "faults"});
    if (!known.ok()) return known.error();
  }
  // Ties a key to the member it fills. The member's present value serves as the fallback, so the
  // defaults of these switches stay in TunnelSettings alone.
  struct BoolKey {
    const char* key;
    bool* out;
  };
  for (const BoolKey& b :
       {BoolKey{"enabled", &s.enabled}, BoolKey{"tls", &s.tls}, BoolKey{"tcp_mux", &s.tcp_mux},
        BoolKey{"authenticate_heartbeats", &s.authenticate_heartbeats},
        BoolKey{"authenticate_new_work_conns", &s.authenticate_new_work_conns}}) {
    auto v = Bool(Field(t, b.key), std::string("tunnel.") + b.key, *b.out);
    if (!v.ok()) return v.error();
    *b.out = *v;
  }
  auto port = Integer(Field(t, "port"), "tunnel.port", 0, 0, 65535);
  if (!port.ok()) return port.error();
  // The range check above makes this cast lossless.
  s.port = static_cast<uint16_t>(*port);
  auto vhost = Integer(Field(t, "vhost_http_port"), "tunnel.vhost_http_port", 0, 0, 65535);
  if (!vhost.ok()) return vhost.error();
  s.vhost_http_port = static_cast<uint16_t>(*vhost);
  auto window = Integer(Field(t, "timestamp_window"), "tunnel.timestamp_window",
                        kDefaultTimestampWindow, 1, kMaxTimestampWindow);
  if (!window.ok()) return window.error();
  s.timestamp_window = *window;
  // Unlike the timestamp window, which starts at 1, this one may be 0.
  auto heartbeat = Integer(Field(t, "heartbeat_timeout"), "tunnel.heartbeat_timeout",
                           kDefaultHeartbeatTimeout, 0, kMaxHeartbeatTimeout);
  if (!heartbeat.ok()) return heartbeat.error();
  s.heartbeat_timeout = *heartbeat;

  auto base = Text(Field(t, "base_domain"), "tunnel.base_domain");
  if (!base.ok()) return base.error();
  s.base_domain = base->empty() ? std::string(default_base_domain) : *base;
  // Host names do not depend on case, so domains are kept in lower case to compare equal.
  for (char& c : s.base_domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [zone, server] : scenario.servers) {
    if (server.Worker.empty()) continue;
    std::string domain = "free-tier." + server.Worker + "." + s.base_domain;
    for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Servers in different zones may share a worker, and its domain is listed once. Worker "EU1"
    // with base domain "example.com" gives "free-tier.eu1.example.com".
    if (std::find(s.free_tier_domains.begin(), s.free_tier_domains.end(), domain) ==
        s.free_tier_domains.end()) {
      s.free_tier_domains.push_back(std::move(domain));
    }
  }

  auto token = Text(Field(t, "token"), "tunnel.token");
  if (!token.ok()) return token.error();
  // tunnel.token wins. The servers are consulted only without it, so differing server tokens are
  // no error once it is set.
  if (token->empty()) {
    auto shared = ServersToken(scenario);
    if (!shared.ok()) return shared.error();
    token = std::move(*shared);
  }
  s.token = std::move(*token);
  // An empty token would make every key a digest of the timestamp alone: anyone could log in.
  if (s.enabled && s.token.empty()) {
    return Error("tunnel.token: missing (and no server of the scenario has a token)");
  }

  // Field gives null when the key is absent, which ParseTunnelFaults reads as no faults.
  auto faults = ParseTunnelFaults(Field(t, "faults"));
  if (!faults.ok()) return Error("tunnel." + faults.error().message);
  s.faults = std::move(*faults);
  return s;
}

Result<TunnelSettings> ParseTunnelSettings(std::string_view yaml_text, const Scenario& scenario,
                                           std::string_view default_base_domain) {
  auto root = YamlToJson(yaml_text);
  if (!root.ok()) return root.error();
  return TunnelSettingsFromJson(*root, scenario, default_base_domain);
}

Result<TunnelSettings> LoadTunnelSettings(const std::string& path, const Scenario& scenario,
                                          std::string_view default_base_domain) {
  std::error_code ec;
  // The size is checked before reading, so an oversized file is never loaded. Exactly 1,048,576
  // bytes still pass. A missing file is already reported here, through `ec`.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error(ec.message());
  if (size > kMaxScenarioBytes) return Error("file larger than 1 MiB");
  std::ifstream in(path);
  if (!in) return Error("cannot open the file");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("cannot read the file");
  return ParseTunnelSettings(text.str(), scenario, default_base_domain);
}

}  // namespace ph::devstack::tunnel
