/*
 * Defines plain data records with a JSON form, typed views of settings maps, and the functions
 * that decode both. A field table is the one place that ties C++ members to JSON names; it drives
 * writing, strict reading and, for the views, loose reading. Settings of varying shape stay in a
 * CustomMap inside their record until one of the Decode functions at the end turns the map into a
 * view. A new record needs its table and an entry in PH_CONSOLE_RECORDS.
 */
#pragma once

// Records exchanged with the console. Each lists its JSON members once, in its field table
// (PH_FIELDS, read and written as console/json_fields.h describes). Decoding ignores unknown keys
// and leaves absent keys at their zero value; encoding leaves out the members marked kOmitEmpty.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "console/json_fields.h"
#include "net/duration.h"
#include "net/time.h"

namespace ph {
// Times travel as RFC 3339 texts; found by argument-dependent lookup.
void to_json(nlohmann::json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);
}  // namespace ph

namespace ph::console {

using json = nlohmann::json;

// Text keys to arbitrary JSON values; lookups normalise keys (see GetString).
struct CustomMap {
  // Keys are stored in the spelling they came with and are normalised only at lookup, so writing
  // the map gives the original spelling back.
  json values = json::object();

  bool empty() const { return values.empty(); }
  // The value of the first stored key whose normalised form equals the normalised `key`: a text
  // as it is, another scalar in its default text form, "" when no key matches.
  std::string GetString(std::string_view key) const;
  // The stored value for `key` under the same matching, or nullptr.
  const json* Find(std::string_view key) const;
  // Compares the stored JSON itself, so {"Secret":1} and {"secret":1} differ although a lookup
  // treats their keys alike.
  bool operator==(const CustomMap&) const = default;
};
using CustomStringMap = std::map<std::string, std::string>;

// Lower-cases, drops every byte that is not [a-z0-9_/.], and turns "." into "/".
std::string NormalizeKey(std::string_view key);

struct Wan {
  std::string SubDomain;
  std::string Domain;
  std::string Prefix;
  bool AuthEnabled = false;
  std::string AuthProviderName;
  std::vector<std::string> PrefixToBypassAuth;
  PH_FIELDS(v("subDomain", self.SubDomain), v("domain", self.Domain), v("prefix", self.Prefix),
            v("authEnabled", self.AuthEnabled), v("authProviderName", self.AuthProviderName),
            v("prefixToBypassAuth", self.PrefixToBypassAuth, kOmitEmpty))
  bool operator==(const Wan&) const = default;
};

struct Lan {
  std::string Address;
  bool Insecure = false;
  // Keys are exact here: "Host" and "host" are two entries, unlike in a CustomMap lookup.
  CustomStringMap Headers;
  PH_FIELDS(v("address", self.Address), v("insecure", self.Insecure),
            v("headers", self.Headers, kOmitEmpty))
  bool operator==(const Lan&) const = default;
};

using EndpointType = std::string;
// EndpointType is a plain std::string, so decoding accepts other texts too and does not compare
// them with these constants.
inline constexpr const char* kEndpointHttp = "http";
inline constexpr const char* kEndpointHttps = "https";
inline constexpr const char* kEndpointHttpHttps = "http_https";
inline constexpr const char* kEndpointEnd2End = "end2end";

struct Endpoint {
  bool Enabled = false;
  // It is missing from the field table but takes part in operator==, so an endpoint with this set
  // differs from its own copy read back from JSON.
  bool IsInternal = false;  // never serialised
  EndpointType Type;
  bool IsIndexPage = false;
  // Lower-case because a member named exactly like its type, as in "Wan Wan", would change the
  // meaning of that name inside the class.
  Wan wan;
  Lan lan;

