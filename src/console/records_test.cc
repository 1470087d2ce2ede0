#include "console/records.h"

#include <gtest/gtest.h>

namespace ph::console {
namespace {

TEST(RecordsTest, AgentDecodesAbsentUnknownAndNestedKeys) {
  auto agent = DecodeJson<Agent>(R"({
    "id": "a1", "name": "dev", "enabled": true, "unknownKey": [1, 2],
    "certConfig": {"provider": "ssl", "CertDir": "/certs"},
    "endpoints": {"web": {"enabled": true, "type": "http",
                           "wan": {"subDomain": "@", "domain": "example.net", "prefixToBypassAuth": ["/pub"]},
                           "lan": {"address": "http://127.0.0.1:8080", "headers": {"host": "x"}}}},
    "createdOn": "2026-01-02T03:04:05.123Z",
    "authProviders": {"guard": {"provider": "basic", "config": {"username": "u"}}}
  })");
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  EXPECT_EQ(agent->Name, "dev");
  EXPECT_TRUE(agent->Enabled);
  EXPECT_FALSE(agent->agentAPI.has_value());
  EXPECT_FALSE(agent->Server.has_value());
  EXPECT_EQ(agent->CertConfig.GetString("certDir"), "/certs");
  const Endpoint& web = agent->Endpoints.at("web");
  EXPECT_EQ(web.GetFullDomain(), "example.net");
  EXPECT_EQ(web.wan.PrefixToBypassAuth, std::vector<std::string>{"/pub"});
  EXPECT_EQ(web.lan.Headers.at("host"), "x");
  EXPECT_EQ(agent->CreatedOn.Nanos(), 123000000);
  ASSERT_TRUE(agent->AuthProviders.at("guard"));
  EXPECT_EQ(agent->AuthProviders.at("guard")->Config.GetString("username"), "u");
}

TEST(RecordsTest, OmitsEmptyMembersWhenEncoding) {
  Agent agent;
  agent.Name = "dev";
  json j = agent;
  for (const char* key : {"globalHeaders", "agentApi", "server", "status", "domainIP",
                          "authProviders"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["createdOn"], "0001-01-01T00:00:00Z");
  agent.Server = ServerConfig{"s", "ns", "w1", 7000, "t", {{"agent", 9000}}};
  j = agent;
  EXPECT_EQ(j["server"]["remotePorts"]["agent"], 9000);

  Wan wan;
  EXPECT_FALSE(json(wan).contains("prefixToBypassAuth"));
  OTPAuthConfig otp;
  EXPECT_EQ(json(otp).dump(), "{}");
}

TEST(RecordsTest, RejectsWrongTypes) {
  EXPECT_FALSE(DecodeJson<Agent>(R"({"enabled": "yes"})").ok());
  EXPECT_FALSE(DecodeJson<Agent>(R"({"createdOn": "yesterday"})").ok());
  EXPECT_FALSE(DecodeJson<Agent>("not json").ok());
  auto zones = DecodeJson<std::vector<Zone>>("null");
  ASSERT_TRUE(zones.ok());
  EXPECT_TRUE(zones->empty());
}

TEST(RecordsTest, HostNamesAndLimits) {
  Endpoint e;
  e.wan.Domain = "example.net";
  EXPECT_EQ(e.GetFullDomain(), "example.net");
  e.wan.SubDomain = "app";
  EXPECT_EQ(e.GetFullDomain(), "app.example.net");

  Limit limit;
  EXPECT_EQ(limit.GetTimeoutDuration(), std::chrono::hours(2));
  limit.TimeoutDuration = "bogus";
  EXPECT_EQ(limit.GetTimeoutDuration(), std::chrono::hours(2));
  limit.TimeoutDuration = "0s";
  EXPECT_EQ(limit.GetTimeoutDuration(), Duration(0));
  limit.TimeoutDuration = "1h30m";
  EXPECT_EQ(limit.GetTimeoutDuration(), std::chrono::minutes(90));
  limit.Data = "100MiB";
  EXPECT_EQ(limit.GetDataLimit(), 104857600);
}

TEST(CustomMapTest, GetStringNormalisesKeys) {
  CustomMap m;
  m.values = json::parse(R"({"CertDir": "/c", "port": 8080, "on": true, "ratio": 0.5,
                             "a.b": "dotted", "cert_dir": "underscore"})");
  EXPECT_EQ(m.GetString("certDir"), "/c");
  EXPECT_EQ(m.GetString("certdir"), "/c");
  EXPECT_EQ(m.GetString("cert-dir"), "/c");
  EXPECT_EQ(m.GetString("cert_dir"), "underscore");
  EXPECT_EQ(m.GetString("port"), "8080");
  EXPECT_EQ(m.GetString("on"), "true");
  EXPECT_EQ(m.GetString("ratio"), "0.5");
  EXPECT_EQ(m.GetString("a/b"), "dotted");
  EXPECT_EQ(m.GetString("missing"), "");
}

TEST(CustomMapTest, LooseDecodeConvertsTypes) {
  CustomMap m;
  m.values = json::parse(R"({"Username": "u", "password": 1234,
    "cookie": {"secret": "s", "validity": "24h"},
    "otp": {"enabled": "true", "digits": "6", "period": 30, "secret": "JBSWY3DP"}})");
  auto page = DecodeAuthPageConfig(m);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->Username, "u");
  EXPECT_EQ(page->Password, "1234");
  EXPECT_EQ(page->Cookie.Validity, "24h");
  EXPECT_TRUE(page->OTP.Enabled);
  EXPECT_EQ(page->OTP.Digits, 6u);
  EXPECT_EQ(page->OTP.Period, 30u);

  for (const char* bad : {R"({"otp": {"digits": "six"}})", R"({"otp": {"digits": -1}})",
                          R"({"username": {"x": 1}})", R"({"cookie": "text"})"}) {
    m.values = json::parse(bad);
    EXPECT_FALSE(DecodeAuthPageConfig(m).ok()) << bad;
  }
  m.values = json::parse(R"({"authToken": "t", "keyQueryParameter": "phx-token"})");
  auto token = DecodeAuthTokenConfig(m);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->KeyQueryParameter, "phx-token");
}

}  // namespace
}  // namespace ph::console
