#include "console/records.h"

#include <cmath>
#include <cstdio>

#include "console/values.h"
#include "net/settings.h"
#include "porthop/build_settings.h"

namespace ph {
void to_json(nlohmann::json& j, const Time& t) { j = t.ToRFC3339(); }
void from_json(const nlohmann::json& j, Time& t) {
  auto parsed = Time::ParseRFC3339(j.get<std::string>());
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().message, &j);
  t = *parsed;
}
}  // namespace ph

namespace ph::console {
namespace {

template <typename T>
void Read(const json& j, const char* key, T& out) {
  if (!j.is_object()) throw json::type_error::create(302, "type must be object, but is " +
                                                              std::string(j.type_name()), &j);
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename T>
void Read(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// Loose readers for settings maps.
Result<std::string> LooseString(const json* v) {
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "1" : "0");
  if (v->is_number()) return v->dump();
  return Error("expected type 'string', got unconvertible type '" + std::string(v->type_name()) +
               "'");
}

Result<uint64_t> LooseUint(const json* v) {
  if (v == nullptr || v->is_null()) return uint64_t{0};
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < 0) return Error("cannot parse value as 'uint': " + v->dump() + " is negative");
    return static_cast<uint64_t>(i);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d < 0 || d != std::floor(d)) return Error("cannot parse value as 'uint': " + v->dump());
    return static_cast<uint64_t>(d);
  }
  if (v->is_boolean()) return uint64_t{v->get<bool>() ? 1u : 0u};
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (s.empty()) return uint64_t{0};
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || s[0] == '-') {
      return Error("cannot parse value as 'uint': strconv.ParseUint: parsing \"" + s +
                   "\": invalid syntax");
    }
    return static_cast<uint64_t>(n);
  }
  return Error("expected type 'uint', got unconvertible type '" + std::string(v->type_name()) +
               "'");
}

Result<bool> LooseBool(const json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
        s == "False") {
      return false;
    }
    return Error("cannot parse value as 'bool': strconv.ParseBool: parsing \"" + s +
                 "\": invalid syntax");
  }
  return Error("expected type 'bool', got unconvertible type '" + std::string(v->type_name()) +
               "'");
}

// Sets `out` from the map's value for `key`, or records the first failure in `err`.
template <typename T, typename F>
void Loose(const CustomMap& m, std::string_view key, T& out, F reader,
           std::optional<Error>& err) {
  if (err) return;
  auto r = reader(m.Find(key));
  if (!r) {
    err = Error("'" + std::string(key) + "' " + r.error().message);
    return;
  }
  out = std::move(*r);
}

CustomMap SubMap(const CustomMap& m, std::string_view key, std::optional<Error>& err) {
  CustomMap sub;
  const json* v = m.Find(key);
  if (v == nullptr || v->is_null()) return sub;
  if (!v->is_object()) {
    if (!err) err = Error("'" + std::string(key) + "' expected a map, got '" +
                          std::string(v->type_name()) + "'");
    return sub;
  }
  sub.values = *v;
  return sub;
}

std::string Scalar(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) {
    double d = v.get<double>();
    char buf[64];
    // Shortest text that reads back to the same number.
    for (int prec = 1; prec <= 17; prec++) {
      std::snprintf(buf, sizeof(buf), "%.*g", prec, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
  }
  return v.dump();
}

}  // namespace

std::string NormalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '/') {
      out += l;
    } else if (l == '.') {
      out += '/';
    }
  }
  return out;
}

const json* CustomMap::Find(std::string_view key) const {
  if (!values.is_object()) return nullptr;
  std::string want = NormalizeKey(key);
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (NormalizeKey(it.key()) == want) return &it.value();
  }
  return nullptr;
}

std::string CustomMap::GetString(std::string_view key) const {
  const json* v = Find(key);
  return v == nullptr ? "" : Scalar(*v);
}

std::string Endpoint::GetFullDomain() const {
  if (wan.SubDomain.empty() || wan.SubDomain == "@") return wan.Domain;
  return wan.SubDomain + "." + wan.Domain;
}

