/*
 * Runs the settings build against a fake console and checks the common settings, the proxy table,
 * the error texts and the plugin parameters' JSON. The console is shared by the whole test program
 * and keeps what was last set on it, so Build sets the agent record and the bandwidth before it
 * runs a builder. Proxy and PluginConfigText then pick a typed proxy and its plugin text out of
 * the result. The later tests call the bandwidth, metadata and plugin encoding functions directly,
 * without a full build.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sstream>

#include "agent/listener.h"
#include "agent/plugin_config.h"
#include "agent/test_util.h"
#include "console/crypto.h"
#include "net/run_sync.h"

namespace ph::agent {

namespace testing {
namespace {
// Null outside the span between SetUp and TearDown, so static initializers must not use it.
FakeConsole* g_console = nullptr;

// Ties the console's life to the test run: googletest calls SetUp before the first test and
// TearDown after the last. The registration below happens during static initialization, ahead of
// the run, and googletest takes ownership of the object, so it must not be deleted here.
class ConsoleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_console = new FakeConsole(); }
  void TearDown() override {
    delete g_console;
    g_console = nullptr;
  }
};
::testing::Environment* const kConsoleEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConsoleEnvironment);
}  // namespace

// Valid only while tests run. It sits outside the unnamed namespace, so other test sources can
// link to it.
FakeConsole& Console() { return *g_console; }
}  // namespace testing

namespace {

namespace asio = boost::asio;
namespace tc = tunnel_config;
using testing::BaseAgent;
using testing::Console;
using testing::MakeEndpoint;

// What one build used and produced, kept together on the heap so that the record, stream and
// address book stay at fixed addresses while the build holds pointers and references to them.
struct Built {
  // The name "dev" here shows up in the "is disabled" error. Proxy names take their parts from the
  // console's agent record instead.
  console::AgentAuth auth{"dev", "user@example.com", "secret-token", "in-blr"};
  std::ostringstream messages;
  gateway::KnownAgentAddresses addresses;
  Result<BrzcConfig> config;
};

// Serves `agent` from the console and builds the settings from it.
std::unique_ptr<Built> Build(const console::Agent& agent, std::string bandwidth = "1MB") {
  // The build fetches both while it runs, so they must be set first. The default of 1MB differs
  // from the 512KB fallback, which lets a test tell the plan's value from the default.
  Console().SetAgent(agent);
  Console().SetBandwidth(std::move(bandwidth));
  auto built = std::make_unique<Built>();
  console::Client client(built->auth);
  BrzcConfigBuilder builder(client, built->addresses);
  Built* b = built.get();
  // The lambda is not a coroutine itself; it returns the one GetBrzcConfig creates. What it
  // captures by reference lives in this frame until RunSync has returned the result.
  b->config = RunSync<BrzcConfig>([&]() { return builder.GetBrzcConfig(&b->messages, &b->auth); });
  return built;
}

template <typename T>
const T& Proxy(const BrzcConfig& config, const std::string& kind) {
  const auto& proxy = config.ProxyConf.at("user@example.com+a1+dev+" + kind);
  const T* typed = dynamic_cast<const T*>(proxy.get());
  EXPECT_NE(typed, nullptr) << kind;
  return *typed;
}

// Returns the encoded text as it stands, for the caller to decode or parse. A proxy without plugin
// parameters makes at() throw, which fails the test.
std::string PluginConfigText(const tc::ProxyConf& proxy) {
  return proxy.GetBaseInfo().local_svr.plugin_params.at(kPluginConfigKey);
}

// Eight endpoints give three proxies. "app", "blog" and "secure" share the http proxy, "tls1" and
// "tls2" share the end2end proxy, and the control API has its own. "off" and "tls3" are disabled
// and "other" has a type that is not tunnelled, so these add none.
TEST(GetBrzcConfigTest, WebEndpointsShareOneHttpProxyBesideTheControlApiAndEnd2End) {
  console::Agent agent = BaseAgent();
  agent.GlobalHeaders = {{"X-Agent", "dev"}};
  auto provider = std::make_shared<console::AuthConfig>();
  provider->Name = "guard";
  provider->Provider = "basic";
  agent.AuthProviders["guard"] = provider;
  // Any provider but "external" selects the ordinary end-to-end plugin, which carries the
  // endpoints as well as the certificates.
  agent.CertConfig.values = {{"provider", "ssl"}, {"certDir", "/tmp/certs"}};
  // A trailing false disables an endpoint. The "@" prefix stands for the bare domain, so "blog" is
  // reached at blog.example.com.
  agent.Endpoints = {
      {"app", MakeEndpoint("http", "app", "example.com", "http://127.0.0.1:3000")},
      {"blog", MakeEndpoint("http", "@", "blog.example.com", "http://127.0.0.1:3001")},
      {"secure", MakeEndpoint("https", "s", "example.com", "http://127.0.0.1:3002")},
      {"off", MakeEndpoint("http", "off", "example.com", "http://127.0.0.1:3003", false)},
      {"other", MakeEndpoint("udp", "u", "example.com", "udp://127.0.0.1:53")},
      {"tls1", MakeEndpoint("end2end", "t1", "example.com", "https://127.0.0.1:8443")},
      {"tls2", MakeEndpoint("end2end", "t2", "example.com", "https://127.0.0.1:9443")},
      {"tls3", MakeEndpoint("end2end", "t3", "example.com", "https://127.0.0.1:9444", false)},
  };
  auto built = Build(agent);
  ASSERT_TRUE(built->config.ok()) << built->config.error().message;
  const BrzcConfig& config = *built->config;
  ASSERT_TRUE(config.RawConfig.has_value());
  EXPECT_EQ(config.RawConfig->Name, "dev");
  EXPECT_TRUE(config.VisitorConf.empty());
  EXPECT_EQ(config.FreeTierDomainName, "");

  const tc::ClientCommonConf& common = config.ClientCommon;
  EXPECT_EQ(common.server_addr, std::string("w1.") + testing::kBaseDomain);
  EXPECT_EQ(common.server_port, 7000);
  EXPECT_TRUE(common.tls_enable);
  EXPECT_TRUE(common.disable_log_color);
  EXPECT_EQ(common.log_level, "error");
  EXPECT_EQ(common.authentication_method, "token");
  EXPECT_EQ(common.token, "tunnel-token");
  EXPECT_EQ(common.protocol, tc::GetDefaultClientConf().protocol);  // the rest keeps defaults
  EXPECT_EQ(common.pool_count, tc::GetDefaultClientConf().pool_count);
  for (const char* key : {"otp", "loc_ip", "loc_country", "loc_timezone", "loc_city", "loc_region",
                          "loc_org", "loc_postal", "wan_ip", "lan_ip", "host_id", "timestamp"}) {
    EXPECT_TRUE(common.metas.contains(key)) << key;
  }
  // Together with the loop above, this shows that the metadata holds those twelve keys and no
  // others.
  EXPECT_EQ(common.metas.size(), 12u);
  // "loc_ip" and "wan_ip" are both filled from the one address in the geolocation answer.
  EXPECT_EQ(common.metas.at("loc_ip"), "203.0.113.7");
  EXPECT_EQ(common.metas.at("wan_ip"), "203.0.113.7");
  EXPECT_EQ(common.metas.at("loc_city"), "Bengaluru");
  EXPECT_EQ(common.metas.at("loc_timezone"), "Asia/Kolkata");
  EXPECT_EQ(common.metas.at("lan_ip"), "127.0.0.1");
  EXPECT_FALSE(common.metas.at("otp").empty());

  ASSERT_EQ(config.ProxyConf.size(), 3u);
  const auto& api = Proxy<tc::TCPProxyConf>(config, "agent");
  ASSERT_NE(ClientListener(), nullptr);
  // The listener belongs to the process and is still open after the build, so its real port can be
  // compared with the one in the proxy.
  auto local = ClientListener()->LocalAddress();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(api.base.proxy_type, "tcp");
  EXPECT_EQ(api.base.local_svr.local_ip, "127.0.0.1");
  EXPECT_EQ(api.base.local_svr.local_port, local->port);
  EXPECT_NE(local->port, 0);
  EXPECT_EQ(api.remote_port, 7001);
  // The control API proxy forwards to a local address and so names no plugin, unlike the other
  // two.
  EXPECT_EQ(api.base.local_svr.plugin, "");

  const auto& web = Proxy<tc::HTTPProxyConf>(config, "http");
  ASSERT_EQ(web.domain.custom_domains.size(), 1u);
  const std::string& domain = web.domain.custom_domains[0];
  // Any of the three hosts is accepted, so the test does not depend on which endpoint is visited
  // last. The checks below then follow that choice: for "s.example.com" the endpoint is "secure",
  // of type https, and both switches must be on.
  std::map<std::string, std::string> endpoint_of = {
      {"app.example.com", "app"}, {"blog.example.com", "blog"}, {"s.example.com", "secure"}};
  ASSERT_TRUE(endpoint_of.contains(domain)) << domain;
  const console::Endpoint& chosen = agent.Endpoints.at(endpoint_of[domain]);
  EXPECT_EQ(web.base.use_encryption, chosen.Type == "https");
  EXPECT_EQ(web.base.use_compression, chosen.Type == "https");
  EXPECT_EQ(web.base.bandwidth_limit.String(), "1MB");
  EXPECT_EQ(web.base.local_svr.plugin, "http_phx");
  EXPECT_EQ(web.base.metas,
            (tc::StringMap{{"plugin", "http_phx"}, {"local_addr", chosen.lan.Address}}));
  auto params = DecodePluginConfig<PluginHttp>(PluginConfigText(web));
  ASSERT_TRUE(params.ok()) << params.error().message;
  EXPECT_EQ(params->Endpoints, agent.Endpoints);  // the whole table, disabled ones too
  EXPECT_EQ(params->EndpointName, endpoint_of[domain]);
  ASSERT_TRUE(params->Endpoint.has_value());
  EXPECT_EQ(*params->Endpoint, chosen);
  EXPECT_EQ(params->GlobalHeaders, agent.GlobalHeaders);
  ASSERT_EQ(params->AuthProviders.size(), 1u);
  // Providers are held by pointer and decoding makes new objects, so the content is compared, not
  // the tables.
  EXPECT_EQ(params->AuthProviders.at("guard")->Provider, "basic");
  EXPECT_EQ(params->LocalAddress, "");
  EXPECT_FALSE(params->IsFreeTier);

  const auto& e2e = Proxy<tc::TCPProxyConf>(config, "end2end");
  EXPECT_EQ(e2e.remote_port, 7002);
  EXPECT_EQ(e2e.base.local_svr.plugin, "end2end_phx");
  EXPECT_EQ(e2e.base.bandwidth_limit.String(), "1MB");
  // The end-to-end proxy leaves the switches and the metadata at their defaults, while the web
  // proxy sets them.
  EXPECT_FALSE(e2e.base.use_encryption);
  EXPECT_TRUE(e2e.base.metas.empty());
  auto e2e_params = DecodePluginConfig<PluginEnd2End>(PluginConfigText(e2e));
  ASSERT_TRUE(e2e_params.ok()) << e2e_params.error().message;
  EXPECT_EQ(e2e_params->LocalListenAddress, "127.0.0.1:0");
  ASSERT_EQ(e2e_params->Endpoints.size(), 2u);  // enabled end-to-end endpoints only
  EXPECT_TRUE(e2e_params->Endpoints.contains("tls1"));
  EXPECT_TRUE(e2e_params->Endpoints.contains("tls2"));
  EXPECT_EQ(e2e_params->CertConfig, agent.CertConfig);
  EXPECT_EQ(e2e_params->GlobalHeaders, agent.GlobalHeaders);
  EXPECT_EQ(e2e_params->AuthProviders.size(), 1u);
}

// BaseAgent reserves an end-to-end port as well, but a port alone makes no proxy; an enabled
// endpoint is needed.
TEST(GetBrzcConfigTest, AgentWithoutEndpointsHasOnlyTheControlApiProxy) {
  auto built = Build(BaseAgent());
  ASSERT_TRUE(built->config.ok()) << built->config.error().message;
  ASSERT_EQ(built->config->ProxyConf.size(), 1u);
  EXPECT_TRUE(built->config->ProxyConf.contains("user@example.com+a1+dev+agent"));
}

TEST(GetBrzcConfigTest, ExternalCertificatesUseTheExternalPluginWithoutEndpoints) {
  console::Agent agent = BaseAgent();
  // The key is spelled "Provider" while the code asks for "provider", so this also pins that the
  // lookup ignores the case of the key.
  agent.CertConfig.values = {{"Provider", "external"}, {"address", "https://10.0.0.5:443"}};
  // The endpoint's only role is to make the proxy exist; it does not appear in the plugin's
  // parameters.
  agent.Endpoints = {{"tls1", MakeEndpoint("end2end", "t1", "example.com", "")}};
  // The empty bandwidth makes the proxy fall back to 512KB, checked below.
  auto built = Build(agent, "");
  ASSERT_TRUE(built->config.ok()) << built->config.error().message;
  const auto& e2e = Proxy<tc::TCPProxyConf>(*built->config, "end2end_external");
  EXPECT_EQ(e2e.base.local_svr.plugin, "end2end_external_phx");
  EXPECT_EQ(e2e.base.bandwidth_limit.String(), "512KB");
  auto json = nlohmann::json::parse(PluginConfigText(e2e));
  // Comparing the whole object means that an extra key, such as endpoints or headers, would fail
  // the test.
  EXPECT_EQ(json, (nlohmann::json{{"certConfig", agent.CertConfig.values}}));
}

// Each case spoils one thing in an otherwise valid record, so the error can only come from that
// change. The second half reuses one builder for a failed fetch and then a reload.
TEST(GetBrzcConfigTest, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(console::Agent&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"disabled", [](console::Agent& a) { a.Enabled = false; }, "agent 'dev' is disabled"},
      {"no agent port", [](console::Agent& a) { a.Server->RemotePorts.erase("agent"); },
       "agent remote port not assigned"},
      {"no end2end port",
       [](console::Agent& a) {
         // Removing the port is not enough: it is looked up only when an enabled end-to-end
         // endpoint exists, so the case adds one.
         a.Server->RemotePorts.erase("end2end");
         a.Endpoints = {{"t", MakeEndpoint("end2end", "t", "example.com", "")}};
       },
       "end-to-end encryption remote port not assigned"},
      {"no server", [](console::Agent& a) { a.Server.reset(); },
       "agent configuration has no tunnel server (\"server\")"},
      {"no agentApi", [](console::Agent& a) { a.agentAPI.reset(); },
       "agent configuration has no control API (\"agentApi\")"},
  };
  for (const Case& c : cases) {
    console::Agent agent = BaseAgent();
    c.change(agent);
    auto built = Build(agent);
    ASSERT_FALSE(built->config.ok()) << c.name;
    EXPECT_EQ(built->config.error().message, c.error) << c.name;
  }

  // Comes after the loop, whose builds need the console to answer normally.
  Console().FailConfig(500, R"({"error":"down"})");
  console::AgentAuth auth{"dev", "user@example.com", "secret-token", "in-blr"};
  console::Client client(auth);
  gateway::KnownAgentAddresses addresses;
  BrzcConfigBuilder builder(client, addresses);
  std::ostringstream messages;
  // This build fails at the fetch, yet it already stored `auth`, because the builder remembers the
  // record before its first request. The reload below relies on that.
  auto config = RunSync<BrzcConfig>([&]() { return builder.GetBrzcConfig(&messages, &auth); });
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message,
            "failed with status code. [status: 500 Internal Server Error, statusCode: 500, body: "
            "{\"error\":\"down\"}]");

  // A reload passes no settings record: the remembered one names the agent.
  console::Agent disabled = BaseAgent();
  disabled.Enabled = false;
  // Also makes the console serve a record again; otherwise the reload would end in the 500 error
  // above.
  Console().SetAgent(disabled);
  config = RunSync<BrzcConfig>([&]() { return builder.GetBrzcConfig(&messages, nullptr); });
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message, "agent 'dev' is disabled");
  // The stream was passed to both builds, so this covers the failed fetch and the reload.
  EXPECT_EQ(messages.str(), "");
}

TEST(GetHttpsEndpointConfigTest, EncodingFailureIsReturned) {
  // Text that is not UTF-8 cannot be put into the plugin parameters' JSON.
  console::Agent agent = BaseAgent();
  // The byte 0xff never occurs in valid UTF-8, so the JSON encoder must refuse this address.
  agent.Endpoints = {{"w", MakeEndpoint("http", "w", "example.com", "http://\xff")}};
  auto proxy = getHttpsEndpointConfig("", agent, "w", agent.Endpoints.at("w"));
  ASSERT_FALSE(proxy.ok());
  EXPECT_NE(proxy.error().message.find("UTF-8"), std::string::npos) << proxy.error().message;
}

TEST(GetBandwidthLimitTest, FallsBackTo512KB) {
  struct Case {
    const char* text;
    const char* want;
  };
  // "1GB" and "1mb" show that the parser takes neither that unit nor lower case; "fast" has no
  // number at all. Each of them ends at the default, just as the empty text does.
  for (Case c : {Case{"1MB", "1MB"}, Case{"128KB", "128KB"}, Case{"", "512KB"},
                 Case{"1GB", "512KB"}, Case{"fast", "512KB"}, Case{"1mb", "512KB"}}) {
    tc::BandwidthQuantity q = getBandwidthLimit(c.text);
    EXPECT_EQ(q.String(), c.want) << c.text;
  }
  // KB counts 1024 bytes here: 512 * 1024 = 524288.
  EXPECT_EQ(getBandwidthLimit("").Bytes(), 512 * 1024);
}

TEST(GetMetasTest, AddressFailuresAreNamed) {
  // Geolocation works and only the probe address is bad, so the error must come from the second
  // lookup. No address book is given, which also runs the null case.
  auto metas = RunSync<Metas>([]() {
    return CollectMetas(Time::Now(), MetaSources{Console().url() + "/geo", "not-an-address"});
  });
  ASSERT_FALSE(metas.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is the cause and is left
  // open.
  EXPECT_EQ(
      metas.error().message.rfind("unable to get local IP, error:dial udp not-an-address: ", 0), 0u)
      << metas.error().message;

  // Only a complete collection publishes the addresses it found, to the book it was given.
  gateway::KnownAgentAddresses learnt;
  metas = RunSync<Metas>([&]() {
    return CollectMetas(Time::Now(),
                        MetaSources{Console().url() + "/geo", "not-an-address", &learnt});
  });
  ASSERT_FALSE(metas.ok());
  // The public address had already been found when the probe failed, yet the book is still empty.
  EXPECT_EQ(learnt.Get().wan_ip, "");
  // A fixed time makes the result repeatable: "timestamp" must be its seconds, and "otp" must
  // equal a code generated separately for the same moment.
  Time at = Time::FromUnix(1700000000);
  metas = RunSync<Metas>([&]() {
    return CollectMetas(at, MetaSources{Console().url() + "/geo", "127.0.0.1:80", &learnt});
  });
  ASSERT_TRUE(metas.ok()) << metas.error().message;
  EXPECT_EQ(learnt.Get().wan_ip, metas->at("wan_ip"));
  EXPECT_EQ(learnt.Get().lan_ip, "127.0.0.1");
  EXPECT_EQ(metas->at("timestamp"), "1700000000");
  EXPECT_EQ(metas->at("otp"), *console::Generate(at));
  EXPECT_EQ(metas->at("loc_org"), "AS64500 Example");
  EXPECT_EQ(metas->at("loc_postal"), "560001");
  EXPECT_EQ(metas->at("loc_region"), "Karnataka");
  EXPECT_EQ(metas->at("loc_country"), "IN");
}

// Uses co_spawn directly so that the exception reaches the completion handler as an exception_ptr
// and its type can be checked.
TEST(GetMetasTest, UnreachableGeolocationTravelsAsMetasError) {
  asio::io_context io;
  std::optional<std::string> failure;
  // Relies on nothing listening on port 9 of this machine, so the connection fails without outside
  // access.
  asio::co_spawn(io, getMetas(MetaSources{"https://127.0.0.1:9/geo", "127.0.0.1:80"}),
                 [&failure](std::exception_ptr e, Metas) {
                   // Only MetasError is caught. Another exception type would leave the handler,
                   // come out of io.run() and fail the test.
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const MetasError& m) {
                     failure = m.what();
                   }
                 });
  // Returns once the coroutine and its handler have finished, so `failure` can be read afterwards;
  // it stays empty if nothing was thrown.
  io.run();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("failed to get location, error:Get \"https://127.0.0.1:9/geo\"", 0), 0u)
      << *failure;
}

TEST(PluginConfigTest, EmptyTablesAreObjectsAndAbsentEndpointIsNull) {
  PluginHttp params;
  auto text = EncodePluginConfig(params);
  ASSERT_TRUE(text.ok());
  // Both sides are parsed, so key order and spacing do not count here; the round-trip test below
  // checks the exact text.
  EXPECT_EQ(nlohmann::json::parse(*text),
            nlohmann::json::parse(R"({"localAddress":"","authProviders":{},"globalHeaders":{},)"
                                  R"("endpointName":"","endpoint":null,"endpoints":{},)"
                                  R"("isFreeTier":false})"));
  // Null in place of a table reads as an empty table, but a null provider keeps its key with a
  // null pointer, so code that uses a provider must check it.
  auto decoded = DecodePluginConfig<PluginHttp>(R"({"endpoints":null,"authProviders":{"a":null}})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_TRUE(decoded->Endpoints.empty());
  EXPECT_EQ(decoded->AuthProviders.at("a"), nullptr);
  EXPECT_FALSE(DecodePluginConfig<PluginEnd2End>(R"({"endpoints":[1]})").ok());
}

// The plugin parameter text decoded and encoded again, as the plugins' creators see it.
template <typename T>
std::string PluginConfigRoundTrip(std::string_view text) {
  Result<T> decoded = DecodePluginConfig<T>(text);
  // Errors become text with a prefix, so one table can hold the expected output of good and bad
  // input alike.
  if (!decoded.ok()) return "error: " + decoded.error().message;
  Result<std::string> encoded = EncodePluginConfig(*decoded);
  return encoded.ok() ? *encoded : "error: " + encoded.error().message;
}

// Pins the text byte for byte. Fields absent from the input come out with their defaults, so the
// endpoint given only as {"type": "http"} is written with all its fields, and the unread key
// "unknown" disappears.
TEST(PluginConfigTest, RoundTripsKeepTheirExactText) {
  struct Case {
    const char* name;
    // A plain function pointer, so that one table can cover three parameter types.
    std::string (*round_trip)(std::string_view);
    const char* input;
    const char* expected;  // compact, keys sorted
  };
  // Wrong shapes are treated differently by depth: the bare number 5 decodes to default
  // parameters, while an array in place of the provider table is an error. In the "end2end" case
  // "CertDir" keeps its spelling and sorts before "provider", and null headers become an empty
  // object. The external type drops the endpoints it is given.
  const Case cases[] = {
      {"http", PluginConfigRoundTrip<PluginHttp>,
       R"({"localAddress": "127.0.0.1:1", "isFreeTier": true, "endpointName": "web",
           "authProviders": {"g": {"provider": "basic", "config": {"username": "u"}}, "n": null},
           "globalHeaders": {"X-A": "1"}, "unknown": [1],
           "endpoint": {"enabled": true, "type": "http", "wan": {"domain": "example.net"}},
           "endpoints": {"web": {"type": "http"}}})",
       R"({"authProviders":{"g":{"config":{"username":"u"},"createdOn":"0001-01-01T00:00:00Z",)"
       R"("description":"","email":"","enabled":false,"id":"","name":"","provider":"basic"},)"
       R"("n":null},"endpoint":{"enabled":true,"isIndexPage":false,"lan":{"address":"",)"
       R"("insecure":false},"type":"http","wan":{"authEnabled":false,"authProviderName":"",)"
       R"("domain":"example.net","prefix":"","subDomain":""}},"endpointName":"web",)"
       R"("endpoints":{"web":{"enabled":false,"isIndexPage":false,"lan":{"address":"",)"
       R"("insecure":false},"type":"http","wan":{"authEnabled":false,"authProviderName":"",)"
       R"("domain":"","prefix":"","subDomain":""}}},"globalHeaders":{"X-A":"1"},)"
       R"("isFreeTier":true,"localAddress":"127.0.0.1:1"})"},
      {"http, not an object", PluginConfigRoundTrip<PluginHttp>, "5",
       R"({"authProviders":{},"endpoint":null,"endpointName":"","endpoints":{},)"
       R"("globalHeaders":{},"isFreeTier":false,"localAddress":""})"},
      {"http, providers not a table", PluginConfigRoundTrip<PluginHttp>,
       R"({"authProviders": [1]})",
       "error: [json.exception.type_error.302] type must be object, but is array"},
      {"end2end", PluginConfigRoundTrip<PluginEnd2End>,
       R"({"localListenAddress": "127.0.0.1:0", "certConfig": {"provider": "ssl", "CertDir": "/c"},
           "globalHeaders": null, "endpoints": {}})",
       R"({"authProviders":{},"certConfig":{"CertDir":"/c","provider":"ssl"},"endpoints":{},)"
       R"("globalHeaders":{},"localListenAddress":"127.0.0.1:0"})"},
      {"end2end external", PluginConfigRoundTrip<PluginEnd2EndExternal>,
       R"({"certConfig": {"provider": "external"}, "endpoints": {"x": 1}})",
       R"({"certConfig":{"provider":"external"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.round_trip(c.input), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ph::agent
