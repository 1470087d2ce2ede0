/*
 * Serves the admin calls below "tunnel/" by reading or steering a running TunnelServer.
 * TunnelAdminRoutes returns a closure that shares ownership of the server, strips the prefix and
 * passes the rest to Handle, which picks the call by its exact name, checks the method and builds
 * the reply. The converters turn the server's records into JSON, with times in RFC 3339 form.
 */
#include "devstack/tunnel/admin.h"

#include <nlohmann/json.hpp>

#include "http/client.h"

namespace ph::devstack::tunnel {

using nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "tunnel/";

// dump() in its default mode throws on invalid UTF-8, so lists holding texts from clients go
// through Dump instead.
ApiResponse Json(const json& j) {
  ApiResponse r;
  r.body = j.dump();
  return r;
}

json ProxyJson(const ProxyInfo& p) {
  return json{{"name", p.name},
              {"type", p.type},
              {"remote_addr", p.remote_addr},
              {"custom_domains", p.custom_domains},
              {"subdomain", p.subdomain},
              {"use_encryption", p.use_encryption},
              {"use_compression", p.use_compression}};
}

json SessionJson(const SessionInfo& s) {
  json proxies = json::array();
  for (const auto& p : s.proxies) proxies.push_back(ProxyJson(p));
  return json{{"run_id", s.run_id},
              {"user", s.user},
              {"metas", s.metas},
              {"version", s.version},
              {"remote_addr", s.remote_addr},
              {"tcp_mux", s.tcp_mux},
              {"connected", s.connected.ToRFC3339()},
              {"proxies", proxies}};
}

json LoginJson(const LoginRecord& l) {
  return json{{"at", l.at.ToRFC3339()}, {"run_id", l.run_id},   {"user", l.user},
              {"metas", l.metas},       {"version", l.version}, {"remote_addr", l.remote_addr},
              {"error", l.error}};
}

// The JSON body of dumped client texts must stay valid JSON even when a client sent invalid
// UTF-8: such bytes are replaced.
ApiResponse Dump(const json& j) {
  ApiResponse r;
  // -1 keeps the output on one line, and false leaves non-ASCII characters unescaped.
  r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

std::optional<ApiResponse> Handle(TunnelServer& server, const ApiRequest& request,
                                  std::string_view call) {
  if (call == "sessions") {
    if (request.method != "GET") return JsonError(405, "method not allowed");
    json list = json::array();
    for (const auto& s : server.Sessions()) list.push_back(SessionJson(s));
    return Dump(list);
  }
  if (call == "logins") {
    if (request.method != "GET") return JsonError(405, "method not allowed");
    json list = json::array();
    for (const auto& l : server.Logins()) list.push_back(LoginJson(l));
    return Dump(list);
  }
  if (call == "drop") {
    if (request.method != "POST") return JsonError(405, "method not allowed");
    auto query = http::ParseQuery(request.raw_query);
    auto it = query.find("run_id");
    std::string run_id = it == query.end() ? "" : it->second;
    // Leaving run_id out is allowed and passes an empty id to Drop, but "?run_id=" is refused. A
    // script whose variable is empty thus gets a 400 rather than the call without an id.
    if (it != query.end() && run_id.empty()) return JsonError(400, "empty run_id");
    return Json(json{{"dropped", server.Drop(run_id)}});
  }
  if (call == "faults") {
    if (request.method == "GET") return Json(TunnelFaultsJson(server.faults()));
    if (request.method != "POST" && request.method != "PUT") {
      return JsonError(405, "method not allowed");
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return JsonError(400, "invalid faults: not JSON");
    // ParseTunnelFaults accepts null as "no faults", so a body of null has to be stopped here; {}
    // is the way to clear them.
    if (!body.is_object()) return JsonError(400, "invalid faults: expected an object");
    auto faults = ParseTunnelFaults(body);
    if (!faults.ok()) return JsonError(400, "invalid " + faults.error().message);
    // The parsed value starts from defaults, not from the current faults: posting only login_error
    // also sets silent_login to false.
    server.SetFaults(*faults);
    return Json(TunnelFaultsJson(*faults));
  }
  return JsonError(404, "not found");
}

}  // namespace

AdminExtension TunnelAdminRoutes(std::shared_ptr<TunnelServer> server) {
  return [server](const ApiRequest& request, std::string_view rest) -> std::optional<ApiResponse> {
    // No value means "not ours" and leaves the path to the caller. "tunnel/drop" reaches Handle as
    // "drop"; an unknown name under the prefix gets a 404 there.
    if (!rest.starts_with(kPrefix)) return std::nullopt;
    return Handle(*server, request, rest.substr(kPrefix.size()));
  };
}

}  // namespace ph::devstack::tunnel