std::string ServerConfig::GetAddress() const {
  return Worker + "." + settings::BaseDomain();
}

std::string Server::GetServerAddress() const {
  return Worker + "." + settings::BaseDomain();
}

std::string Server::GetFreeDomain(std::string_view sub) const {
  return std::string(sub) + ".free-tier." + Worker + "." + settings::BaseDomain();
}

bool Balance::IsValid() const { return ValidTill.After(Time::Now()); }

int64_t Limit::GetDataLimit() const { return GetBytes(Data); }

Duration Limit::GetTimeoutDuration() const {
  auto d = ParseDuration(TimeoutDuration);
  if (!d) return std::chrono::hours(2);
  return *d;
}

void to_json(json& j, const CustomMap& m) { j = m.values.is_null() ? json::object() : m.values; }
void from_json(const json& j, CustomMap& m) {
  if (!j.is_object()) {
    throw json::type_error::create(302, "type must be object, but is " +
                                            std::string(j.type_name()), &j);
  }
  m.values = j;
}

void to_json(json& j, const Wan& v) {
  j = json{{"subDomain", v.SubDomain}, {"domain", v.Domain}, {"prefix", v.Prefix},
           {"authEnabled", v.AuthEnabled}, {"authProviderName", v.AuthProviderName}};
  if (!v.PrefixToBypassAuth.empty()) j["prefixToBypassAuth"] = v.PrefixToBypassAuth;
}
void from_json(const json& j, Wan& v) {
  Read(j, "subDomain", v.SubDomain);
  Read(j, "domain", v.Domain);
  Read(j, "prefix", v.Prefix);
  Read(j, "authEnabled", v.AuthEnabled);
  Read(j, "authProviderName", v.AuthProviderName);
  Read(j, "prefixToBypassAuth", v.PrefixToBypassAuth);
}

void to_json(json& j, const Lan& v) {
  j = json{{"address", v.Address}, {"insecure", v.Insecure}};
  if (!v.Headers.empty()) j["headers"] = v.Headers;
}
void from_json(const json& j, Lan& v) {
  Read(j, "address", v.Address);
  Read(j, "insecure", v.Insecure);
  Read(j, "headers", v.Headers);
}

void to_json(json& j, const Endpoint& v) {
  j = json{{"enabled", v.Enabled}, {"type", v.Type}, {"isIndexPage", v.IsIndexPage},
           {"wan", v.wan},         {"lan", v.lan}};
}
void from_json(const json& j, Endpoint& v) {
  Read(j, "enabled", v.Enabled);
  Read(j, "type", v.Type);
  Read(j, "isIndexPage", v.IsIndexPage);
  Read(j, "wan", v.wan);
  Read(j, "lan", v.lan);
}

void to_json(json& j, const AgentAPI& v) {
  j = json{{"localAddress", v.LocalAddress}, {"accessToken", v.AccessToken}};
}
void from_json(const json& j, AgentAPI& v) {
  Read(j, "localAddress", v.LocalAddress);
  Read(j, "accessToken", v.AccessToken);
}

void to_json(json& j, const ServerConfig& v) {
  j = json{{"name", v.Name},   {"namespace", v.Namespace}, {"worker", v.Worker},
           {"port", v.Port},   {"token", v.Token},         {"remotePorts", v.RemotePorts}};
}
void from_json(const json& j, ServerConfig& v) {
  Read(j, "name", v.Name);
  Read(j, "namespace", v.Namespace);
  Read(j, "worker", v.Worker);
  Read(j, "port", v.Port);
  Read(j, "token", v.Token);
  Read(j, "remotePorts", v.RemotePorts);
}

void to_json(json& j, const AgentStatus& v) {
  j = json{{"state", v.State}, {"hash", v.Hash}, {"message", v.Message}, {"since", v.Since}};
}
void from_json(const json& j, AgentStatus& v) {
  Read(j, "state", v.State);
  Read(j, "hash", v.Hash);
  Read(j, "message", v.Message);
  Read(j, "since", v.Since);
}

