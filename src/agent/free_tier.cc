/*
 * Turns a handful of free-tier options, a server record and the caller's public IP into one client
 * configuration with a single HTTP proxy. GetBrzcConfigFreeTier does the waiting: it looks up the
 * location, gathers the metas, derives the sub-domain from the IP and then calls
 * BuildFreeTierConfig, which runs without suspending. The sub-domain ties the result together,
 * since the host name, the proxy name and the endpoint's key all come from it. The endpoint and
 * its guard travel as encoded text inside the proxy's plugin params.
 */
#include "agent/free_tier.h"

#include <iostream>
#include <string_view>

#include "console/values.h"
#include "gateway/location.h"
#include "net/settings.h"
#include "tunnel/config/bandwidth.h"
#include "tunnel/config/proxy.h"

namespace ph::agent {

namespace asio = boost::asio;
namespace tc = tunnel_config;

namespace {

// For "  a b " the first kept index is 2 and the last is 4, so three characters remain and the
// inner blank is preserved. Text made up of blanks returns early, before npos can enter the
// arithmetic.
std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kBlanks) - first + 1));
}

}  // namespace

// Returns null when no guard applies, so callers must test the result. A token takes precedence
// over a username and password, and half of such a pair counts as none. Blanks are trimmed from
// the pair but not from the token.
std::shared_ptr<console::AuthConfig> FreeTierGuard(const FreeTierOptions& options) {
  const std::string username = TrimBlanks(options.username);
  const std::string password = TrimBlanks(options.password);
  auto guard = std::make_shared<console::AuthConfig>();
  guard->Enabled = true;
  guard->Name = kFreeTierAuthProvider;
  if (!options.token.empty()) {
    guard->Provider = "auth_token";
    guard->Config.values = {{"authToken", options.token},
                            {"keyQueryParameter", kFreeTierTokenKey},
                            {"keyHeaderName", kFreeTierTokenKey}};
    return guard;
  }
  if (username.empty() || password.empty()) return nullptr;
  guard->Provider = options.basic_auth ? "basic" : "auth_page";
  guard->Config.values = {{"username", username}, {"password", password}};
  return guard;
}

// Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c". Texts without
// '=' are skipped, and a repeated name keeps its last value.
console::CustomStringMap FreeTierHeaderRules(const std::vector<std::string>& texts) {
  console::CustomStringMap rules;
  for (const std::string& text : texts) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    rules[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return rules;
}

std::string FreeTierHostName(const console::Server& server, const std::string& sub_domain) {
  return server.GetFreeDomain(sub_domain);
}

Result<BrzcConfig> BuildFreeTierConfig(const console::Server& server, const std::string& bandwidth,
                                       const FreeTierOptions& options,
                                       const std::string& sub_domain, Metas metas,
                                       std::ostream& out) {
  BrzcConfig config;
  tc::ClientCommonConf& common = config.ClientCommon;
  common = tc::GetDefaultClientConf();
  common.server_addr = server.GetServerAddress();
  common.server_port = server.Port;
  common.authentication_method = "token";
  common.token = server.Token;
  common.tls_enable = true;
  common.disable_log_color = true;
  common.log_level = "warn";
  common.metas = std::move(metas);

  // An unreadable bandwidth does not stop the build: the notice goes to out and the fallback
  // constant supplies the limit.
  auto [limit, parsed] = tc::NewBandwidthQuantity(bandwidth);
  if (!parsed.ok()) {
    out << "error on formatting bandwidth, switching to default bandwidth("
        << kFreeTierFallbackBandwidth << "). error:" << parsed.error().message << '\n';
    out.flush();
    limit = tc::NewBandwidthQuantity(kFreeTierFallbackBandwidth).first;
  }

  PluginHttp params;
  // A null guard is left out of the map, so that an empty map reliably means unguarded.
  if (auto guard = FreeTierGuard(options)) params.AuthProviders[kFreeTierAuthProvider] = guard;
  const bool guarded = !params.AuthProviders.empty();

  console::Endpoint endpoint;
  endpoint.Enabled = true;
  endpoint.Type = console::kEndpointHttpHttps;
  endpoint.IsIndexPage = false;
  endpoint.wan.SubDomain = "@";
  endpoint.wan.Domain = FreeTierHostName(server, sub_domain);
  endpoint.wan.Prefix = "/";
  endpoint.wan.AuthEnabled = guarded;
  // Set even when there is no guard; AuthEnabled on the line above tells the two cases apart.
  endpoint.wan.AuthProviderName = kFreeTierAuthProvider;
  endpoint.lan.Address = options.local_url;
  endpoint.lan.Insecure = options.insecure;
  endpoint.lan.Headers = FreeTierHeaderRules(options.headers);

  std::unique_ptr<tc::ProxyConf> base = tc::DefaultProxyConf("http");
  // The cast relies on the "http" argument above producing an HTTPProxyConf, so the two must
  // change together. release() gives up ownership, which the shared pointer takes over.
  std::shared_ptr<tc::HTTPProxyConf> proxy(static_cast<tc::HTTPProxyConf*>(base.release()));
  proxy->base.proxy_name = "http_" + sub_domain;
  proxy->base.bandwidth_limit = limit;
  proxy->domain.subdomain = sub_domain;
  proxy->base.use_encryption = true;
  proxy->base.use_compression = true;
  proxy->base.metas = {{"plugin", kPluginHttp}, {"local_addr", options.local_url}};
  proxy->base.local_svr.plugin = kPluginHttp;

  params.EndpointName = proxy->base.proxy_name;
  params.Endpoint = endpoint;
  params.Endpoints = {{sub_domain, endpoint}};
  params.IsFreeTier = true;
  // Encoding takes a snapshot, so params must be complete by now; a field set later would not
  // reach the plugin.
  Result<std::string> text = EncodePluginConfig(params);
  if (!text.ok()) return text.error();
  proxy->base.local_svr.plugin_params = {{kPluginConfigKey, std::move(*text)}};

  config.ProxyConf[proxy->base.proxy_name] = proxy;
  config.FreeTierDomainName = sub_domain;
  return config;
}

// Strings and options are taken by value and so survive suspension, but the objects behind the
// three pointers must stay alive until the coroutine finishes.
asio::awaitable<Result<BrzcConfig>> GetBrzcConfigFreeTier(std::ostream* writer,
                                                          std::string bandwidth,
                                                          const console::Server* server,
                                                          FreeTierOptions options,
                                                          gateway::KnownAgentAddresses* learnt) {
  // Tested first, so a missing server costs no network request.
  if (server == nullptr) co_return Error("server details can not be empty");
  Result<gateway::GeoLocationAPIResponse> location =
      co_await gateway::GetLocation(settings::GeoLocationURL());
  if (!location.ok()) co_return location.error();
  Metas metas = co_await getMetas(MetaSources::FromSettings(learnt));
  const std::string sub_domain = console::GetSubDomain(location->IP);
  // The fallback notice goes to the error writer, so that standard output carries only the
  // summary (which a script may read as JSON).
  co_return BuildFreeTierConfig(*server, bandwidth, options, sub_domain, std::move(metas),
                                writer != nullptr ? *writer : std::cerr);
}

}  // namespace ph::agent
