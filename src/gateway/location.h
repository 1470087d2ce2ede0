#pragma once

// The agent's own addresses: its public address and location (from the geolocation service) and
// the local address of its outbound route. The tunnel login metadata and the rate-limit layer's
// answers carry them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <iosfwd>
#include <string>

#include "net/result.h"

namespace ph::gateway {

// 10 s for the whole geolocation query: it runs once per settings build and once per gateway,
// and a silent service must not hold up the start for longer.
inline constexpr std::chrono::seconds kGeoLocationTimeout{10};
// 64 KiB: far above the service's small JSON answer.
inline constexpr size_t kMaxGeoLocationBody = 64 * 1024;

// The geolocation service's answer. "loc" is read but not used.
struct GeoLocationAPIResponse {
  std::string IP;
  std::string City;
  std::string Region;
  std::string Country;
  std::string Loc;
  std::string Org;
  std::string Postal;
  std::string Timezone;
};

// One GET of `url` (the GeoLocationURL setting by default) with certificate verification and a
// time-out of kGeoLocationTimeout; the body is decoded as JSON whatever the status. Transport,
// read and decoding errors are returned.
boost::asio::awaitable<Result<GeoLocationAPIResponse>> GetLocation();
boost::asio::awaitable<Result<GeoLocationAPIResponse>> GetLocation(std::string url);

// The local IP address the system picks for a route to `probe_address` ("ip:port"; the
// OutboundProbeAddress setting by default), learnt from a UDP socket "connected" to it: no
// datagram is sent and nothing waits.
Result<std::string> GetOutboundIP();
Result<std::string> GetOutboundIP(const std::string& probe_address);

// The addresses the rate-limit layer reports in its answers; empty when unknown.
struct AgentAddresses {
  std::string wan_ip;
  std::string lan_ip;
};

// Looks both addresses up. A failed lookup prints "error on getting client outbound wan ip,
// <error>" (or "... lan ip, ...") and a line end on `out` and leaves that address empty.
boost::asio::awaitable<AgentAddresses> LookupAgentAddresses(std::ostream& out);

// The addresses learnt by the latest successful lookup of a run (the login metadata collects them
// on every build of the tunnel settings); gateways built afterwards put them in their answers.
// Empty until then. One per run, made at start-up and shared by reference; used on the event loop.
class KnownAgentAddresses {
 public:
  void Set(AgentAddresses addresses);
  AgentAddresses Get() const;

 private:
  AgentAddresses addresses_;
};

}  // namespace ph::gateway