  std::string GetFullDomain() const;
  PH_FIELDS(v("enabled", self.Enabled), v("type", self.Type), v("isIndexPage", self.IsIndexPage),
            v("wan", self.wan), v("lan", self.lan))
  bool operator==(const Endpoint&) const = default;
};

struct AgentAPI {
  std::string LocalAddress;
  std::string AccessToken;
  PH_FIELDS(v("localAddress", self.LocalAddress), v("accessToken", self.AccessToken))
  bool operator==(const AgentAPI&) const = default;
};

using PortType = std::string;
inline constexpr const char* kPortAgent = "agent";
inline constexpr const char* kPortEnd2End = "end2end";

struct ServerConfig {
  std::string Name;
  std::string Namespace;
  std::string Worker;
  int32_t Port = 0;
  std::string Token;
  // Written as a JSON object such as {"agent": 7000}. A kind may be missing, and operator[] would
  // then insert it with port 0, so look it up with find.
  std::map<PortType, int32_t> RemotePorts;

  std::string GetAddress() const;
  PH_FIELDS(v("name", self.Name), v("namespace", self.Namespace), v("worker", self.Worker),
            v("port", self.Port), v("token", self.Token), v("remotePorts", self.RemotePorts))
  bool operator==(const ServerConfig&) const = default;
};

struct AgentStatus {
  std::string State;
  std::string Hash;
  std::string Message;
  Time Since;
  PH_FIELDS(v("state", self.State), v("hash", self.Hash), v("message", self.Message),
            v("since", self.Since))
  bool operator==(const AgentStatus&) const = default;
};

struct AuthConfig {
  std::string ID;
  std::string Email;
  bool Enabled = false;
  std::string Name;
  std::string Description;
  Time CreatedOn;
  std::string Provider;  // "basic", "auth_page", "auth_token", "oauth2_proxy"
  // Kept as raw JSON: decoding the record checks only that this is an object. The values are
  // converted when DecodeAuthPageConfig or DecodeAuthTokenConfig reads the map.
  CustomMap Config;
  PH_FIELDS(v("id", self.ID), v("email", self.Email), v("enabled", self.Enabled),
            v("name", self.Name), v("description", self.Description),
            v("createdOn", self.CreatedOn), v("provider", self.Provider), v("config", self.Config))
  bool operator==(const AuthConfig&) const = default;
};

// Has no operator==. A defaulted one would compare AuthProviders by pointer, so two agents decoded
// from the same text with providers in it would differ.
struct Agent {
  std::string ID;
  std::string Email;
  bool Enabled = false;
  std::string Name;
  std::string Description;
  CustomMap CertConfig;
  CustomStringMap GlobalHeaders;
  std::map<std::string, Endpoint> Endpoints;
  Time CreatedOn;
  // Unset and empty are different: an unset optional is left out, while one holding a default
  // AgentAPI is written with its two empty texts.
  std::optional<AgentAPI> agentAPI;
  std::optional<ServerConfig> Server;
  std::optional<AgentStatus> Status;
  std::string DomainIP;
  // An entry may be a null pointer, so test it before use. Copying an Agent copies the pointers,
  // and both copies then share the AuthConfig objects. kSkipMistyped covers the table as a whole:
  // [] is ignored, but {"a": "x"} still throws, because a non-null entry must be an object.
  std::map<std::string, std::shared_ptr<AuthConfig>> AuthProviders;
  PH_FIELDS(v("id", self.ID), v("email", self.Email), v("enabled", self.Enabled),
            v("name", self.Name), v("description", self.Description),
            v("certConfig", self.CertConfig), v("globalHeaders", self.GlobalHeaders, kOmitEmpty),
            v("endpoints", self.Endpoints), v("createdOn", self.CreatedOn),
            v("agentApi", self.agentAPI, kOmitEmpty), v("server", self.Server, kOmitEmpty),
            v("status", self.Status, kOmitEmpty), v("domainIP", self.DomainIP, kOmitEmpty),
            v("authProviders", self.AuthProviders, kOmitEmpty | kSkipMistyped))
};

struct AgentStatistics {
  int64_t TotalTrafficIn = 0;
  int64_t TotalTrafficOut = 0;
  PH_FIELDS(v("totalTrafficIn", self.TotalTrafficIn), v("totalTrafficOut", self.TotalTrafficOut))
};

// Typed views of provider and certificate settings.
struct CookieAuthPageConfig {
  std::string Domain;
  std::string Secret;
  std::string Validity;
  PH_FIELDS(v("domain", self.Domain), v("secret", self.Secret), v("validity", self.Validity))
};
struct OTPAuthConfig {
  bool Enabled = false;
  // Numbers in these views are uint64_t because LooseReader has no overload for another number
  // type. A missing key, null and "" all read as 0, and kOmitEmpty leaves 0 out again, so zero and
  // unset cannot be told apart.
  uint64_t Algorithm = 0;
  uint64_t Digits = 0;
  uint64_t Period = 0;
  std::string Secret;
  PH_FIELDS(v("enabled", self.Enabled, kOmitEmpty), v("algorithm", self.Algorithm, kOmitEmpty),
            v("digits", self.Digits, kOmitEmpty), v("period", self.Period, kOmitEmpty),
            v("secret", self.Secret, kOmitEmpty))
};
struct AuthProviderAuthPageConfig {
  std::string Username;
  std::string Password;
  // Read from the nested map under "cookie". A default view is written as
  // {"cookie":{"domain":"","secret":"","validity":""},"otp":{}}: the nested records themselves
  // stay, while the empty members of OTP are left out.
  CookieAuthPageConfig Cookie;
  OTPAuthConfig OTP;
  PH_FIELDS(v("username", self.Username, kOmitEmpty), v("password", self.Password, kOmitEmpty),
            v("cookie", self.Cookie), v("otp", self.OTP))
};
struct AuthProviderAuthTokenConfig {
  std::string AuthToken;
  // A key spelled "key-query-parameter" matches, as both sides normalise to "keyqueryparameter";
  // "key_query_parameter" does not, as underscores are kept.
  std::string KeyQueryParameter;
  std::string KeyHeaderName;
  PH_FIELDS(v("authToken", self.AuthToken), v("keyQueryParameter", self.KeyQueryParameter),
            v("keyHeaderName", self.KeyHeaderName))
};
// Shares provider and certDir with CertConfigACME, and neither decode looks at the provider's
// value, so a map meant for one also decodes as the other. The caller has to pick the view.
struct CertConfigSSL {
  std::string Provider;
  std::string CertDir;
  PH_FIELDS(v("provider", self.Provider), v("certDir", self.CertDir))
};
struct CertConfigACME {
  std::string Provider;
  std::string CertDir;
  std::string Email;
  std::string Directory;
  PH_FIELDS(v("provider", self.Provider, kOmitEmpty), v("certDir", self.CertDir, kOmitEmpty),
            v("email", self.Email, kOmitEmpty), v("directory", self.Directory, kOmitEmpty))
};

struct Allow {
  bool E2EEncryption = false;
  bool CustomDomain = false;
  PH_FIELDS(v("e2eEncryption", self.E2EEncryption), v("customDomain", self.CustomDomain))
  bool operator==(const Allow&) const = default;
};

struct Limit {
  std::string Data;
  std::string TimeoutDuration;
  int64_t Connection = 0;
  int64_t AliveConnection = 0;
  int64_t Request = 0;
  int64_t Agent = 0;
  int64_t Domain = 0;
  int64_t Endpoint = 0;
  int64_t AuthProvider = 0;
  std::string Bandwidth;

