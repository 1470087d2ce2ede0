/*
 * Answers a console's HTTP requests from state held in memory. Console::Create checksums the
 * download directory before it builds the object, so an unreadable directory fails start-up and
 * not a later request. Handle picks a group by path: agent calls go through CheckAgentAuth, admin
 * calls need the bearer token, and /geo and downloads need neither. Posted statistics and admin
 * PUTs change the accounts and faults that later calls read.
 */
#include "devstack/console/console.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "devstack/console/auth.h"
#include "http/client.h"
#include "net/encoding.h"

namespace ph::devstack {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kApiPrefix = "/api/agentaccess/";
constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kAdminPrefix = "/devstack/";
constexpr std::string_view kGeoPath = "/geo";
// 64 KiB: the read size of checksum computation.
constexpr size_t kHashChunkBytes = 64 * 1024;

ApiResponse Json(const json& j) {
  ApiResponse r;
  r.body = j.dump();
  return r;
}

ApiResponse Text(std::string body, std::string content_type) {
  ApiResponse r;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// Allows letters, digits, '.', '_' and '-'. With no slash and no leading dot, a name can't be
// "..", hidden or a path, so joined to the directory it stays inside it.
bool SafeFileName(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Adds a and b, failing on overflow.
std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The agent as the console hands it out: its server's port is the live tunnel port when known.
console::Agent WithTunnelPort(console::Agent agent, int32_t tunnel_port) {
  // Port 0 means that no live port is known; the configured one then stands, and an agent without
  // a server is left as it is.
  if (tunnel_port != 0 && agent.Server) agent.Server->Port = tunnel_port;
  return agent;
}

json StatisticsJson(const StatisticsRecord& s) {
  return json{{"email", s.email},
              {"agent", s.agent},
              {"totalTrafficIn", s.total_traffic_in},
              {"totalTrafficOut", s.total_traffic_out},
              {"at", s.at.ToRFC3339()}};
}

}  // namespace

ApiResponse JsonError(int status, std::string_view message) {
  ApiResponse r;
  r.status = status;
  r.body = json{{"error", message}}.dump();
  return r;
}

// Turns "a%20b" into "a b" and leaves '+' alone. A '%' without two hex digits after it, as in "%4"
// or "%zz", fails the whole text.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" the size is 2, and 0 + 2 >= 2 refuses it
    // before text[i + 2] is read.
    if (i + 2 >= text.size() + 0 || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

Result<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": cannot read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) return Error("sha256: init");
  std::string buf(kHashChunkBytes, '\0');
  // The last read usually hits the end and sets the fail state, yet gcount still tells how much
  // arrived. A file of 100,000 bytes is hashed as 65,536 and then 34,464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // The loop also ends on a device error; bad() tells that from a normal end of file, so a partial
  // digest is never returned.
  if (in.bad()) return Error("read " + path + ": I/O error");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// An empty download.dir is allowed and leaves the checksum table empty, so no binary is served.
// Otherwise one file that can't be read fails the whole call.
Result<std::unique_ptr<Console>> Console::Create(Scenario scenario, std::string admin_token) {
  std::map<std::string, std::string> sums;
  if (!scenario.download.dir.empty()) {
    std::error_code ec;
    // The error_code forms report trouble through `ec` instead of throwing; the check after the
    // loop turns it into an Error.
    for (fs::directory_iterator it(scenario.download.dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Skipped entries never enter the table, and HandleDownload serves nothing that isn't in it.
      if (!it->is_regular_file(ec) || !SafeFileName(name)) continue;
      // Tested before adding, so exactly kMaxDownloadFiles files are accepted and the next
      // suitable one fails.
      if (sums.size() >= kMaxDownloadFiles) {
        return Error("download.dir: more than " + std::to_string(kMaxDownloadFiles) + " files");
      }
      auto sum = FileSha256(it->path().string());
      if (!sum.ok()) return sum.error();
      sums.emplace(name, *sum);
    }
    if (ec) return Error("download.dir: " + ec.message());
  }
  return std::unique_ptr<Console>(
      new Console(std::move(scenario), std::move(admin_token), std::move(sums)));
}

Console::Console(Scenario scenario, std::string admin_token,
                 std::map<std::string, std::string> sums)
    : auth_(scenario.auth),
      plans_(std::move(scenario.plans)),
      unregistered_plan_(std::move(scenario.unregistered_plan)),
      zones_(std::move(scenario.zones)),
      servers_(std::move(scenario.servers)),
      geolocation_(std::move(scenario.geolocation)),
      download_(std::move(scenario.download)),
      sums_(std::move(sums)),
      faults_(std::move(scenario.faults)),
      admin_token_(std::move(admin_token)) {
  for (auto& account : scenario.accounts) {
    // The key is copied out first, so it doesn't depend on an account that is being moved. emplace
    // keeps the first of two accounts with the same e-mail.
    std::string email = account.email;
    accounts_.emplace(std::move(email), std::move(account));
  }
}

// Only reports the fault, which the caller has to apply, as Handle doesn't ask for it. The first
// entry whose path matches in full wins.
std::optional<Fault> Console::FaultFor(std::string_view path) const {
  // Admin paths are exempt, so that a PUT to /devstack/faults can still lift a fault.
  if (path.starts_with(kAdminPrefix)) return std::nullopt;
  for (const auto& f : faults_) {
    if (f.path == path) return f;
  }
  return std::nullopt;
}

void Console::SetAdminExtension(AdminExtension extension) {
  admin_extension_ = std::move(extension);
}

void Console::SetTunnelPort(int32_t port) { tunnel_port_ = port; }

std::vector<std::string> Console::EndpointDomains(const std::string& proxy_name) const {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t plus; (plus = proxy_name.find('+', at)) != std::string::npos; at = plus + 1) {
    parts.push_back(proxy_name.substr(at, plus - at));
  }
  // The text after the last '+' has no separator behind it, so the loop leaves it over.
  parts.push_back(proxy_name.substr(at));
  std::vector<std::string> out;
  if (parts.size() != 4 || parts[3] != "http") return out;
  auto account = accounts_.find(parts[0]);
  if (account == accounts_.end()) return out;
  for (const auto& [name, agent] : account->second.agents) {
    if (agent.ID != parts[1] || agent.Name != parts[2]) continue;
    for (const auto& [endpoint_name, endpoint] : agent.Endpoints) {
      if (!endpoint.Enabled) continue;
      if (endpoint.Type == console::kEndpointHttp || endpoint.Type == console::kEndpointHttps ||
          endpoint.Type == console::kEndpointHttpHttps) {
        out.push_back(endpoint.GetFullDomain());
      }
    }
  }
  return out;
}

std::vector<StatisticsRecord> Console::statistics() const {
  return {statistics_.begin(), statistics_.end()};
}

ApiResponse Console::Handle(const ApiRequest& request, Time now) {
  std::string_view path = request.path;
  if (path.starts_with(kApiPrefix)) {
    // The handlers get the path without its prefix and match on what is left.
    return HandleConsoleCall(request, path.substr(kApiPrefix.size()), now);
  }
  if (path == kGeoPath) {
    if (request.method != "GET") return JsonError(405, "method not allowed");
    return Json(geolocation_);
  }
  if (path.starts_with(kDownloadPrefix)) {
    if (request.method != "GET" && request.method != "HEAD") {
      return JsonError(405, "method not allowed");
    }
    return HandleDownload(request, path.substr(kDownloadPrefix.size()));
  }
  if (path.starts_with(kAdminPrefix)) return HandleAdmin(request, path.substr(kAdminPrefix.size()));
  return JsonError(404, "not found");
}

ApiResponse Console::HandleConsoleCall(const ApiRequest& request, std::string_view call, Time now) {
  struct Route {
    std::string_view call;
    std::string_view method;
    AuthNeed need;
  };
  // Adding a call takes a row here, which fixes its method and credentials, and a branch below
  // that answers it. The last branch has no test of its own: whatever falls through is handled as
  // statistics.
  static constexpr Route kRoutes[] = {
      {"config", "GET", AuthNeed::kLoginAndAgent}, {"zone", "GET", AuthNeed::kHeader},
      {"server", "GET", AuthNeed::kHeader},        {"unregistered-plan", "GET", AuthNeed::kHeader},
      {"plan", "GET", AuthNeed::kLogin},           {"statistics", "POST", AuthNeed::kLogin},
  };
  const Route* route = nullptr;
  // Matched by name alone, so a known call with the wrong method gets 405 and an unknown one 404,
  // both before the credentials are looked at.
  for (const auto& r : kRoutes) {
    if (r.call == call) route = &r;
  }
  if (!route) return JsonError(404, "not found");
  if (request.method != route->method) return JsonError(405, "method not allowed");

  AuthVerdict auth = CheckAgentAuth(request.agent_auth, now, auth_, route->need, accounts_);
  if (!auth.ok) return JsonError(401, auth.reason);

  if (call == "config") {
    const auto& agents = auth.account->agents;
    auto it = agents.find(auth.header.AgentName);
    if (it == agents.end())
      return JsonError(404, "agent \"" + auth.header.AgentName + "\" not found");
    return Json(WithTunnelPort(it->second, tunnel_port_));
  }
  if (call == "zone") return Json(zones_);
  if (call == "server") {
    auto query = http::ParseQuery(request.raw_query);
    auto zone = query.find("zone");
    std::string name = zone == query.end() ? "" : zone->second;
    auto it = servers_.find(name);
    if (it == servers_.end()) return JsonError(404, "no server for zone \"" + name + "\"");
    // A copy, so the live port goes into the answer and not into servers_.
    console::Server server = it->second;
    if (tunnel_port_ != 0) server.Port = tunnel_port_;
    return Json(server);
  }
  if (call == "unregistered-plan") return Json(unregistered_plan_);
  // The calls below act on the logged-in account; CheckAgentAuth matched it in accounts_.
  Account& account = accounts_.at(auth.account->email);
  if (call == "plan") {
    console::PlanAndBalance pb;
    // A plan name that isn't in plans_ leaves the plan at its default and still reports the
    // balance.
    if (auto it = plans_.find(account.plan); it != plans_.end()) pb.plan = it->second;
    pb.balance = account.balance;
    return Json(pb);
  }
  // statistics
  auto stats = console::DecodeJson<console::AgentStatistics>(request.body);
  if (!stats.ok()) return JsonError(400, "invalid statistics: " + stats.error().message);
  // A negative count would add to the balance instead of using it up.
  if (stats->TotalTrafficIn < 0 || stats->TotalTrafficOut < 0) {
    return JsonError(400, "invalid statistics: negative traffic");
  }
  // With a balance of 1000, 300 in and 200 out use 500 and leave 500. The balance may go below
  // zero; only a sum outside int64_t is refused. Negating `used` can't overflow, because both
  // counts are known to be non-negative.
  auto used = CheckedAdd(stats->TotalTrafficIn, stats->TotalTrafficOut);
  auto left = used ? CheckedAdd(account.balance.DataBalance, -*used) : std::nullopt;
  if (!left) return JsonError(400, "invalid statistics: traffic out of range");
  // State changes from here on, after the last check that can refuse, so a 400 leaves balance and
  // records untouched.
  account.balance.DataBalance = *left;
  // Drops the oldest record at the limit; its traffic stays deducted from the balance.
  if (statistics_.size() >= kMaxStatisticsRecords) statistics_.pop_front();
  statistics_.push_back(StatisticsRecord{account.email, auth.header.AgentName,
                                         stats->TotalTrafficIn, stats->TotalTrafficOut, now});
  return Json(account.balance);
}

ApiResponse Console::HandleDownload(const ApiRequest& request, std::string_view rest) const {
  if (rest == "version.txt") {
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "version" << YAML::Value << download_.version << YAML::Key
        << "git_sha" << YAML::Value << download_.git_sha << YAML::EndMap;
    return Text(std::string(out.c_str()) + "\n", "text/plain; charset=utf-8");
  }
  if (rest == "binary/sha256sums.txt") {
    // Writes the empty map out by hand, so that a reader still gets a valid YAML map.
    if (sums_.empty()) return Text("{}\n", "text/plain; charset=utf-8");
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& [name, sum] : sums_) out << YAML::Key << name << YAML::Value << sum;
    out << YAML::EndMap;
    return Text(std::string(out.c_str()) + "\n", "text/plain; charset=utf-8");
  }
  constexpr std::string_view kBinary = "binary/";
  if (rest.starts_with(kBinary)) {
    // Only names listed in the checksum table: plain file names of the directory, no paths.
    std::string name(rest.substr(kBinary.size()));
    if (sums_.contains(name)) {
      ApiResponse r;
      r.content_type = "application/octet-stream";
      // Only names the file, leaving its contents to be sent by the caller. The sums date from
      // Create, so a file replaced since then no longer matches its listed checksum.
      r.file = (fs::path(download_.dir) / name).string();
      return r;
    }
  }
  return JsonError(404, "not found");
}

ApiResponse Console::HandleAdmin(const ApiRequest& request, std::string_view rest) {
  constexpr std::string_view kBearer = "Bearer ";
  // A missing header becomes an empty string, which fails the prefix test below and so gives 401.
  const std::string given = request.authorization.value_or("");
  if (!given.starts_with(kBearer) ||
      !SecretsEqual(std::string_view(given).substr(kBearer.size()), admin_token_)) {
    return JsonError(401, "unauthorized");
  }
  AdminExtension extension;
  { extension = admin_extension_; }
  if (extension) {
    // Asked after the token check but before the built-in routes, so an extension can override
    // them; nullopt passes the request on.
    if (std::optional<ApiResponse> answer = extension(request, rest)) return *answer;
  }
  if (rest == "statistics") {
    if (request.method != "GET") return JsonError(405, "method not allowed");
    json list = json::array();
    for (const auto& s : statistics_) list.push_back(StatisticsJson(s));
    return Json(list);
  }
  if (rest == "faults") {
    if (request.method != "PUT") return JsonError(405, "method not allowed");
    // The false argument turns parse exceptions off; bad input gives a discarded value instead.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return JsonError(400, "invalid faults: not JSON");
    auto faults = ParseFaults(body);
    if (!faults.ok()) return JsonError(400, "invalid faults: " + faults.error().message);
    // Replaces the whole list instead of adding to it, so an empty list clears the faults. A body
    // that fails to parse keeps the old ones.
    faults_ = std::move(*faults);
    return Json(json{{"faults", faults_.size()}});
  }
  // agents/<email>/<name> and balance/<email>
  std::vector<std::string> parts;
  for (std::string_view left = rest; !left.empty();) {
    size_t slash = left.find('/');
    auto decoded = PercentDecode(left.substr(0, slash));
    if (!decoded || decoded->empty()) return JsonError(404, "not found");
    parts.push_back(std::move(*decoded));
    left = slash == std::string_view::npos ? std::string_view() : left.substr(slash + 1);
  }
  bool agent_path = parts.size() == 3 && parts[0] == "agents";
  bool balance_path = parts.size() == 2 && parts[0] == "balance";
  if (!agent_path && !balance_path) return JsonError(404, "not found");
  if (request.method != "PUT") return JsonError(405, "method not allowed");
  auto account = accounts_.find(parts[1]);
  if (account == accounts_.end()) return JsonError(404, "unknown account \"" + parts[1] + "\"");
  if (agent_path) {
    auto agent = console::DecodeJson<console::Agent>(request.body);
    if (!agent.ok()) return JsonError(400, "invalid agent: " + agent.error().message);
    // Fields left empty in the body are filled in from the path.
    if (agent->Name.empty()) agent->Name = parts[2];
    if (agent->Email.empty()) agent->Email = account->first;
    // Adds or replaces the agent under the name in the path, even if the body gives another; the
    // config call looks it up by this key.
    account->second.agents[parts[2]] = std::move(*agent);
    return Json(WithTunnelPort(account->second.agents[parts[2]], tunnel_port_));
  }
  auto balance = console::DecodeJson<console::Balance>(request.body);
  if (!balance.ok()) return JsonError(400, "invalid balance: " + balance.error().message);
  if (balance->Email.empty()) balance->Email = account->first;
  if (balance->PlanName.empty()) balance->PlanName = account->second.plan;
  // Replaces the whole balance, so fields missing from the body don't keep their earlier values.
  account->second.balance = std::move(*balance);
  return Json(account->second.balance);
}

}  // namespace ph::devstack
