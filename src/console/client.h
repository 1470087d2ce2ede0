#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "console/agent_auth.h"
#include "console/records.h"
#include "http/client.h"
#include "net/result.h"

namespace ph::console {

inline constexpr const char* kAuthHeaderName = "agent-auth";
inline constexpr const char* kAuthHeaderPrefix = "PHX;AH;";
inline constexpr std::chrono::seconds kConsoleTimeout{10};

// Plaintext of the "agent-auth" header.
struct AgentAuthHeader {
  std::string AgentName;
  std::string Email;
  std::string Token;
  std::string OTP;
  int64_t Timestamp = 0;

  // JSON with keys in the order agent_name, email, token, otp, timestamp.
  std::string ToPlainJSON() const;
  // The header value: the JSON encrypted with the header key and prefixed "PHX;AH;".
  Result<std::string> ToJSON() const;
  // Inverse of ToJSON (what the console does).
  static Result<AgentAuthHeader> FromJSON(std::string_view text);
};

struct ResponseConfig {
  std::string Method;
  std::string URL;
  int StatusCode = 0;
  std::map<std::string, std::string> Headers;  // first value of each name
  std::string Body;
};

// A JSON request: `query` values are merged into the URL's own query (sorted keys); a `body` is
// sent as JSON for methods other than GET. A status other than `expected_status` (when > 0) is an
// error "failed with status code. [status: ..., statusCode: ..., body: ...]".
boost::asio::awaitable<Result<ResponseConfig>> ExecuteJson(
    http::Client& client, std::string url, std::string method,
    std::map<std::string, std::string> headers,
    std::optional<std::map<std::string, std::string>> query, std::optional<nlohmann::json> body,
    int expected_status);

// HTTP client for JSON calls: verification unless insecure, the given overall time-out (30 s when
// zero or negative), a cookie jar.
std::unique_ptr<http::Client> GetClient(bool insecure, std::chrono::milliseconds timeout);

// The console and download-area client. One per process; safe for concurrent calls. Reads the
// settings record at every call and never copies it.
class Client {
 public:
  explicit Client(const AgentAuth& auth);

  boost::asio::awaitable<Result<Agent>> GetClientConfig();
  boost::asio::awaitable<Result<std::vector<Zone>>> GetZones();
  boost::asio::awaitable<Result<Server>> GetServer();
  boost::asio::awaitable<Result<Plan>> GetUnregisteredPlan();
  boost::asio::awaitable<Result<PlanAndBalance>> GetPlan();
  boost::asio::awaitable<Result<Balance>> PostStatistics(AgentStatistics statistics);
  boost::asio::awaitable<Result<VersionData>> GetClientLatestVersion();
  boost::asio::awaitable<Result<std::map<std::string, std::string>>> GetClientBinaryShaSums();

  // {"agent-auth": value}, or "login required" / "login with your agent name".
  Result<std::map<std::string, std::string>> getAuthHeader(bool require_login,
                                                           bool require_agent_name) const;

 private:
  template <typename T>
  boost::asio::awaitable<Result<T>> Call(std::string path, std::string method, bool require_login,
                                         bool require_agent_name,
                                         std::optional<std::map<std::string, std::string>> query,
                                         std::optional<nlohmann::json> body);

  const AgentAuth& auth_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace ph::console