void to_json(json& j, const AuthConfig& v) {
  j = json{{"id", v.ID},     {"email", v.Email},     {"enabled", v.Enabled},
           {"name", v.Name}, {"description", v.Description}, {"createdOn", v.CreatedOn},
           {"provider", v.Provider}, {"config", v.Config}};
}
void from_json(const json& j, AuthConfig& v) {
  Read(j, "id", v.ID);
  Read(j, "email", v.Email);
  Read(j, "enabled", v.Enabled);
  Read(j, "name", v.Name);
  Read(j, "description", v.Description);
  Read(j, "createdOn", v.CreatedOn);
  Read(j, "provider", v.Provider);
  Read(j, "config", v.Config);
}

void to_json(json& j, const Agent& v) {
  j = json{{"id", v.ID},
           {"email", v.Email},
           {"enabled", v.Enabled},
           {"name", v.Name},
           {"description", v.Description},
           {"certConfig", v.CertConfig},
           {"endpoints", v.Endpoints},
           {"createdOn", v.CreatedOn}};
  if (!v.GlobalHeaders.empty()) j["globalHeaders"] = v.GlobalHeaders;
  if (v.agentAPI) j["agentApi"] = *v.agentAPI;
  if (v.Server) j["server"] = *v.Server;
  if (v.Status) j["status"] = *v.Status;
  if (!v.DomainIP.empty()) j["domainIP"] = v.DomainIP;
  if (!v.AuthProviders.empty()) {
    json providers = json::object();
    for (const auto& [name, p] : v.AuthProviders) providers[name] = p ? json(*p) : json(nullptr);
    j["authProviders"] = providers;
  }
}
void from_json(const json& j, Agent& v) {
  Read(j, "id", v.ID);
  Read(j, "email", v.Email);
  Read(j, "enabled", v.Enabled);
  Read(j, "name", v.Name);
  Read(j, "description", v.Description);
  Read(j, "certConfig", v.CertConfig);
  Read(j, "globalHeaders", v.GlobalHeaders);
  Read(j, "endpoints", v.Endpoints);
  Read(j, "createdOn", v.CreatedOn);
  Read(j, "agentApi", v.agentAPI);
  Read(j, "server", v.Server);
  Read(j, "status", v.Status);
  Read(j, "domainIP", v.DomainIP);
  auto it = j.find("authProviders");
  if (it != j.end() && it->is_object()) {
    for (auto p = it->begin(); p != it->end(); ++p) {
      v.AuthProviders[p.key()] =
          p->is_null() ? nullptr : std::make_shared<AuthConfig>(p->get<AuthConfig>());
    }
  }
}

void to_json(json& j, const AgentStatistics& v) {
  j = json{{"totalTrafficIn", v.TotalTrafficIn}, {"totalTrafficOut", v.TotalTrafficOut}};
}
void from_json(const json& j, AgentStatistics& v) {
  Read(j, "totalTrafficIn", v.TotalTrafficIn);
  Read(j, "totalTrafficOut", v.TotalTrafficOut);
}

void to_json(json& j, const CookieAuthPageConfig& v) {
  j = json{{"domain", v.Domain}, {"secret", v.Secret}, {"validity", v.Validity}};
}
void from_json(const json& j, CookieAuthPageConfig& v) {
  Read(j, "domain", v.Domain);
  Read(j, "secret", v.Secret);
  Read(j, "validity", v.Validity);
}

void to_json(json& j, const OTPAuthConfig& v) {
  j = json::object();
  if (v.Enabled) j["enabled"] = true;
  if (v.Algorithm) j["algorithm"] = v.Algorithm;
  if (v.Digits) j["digits"] = v.Digits;
  if (v.Period) j["period"] = v.Period;
  if (!v.Secret.empty()) j["secret"] = v.Secret;
}
void from_json(const json& j, OTPAuthConfig& v) {
  Read(j, "enabled", v.Enabled);
  Read(j, "algorithm", v.Algorithm);
  Read(j, "digits", v.Digits);
  Read(j, "period", v.Period);
  Read(j, "secret", v.Secret);
}

