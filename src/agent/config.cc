/*
 * Fetches the agent's record and plan from the console and turns them into the tunnel client's
 * common settings and a proxy table keyed by name. GetBrzcConfig drives it in a fixed order:
 * fetch, check the record, gather login metadata, open the control API listener, then build the
 * proxies. The helpers above it each work from the same agent record and hand errors back as
 * Result; getMetas alone turns a failure into an exception. The record is moved into the result at
 * the end, because the steps before it still read it.
 */
#include "agent/config.h"

#include "agent/listener.h"
#include "agent/plugin_config.h"
#include "console/crypto.h"
#include "console/values.h"
#include "gateway/location.h"
#include "net/settings.h"

namespace ph::agent {

namespace asio = boost::asio;
namespace tc = tunnel_config;

namespace {

// The proxy record of `kind` with its defaults, as its concrete type.
template <typename T>
std::shared_ptr<T> NewProxy(std::string_view kind) {
  // The cast is unchecked, so `T` must match `kind`: HTTPProxyConf for "http", TCPProxyConf for
  // "tcp". release() hands ownership to the shared_ptr.
  std::unique_ptr<tc::ProxyConf> conf = tc::DefaultProxyConf(kind);
  return std::shared_ptr<T>(static_cast<T*>(conf.release()));
}

}  // namespace

std::string ProxyName(const console::Agent& agent, std::string_view kind) {
  return agent.Email + "+" + agent.ID + "+" + agent.Name + "+" + std::string(kind);
}

tc::BandwidthQuantity getBandwidthLimit(std::string_view bandwidth) {
  if (!bandwidth.empty()) {
    auto [quantity, status] = tc::NewBandwidthQuantity(bandwidth);
    // A text the parser rejects falls through like an empty one, so an odd plan value lowers the
    // limit instead of failing the build.
    if (status.ok()) return quantity;
  }
  // The status is dropped here, so kDefaultBandwidth must stay a text the parser accepts.
  return tc::NewBandwidthQuantity(kDefaultBandwidth).first;
}

Result<std::shared_ptr<tc::HTTPProxyConf>> getHttpsEndpointConfig(
    std::string_view bandwidth, const console::Agent& agent, const std::string& endpoint_name,
    const console::Endpoint& endpoint) {
  auto proxy = NewProxy<tc::HTTPProxyConf>("http");
  proxy->base.proxy_name = ProxyName(agent, kProxyKindHttp);
  proxy->base.bandwidth_limit = getBandwidthLimit(bandwidth);
  proxy->domain.custom_domains = {endpoint.GetFullDomain()};
  // Only the pure https type turns these switches on; a kEndpointHttpHttps endpoint gets both off,
  // like plain http.
  const bool https = endpoint.Type == console::kEndpointHttps;
  proxy->base.use_encryption = https;
  proxy->base.use_compression = https;
  proxy->base.metas = {{"plugin", kPluginHttp}, {"local_addr", endpoint.lan.Address}};
  proxy->base.local_svr.plugin = kPluginHttp;

  PluginHttp params;
  params.AuthProviders = agent.AuthProviders;
  params.GlobalHeaders = agent.GlobalHeaders;
  params.EndpointName = endpoint_name;
  params.Endpoint = endpoint;
  // Unfiltered: disabled endpoints and those of other types reach the plugin too.
  params.Endpoints = agent.Endpoints;
  params.IsFreeTier = false;
  auto text = EncodePluginConfig(params);
  if (!text.ok()) return text.error();
  proxy->base.local_svr.plugin_params = {{kPluginConfigKey, std::move(*text)}};
  return proxy;
}

Result<std::shared_ptr<tc::TCPProxyConf>> getEnd2EndEncryptionEndpointConfig(
    std::string_view bandwidth, const console::Agent& agent) {
  EndpointMap endpoints;
  for (const auto& [name, endpoint] : agent.Endpoints) {
    if (endpoint.Enabled && endpoint.Type == console::kEndpointEnd2End) {
      endpoints.emplace(name, endpoint);
    }
  }
  // Success with a null pointer, so callers must test the pointer as well as ok(). Returning
  // before the port lookup lets an agent without such endpoints do without a reserved port.
  if (endpoints.empty()) return std::shared_ptr<tc::TCPProxyConf>();

  auto proxy = NewProxy<tc::TCPProxyConf>("tcp");
  // Gives the reference below something lasting to bind to; a missing server then reads as "no
  // ports" and ends in the same error.
  static const std::map<console::PortType, int32_t> kNoPorts;
  const auto& ports = agent.Server ? agent.Server->RemotePorts : kNoPorts;
  auto port = ports.find(console::kPortEnd2End);
  if (port == ports.end()) return Error("end-to-end encryption remote port not assigned");
  proxy->remote_port = port->second;
  proxy->base.bandwidth_limit = getBandwidthLimit(bandwidth);

  Result<std::string> text;
  if (agent.CertConfig.GetString("provider") == "external") {
    proxy->base.proxy_name = ProxyName(agent, kProxyKindEnd2EndExternal);
    proxy->base.local_svr.plugin = kPluginEnd2EndExternal;
    // The external plugin gets the certificate settings alone; the endpoints gathered above only
    // decided that a proxy is needed.
    PluginEnd2EndExternal params;
    params.CertConfig = agent.CertConfig;
    text = EncodePluginConfig(params);
  } else {
    proxy->base.proxy_name = ProxyName(agent, kProxyKindEnd2End);
    proxy->base.local_svr.plugin = kPluginEnd2End;
    PluginEnd2End params;
    // Loopback only; port 0 lets the system pick a free port at bind time.
    params.LocalListenAddress = "127.0.0.1:0";
    params.AuthProviders = agent.AuthProviders;
    params.CertConfig = agent.CertConfig;
    params.GlobalHeaders = agent.GlobalHeaders;
    params.Endpoints = std::move(endpoints);
    text = EncodePluginConfig(params);
  }
  if (!text.ok()) return text.error();
  proxy->base.local_svr.plugin_params = {{kPluginConfigKey, std::move(*text)}};
  return proxy;
}

MetaSources MetaSources::FromSettings(gateway::KnownAgentAddresses* learnt) {
  return MetaSources{settings::GeoLocationURL(), settings::OutboundProbeAddress(), learnt};
}

// `sources` is taken by value so that it lives in the coroutine's frame across the suspension. The
// one-time code and "timestamp" both come from the same `now`.
asio::awaitable<Result<Metas>> CollectMetas(Time now, MetaSources sources) {
  Result<std::string> otp = console::Generate(now);
  if (!otp.ok()) co_return Error("failed to generate auth token");
  Result<gateway::GeoLocationAPIResponse> geo =
      co_await gateway::GetLocation(sources.geolocation_url);
  if (!geo.ok()) co_return Error("failed to get location, error:" + geo.error().message);
  Result<std::string> lan_ip = gateway::GetOutboundIP(sources.probe_address);
  if (!lan_ip.ok()) co_return Error("unable to get local IP, error:" + lan_ip.error().message);
  // Reached only after both lookups succeeded, so a failed collection leaves the earlier addresses
  // in place.
  if (sources.learnt != nullptr) sources.learnt->Set({geo->IP, *lan_ip});
  Metas metas{
      {"otp", *otp},
      {"loc_ip", geo->IP},
      {"loc_country", geo->Country},
      {"loc_timezone", geo->Timezone},
      {"loc_city", geo->City},
      {"loc_region", geo->Region},
      {"loc_org", geo->Org},
      {"loc_postal", geo->Postal},
      {"wan_ip", geo->IP},
      {"lan_ip", *lan_ip},
      // The identifier is empty, never an error, when no source is readable.
      {"host_id", console::GetHostID()},
      {"timestamp", std::to_string(now.Unix())},
  };
  co_return metas;
}

asio::awaitable<Metas> getMetas(MetaSources sources) {
  Result<Metas> metas = co_await CollectMetas(Time::Now(), std::move(sources));
  if (!metas.ok()) throw MetasError(metas.error().message);
  co_return std::move(*metas);
}

BrzcConfigBuilder::BrzcConfigBuilder(console::Client& client,
                                     gateway::KnownAgentAddresses& addresses)
    : client_(client), addresses_(addresses) {}

asio::awaitable<Result<BrzcConfig>> BrzcConfigBuilder::GetBrzcConfig(
    std::ostream* writer, const console::AgentAuth* auth) {
  const console::AgentAuth* settings_record = nullptr;
  {
    // Null keeps the record of an earlier build. The local copy holds this build to one record
    // while it is suspended below.
    if (auth != nullptr) auth_ = auth;
    settings_record = auth_;
  }
  if (settings_record == nullptr) co_return Error("agent settings are not loaded");

  Result<console::Agent> fetched = co_await client_.GetClientConfig();
  if (!fetched.ok()) co_return fetched.error();
  Result<console::PlanAndBalance> plan = co_await client_.GetPlan();
  if (!plan.ok()) co_return plan.error();
  console::Agent& agent = *fetched;
  if (!agent.Enabled) {
    // The name comes from the local settings record, not from the console's answer.
    co_return Error("agent '" + settings_record->AgentName + "' is disabled");
  }
  // These two checks guard the dereferences below and come before the listener is opened, so an
  // incomplete record opens nothing.
  if (!agent.Server) co_return Error("agent configuration has no tunnel server (\"server\")");
  if (!agent.agentAPI) co_return Error("agent configuration has no control API (\"agentApi\")");
  const std::string& bandwidth = plan->plan.Limits.Bandwidth;

  BrzcConfig config;
  tc::ClientCommonConf& common = config.ClientCommon;
  // Must come before the assignments below, which it would otherwise overwrite.
  common = tc::GetDefaultClientConf();
  common.server_addr = agent.Server->Worker + "." + settings::BaseDomain();
  common.server_port = agent.Server->Port;
  common.tls_enable = true;
  common.disable_log_color = true;
  common.log_level = "error";
  common.authentication_method = "token";
  common.token = agent.Server->Token;
  // A MetasError passes through this coroutine to its awaiter; it is not turned into a Result.
  common.metas = co_await getMetas(MetaSources::FromSettings(&addresses_));

  if (Status s = InitClientListener(agent.agentAPI->LocalAddress); !s.ok()) co_return s.error();
  const CustomListener* listener = ClientListener();
  if (listener == nullptr) co_return Error("agent api listener is not open");
  // The proxy gets the address the listener reports, not the configured text.
  Result<HostPort> local = listener->LocalAddress();
  if (!local.ok()) co_return local.error();

  auto agent_port = agent.Server->RemotePorts.find(console::kPortAgent);
  if (agent_port == agent.Server->RemotePorts.end()) {
    co_return Error("agent remote port not assigned");
  }
  auto api_proxy = NewProxy<tc::TCPProxyConf>("tcp");
  api_proxy->base.proxy_name = ProxyName(agent, kProxyKindAgent);
  api_proxy->base.local_svr.local_ip = local->host;
  api_proxy->base.local_svr.local_port = local->port;
  api_proxy->remote_port = agent_port->second;
  config.ProxyConf[api_proxy->base.proxy_name] = api_proxy;

  // Every web endpoint yields the same proxy name: the last one visited defines the proxy's host
  // name and switches, and its plugin serves all of them from the whole endpoint table.
  for (const auto& [name, endpoint] : agent.Endpoints) {
    if (!endpoint.Enabled) continue;
    if (endpoint.Type != console::kEndpointHttp && endpoint.Type != console::kEndpointHttps &&
        endpoint.Type != console::kEndpointHttpHttps) {
      continue;
    }
    auto proxy = getHttpsEndpointConfig(bandwidth, agent, name, endpoint);
    if (!proxy.ok()) co_return proxy.error();
    config.ProxyConf[(*proxy)->base.proxy_name] = *proxy;
  }

  auto end2end = getEnd2EndEncryptionEndpointConfig(bandwidth, agent);
  if (!end2end.ok()) co_return end2end.error();
  // A null proxy means no enabled end-to-end endpoint, so no entry is added.
  if (*end2end) config.ProxyConf[(*end2end)->base.proxy_name] = *end2end;

  // Moving empties `agent`, so nothing after this may read it.
  config.RawConfig = std::move(agent);
  co_return config;
}

}  // namespace ph::agent
