#pragma once

// Parameter records of the agent's endpoint plugins. The settings builder puts one into a proxy's
// plugin parameters under kPluginConfigKey, as JSON text; the plugin decodes it when the proxy
// starts. Map-valued members are JSON objects keyed by name.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/records.h"
#include "net/result.h"

namespace ph::agent {

inline constexpr const char* kPluginConfigKey = "plugin_config";

// Registration names of the agent's plugins.
inline constexpr const char* kPluginHttp = "http_phx";
inline constexpr const char* kPluginHttps = "https_phx";
inline constexpr const char* kPluginEnd2End = "end2end_phx";
inline constexpr const char* kPluginEnd2EndExternal = "end2end_external_phx";

using AuthProviderMap = std::map<std::string, std::shared_ptr<console::AuthConfig>>;
using EndpointMap = std::map<std::string, console::Endpoint>;

// For "http_phx" (PluginHttp) and "https_phx" (PluginHttps): same layout.
struct PluginHttp {
  std::string LocalAddress;
  AuthProviderMap AuthProviders;
  console::CustomStringMap GlobalHeaders;
  std::string EndpointName;
  std::optional<console::Endpoint> Endpoint;  // null when absent
  EndpointMap Endpoints;
  bool IsFreeTier = false;
  PH_FIELDS(v("localAddress", self.LocalAddress), v("authProviders", self.AuthProviders),
            v("globalHeaders", self.GlobalHeaders), v("endpointName", self.EndpointName),
            v("endpoint", self.Endpoint), v("endpoints", self.Endpoints),
            v("isFreeTier", self.IsFreeTier))
};
using PluginHttps = PluginHttp;

// For "end2end_phx".
struct PluginEnd2End {
  std::string LocalListenAddress;
  AuthProviderMap AuthProviders;
  console::CustomMap CertConfig;
  console::CustomStringMap GlobalHeaders;
  EndpointMap Endpoints;
  PH_FIELDS(v("localListenAddress", self.LocalListenAddress),
            v("authProviders", self.AuthProviders), v("certConfig", self.CertConfig),
            v("globalHeaders", self.GlobalHeaders), v("endpoints", self.Endpoints))
};

// For "end2end_external_phx".
struct PluginEnd2EndExternal {
  console::CustomMap CertConfig;
  PH_FIELDS(v("certConfig", self.CertConfig))
};

// JSON forms, from the field tables (console/json_fields.h): every member is written, empty ones
// too. Decoding takes absent or null members as empty, a document that is not an object as an
// empty record, and throws nlohmann::json::exception on a member of the wrong type.
void to_json(nlohmann::json& j, const PluginHttp& v);
void from_json(const nlohmann::json& j, PluginHttp& v);
void to_json(nlohmann::json& j, const PluginEnd2End& v);
void from_json(const nlohmann::json& j, PluginEnd2End& v);
void to_json(nlohmann::json& j, const PluginEnd2EndExternal& v);
void from_json(const nlohmann::json& j, PluginEnd2EndExternal& v);

// The record as JSON text; fails (instead of throwing) on a text that is not valid UTF-8.
template <typename T>
Result<std::string> EncodePluginConfig(const T& record) {
  try {
    return nlohmann::json(record).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

// The record from a proxy's plugin parameter text.
template <typename T>
Result<T> DecodePluginConfig(std::string_view text) {
  try {
    T v{};
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_null()) from_json(j, v);
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace ph::agent