  int64_t GetDataLimit() const;
  // TimeoutDuration parsed; exactly 2 hours when empty or unparsable.
  Duration GetTimeoutDuration() const;
  PH_FIELDS(v("data", self.Data), v("timeoutDuration", self.TimeoutDuration),
            v("connection", self.Connection), v("aliveConnection", self.AliveConnection),
            v("request", self.Request), v("agent", self.Agent), v("domain", self.Domain),
            v("endpoint", self.Endpoint), v("authProvider", self.AuthProvider),
            v("bandwidth", self.Bandwidth))
  bool operator==(const Limit&) const = default;
};

struct Plan {
  bool Enabled = false;
  bool Public = false;
  std::string Name;
  std::string Description;
  int64_t Weight = 0;
  int64_t ValidityDays = 0;
  int64_t Price = 0;
  Allow allow;
  Limit Limits;
  bool AutoRenewal = false;
  Time CreatedOn;
  CustomStringMap Labels;
  PH_FIELDS(v("enabled", self.Enabled), v("public", self.Public), v("name", self.Name),
            v("description", self.Description), v("weight", self.Weight),
            v("validityDays", self.ValidityDays), v("price", self.Price), v("allow", self.allow),
            v("limits", self.Limits), v("autoRenewal", self.AutoRenewal),
            v("createdOn", self.CreatedOn), v("labels", self.Labels))
  bool operator==(const Plan&) const = default;
};

struct Balance {
  uint64_t Revision = 0;
  std::string Email;
  std::string PlanName;
  std::string SubscriptionID;
  std::string PreviousSubscriptionID;
  // IsValid compares this with the current time, so its answer can change while the record stays
  // the same.
  Time ValidTill;
  int64_t DataBalance = 0;
  int64_t ExtraDataBalance = 0;

