/*
 * Learns the agent's public address from an HTTP service and its local one from the route a UDP
 * socket gets. LookupAgentAddresses runs the two lookups in turn and makes each failure a printed
 * line, so one failing does not stop the other. The overloads without a target fetch it from the
 * settings and pass it to the ones doing the work. KnownAgentAddresses stores one result and has
 * no lock of its own.
 */
#include "gateway/location.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <ostream>

#include "http/client.h"
#include "net/settings.h"

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

// An absent or null key leaves `out` as it was. A value of another type, such as 5, makes get
// throw, which GetLocation catches.
void ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<std::string>();
}

// "1.2.3.4:80" or "[::1]:80" into address and port.
Result<asio::ip::udp::endpoint> ParseProbeAddress(const std::string& text) {
  // The last colon splits off the port, because an IPv6 host has colons itself: "[::1]:80" gives
  // "[::1]" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error("address " + text + ": missing port in address");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port_text = text.substr(colon + 1);
  unsigned long port = 0;
  // Five digits at most keep stoul from throwing on overflow; 70000 gets through here and fails
  // the range test below.
  bool digits = !port_text.empty() && port_text.size() <= 5 &&
                port_text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) port = std::stoul(port_text);
  if (!digits || port > 65535) return Error("address " + text + ": invalid port");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error("address " + text + ": not an IP address");
  return asio::ip::udp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

asio::awaitable<Result<GeoLocationAPIResponse>> GetLocation() {
  co_return co_await GetLocation(settings::GeoLocationURL());
}

// `url` is taken by value so that the coroutine frame owns it: a reference could dangle by the
// time the body runs.
asio::awaitable<Result<GeoLocationAPIResponse>> GetLocation(std::string url) {
  http::ClientOptions options;
  options.timeout = kGeoLocationTimeout;
  options.max_body_bytes = kMaxGeoLocationBody;
  http::Client client(options);
  http::ClientRequest request;
  request.url = std::move(url);
  Result<http::ClientResponse> response = co_await client.Do(std::move(request));
  if (!response.ok()) co_return response.error();
  try {
    nlohmann::json j = nlohmann::json::parse(response->body);
    GeoLocationAPIResponse geo;
    // A JSON null counts as an answer with empty fields, not as an error.
    if (j.is_null()) co_return geo;
    if (!j.is_object()) co_return Error("geolocation answer is not a JSON object");
    ReadText(j, "ip", geo.IP);
    ReadText(j, "city", geo.City);
    ReadText(j, "region", geo.Region);
    ReadText(j, "country", geo.Country);
    ReadText(j, "loc", geo.Loc);
    ReadText(j, "org", geo.Org);
    ReadText(j, "postal", geo.Postal);
    ReadText(j, "timezone", geo.Timezone);
    co_return geo;
  } catch (const nlohmann::json::exception& e) {
    co_return Error(e.what());
  }
}

Result<std::string> GetOutboundIP() { return GetOutboundIP(settings::OutboundProbeAddress()); }

Result<std::string> GetOutboundIP(const std::string& probe_address) {
  auto endpoint = ParseProbeAddress(probe_address);
  if (!endpoint.ok()) return Error("dial udp " + probe_address + ": " + endpoint.error().message);
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(endpoint->protocol(), ec);
  // Connecting a UDP socket makes the system choose the source address that local_endpoint reads
  // below. If open failed, this step is skipped so that `ec` keeps the first error.
  if (!ec) socket.connect(*endpoint, ec);
  if (ec) return Error("dial udp " + probe_address + ": " + ec.message());
  auto local = socket.local_endpoint(ec);
  if (ec) return Error("dial udp " + probe_address + ": " + ec.message());
  return local.address().to_string();
}

asio::awaitable<AgentAddresses> LookupAgentAddresses(std::ostream& out) {
  AgentAddresses addresses;
  Result<GeoLocationAPIResponse> geo = co_await GetLocation();
  if (geo.ok()) {
    addresses.wan_ip = geo->IP;
  } else {
    out << "error on getting client outbound wan ip, " << geo.error().message << '\n';
  }
  Result<std::string> lan = GetOutboundIP();
  if (lan.ok()) {
    addresses.lan_ip = *lan;
  } else {
    out << "error on getting client outbound lan ip, " << lan.error().message << '\n';
  }
  out.flush();
  co_return addresses;
}

void KnownAgentAddresses::Set(AgentAddresses addresses) { addresses_ = std::move(addresses); }

AgentAddresses KnownAgentAddresses::Get() const { return addresses_; }

}  // namespace ph::gateway
