#include "agent/free_tier.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/plugin_config.h"
#include "net/settings.h"
#include "tunnel/config/proxy.h"

namespace ph::agent {
namespace {

namespace tc = tunnel_config;

struct GuardCase {
  const char* name;
  std::string token, username, password;
  bool basic;
  std::string provider;  // "" when no guard
};

class FreeTierGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(FreeTierGuardTest, PicksTheGuardFromTheFlags) {
  const GuardCase& c = GetParam();
  FreeTierOptions o;
  o.token = c.token;
  o.username = c.username;
  o.password = c.password;
  o.basic_auth = c.basic;
  std::shared_ptr<console::AuthConfig> guard = FreeTierGuard(o);
  if (c.provider.empty()) {
    EXPECT_EQ(guard, nullptr);
    return;
  }
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->Provider, c.provider);
  EXPECT_TRUE(guard->Enabled);
  EXPECT_EQ(guard->Name, "user_auth");
  if (c.provider == "auth_token") {
    EXPECT_EQ(guard->Config.GetString("authToken"), c.token);  // not trimmed
    EXPECT_EQ(guard->Config.GetString("keyQueryParameter"), "phx-token");
    EXPECT_EQ(guard->Config.GetString("keyHeaderName"), "phx-token");
  } else {
    EXPECT_EQ(guard->Config.GetString("username"), "alice");
    EXPECT_EQ(guard->Config.GetString("password"), "pw");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeTierGuardTest,
    ::testing::Values(GuardCase{"token_wins", " t ", "alice", "pw", true, "auth_token"},
                      GuardCase{"basic", "", " alice ", "pw ", true, "basic"},
                      GuardCase{"login_page", "", "alice", "pw", false, "auth_page"},
                      GuardCase{"user_without_password", "", "alice", "", true, ""},
                      GuardCase{"blank_password", "", "alice", "  ", false, ""},
                      GuardCase{"nothing", "", "", "", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FreeTierHeaderRulesTest, SplitsAtTheFirstEqualsSign) {
  EXPECT_EQ(FreeTierHeaderRules({"host=H", "a=b=c", "no-equals", "x= y ", "host=H2", "e="}),
            (console::CustomStringMap{{"host", "H2"}, {"a", "b=c"}, {"x", " y "}, {"e", ""}}));
}

console::Server TestServer() {
  console::Server s;
  s.Worker = "w1";
  s.Port = 7443;
  s.Token = "server-token";
  return s;
}

TEST(BuildFreeTierConfigTest, OneHttpProxyServingTheSyntheticEndpoint) {
  FreeTierOptions o;
  o.local_url = "http://127.0.0.1:8080";
  o.insecure = true;
  o.headers = {"host=intranet"};
  o.token = "tok";
  std::ostringstream out;
  Result<BrzcConfig> cfg =
      BuildFreeTierConfig(TestServer(), "1MB", o, "abcde-203-0-113-7", {{"otp", "1"}}, out);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(cfg->RawConfig);
  EXPECT_EQ(cfg->FreeTierDomainName, "abcde-203-0-113-7");
  const tc::ClientCommonConf& common = cfg->ClientCommon;
  EXPECT_EQ(common.server_addr, "w1." + settings::BaseDomain());
  EXPECT_EQ(common.server_port, 7443);
  EXPECT_EQ(common.authentication_method, "token");
  EXPECT_EQ(common.token, "server-token");
  EXPECT_TRUE(common.tls_enable);
  EXPECT_EQ(common.log_level, "warn");
  EXPECT_EQ(common.metas.at("otp"), "1");

  ASSERT_EQ(cfg->ProxyConf.size(), 1u);
  auto* proxy =
      dynamic_cast<const tc::HTTPProxyConf*>(cfg->ProxyConf.at("http_abcde-203-0-113-7").get());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->domain.subdomain, "abcde-203-0-113-7");
  EXPECT_TRUE(proxy->domain.custom_domains.empty());
  EXPECT_TRUE(proxy->base.use_encryption);
  EXPECT_TRUE(proxy->base.use_compression);
  EXPECT_EQ(proxy->base.bandwidth_limit.Bytes(), 1024 * 1024);
  EXPECT_EQ(proxy->base.local_svr.plugin, "http_phx");

  Result<PluginHttp> params =
      DecodePluginConfig<PluginHttp>(proxy->base.local_svr.plugin_params.at(kPluginConfigKey));
  ASSERT_TRUE(params.ok()) << params.error().message;
  EXPECT_TRUE(params->IsFreeTier);
  ASSERT_TRUE(params->Endpoint);
  const console::Endpoint& ep = *params->Endpoint;
  EXPECT_EQ(ep.GetFullDomain(), "abcde-203-0-113-7.free-tier.w1." + settings::BaseDomain());
  EXPECT_EQ(ep.Type, "http_https");
  EXPECT_EQ(ep.wan.Prefix, "/");
  EXPECT_TRUE(ep.wan.AuthEnabled);
  EXPECT_EQ(ep.wan.AuthProviderName, "user_auth");
  EXPECT_EQ(ep.lan.Address, "http://127.0.0.1:8080");
  EXPECT_TRUE(ep.lan.Insecure);
  EXPECT_EQ(ep.lan.Headers, (console::CustomStringMap{{"host", "intranet"}}));
  EXPECT_EQ(params->Endpoints.at("abcde-203-0-113-7"), ep);
  ASSERT_EQ(params->AuthProviders.count("user_auth"), 1u);
  EXPECT_EQ(params->AuthProviders.at("user_auth")->Provider, "auth_token");
}

TEST(BuildFreeTierConfigTest, BandwidthTexts) {
  struct Case {
    std::string text;
    int64_t bytes;
    bool complains;
  };
  for (const Case& c :
       {Case{"", 0, false}, Case{"1GB", 128 * 1024, true}, Case{"64KB", 64 * 1024, false}}) {
    std::ostringstream out;
    Result<BrzcConfig> cfg = BuildFreeTierConfig(TestServer(), c.text, {}, "s", {}, out);
    ASSERT_TRUE(cfg.ok());
    const auto& proxy = cfg->ProxyConf.at("http_s");
    EXPECT_EQ(proxy->GetBaseInfo().bandwidth_limit.Bytes(), c.bytes) << c.text;
    EXPECT_EQ(out.str().rfind("error on formatting bandwidth, switching to default "
                              "bandwidth(128KB). error:",
                              0) == 0,
              c.complains)
        << c.text << ": " << out.str();
    // Without a guard the endpoint is public.
    auto params = DecodePluginConfig<PluginHttp>(
        proxy->GetBaseInfo().local_svr.plugin_params.at(kPluginConfigKey));
    ASSERT_TRUE(params.ok());
    EXPECT_TRUE(params->AuthProviders.empty());
    EXPECT_FALSE(params->Endpoint->wan.AuthEnabled);
  }
}

}  // namespace
}  // namespace ph::agent