  bool IsValid() const;
  PH_FIELDS(v("revision", self.Revision), v("email", self.Email), v("planName", self.PlanName),
            v("subscriptionId", self.SubscriptionID),
            v("previousSubscriptionId", self.PreviousSubscriptionID),
            v("validTill", self.ValidTill), v("dataBalance", self.DataBalance),
            v("extraDataBalance", self.ExtraDataBalance))
  bool operator==(const Balance&) const = default;
};

// Either key may be missing; the record then keeps a default Plan or Balance, which looks the same
// as one sent with empty values.
struct PlanAndBalance {
  Plan plan;
  Balance balance;
  PH_FIELDS(v("plan", self.plan), v("balance", self.balance))
};

struct Resource {
  std::string Namespace;
  std::string CPU;
  std::string Memory;
  PH_FIELDS(v("namespace", self.Namespace), v("cpu", self.CPU), v("memory", self.Memory))
  bool operator==(const Resource&) const = default;
};
// The three numbers are read independently; nothing here makes Free equal Total minus Used.
struct Capacity {
  int32_t Total = 0;
  int32_t Used = 0;
  int32_t Free = 0;
  PH_FIELDS(v("total", self.Total), v("used", self.Used), v("free", self.Free))
  bool operator==(const Capacity&) const = default;
};
struct ServerStatus {
  std::string State;
  std::string Hash;
  std::string Message;
  Time Since;
  int32_t NodePort = 0;
  int32_t NodePortUDP = 0;
  PH_FIELDS(v("state", self.State), v("hash", self.Hash), v("message", self.Message),
            v("since", self.Since), v("nodePort", self.NodePort),
            v("nodePortUdp", self.NodePortUDP))
  bool operator==(const ServerStatus&) const = default;
};

struct Server {
  std::string ID;
  bool Enabled = false;
  bool Public = false;
  std::string Email;
  std::string Name;
  std::string Description;
  std::string Zone;
  std::string Token;
  // Part of both host names built below: sub "dev" on worker "w1" gives "dev.free-tier.w1."
  // followed by the base domain.
  std::string Worker;
  std::string Type;
  Resource resource;
  int32_t Port = 0;
  int32_t PortUDP = 0;
  Capacity capacity;
  Time CreatedOn;
  CustomStringMap Labels;
  ServerStatus Status;
  int64_t Revision = 0;

