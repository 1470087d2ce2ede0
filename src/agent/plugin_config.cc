#include "agent/plugin_config.h"

namespace ph::agent {

using json = nlohmann::json;

namespace {

json Providers(const AuthProviderMap& providers) {
  json out = json::object();
  for (const auto& [name, p] : providers) out[name] = p ? json(*p) : json(nullptr);
  return out;
}

void ReadProviders(const json& j, AuthProviderMap& out) {
  auto it = j.find("authProviders");
  if (it == j.end() || it->is_null()) return;
  for (const auto& [name, value] : it->get<json::object_t>()) {
    out[name] = value.is_null()
                    ? nullptr
                    : std::make_shared<console::AuthConfig>(value.get<console::AuthConfig>());
  }
}

template <typename T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(json& j, const PluginHttp& v) {
  j = json{{"localAddress", v.LocalAddress},
           {"authProviders", Providers(v.AuthProviders)},
           {"globalHeaders", v.GlobalHeaders},
           {"endpointName", v.EndpointName},
           {"endpoint", v.Endpoint ? json(*v.Endpoint) : json(nullptr)},
           {"endpoints", v.Endpoints},
           {"isFreeTier", v.IsFreeTier}};
}

void from_json(const json& j, PluginHttp& v) {
  Read(j, "localAddress", v.LocalAddress);
  ReadProviders(j, v.AuthProviders);
  Read(j, "globalHeaders", v.GlobalHeaders);
  Read(j, "endpointName", v.EndpointName);
  auto it = j.find("endpoint");
  if (it != j.end() && !it->is_null()) v.Endpoint = it->get<console::Endpoint>();
  Read(j, "endpoints", v.Endpoints);
  Read(j, "isFreeTier", v.IsFreeTier);
}

void to_json(json& j, const PluginEnd2End& v) {
  j = json{{"localListenAddress", v.LocalListenAddress},
           {"authProviders", Providers(v.AuthProviders)},
           {"certConfig", v.CertConfig},
           {"globalHeaders", v.GlobalHeaders},
           {"endpoints", v.Endpoints}};
}

void from_json(const json& j, PluginEnd2End& v) {
  Read(j, "localListenAddress", v.LocalListenAddress);
  ReadProviders(j, v.AuthProviders);
  Read(j, "certConfig", v.CertConfig);
  Read(j, "globalHeaders", v.GlobalHeaders);
  Read(j, "endpoints", v.Endpoints);
}

void to_json(json& j, const PluginEnd2EndExternal& v) { j = json{{"certConfig", v.CertConfig}}; }

void from_json(const json& j, PluginEnd2EndExternal& v) { Read(j, "certConfig", v.CertConfig); }

}  // namespace ph::agent