void to_json(json& j, const AuthProviderAuthPageConfig& v) {
  j = json{{"cookie", v.Cookie}, {"otp", v.OTP}};
  if (!v.Username.empty()) j["username"] = v.Username;
  if (!v.Password.empty()) j["password"] = v.Password;
}
void from_json(const json& j, AuthProviderAuthPageConfig& v) {
  Read(j, "username", v.Username);
  Read(j, "password", v.Password);
  Read(j, "cookie", v.Cookie);
  Read(j, "otp", v.OTP);
}

void to_json(json& j, const AuthProviderAuthTokenConfig& v) {
  j = json{{"authToken", v.AuthToken},
           {"keyQueryParameter", v.KeyQueryParameter},
           {"keyHeaderName", v.KeyHeaderName}};
}
void from_json(const json& j, AuthProviderAuthTokenConfig& v) {
  Read(j, "authToken", v.AuthToken);
  Read(j, "keyQueryParameter", v.KeyQueryParameter);
  Read(j, "keyHeaderName", v.KeyHeaderName);
}

void to_json(json& j, const CertConfigSSL& v) {
  j = json{{"provider", v.Provider}, {"certDir", v.CertDir}};
}
void from_json(const json& j, CertConfigSSL& v) {
  Read(j, "provider", v.Provider);
  Read(j, "certDir", v.CertDir);
}

void to_json(json& j, const CertConfigACME& v) {
  j = json::object();
  if (!v.Provider.empty()) j["provider"] = v.Provider;
  if (!v.CertDir.empty()) j["certDir"] = v.CertDir;
  if (!v.Email.empty()) j["email"] = v.Email;
  if (!v.Directory.empty()) j["directory"] = v.Directory;
}
void from_json(const json& j, CertConfigACME& v) {
  Read(j, "provider", v.Provider);
  Read(j, "certDir", v.CertDir);
  Read(j, "email", v.Email);
  Read(j, "directory", v.Directory);
}

void to_json(json& j, const Allow& v) {
  j = json{{"e2eEncryption", v.E2EEncryption}, {"customDomain", v.CustomDomain}};
}
void from_json(const json& j, Allow& v) {
  Read(j, "e2eEncryption", v.E2EEncryption);
  Read(j, "customDomain", v.CustomDomain);
}

void to_json(json& j, const Limit& v) {
  j = json{{"data", v.Data},
           {"timeoutDuration", v.TimeoutDuration},
           {"connection", v.Connection},
           {"aliveConnection", v.AliveConnection},
           {"request", v.Request},
           {"agent", v.Agent},
           {"domain", v.Domain},
           {"endpoint", v.Endpoint},
           {"authProvider", v.AuthProvider},
           {"bandwidth", v.Bandwidth}};
}
void from_json(const json& j, Limit& v) {
  Read(j, "data", v.Data);
  Read(j, "timeoutDuration", v.TimeoutDuration);
  Read(j, "connection", v.Connection);
  Read(j, "aliveConnection", v.AliveConnection);
  Read(j, "request", v.Request);
  Read(j, "agent", v.Agent);
  Read(j, "domain", v.Domain);
  Read(j, "endpoint", v.Endpoint);
  Read(j, "authProvider", v.AuthProvider);
  Read(j, "bandwidth", v.Bandwidth);
}