  std::string GetServerAddress() const;
  std::string GetFreeDomain(std::string_view sub) const;
  PH_FIELDS(v("id", self.ID), v("enabled", self.Enabled), v("public", self.Public),
            v("email", self.Email), v("name", self.Name), v("description", self.Description),
            v("zone", self.Zone), v("token", self.Token), v("worker", self.Worker),
            v("type", self.Type), v("resource", self.resource), v("port", self.Port),
            v("portUdp", self.PortUDP), v("capacity", self.capacity),
            v("createdOn", self.CreatedOn), v("labels", self.Labels), v("status", self.Status),
            v("revision", self.Revision))
  bool operator==(const Server&) const = default;
};

struct Zone {
  bool Enabled = false;
  bool Public = false;
  std::string Name;
  std::string Description;
  Time CreatedOn;
  CustomStringMap Labels;
  PH_FIELDS(v("enabled", self.Enabled), v("public", self.Public), v("name", self.Name),
            v("description", self.Description), v("createdOn", self.CreatedOn),
            v("labels", self.Labels))
  bool operator==(const Zone&) const = default;
};

struct ClientVersion {
  std::string Version;
  std::string GitCommit;
  std::string BuildDate;
  std::string Platform;
  std::string Arch;
  PH_FIELDS(v("version", self.Version), v("gitCommit", self.GitCommit),
            v("buildDate", self.BuildDate), v("platform", self.Platform), v("arch", self.Arch))
};
// The build's own identity.
ClientVersion CurrentVersion();

// Has no field table and is not in PH_CONSOLE_RECORDS, so DecodeJson cannot produce one.
struct VersionData {
  std::string Version;
  std::string GitSha;
};

// JSON forms. from_json throws nlohmann::json::exception on a value of the wrong type; use
// DecodeJson for a Result instead.
void to_json(json& j, const CustomMap& m);
// Throws on null as on other non-objects, but a null member of a record does not get this far:
// ReadFields passes it over.
void from_json(const json& j, CustomMap& m);
// Every record with a JSON form; PH_CONSOLE_RECORDS(X) calls X(T) for each.
#define PH_CONSOLE_RECORDS(X) \
  X(Wan) \
  X(Lan) \
  X(Endpoint) \
  X(AgentAPI) \
  X(ServerConfig) \
  X(AgentStatus) \
  X(AuthConfig) \
  X(Agent) \
  X(AgentStatistics) \
  X(CookieAuthPageConfig) \
  X(OTPAuthConfig) \
  X(AuthProviderAuthPageConfig) \
  X(AuthProviderAuthTokenConfig) \
  X(CertConfigSSL) \
  X(CertConfigACME) \
  X(Allow) \
  X(Limit) \
  X(Plan) \
  X(Balance) \
  X(PlanAndBalance) \
  X(Resource) \
  X(Capacity) \
  X(ServerStatus) \
  X(Server) \
  X(Zone) \
  X(ClientVersion)
// nlohmann finds these functions by argument-dependent lookup, so a record left off the list does
// not compile as a member of another record. The macro is undefined again after use because
// records.cc defines one of the same name for the function bodies.
#define PH_CONSOLE_JSON(T)           \
  void to_json(json& j, const T& v); \
  void from_json(const json& j, T& v);
PH_CONSOLE_RECORDS(PH_CONSOLE_JSON)
#undef PH_CONSOLE_JSON

// Parses and decodes a JSON text into a record; errors carry the decoder's message.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  try {
    T v{};
    json j = json::parse(text);
    // The JSON text null gives a default record; without this test from_json would throw, since it
    // accepts only objects.
    if (!j.is_null()) j.get_to(v);
    return v;
  } catch (const std::exception& e) {
    // A record half filled when the exception came is dropped, so the caller gets a whole record
    // or an error.
    return Error(e.what());
  }
}

// Loosely typed decode of a settings map into a typed view: keys match by their normalised form,
// numbers given as texts and texts given as numbers or booleans are converted. Fails when a value
// cannot be converted (for example a nested object where a text is expected).
Result<AuthProviderAuthPageConfig> DecodeAuthPageConfig(const CustomMap& m);
// An absent key is not a failure, so an empty map decodes to an empty view; callers have to test
// for the settings they require.
Result<AuthProviderAuthTokenConfig> DecodeAuthTokenConfig(const CustomMap& m);
Result<CertConfigSSL> DecodeCertConfigSSL(const CustomMap& m);
Result<CertConfigACME> DecodeCertConfigACME(const CustomMap& m);

}  // namespace ph::console
