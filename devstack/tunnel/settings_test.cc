/*
 * Decodes tunnel sections against small scenarios and checks the resulting values or the exact
 * error text. The Parse helper appends the section to the scenario's own YAML, so one text feeds
 * both parsers. The first test covers defaults and overrides, the second the failures and two
 * cases in which a missing or disputed token is accepted.
 */
#include "devstack/tunnel/settings.h"

#include <gtest/gtest.h>

namespace ph::devstack::tunnel {
namespace {

// Both servers carry the same token, which lets the tunnel's token default to it; the workers w1
// and w2 show up again in the expected free-tier domains.
constexpr const char* kServers = R"(
zones: [{name: a}, {name: b}]
servers:
  a: {worker: w1, port: 7000, token: shared}
  b: {worker: w2, port: 7000, token: shared}
)";

// The scenario is parsed first because the defaults come from its servers. The base domain is
// passed in mixed case so that the tests also see it lowered to example.com.
Result<TunnelSettings> Parse(const std::string& tunnel_yaml, const char* servers = kServers) {
  Result<Scenario> scenario = ParseScenario(servers, "/tmp");
  EXPECT_TRUE(scenario.ok()) << scenario.error().message;
  return ParseTunnelSettings(std::string(servers) + tunnel_yaml, *scenario, "Example.COM");
}

TEST(TunnelSettingsTest, DefaultsTakeTheServersTokenAndTheBaseDomain) {
  Result<TunnelSettings> s = Parse("");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(s->enabled);
  EXPECT_TRUE(s->tls);
  EXPECT_TRUE(s->tcp_mux);
  EXPECT_EQ(s->port, 0);
  EXPECT_EQ(s->token, "shared");
  EXPECT_EQ(s->base_domain, "example.com");
  EXPECT_EQ(s->free_tier_domains,
            (std::vector<std::string>{"free-tier.w1.example.com", "free-tier.w2.example.com"}));
  EXPECT_EQ(s->timestamp_window, 300);
  EXPECT_EQ(s->faults, TunnelFaults{});

  // The free-tier names follow the section's own base domain: Dev.Test gives
  // free-tier.w1.dev.test.
  s = Parse(R"(
tunnel:
  port: 7000
  tls: false
  tcp_mux: false
  token: own
  vhost_http_port: 8080
  timestamp_window: 60
  base_domain: Dev.Test
  authenticate_new_work_conns: true
  heartbeat_timeout: 0
  faults: {silent_login: true, login_error: nope}
)");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->port, 7000);
  EXPECT_FALSE(s->tls);
  EXPECT_FALSE(s->tcp_mux);
  EXPECT_EQ(s->token, "own");
  EXPECT_EQ(s->vhost_http_port, 8080);
  EXPECT_EQ(s->timestamp_window, 60);
  EXPECT_EQ(s->base_domain, "dev.test");
  EXPECT_EQ(s->free_tier_domains,
            (std::vector<std::string>{"free-tier.w1.dev.test", "free-tier.w2.dev.test"}));
  EXPECT_TRUE(s->authenticate_new_work_conns);
  EXPECT_EQ(s->heartbeat_timeout, 0);
  EXPECT_EQ(s->faults, (TunnelFaults{true, "nope"}));
}

TEST(TunnelSettingsTest, ErrorsNameTheKey) {
  struct Case {
    std::string yaml;
    const char* servers;
    std::string error;
  };
  // The first scenario leaves no token to default to; in the second, x and y leave no way to
  // choose.
  const char* kNoToken = "zones: [{name: a}]\nservers: {a: {worker: w1}}\n";
  const char* kTwoTokens =
      "zones: [{name: a}, {name: b}]\nservers: {a: {token: x}, b: {token: y}}\n";
  const Case cases[] = {
      {"tunnel: [1]\n", kServers, "tunnel: expected a mapping"},
      {"tunnel: {prot: 1}\n", kServers, "tunnel.prot: unknown key"},
      {"tunnel: {port: 70000}\n", kServers, "tunnel.port: must be between 0 and 65535"},
      {"tunnel: {tls: yes-please}\n", kServers, "tunnel.tls: expected true or false"},
      {"tunnel: {timestamp_window: 0}\n", kServers,
       "tunnel.timestamp_window: must be between 1 and 86400"},
      {"tunnel: {faults: {silent: true}}\n", kServers, "tunnel.faults.silent: unknown key"},
      {"", kNoToken, "tunnel.token: missing (and no server of the scenario has a token)"},
      {"", kTwoTokens, "tunnel.token: the servers carry different tokens; set tunnel.token"},
  };
  for (const Case& c : cases) {
    Result<TunnelSettings> s = Parse(c.yaml, c.servers);
    // ASSERT, not EXPECT: reading error() below needs a failed result.
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_EQ(s.error().message, c.error) << c.yaml;
  }
  // A disabled tunnel needs no token; differing tokens are fine once one is named.
  EXPECT_TRUE(Parse("tunnel: {enabled: false}\n", kNoToken).ok());
  EXPECT_TRUE(Parse("tunnel: {token: z}\n", kTwoTokens).ok());
}

}  // namespace
}  // namespace ph::devstack::tunnel