void to_json(json& j, const Plan& v) {
  j = json{{"enabled", v.Enabled},         {"public", v.Public},
           {"name", v.Name},               {"description", v.Description},
           {"weight", v.Weight},           {"validityDays", v.ValidityDays},
           {"price", v.Price},             {"allow", v.allow},
           {"limits", v.Limits},           {"autoRenewal", v.AutoRenewal},
           {"createdOn", v.CreatedOn},     {"labels", v.Labels}};
}
void from_json(const json& j, Plan& v) {
  Read(j, "enabled", v.Enabled);
  Read(j, "public", v.Public);
  Read(j, "name", v.Name);
  Read(j, "description", v.Description);
  Read(j, "weight", v.Weight);
  Read(j, "validityDays", v.ValidityDays);
  Read(j, "price", v.Price);
  Read(j, "allow", v.allow);
  Read(j, "limits", v.Limits);
  Read(j, "autoRenewal", v.AutoRenewal);
  Read(j, "createdOn", v.CreatedOn);
  Read(j, "labels", v.Labels);
}

void to_json(json& j, const Balance& v) {
  j = json{{"revision", v.Revision},
           {"email", v.Email},
           {"planName", v.PlanName},
           {"subscriptionId", v.SubscriptionID},
           {"previousSubscriptionId", v.PreviousSubscriptionID},
           {"validTill", v.ValidTill},
           {"dataBalance", v.DataBalance},
           {"extraDataBalance", v.ExtraDataBalance}};
}
void from_json(const json& j, Balance& v) {
  Read(j, "revision", v.Revision);
  Read(j, "email", v.Email);
  Read(j, "planName", v.PlanName);
  Read(j, "subscriptionId", v.SubscriptionID);
  Read(j, "previousSubscriptionId", v.PreviousSubscriptionID);
  Read(j, "validTill", v.ValidTill);
  Read(j, "dataBalance", v.DataBalance);
  Read(j, "extraDataBalance", v.ExtraDataBalance);
}

void to_json(json& j, const PlanAndBalance& v) { j = json{{"plan", v.plan}, {"balance", v.balance}}; }
void from_json(const json& j, PlanAndBalance& v) {
  Read(j, "plan", v.plan);
  Read(j, "balance", v.balance);
}

void to_json(json& j, const Resource& v) {
  j = json{{"namespace", v.Namespace}, {"cpu", v.CPU}, {"memory", v.Memory}};
}
void from_json(const json& j, Resource& v) {
  Read(j, "namespace", v.Namespace);
  Read(j, "cpu", v.CPU);
  Read(j, "memory", v.Memory);
}

void to_json(json& j, const Capacity& v) {
  j = json{{"total", v.Total}, {"used", v.Used}, {"free", v.Free}};
}
void from_json(const json& j, Capacity& v) {
  Read(j, "total", v.Total);
  Read(j, "used", v.Used);
  Read(j, "free", v.Free);
}

void to_json(json& j, const ServerStatus& v) {
  j = json{{"state", v.State},     {"hash", v.Hash},         {"message", v.Message},
           {"since", v.Since},     {"nodePort", v.NodePort}, {"nodePortUdp", v.NodePortUDP}};
}
void from_json(const json& j, ServerStatus& v) {
  Read(j, "state", v.State);
  Read(j, "hash", v.Hash);
  Read(j, "message", v.Message);
  Read(j, "since", v.Since);
  Read(j, "nodePort", v.NodePort);
  Read(j, "nodePortUdp", v.NodePortUDP);
}

void to_json(json& j, const Server& v) {
  j = json{{"id", v.ID},           {"enabled", v.Enabled},   {"public", v.Public},
           {"email", v.Email},     {"name", v.Name},         {"description", v.Description},
           {"zone", v.Zone},       {"token", v.Token},       {"worker", v.Worker},
           {"type", v.Type},       {"resource", v.resource}, {"port", v.Port},
           {"portUdp", v.PortUDP}, {"capacity", v.capacity}, {"createdOn", v.CreatedOn},
           {"labels", v.Labels},   {"status", v.Status},     {"revision", v.Revision}};
}
void from_json(const json& j, Server& v) {
  Read(j, "id", v.ID);
  Read(j, "enabled", v.Enabled);
  Read(j, "public", v.Public);
  Read(j, "email", v.Email);
  Read(j, "name", v.Name);
  Read(j, "description", v.Description);
  Read(j, "zone", v.Zone);
  Read(j, "token", v.Token);
  Read(j, "worker", v.Worker);
  Read(j, "type", v.Type);
  Read(j, "resource", v.resource);
  Read(j, "port", v.Port);
  Read(j, "portUdp", v.PortUDP);
  Read(j, "capacity", v.capacity);
  Read(j, "createdOn", v.CreatedOn);
  Read(j, "labels", v.Labels);
  Read(j, "status", v.Status);
  Read(j, "revision", v.Revision);
}

