/*
 * Tests the console without a network: the fixture writes a small download directory, parses a
 * YAML scenario that points at it and passes hand-built requests straight to Console::Handle.
 * State carries over from call to call within a test, so the order of the steps matters; SetUp
 * builds a fresh console for the next test. One fixed time serves both for making the auth header
 * and for handling the request. The scenario tests at the end need no console and check the
 * parser's error texts and the types it gives to YAML scalars.
 */
#include "devstack/console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console/client.h"
#include "console/crypto.h"

namespace ph::devstack {
namespace {

using nlohmann::json;
// Header stamps its requests with this time and Call passes the same one to Handle, so the result
// does not depend on when the tests run.
constexpr int64_t kNow = 1'900'000'000;

// SetUp replaces the first "DIR" in this text with the real directory, so those capitals must not
// appear earlier in it. There is no auth section, which leaves the parser's defaults in force: a
// window of 300 and a skew of 1.
constexpr const char* kScenario = R"(
accounts:
  - email: u@example.com
    token: tok-123
    plan: pro
    balance: {validTill: "2030-01-01T00:00:00Z", dataBalance: 1000}
    agents:
      dev: {id: a1, enabled: true, server: {worker: w1, port: 7000, remotePorts: {agent: 7001}}}
plans:
  pro: {allow: {e2eEncryption: true}, limits: {data: 10GiB}}
unregistered_plan: {limits: {data: 100MiB}}
zones: [{name: in-blr, description: "Bangalore, India", enabled: true}]
servers: {in-blr: {id: s1, worker: w1, port: 7000}}
geolocation: {ip: 203.0.113.7, postal: "560001"}
download:
  version: {version: "0.2.0", git_sha: abc123}
  dir: DIR
)";

// The struct takes the agent first, unlike this function's parameters. Three empty strings give
// the anonymous header, which is still a header and not the same as sending none.
std::string Header(std::string email, std::string token, std::string agent) {
  console::AgentAuthHeader h{std::move(agent), std::move(email), std::move(token),
                             *console::Generate(Time::FromUnix(kNow)), kNow};
  return *h.ToJSON();
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs in parallel processes apart; tests within one process reuse
    // the path, which TearDown empties between them.
    dir_ = std::filesystem::temp_directory_path() / ("ph-devstack-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "download");
    std::ofstream(dir_ / "download" / "porthop-linux-amd64") << "binary";
    // Sits beside the download directory, one level up, so that the "../secret.txt" requests have
    // a real file to miss.
    std::ofstream(dir_ / "secret.txt") << "outside the download area";
    std::string text = kScenario;
    text.replace(text.find("DIR"), 3, (dir_ / "download").string());
    auto scenario = ParseScenario(text, dir_.string());
    ASSERT_TRUE(scenario.ok()) << scenario.error().message;
    // Create reads the files for their checksums, so they must already be written at this point.
    auto console = Console::Create(std::move(*scenario), "admin-secret");
    ASSERT_TRUE(console.ok()) << console.error().message;
    console_ = std::move(*console);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Splits the target at the first '?': "/server?zone=a" gives the path "/server" and the query
  // "zone=a". Without one, q is npos and substr returns the whole target. The path is passed on
  // still percent-encoded, as ApiRequest expects.
  ApiResponse Call(std::string method, std::string target, std::optional<std::string> auth,
                   std::string body = "", std::optional<std::string> admin = std::nullopt) {
    ApiRequest r;
    r.method = std::move(method);
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.agent_auth = std::move(auth);
    if (admin) r.authorization = "Bearer " + *admin;
    r.body = std::move(body);
    return console_->Handle(r, Time::FromUnix(kNow));
  }

  std::filesystem::path dir_;
  std::unique_ptr<Console> console_;
};

TEST_F(ConsoleTest, AnswersEveryConsoleCall) {
  const std::string anon = Header("", "", "");
  const std::string login = Header("u@example.com", "tok-123", "dev");
  struct Case {
    std::string method, target;
    // Empty means that no agent-auth header is sent at all, whereas anon is a header with empty
    // fields.
    std::string auth;
    int status;
    std::string expect;  // a fragment of the body
  };
  // The zone, server and unregistered-plan calls accept the anonymous header, while config and
  // plan answer it with 401. A valid login that names an unknown agent gets 404 instead. The last
  // two rows try to leave the download directory, once with an escaped slash and once with a plain
  // one, and must look like any missing file.
  const Case cases[] = {
      {"GET", "/api/agentaccess/config", login, 200, R"("id":"a1")"},
      {"GET", "/api/agentaccess/config", Header("u@example.com", "tok-123", "other"), 404,
       R"({"error":"agent \"other\" not found"})"},
      {"GET", "/api/agentaccess/config", anon, 401, R"({"error":"invalid token"})"},
      {"GET", "/api/agentaccess/zone", anon, 200, R"("name":"in-blr")"},
      {"GET", "/api/agentaccess/server?zone=in-blr", anon, 200, R"("zone":"in-blr")"},
      {"GET", "/api/agentaccess/server?zone=us-east", anon, 404, "no server for zone"},
      {"GET", "/api/agentaccess/unregistered-plan", anon, 200, R"("name":"unregistered")"},
      {"GET", "/api/agentaccess/plan", login, 200, R"("dataBalance":1000)"},
      {"GET", "/api/agentaccess/plan", anon, 401, "invalid token"},
      {"POST", "/api/agentaccess/zone", anon, 405, "method not allowed"},
      {"GET", "/api/agentaccess/nothing", anon, 404, "not found"},
      {"GET", "/geo", "", 200, R"("postal":"560001")"},
      {"GET", "/download/version.txt", "", 200, "version: 0.2.0\ngit_sha: abc123"},
      {"GET", "/download/binary/sha256sums.txt", "", 200,
       // sha256("binary")
       "porthop-linux-amd64: 9a3a45d01531a20e89ac6ae10b0b0beb0492acd7216a368aa062d1a5fecaf9cd"},
      {"GET", "/download/binary/..%2Fsecret.txt", "", 404, "not found"},
      {"GET", "/download/binary/../secret.txt", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    ApiResponse r = Call(c.method, c.target,
                         c.auth.empty() ? std::nullopt : std::optional<std::string>(c.auth));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.target << ": " << r.body;
    // Checked for every row, the error answers included, because those quote parts of the request
    // such as the agent's name.
    EXPECT_EQ(r.body.find("tok-123"), std::string::npos) << "never echo the token";
  }
  ApiResponse file = Call("GET", "/download/binary/porthop-linux-amd64", std::nullopt);
  EXPECT_EQ(file.status, 200);
  // The console only names the file here; its content is read later, by the HTTP side, so the body
  // is not checked.
  EXPECT_EQ(file.file, (dir_ / "download" / "porthop-linux-amd64").string());
}

TEST_F(ConsoleTest, StatisticsReduceTheBalanceAndAreListed) {
  const std::string login = Header("u@example.com", "tok-123", "dev");
  ApiResponse r = Call("POST", "/api/agentaccess/statistics", login,
                       R"({"totalTrafficIn":300,"totalTrafficOut":200})");
  ASSERT_EQ(r.status, 200) << r.body;
  // 1000 from the scenario less 300 in and 200 out.
  EXPECT_EQ(json::parse(r.body)["dataBalance"], 500);
  r = Call("POST", "/api/agentaccess/statistics", login,
           R"({"totalTrafficIn":600,"totalTrafficOut":0})");
  // 500 left by the first report less 600; the plan call below must show the same figure, which
  // proves that the change was stored.
  EXPECT_EQ(json::parse(r.body)["dataBalance"], -100) << "a balance may run below zero";
  EXPECT_EQ(Call("GET", "/api/agentaccess/plan", login).body.find(R"("dataBalance":-100)") !=
                std::string::npos,
            true);

  // A negative count, a body that is not JSON, and two counts that are each valid but whose sum
  // passes the int64 maximum by one.
  for (const char* bad : {R"({"totalTrafficIn":-1})", "not json",
                          R"({"totalTrafficIn":9223372036854775807,"totalTrafficOut":1})"}) {
    EXPECT_EQ(Call("POST", "/api/agentaccess/statistics", login, bad).status, 400) << bad;
  }
  EXPECT_EQ(Call("GET", "/devstack/statistics", std::nullopt, "", "wrong").status, 401);
  EXPECT_EQ(Call("GET", "/devstack/statistics", std::nullopt).status, 401);
  r = Call("GET", "/devstack/statistics", std::nullopt, "", "admin-secret");
  ASSERT_EQ(r.status, 200);
  json list = json::parse(r.body);
  // Two records, not five: the three refused reports must leave no trace in the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["email"], "u@example.com");
  EXPECT_EQ(list[0]["agent"], "dev");
  EXPECT_EQ(list[0]["totalTrafficIn"], 300);
  EXPECT_EQ(list[0]["totalTrafficOut"], 200);
  EXPECT_EQ(list[0]["at"], Time::FromUnix(kNow).ToRFC3339());
}

TEST_F(ConsoleTest, AdminApiReplacesAgentsBalancesAndFaults) {
  const std::string login = Header("u@example.com", "tok-123", "new");
  EXPECT_EQ(Call("GET", "/api/agentaccess/config", login).status, 404);
  // "%40" must be decoded to '@' to find the account. The body carries no name, so the "new"
  // expected further down can only come from the path.
  ApiResponse r = Call("PUT", "/devstack/agents/u%40example.com/new", std::nullopt,
                       R"({"id":"a2","enabled":true})", "admin-secret");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/api/agentaccess/config", login);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["name"], "new");

  r = Call("PUT", "/devstack/balance/u@example.com", std::nullopt, R"({"dataBalance":7})",
           "admin-secret");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Call("GET", "/api/agentaccess/plan", login).body.find(R"("dataBalance":7)"),
            std::string::npos);

  // The account is unknown, so even a well-formed body gets 404.
  EXPECT_EQ(
      Call("PUT", "/devstack/balance/x@example.com", std::nullopt, "{}", "admin-secret").status,
      404);
  EXPECT_EQ(
      Call("PUT", "/devstack/agents/u@example.com/x", std::nullopt, "[1]", "admin-secret").status,
      400);
  EXPECT_EQ(Call("PUT", "/devstack/faults", std::nullopt, R"([{"path":"/geo","status":700}])",
                 "admin-secret")
                .status,
            400);
  // The refused list, with a status above 599, must not have been stored even in part.
  EXPECT_FALSE(console_->FaultFor("/geo"));
  r = Call("PUT", "/devstack/faults", std::nullopt,
           R"([{"path":"/geo","status":503,"body":"down","delay_ms":10}])", "admin-secret");
  ASSERT_EQ(r.status, 200) << r.body;
  auto fault = console_->FaultFor("/geo");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 503);
  EXPECT_EQ(fault->body, "down");
  EXPECT_EQ(fault->delay_ms, 10);
  // The request gave no content type, so this is the default.
  EXPECT_EQ(fault->content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(fault->cut_after_bytes);
  r = Call("PUT", "/devstack/faults", std::nullopt, R"([{"path":"/geo","cut_after_bytes":0}])",
           "admin-secret");
  ASSERT_EQ(r.status, 200) << r.body;
  // A cut of 0 bytes is a real setting, headers but no body, and must not be confused with the
  // absent value checked above. That it shows at all proves the new list replaced the old one.
  EXPECT_EQ(console_->FaultFor("/geo")->cut_after_bytes, 0);
}

TEST_F(ConsoleTest, TunnelPortAndAdminExtension) {
  const std::string login = Header("u@example.com", "tok-123", "dev");
  const std::string anon = Header("", "", "");
  console_->SetTunnelPort(43210);
  // The scenario says 7000 for both this agent and the zone's server; the live port must win in
  // both answers.
  EXPECT_EQ(json::parse(Call("GET", "/api/agentaccess/config", login).body)["server"]["port"],
            43210);
  EXPECT_EQ(json::parse(Call("GET", "/api/agentaccess/server?zone=in-blr", anon).body)["port"],
            43210);
  // An agent stored after SetTunnelPort is covered too: its own 7000 is replaced in the answer.
  ApiResponse put = Call("PUT", "/devstack/agents/u@example.com/dev2", std::nullopt,
                         R"({"server":{"port":7000}})", "admin-secret");
  EXPECT_EQ(json::parse(put.body)["server"]["port"], 43210);

  std::vector<std::string> seen;
  // The lambda holds a reference to the local vector while the console lives on until the fixture
  // is destroyed, so no admin call may follow the end of this test body.
  console_->SetAdminExtension(
      [&seen](const ApiRequest&, std::string_view rest) -> std::optional<ApiResponse> {
        seen.emplace_back(rest);
        if (rest != "tunnel/x") return std::nullopt;
        ApiResponse r;
        r.body = "ext";
        return r;
      });
  EXPECT_EQ(Call("GET", "/devstack/tunnel/x", std::nullopt, "", "admin-secret").body, "ext");
  EXPECT_EQ(Call("GET", "/devstack/statistics", std::nullopt, "", "admin-secret").status, 200);
  EXPECT_EQ(Call("GET", "/devstack/tunnel/x", std::nullopt, "", "wrong").status, 401);
  // Three admin calls were made but only two entries are expected: the one with the wrong token
  // must be refused before the extension is asked.
  EXPECT_EQ(seen, (std::vector<std::string>{"tunnel/x", "statistics"}));  // only when authorised
}

TEST(ScenarioTest, RejectsBadScenariosWithTheKeyNamed) {
  struct Case {
    std::string yaml, error;
  };
  // Each row breaks one rule and is otherwise valid up to that point; rows that test an account's
  // token or balance therefore define plan p, since an unknown plan would be an error too.
  const Case cases[] = {
      {"accounts: [", "yaml: "},
      {"- a list", "the scenario must be a YAML mapping"},
      {"accounts: [{email: a@b, token: t, plan: gold}]", "accounts[0]: unknown plan \"gold\""},
      {"plans: {p: {}}\naccounts: [{email: a@b, plan: p}]", "accounts[0].token: missing"},
      {"plans: {p: {}}\naccounts: [{email: a@b, token: t, plan: p, balance: {dataBalance: lots}}]",
       "accounts[0].balance: "},
      {"auth: {otp_skew: 99}", "auth.otp_skew: must be between 0 and 10"},
      {"zones: [{name: a}]\nservers: {b: {}}", "servers.b: no zone named b"},
      {"faults: [{path: /x, delay_ms: 999999}]", "faults[0].delay_ms: must be between 0 and 60000"},
      {"faults: [{path: /x, cut_after_bytes: -1}]", "faults[0].cut_after_bytes: must be between 0"},
      {"download: {dir: /nonexistent/dir}", "download.dir: /nonexistent/dir is not a directory"},
  };
  for (const auto& c : cases) {
    auto s = ParseScenario(c.yaml, "/tmp");
    ASSERT_FALSE(s.ok()) << c.yaml;
    // rfind with position 0 is a prefix test, so the wording that the YAML and JSON libraries add
    // after the prefix is not pinned down.
    EXPECT_EQ(s.error().message.rfind(c.error, 0), 0u) << c.yaml << " -> " << s.error().message;
  }
}

TEST(ScenarioTest, YamlScalarsBecomeTypedJson) {
  // Quotes keep b a text although a holds the same digits; 10GiB and 0.2.0 begin like numbers but
  // do not end as one, so they stay text.
  auto j = YamlToJson("a: 7000\nb: \"7000\"\nc: true\nd: ~\ne: 10GiB\nf: 0.2.0\ng: 1.5\nh: -3");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, json::parse(R"({"a":7000,"b":"7000","c":true,"d":null,"e":"10GiB",
                                "f":"0.2.0","g":1.5,"h":-3})"));
}

}  // namespace
}  // namespace ph::devstack
