#pragma once

// The local console: answers the agent's console calls, the geolocation query, the download area
// and the admin API of the tests from one scenario. Routing is a plain function of the request
// and the state; the HTTP side (console_server.h) only reads, calls it and writes.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devstack/console/scenario.h"
#include "net/result.h"
#include "net/time.h"

namespace ph::devstack {

// 10 000 traffic reports are kept for the admin API; older ones are dropped first.
inline constexpr size_t kMaxStatisticsRecords = 10'000;
// 1 000 files at most in the download directory.
inline constexpr size_t kMaxDownloadFiles = 1'000;

struct ApiRequest {
  std::string method;
  std::string path;                          // still percent-encoded
  std::string raw_query;                     // after '?'
  std::optional<std::string> agent_auth;     // the "agent-auth" header
  std::optional<std::string> authorization;  // the "Authorization" header
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string file;  // when set, the body is this file's content (download area)
};

// One traffic report as the admin API lists it.
struct StatisticsRecord {
  std::string email;
  std::string agent;
  int64_t total_traffic_in = 0;
  int64_t total_traffic_out = 0;
  Time at;
};

// Extra admin routes: gets each authorised admin request with the path after "/devstack/";
// nullopt passes it on to the console's own routes.
using AdminExtension =
    std::function<std::optional<ApiResponse>(const ApiRequest& request, std::string_view rest)>;

// The console's state, on the devstack's event loop; no call waits.
class Console {
 public:
  // Computes the download area's checksums (reads every file once).
  static Result<std::unique_ptr<Console>> Create(Scenario scenario, std::string admin_token);

  // The fault configured for `path`; admin paths never fault.
  std::optional<Fault> FaultFor(std::string_view path) const;

  ApiResponse Handle(const ApiRequest& request, Time now);

  std::vector<StatisticsRecord> statistics() const;

  // Admin routes served before the console's own (the tunnel server's). Set it before serving.
  void SetAdminExtension(AdminExtension extension);
  // The live tunnel port: every agent's server port and every Server record's port the console
  // answers with is replaced by it (0: the scenario's values stand).
  void SetTunnelPort(int32_t port);

  // The full domains of the enabled web endpoints (http, https, http_https) of the agent whose
  // http proxy is named `proxy_name` ("<email>+<agent id>+<agent name>+http"); none when no
  // agent matches.
  std::vector<std::string> EndpointDomains(const std::string& proxy_name) const;

 private:
  Console(Scenario scenario, std::string admin_token, std::map<std::string, std::string> sums);

  ApiResponse HandleConsoleCall(const ApiRequest& request, std::string_view call, Time now);
  ApiResponse HandleDownload(const ApiRequest& request, std::string_view rest) const;
  ApiResponse HandleAdmin(const ApiRequest& request, std::string_view rest);

  AuthPolicy auth_;
  std::map<std::string, Account> accounts_;  // by e-mail
  std::map<std::string, console::Plan> plans_;
  console::Plan unregistered_plan_;
  std::vector<console::Zone> zones_;
  std::map<std::string, console::Server> servers_;
  nlohmann::json geolocation_;
  DownloadArea download_;
  std::map<std::string, std::string> sums_;  // download file name -> hex SHA-256
  std::vector<Fault> faults_;
  std::deque<StatisticsRecord> statistics_;
  const std::string admin_token_;
  AdminExtension admin_extension_;
  int32_t tunnel_port_ = 0;
};

// {"error": message} as the console answers failures.
ApiResponse JsonError(int status, std::string_view message);

// Decodes %XX escapes; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Hex SHA-256 of a file, read in bounded pieces.
Result<std::string> FileSha256(const std::string& path);

}  // namespace ph::devstack