void to_json(json& j, const Zone& v) {
  j = json{{"enabled", v.Enabled}, {"public", v.Public},       {"name", v.Name},
           {"description", v.Description}, {"createdOn", v.CreatedOn}, {"labels", v.Labels}};
}
void from_json(const json& j, Zone& v) {
  Read(j, "enabled", v.Enabled);
  Read(j, "public", v.Public);
  Read(j, "name", v.Name);
  Read(j, "description", v.Description);
  Read(j, "createdOn", v.CreatedOn);
  Read(j, "labels", v.Labels);
}

void to_json(json& j, const ClientVersion& v) {
  j = json{{"version", v.Version}, {"gitCommit", v.GitCommit}, {"buildDate", v.BuildDate},
           {"platform", v.Platform}, {"arch", v.Arch}};
}
void from_json(const json& j, ClientVersion& v) {
  Read(j, "version", v.Version);
  Read(j, "gitCommit", v.GitCommit);
  Read(j, "buildDate", v.BuildDate);
  Read(j, "platform", v.Platform);
  Read(j, "arch", v.Arch);
}

Result<AuthProviderAuthPageConfig> DecodeAuthPageConfig(const CustomMap& m) {
  AuthProviderAuthPageConfig c;
  std::optional<Error> err;
  Loose(m, "username", c.Username, LooseString, err);
  Loose(m, "password", c.Password, LooseString, err);
  CustomMap cookie = SubMap(m, "cookie", err);
  Loose(cookie, "domain", c.Cookie.Domain, LooseString, err);
  Loose(cookie, "secret", c.Cookie.Secret, LooseString, err);
  Loose(cookie, "validity", c.Cookie.Validity, LooseString, err);
  CustomMap otp = SubMap(m, "otp", err);
  Loose(otp, "enabled", c.OTP.Enabled, LooseBool, err);
  Loose(otp, "algorithm", c.OTP.Algorithm, LooseUint, err);
  Loose(otp, "digits", c.OTP.Digits, LooseUint, err);
  Loose(otp, "period", c.OTP.Period, LooseUint, err);
  Loose(otp, "secret", c.OTP.Secret, LooseString, err);
  if (err) return *err;
  return c;
}

Result<AuthProviderAuthTokenConfig> DecodeAuthTokenConfig(const CustomMap& m) {
  AuthProviderAuthTokenConfig c;
  std::optional<Error> err;
  Loose(m, "authToken", c.AuthToken, LooseString, err);
  Loose(m, "keyQueryParameter", c.KeyQueryParameter, LooseString, err);
  Loose(m, "keyHeaderName", c.KeyHeaderName, LooseString, err);
  if (err) return *err;
  return c;
}

Result<CertConfigSSL> DecodeCertConfigSSL(const CustomMap& m) {
  CertConfigSSL c;
  std::optional<Error> err;
  Loose(m, "provider", c.Provider, LooseString, err);
  Loose(m, "certDir", c.CertDir, LooseString, err);
  if (err) return *err;
  return c;
}

Result<CertConfigACME> DecodeCertConfigACME(const CustomMap& m) {
  CertConfigACME c;
  std::optional<Error> err;
  Loose(m, "provider", c.Provider, LooseString, err);
  Loose(m, "certDir", c.CertDir, LooseString, err);
  Loose(m, "email", c.Email, LooseString, err);
  Loose(m, "directory", c.Directory, LooseString, err);
  if (err) return *err;
  return c;
}

}  // namespace ph::console
