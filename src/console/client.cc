/*
 * Sends JSON requests to the console and turns the answers into records, and reads two YAML files
 * from the download area. Console requests go through Call, which builds a new encrypted header,
 * has ExecuteJson send the request and decodes the body of a 200 answer. The download requests use
 * ExecuteJson directly, without that header. The settings record is read again for each header, so
 * a changed token takes effect at the next call.
 */
#include "console/client.h"


#include <yaml-cpp/yaml.h>

#include "net/encoding.h"
#include "console/crypto.h"
#include "net/settings.h"
#include "porthop/build_settings.h"

namespace ph::console {

using nlohmann::json;

// Each string goes through json(...).dump(), which adds the quotes and escapes, so a quote or
// backslash in a name can't break the object. Timestamp stays a bare number.
std::string AgentAuthHeader::ToPlainJSON() const {
  // Built by hand so the keys keep their order.
  std::string out = "{\"agent_name\":" + json(AgentName).dump() +
                    ",\"email\":" + json(Email).dump() + ",\"token\":" + json(Token).dump() +
                    ",\"otp\":" + json(OTP).dump() + ",\"timestamp\":" + std::to_string(Timestamp) +
                    "}";
  return out;
}

Result<std::string> AgentAuthHeader::ToJSON() const {
  return Encrypt(ToPlainJSON(), build::kHeaderKey, kAuthHeaderPrefix);
}

Result<AgentAuthHeader> AgentAuthHeader::FromJSON(std::string_view text) {
  auto plain = Decrypt(text, build::kHeaderKey, kAuthHeaderPrefix);
  if (!plain) return plain.error();
  // A missing key falls back to empty text or 0, while malformed JSON or a value of the wrong type
  // throws and comes back as an error.
  try {
    json j = json::parse(*plain);
    AgentAuthHeader h;
    h.AgentName = j.value("agent_name", "");
    h.Email = j.value("email", "");
    h.Token = j.value("token", "");
    h.OTP = j.value("otp", "");
    h.Timestamp = j.value("timestamp", int64_t{0});
    return h;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::unique_ptr<http::Client> GetClient(bool insecure, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.insecure = insecure;
  options.timeout = timeout > std::chrono::milliseconds::zero() ? timeout
                                                                : std::chrono::seconds(30);
  return std::make_unique<http::Client>(options);
}

boost::asio::awaitable<Result<ResponseConfig>> ExecuteJson(
    http::Client& client, std::string url, std::string method,
    std::map<std::string, std::string> headers,
    std::optional<std::map<std::string, std::string>> query, std::optional<json> body,
    int expected_status) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  // The newline is part of what is sent: {"a":1} goes out as 8 bytes. With GET the body is
  // dropped, though the Content-Type below is still set.
  if (body && method != "GET") req.body = body->dump() + "\n";
  if (body) req.headers["Content-Type"] = "application/json";
  req.headers["Accept"] = "application/json";
  // The caller's headers go in after the defaults, so one spelled the same, such as Accept,
  // replaces the default.
  for (const auto& [k, v] : headers) req.headers[k] = v;
  if (query) {
    std::string base = url;
    std::string fragment;
    // The fragment comes off before the search for '?', so a '?' inside it isn't taken for the
    // start of the query. It is put back at the end.
    if (auto hash = base.find('#'); hash != std::string::npos) {
      fragment = base.substr(hash);
      base.resize(hash);
    }
    std::multimap<std::string, std::string> values;
    if (auto q = base.find('?'); q != std::string::npos) {
      values = http::ParseQuery(std::string_view(base).substr(q + 1));
      base.resize(q);
    }
    // A multimap keeps both values when the URL already has the key: a=1 in the URL and a=2 in the
    // query are both sent. It also iterates in key order, which gives the sorted query.
    for (const auto& [k, v] : *query) values.emplace(k, v);
    std::string encoded = http::EncodeQuery(values);
    req.url = base + (encoded.empty() ? "" : "?" + encoded) + fragment;
  }
  auto res = co_await client.Do(std::move(req));
  if (!res) co_return res.error();
  if (expected_status > 0 && res->status_code != expected_status) {
    co_return Error("failed with status code. [status: " + res->status +
                    ", statusCode: " + std::to_string(res->status_code) + ", body: " + SanitizeRemoteText(res->body) +
                    "]");
  }
  ResponseConfig out;
  out.Method = method;
  // This is the URL as passed in, without the merged query values; those went only into the
  // request.
  out.URL = url;
  out.StatusCode = res->status_code;
  // emplace doesn't overwrite, which is what keeps the first value of a repeated name; assigning
  // by index would keep the last.
  for (const auto& [k, v] : res->headers) out.Headers.emplace(k, v);
  out.Body = std::move(res->body);
  co_return out;
}

// Only a reference to auth is kept, so the record must outlive the client. The calls share one
// http_, so a cookie set by one answer can go out with later requests.
Client::Client(const AgentAuth& auth) : auth_(auth), http_(GetClient(false, kConsoleTimeout)) {}

// The agent name is checked only inside the login check, so require_agent_name has no effect when
// require_login is false. Without a required login the header is still built, from whatever the
// record holds, empty fields included.
Result<std::map<std::string, std::string>> Client::getAuthHeader(bool require_login,
                                                                 bool require_agent_name) const {
  if (require_login) {
    if (auth_.Email.empty() || auth_.Token.empty()) return Error("login required");
    if (require_agent_name && auth_.AgentName.empty()) {
      return Error("login with your agent name");
    }
  }
  // One clock reading feeds both the OTP and Timestamp, so the two values in a header describe the
  // same moment.
  Time now = Time::Now();
  auto otp = Generate(now);
  if (!otp) return otp.error();
  AgentAuthHeader header{auth_.AgentName, auth_.Email, auth_.Token, *otp, now.Unix()};
  auto value = header.ToJSON();
  if (!value) return value.error();
  return std::map<std::string, std::string>{{kAuthHeaderName, *value}};
}

// A header error returns before anything is sent. The parameters are taken by value so that the
// coroutine frame owns them; references could dangle if the awaitable were kept and run after the
// caller's temporaries had gone.
template <typename T>
boost::asio::awaitable<Result<T>> Client::Call(
    std::string path, std::string method, bool require_login,
    bool require_agent_name, std::optional<std::map<std::string, std::string>> query,
    std::optional<json> body) {
  auto headers = getAuthHeader(require_login, require_agent_name);
  if (!headers) co_return headers.error();
  auto res = co_await ExecuteJson(*http_, settings::ConsoleURL() + path, method, *headers, query,
                                  body, 200);
  if (!res) co_return res.error();
  co_return DecodeJson<T>(res->Body);
}

boost::asio::awaitable<Result<Agent>> Client::GetClientConfig() {
  // Of the calls here this is the only one that also insists on an agent name.
  co_return co_await Call<Agent>("/api/agentaccess/config", "GET", true, true, std::nullopt,
                                 std::nullopt);
}

boost::asio::awaitable<Result<std::vector<Zone>>> Client::GetZones() {
  co_return co_await Call<std::vector<Zone>>("/api/agentaccess/zone", "GET", false, false,
                                             std::nullopt, std::nullopt);
}

boost::asio::awaitable<Result<Server>> Client::GetServer() {
  std::map<std::string, std::string> query;
  // Zone isn't checked first, so an empty one is passed on as it is.
  query.emplace("zone", auth_.Zone);
  co_return co_await Call<Server>("/api/agentaccess/server", "GET", false, false,
                                  std::move(query), std::nullopt);
}

boost::asio::awaitable<Result<Plan>> Client::GetUnregisteredPlan() {
  co_return co_await Call<Plan>("/api/agentaccess/unregistered-plan", "GET", false, false,
                                std::nullopt, std::nullopt);
}

boost::asio::awaitable<Result<PlanAndBalance>> Client::GetPlan() {
  co_return co_await Call<PlanAndBalance>("/api/agentaccess/plan", "GET", true, false,
                                          std::nullopt, std::nullopt);
}

boost::asio::awaitable<Result<Balance>> Client::PostStatistics(AgentStatistics statistics) {
  co_return co_await Call<Balance>("/api/agentaccess/statistics", "POST", true, false,
                                   std::nullopt, json(statistics));
}

namespace {
// convert is a plain function pointer, so the lambdas given to it can't capture, and T has to be
// named at the call because it can't be deduced from a lambda. What convert throws is turned into
// an error here, like a syntax error in the text.
template <typename T>
Result<T> DecodeYaml(const std::string& body, T (*convert)(const YAML::Node&)) {
  try {
    return convert(YAML::Load(body));
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}
}  // namespace

boost::asio::awaitable<Result<VersionData>> Client::GetClientLatestVersion() {
  auto res = co_await ExecuteJson(*http_, settings::DownloadURL() + "/version.txt", "GET", {},
                                  std::nullopt, std::nullopt, 200);
  if (!res) co_return res.error();
  co_return DecodeYaml<VersionData>(res->Body, [](const YAML::Node& n) {
    VersionData v;
    // An empty file loads as a null node and gives an empty record rather than an error, as does a
    // mapping without these keys. A list or bare text is refused.
    if (n.IsMap()) {
      if (n["version"]) v.Version = n["version"].as<std::string>();
      if (n["git_sha"]) v.GitSha = n["git_sha"].as<std::string>();
    } else if (n.IsDefined() && !n.IsNull()) {
      throw std::runtime_error("version file is not a mapping");
    }
    return v;
  });
}

boost::asio::awaitable<Result<std::map<std::string, std::string>>>
Client::GetClientBinaryShaSums() {
  auto res = co_await ExecuteJson(*http_, settings::DownloadURL() + "/binary/sha256sums.txt",
                                  "GET", {}, std::nullopt, std::nullopt, 200);
  if (!res) co_return res.error();
  co_return DecodeYaml<std::map<std::string, std::string>>(res->Body, [](const YAML::Node& n) {
    std::map<std::string, std::string> sums;
    if (n.IsMap()) {
      // A nested list or mapping as a value makes as<std::string>() throw, so one bad entry fails
      // the whole file instead of being left out.
      for (const auto& kv : n) sums[kv.first.as<std::string>()] = kv.second.as<std::string>();
    } else if (n.IsDefined() && !n.IsNull()) {
      throw std::runtime_error("checksum file is not a mapping");
    }
    return sums;
  });
}

}  // namespace ph::console
