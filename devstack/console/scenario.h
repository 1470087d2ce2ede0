#pragma once

// The scenario file: everything the local console answers, read once at start-up.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/records.h"
#include "net/result.h"

namespace ph::devstack {

// 60 s: the longest delay a fault may ask for; enough to outlast any client time-out.
inline constexpr int64_t kMaxFaultDelayMs = 60'000;
// One-time passwords more than this many periods away are never accepted.
inline constexpr int64_t kMaxOtpSkew = 10;
// 64 levels of nesting: far beyond any record, and a bound on the converter's recursion.
inline constexpr int kMaxYamlDepth = 64;

// Rules of the agent-auth header check.
struct AuthPolicy {
  int64_t timestamp_window_seconds = 300;  // "timestamp" accepted this far either side of now
  int64_t otp_skew_periods = 1;            // passwords of this many periods either side accepted
};

struct Account {
  std::string email;
  std::string token;
  std::string plan;  // key into Scenario::plans
  console::Balance balance;
  std::map<std::string, console::Agent> agents;  // by agent name
};

// A canned failure for a request path.
struct Fault {
  std::string path;  // matched exactly against the request path (no query)
  int status = 500;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  int64_t delay_ms = 0;  // wait before answering
  // When set, the request gets its usual answer (status, declared length), but the body stops
  // after this many bytes and the connection is closed: a download cut half-way. `status`,
  // `body` and `content_type` are then unused.
  std::optional<int64_t> cut_after_bytes;
};

struct DownloadArea {
  std::string version;
  std::string git_sha;
  std::string dir;  // absolute; empty when no files are served
};

struct Scenario {
  AuthPolicy auth;
  std::vector<Account> accounts;
  std::map<std::string, console::Plan> plans;
  console::Plan unregistered_plan;
  std::vector<console::Zone> zones;
  std::map<std::string, console::Server> servers;  // by zone name
  nlohmann::json geolocation = nlohmann::json::object();
  DownloadArea download;
  std::vector<Fault> faults;
};

// Reads a YAML scalar, sequence or mapping as JSON: quoted scalars stay texts; plain ones become
// null, booleans, integers or floats when they read as such.
// Fails on malformed YAML and on nesting deeper than kMaxYamlDepth.
Result<nlohmann::json> YamlToJson(std::string_view yaml_text);

// Decodes a fault list (JSON array) as the scenario and the admin API give it.
Result<std::vector<Fault>> ParseFaults(const nlohmann::json& j);

// Parses and checks a scenario. Relative download directories are taken from `base_dir`.
// Errors name the offending key ("accounts[0]: unknown plan \"gold\"").
Result<Scenario> ParseScenario(std::string_view yaml_text, const std::string& base_dir);
Result<Scenario> LoadScenario(const std::string& path);

}  // namespace ph::devstack
