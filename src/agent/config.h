#pragma once

// Turns the console's record of this agent into the tunnel client's settings: the common
// settings (which server, how to log in, the login metadata) and the proxy table, with at most
// one proxy of each kind: the control API ("agent"), every web endpoint ("http", one proxy whose
// plugin routes all of them by host name) and every end-to-end endpoint ("end2end" or
// "end2end_external").

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/agent_auth.h"
#include "console/client.h"
#include "console/records.h"
#include "gateway/location.h"
#include "net/result.h"
#include "net/time.h"
#include "tunnel/config/bandwidth.h"
#include "tunnel/config/client_common.h"
#include "tunnel/config/proxy.h"

namespace ph::agent {

// Kind words of the proxy names.
inline constexpr const char* kProxyKindAgent = "agent";
inline constexpr const char* kProxyKindHttp = "http";
inline constexpr const char* kProxyKindEnd2End = "end2end";
inline constexpr const char* kProxyKindEnd2EndExternal = "end2end_external";

// Bandwidth of every proxy when the plan gives none the parser accepts.
inline constexpr const char* kDefaultBandwidth = "512KB";

// The tunnel client's settings for one run or reload.
struct BrzcConfig {
  std::optional<console::Agent> RawConfig;  // absent for a quick publish
  tunnel_config::ClientCommonConf ClientCommon;
  tunnel_config::ProxyConfMap ProxyConf;      // by proxy name
  tunnel_config::VisitorConfMap VisitorConf;  // always empty here
  std::string FreeTierDomainName;             // quick publish only
};

// email + "+" + id + "+" + name + "+" + kind.
std::string ProxyName(const console::Agent& agent, std::string_view kind);

// The plan's bandwidth text when the parser accepts it, else kDefaultBandwidth.
tunnel_config::BandwidthQuantity getBandwidthLimit(std::string_view bandwidth);

// The one HTTP proxy of the agent, carrying `endpoint`'s public host name and switches and the
// agent's whole endpoint table for the plugin "http_phx".
Result<std::shared_ptr<tunnel_config::HTTPProxyConf>> getHttpsEndpointConfig(
    std::string_view bandwidth, const console::Agent& agent, const std::string& endpoint_name,
    const console::Endpoint& endpoint);

// The one TCP proxy of the agent's enabled end-to-end endpoints, null when there are none.
// Fails with "end-to-end encryption remote port not assigned" when the server reserved no port.
Result<std::shared_ptr<tunnel_config::TCPProxyConf>> getEnd2EndEncryptionEndpointConfig(
    std::string_view bandwidth, const console::Agent& agent);

// Login metadata: "otp", "loc_ip", "loc_country", "loc_timezone", "loc_city", "loc_region",
// "loc_org", "loc_postal", "wan_ip", "lan_ip", "host_id", "timestamp".
using Metas = std::map<std::string, std::string>;

// Where the metadata's addresses come from (the settings by default), and where the addresses
// found are kept for the run's gateways (null: nowhere).
struct MetaSources {
  std::string geolocation_url;
  std::string probe_address;
  gateway::KnownAgentAddresses* learnt = nullptr;
  static MetaSources FromSettings(gateway::KnownAgentAddresses* learnt);
};

// Gathers the metadata for `now`. The error's message is the line getMetas prints:
// "failed to generate auth token", "failed to get location, error:<e>" or
// "unable to get local IP, error:<e>".
boost::asio::awaitable<Result<Metas>> CollectMetas(Time now, MetaSources sources);

// The login metadata could not be gathered; what() is CollectMetas' message. The run cannot go on:
// the command that asked for the settings prints what() alone and ends with status 1, and a
// reload ends the run the same way.
class MetasError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// CollectMetas for the current time; a failure throws MetasError.
boost::asio::awaitable<Metas> getMetas(MetaSources sources);

// Builds the settings from the console. One per process; safe for concurrent builds (a reload
// may run while another is in flight).
class BrzcConfigBuilder {
 public:
  // `client` serves every build; `addresses` receives the addresses each build learns. Both
  // must outlive the builder.
  BrzcConfigBuilder(console::Client& client, gateway::KnownAgentAddresses& addresses);

  // Asks the console for the agent record and the plan, and builds the settings. `auth` is
  // remembered for later builds that pass null (reloads); it must outlive the builder. Opens the
  // process's control API listener on the first build (InitClientListener).
  //
  // Returned errors: the console's, "agent '<name>' is disabled", a record without "server" or
  // "agentApi", the listener's, "agent remote port not assigned", the end-to-end proxy's and
  // encoding failures. A metadata failure throws MetasError (getMetas). `writer` is the
  // command's error writer; the build itself prints nothing on it.
  boost::asio::awaitable<Result<BrzcConfig>> GetBrzcConfig(std::ostream* writer,
                                                           const console::AgentAuth* auth);

 private:
  console::Client& client_;
  gateway::KnownAgentAddresses& addresses_;
  const console::AgentAuth* auth_ = nullptr;
};

}  // namespace ph::agent
