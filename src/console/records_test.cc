/*
 * Checks that console records survive the trip between JSON text and structs, and that the loosely
 * typed CustomMap settings can be read. Text goes in through DecodeJson, whose result must be
 * tested with ok() before its value is used; encoding goes through the json conversion. The
 * single-rule tests probe absent keys, omitted members, wrong types and fallbacks. The golden
 * cases push whole records through ExpectGolden and compare the output byte for byte. The
 * CustomMap tests cover key matching and the looser decoding of auth settings, which converts
 * between text, numbers and flags.
 */
#include "console/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace ph::console {
namespace {

// The input mixes a key no member takes, parts left out and nested tables, so one decode shows
// that the first is skipped and the second stay at their defaults.
TEST(RecordsTest, AgentDecodesAbsentUnknownAndNestedKeys) {
  auto agent = DecodeJson<Agent>(R"({
    "id": "a1", "name": "dev", "enabled": true, "unknownKey": [1, 2],
    "certConfig": {"provider": "ssl", "CertDir": "/certs"},
    "endpoints": {"web": {"enabled": true, "type": "http",
                           "wan": {"subDomain": "@", "domain": "example.net", "prefixToBypassAuth": ["/pub"]},
                           "lan": {"address": "http://127.0.0.1:8080", "headers": {"host": "x"}}}},
    "createdOn": "2026-01-02T03:04:05.123Z",
    "authProviders": {"guard": {"provider": "basic", "config": {"username": "u"}}}
  })");
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  EXPECT_EQ(agent->Name, "dev");
  EXPECT_TRUE(agent->Enabled);
  // An optional part with no key in the text stays without a value, which keeps "not configured"
  // apart from "configured with empty fields".
  EXPECT_FALSE(agent->agentAPI.has_value());
  EXPECT_FALSE(agent->Server.has_value());
  // The text spells this key "CertDir"; the lookup still finds it because GetString ignores case.
  EXPECT_EQ(agent->CertConfig.GetString("certDir"), "/certs");
  const Endpoint& web = agent->Endpoints.at("web");
  // "@" stands for the domain itself, so the result is "example.net" and not "@.example.net".
  EXPECT_EQ(web.GetFullDomain(), "example.net");
  EXPECT_EQ(web.wan.PrefixToBypassAuth, std::vector<std::string>{"/pub"});
  EXPECT_EQ(web.lan.Headers.at("host"), "x");
  // Nanos() gives just the part below a second: .123 s is 123,000,000 ns, whatever the date before
  // it.
  EXPECT_EQ(agent->CreatedOn.Nanos(), 123000000);
  // Providers are held by pointer and may be null, so the pointer is asserted before the next line
  // follows it.
  ASSERT_TRUE(agent->AuthProviders.at("guard"));
  EXPECT_EQ(agent->AuthProviders.at("guard")->Config.GetString("username"), "u");
}

// The keys listed here vanish while their members are empty; others, such as the creation time,
// are written even when unset.
TEST(RecordsTest, OmitsEmptyMembersWhenEncoding) {
  Agent agent;
  agent.Name = "dev";
  json j = agent;
  for (const char* key :
       {"globalHeaders", "agentApi", "server", "status", "domainIP", "authProviders"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // An unset time is written as the first instant of year 1 rather than left out.
  EXPECT_EQ(j["createdOn"], "0001-01-01T00:00:00Z");
  // The braces fill ServerConfig by position; swapping two text members in its declaration would
  // still compile and put values under the wrong keys.
  agent.Server = ServerConfig{"s", "ns", "w1", 7000, "t", {{"agent", 9000}}};
  // j is a separate copy of the agent's state, so it has to be built again to show the server.
  j = agent;
  EXPECT_EQ(j["server"]["remotePorts"]["agent"], 9000);

  Wan wan;
  // The list is dropped when empty; the plain Wan members are written even so, as the "bare"
  // endpoint in the golden agent shows.
  EXPECT_FALSE(json(wan).contains("prefixToBypassAuth"));
  OTPAuthConfig otp;
  // A default OTP record encodes to bare braces, so a new member that is written at its default
  // would break this line.
  EXPECT_EQ(json(otp).dump(), "{}");
}

// Typed records do not convert: a string is no flag and free text is no time. Failures come back
// as a result that is not ok(), also for text that is not JSON.
TEST(RecordsTest, RejectsWrongTypes) {
  EXPECT_FALSE(DecodeJson<Agent>(R"({"enabled": "yes"})").ok());
  EXPECT_FALSE(DecodeJson<Agent>(R"({"createdOn": "yesterday"})").ok());
  EXPECT_FALSE(DecodeJson<Agent>("not json").ok());
  // This is valid JSON, but an array cannot fill a record.
  EXPECT_FALSE(DecodeJson<Agent>("[1]").ok());
  // One provider of the wrong type inside a proper table fails the whole agent.
  EXPECT_FALSE(DecodeJson<Agent>(R"({"authProviders": {"p": 1}})").ok());
  // A provider table of the wrong type is passed over; the rest of the record stands.
  auto lenient = DecodeJson<Agent>(R"({"name": "dev", "authProviders": [1]})");
  ASSERT_TRUE(lenient.ok()) << lenient.error().message;
  EXPECT_EQ(lenient->Name, "dev");
  EXPECT_TRUE(lenient->AuthProviders.empty());
  // A null list decodes to an empty one, so an answer with no entries need not be a special case.
  auto zones = DecodeJson<std::vector<Zone>>("null");
  ASSERT_TRUE(zones.ok());
  EXPECT_TRUE(zones->empty());
}

TEST(RecordsTest, HostNamesAndLimits) {
  Endpoint e;
  e.wan.Domain = "example.net";
  EXPECT_EQ(e.GetFullDomain(), "example.net");
  e.wan.SubDomain = "app";
  EXPECT_EQ(e.GetFullDomain(), "app.example.net");

  Limit limit;
  // An unset text and an unparsable one both fall back to two hours.
  EXPECT_EQ(limit.GetTimeoutDuration(), std::chrono::hours(2));
  limit.TimeoutDuration = "bogus";
  EXPECT_EQ(limit.GetTimeoutDuration(), std::chrono::hours(2));
  limit.TimeoutDuration = "0s";
  // Zero parses, so it is kept as a real value and does not trigger the two-hour fallback.
  EXPECT_EQ(limit.GetTimeoutDuration(), Duration(0));
  limit.TimeoutDuration = "1h30m";
  EXPECT_EQ(limit.GetTimeoutDuration(), std::chrono::minutes(90));
  limit.Data = "100MiB";
  // 100 * 1024 * 1024 = 104857600.
  EXPECT_EQ(limit.GetDataLimit(), 104857600);
}

// Lookups are forgiving about spelling: "certdir" and "cert-dir" both reach "CertDir", so letter
// case and the hyphen do not count.
TEST(CustomMapTest, GetStringNormalisesKeys) {
  CustomMap m;
  m.values = json::parse(R"({"CertDir": "/c", "port": 8080, "on": true, "ratio": 0.5,
                             "a.b": "dotted", "cert_dir": "underscore"})");
  EXPECT_EQ(m.GetString("certDir"), "/c");
  EXPECT_EQ(m.GetString("certdir"), "/c");
  EXPECT_EQ(m.GetString("cert-dir"), "/c");
  // The underscore does count here: this name finds its own entry and not "CertDir", so both can
  // stand in one map.
  EXPECT_EQ(m.GetString("cert_dir"), "underscore");
  // Numbers and flags come back as their JSON text, so callers get a string for these scalars too.
  EXPECT_EQ(m.GetString("port"), "8080");
  EXPECT_EQ(m.GetString("on"), "true");
  EXPECT_EQ(m.GetString("ratio"), "0.5");
  // A slash in the requested name reaches the key written with a dot.
  EXPECT_EQ(m.GetString("a/b"), "dotted");
  EXPECT_EQ(m.GetString("missing"), "");
}

// Settings may carry numbers as text or text as numbers: 1234 becomes "1234", "6" becomes 6 and
// "true" becomes true. "Username" fills its member despite the capital letter.
TEST(CustomMapTest, LooseDecodeConvertsTypes) {
  CustomMap m;
  m.values = json::parse(R"({"Username": "u", "password": 1234,
    "cookie": {"secret": "s", "validity": "24h"},
    "otp": {"enabled": "true", "digits": "6", "period": 30, "secret": "JBSWY3DP"}})");
  auto page = DecodeAuthPageConfig(m);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->Username, "u");
  EXPECT_EQ(page->Password, "1234");
  EXPECT_EQ(page->Cookie.Validity, "24h");
  EXPECT_TRUE(page->OTP.Enabled);
  EXPECT_EQ(page->OTP.Digits, 6u);
  EXPECT_EQ(page->OTP.Period, 30u);

  // Conversion has limits: a word for a number, a negative digit count, an object where text
  // belongs and text where an object belongs are each refused.
  for (const char* bad : {R"({"otp": {"digits": "six"}})", R"({"otp": {"digits": -1}})",
                          R"({"username": {"x": 1}})", R"({"cookie": "text"})"}) {
    // The map is replaced each time, so a failure can come only from the input under test.
    m.values = json::parse(bad);
    EXPECT_FALSE(DecodeAuthPageConfig(m).ok()) << bad;
  }
  m.values = json::parse(R"({"authToken": "t", "keyQueryParameter": "phx-token"})");
  auto token = DecodeAuthTokenConfig(m);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->KeyQueryParameter, "phx-token");
}

// Golden round trips: a console text decodes, encodes to exactly the expected text, and the
// expected text decodes to the same record. Inputs mix unknown keys, nulls, omitted members,
// offset times and both integer signs, so a change in key names, omission or number encoding
// shows up as a byte difference.
struct GoldenCase {
  const char* name;
  const char* input;
  const char* expected;  // compact, keys sorted
};

// Runs one case for a record type. The comparison is passed in because a type that holds pointers
// needs its own. A text mismatch does not stop the test, so the later steps still run and show
// whether the record itself was damaged.
template <typename T>
void ExpectGolden(const GoldenCase& c, bool (*same)(const T&, const T&)) {
  SCOPED_TRACE(c.name);
  auto first = DecodeJson<T>(c.input);
  ASSERT_TRUE(first.ok()) << first.error().message;
  std::string encoded = json(*first).dump();
  EXPECT_EQ(encoded, c.expected);
  // Decodes the text just produced, not c.expected, so the loop closes over real output.
  auto second = DecodeJson<T>(encoded);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // A member that is read but not written would fall back to its default in the second record and
  // show up here.
  EXPECT_TRUE(same(*first, *second));
  EXPECT_EQ(json(*second).dump(), encoded);
}

template <typename T>
bool Same(const T& a, const T& b) {
  return a == b;
}

// Agents hold their auth providers by pointer; compare what the pointers hold.
bool SameAgent(const Agent& a, const Agent& b) {
  // Two null providers are equal and a null one differs from a set one; the pointers are followed
  // only once both are known to be set.
  auto same_provider = [](const auto& x, const auto& y) {
    return x.first == y.first &&
           (x.second == nullptr ? y.second == nullptr : y.second && *x.second == *y.second);
  };
  // Members are listed by hand, so a new Agent member has to be added to both ties or its loss
  // goes unnoticed here. The four-iterator std::equal returns false for provider tables of
  // different size instead of running past the shorter one.
  return std::tie(a.ID, a.Email, a.Enabled, a.Name, a.Description, a.CertConfig, a.GlobalHeaders,
                  a.Endpoints, a.CreatedOn, a.agentAPI, a.Server, a.Status,
                  a.DomainIP) == std::tie(b.ID, b.Email, b.Enabled, b.Name, b.Description,
                                          b.CertConfig, b.GlobalHeaders, b.Endpoints, b.CreatedOn,
                                          b.agentAPI, b.Server, b.Status, b.DomainIP) &&
         std::equal(a.AuthProviders.begin(), a.AuthProviders.end(), b.AuthProviders.begin(),
                    b.AuthProviders.end(), same_provider);
}

TEST(RecordsTest, GoldenRoundTrips) {
  // 12:30:00.5+02:00 comes out in UTC as 10:30:00.5Z. The request count 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so passing it through one would change the last digit. The null
  // description becomes "" and the unknown "extra" is gone.
  const GoldenCase plan{
      "Plan",
      R"({"enabled": true, "public": false, "name": "pro", "description": null, "weight": 20,
          "validityDays": 30, "price": -5, "extra": {"x": 1},
          "allow": {"e2eEncryption": true},
          "limits": {"data": "10GiB", "timeoutDuration": "1h", "connection": 100,
                     "aliveConnection": 10, "request": 9007199254740993, "agent": 3,
                     "domain": 2, "endpoint": 8, "authProvider": 1, "bandwidth": "10MB"},
          "autoRenewal": true, "createdOn": "2025-06-01T12:30:00.5+02:00",
          "labels": {"tier": "gold", "region": ""}})",
      R"({"allow":{"customDomain":false,"e2eEncryption":true},"autoRenewal":true,)"
      R"("createdOn":"2025-06-01T10:30:00.5Z","description":"","enabled":true,)"
      R"("labels":{"region":"","tier":"gold"},"limits":{"agent":3,"aliveConnection":10,)"
      R"("authProvider":1,"bandwidth":"10MB","connection":100,"data":"10GiB","domain":2,)"
      R"("endpoint":8,"request":9007199254740993,"timeoutDuration":"1h"},"name":"pro",)"
      R"("price":-5,"public":false,"validityDays":30,"weight":20})"};
  ExpectGolden<Plan>(plan, Same<Plan>);

  // The revision is 2^64 - 1, the largest unsigned 64-bit value, while the balance of -1024 needs
  // a signed member. The absent previousSubscriptionId is written as an empty string.
  const GoldenCase balance{
      "Balance",
      R"({"revision": 18446744073709551615, "email": "a@example.net", "planName": "pro",
          "subscriptionId": "sub-2", "validTill": "2030-01-01T00:00:00Z",
          "dataBalance": -1024, "extraDataBalance": 0, "unknown": true})",
      R"({"dataBalance":-1024,"email":"a@example.net","extraDataBalance":0,"planName":"pro",)"
      R"("previousSubscriptionId":"","revision":18446744073709551615,"subscriptionId":"sub-2",)"
      R"("validTill":"2030-01-01T00:00:00Z"})"};
  ExpectGolden<Balance>(balance, Same<Balance>);

  // Limit leaves nothing out: three given members, one of them null, turn into all ten, with 0 or
  // "" for the rest.
  const GoldenCase limit{
      "Limit", R"({"data": "", "connection": 0, "request": null})",
      R"({"agent":0,"aliveConnection":0,"authProvider":0,"bandwidth":"","connection":0,)"
      R"("data":"","domain":0,"endpoint":0,"request":0,"timeoutDuration":""})"};
  ExpectGolden<Limit>(limit, Same<Limit>);

  // An empty label table is written as {}, unlike an agent's empty header table, and whole seconds
  // on a leap day keep their text without a fraction.
  const GoldenCase zone{
      "Zone",
      R"({"enabled": true, "public": true, "name": "eu-west", "createdOn": "2024-02-29T23:59:59Z",
          "labels": {}})",
      R"({"createdOn":"2024-02-29T23:59:59Z","description":"","enabled":true,"labels":{},)"
      R"("name":"eu-west","public":true})"};
  ExpectGolden<Zone>(zone, Same<Zone>);

  // A single nanosecond needs all nine fraction digits. The revision is negative here, where
  // Balance has to take values up to 2^64 - 1.
  const GoldenCase server{
      "Server",
      R"({"id": "s1", "enabled": true, "public": true, "email": "", "name": "edge-1",
          "description": "first", "zone": "eu-west", "token": "tok", "worker": "w1",
          "type": "shared", "resource": {"namespace": "ns", "cpu": "500m", "memory": "1Gi"},
          "port": 7000, "portUdp": 7001, "capacity": {"total": 10, "used": 4, "free": 6},
          "createdOn": "2025-01-01T00:00:00.000000001Z", "labels": {"k": "v"},
          "status": {"state": "running", "hash": "h", "message": "", "since": "2025-01-02T00:00:00Z",
                     "nodePort": 30000, "nodePortUdp": 30001},
          "revision": -7})",
      R"({"capacity":{"free":6,"total":10,"used":4},)"
      R"("createdOn":"2025-01-01T00:00:00.000000001Z","description":"first","email":"",)"
      R"("enabled":true,"id":"s1","labels":{"k":"v"},"name":"edge-1","port":7000,)"
      R"("portUdp":7001,"public":true,"resource":{"cpu":"500m","memory":"1Gi",)"
      R"("namespace":"ns"},"revision":-7,"status":{"hash":"h","message":"","nodePort":30000,)"
      R"("nodePortUdp":30001,"since":"2025-01-02T00:00:00Z","state":"running"},"token":"tok",)"
      R"("type":"shared","worker":"w1","zone":"eu-west"})"};
  ExpectGolden<Server>(server, Same<Server>);

  // certConfig is free-form, so its keys keep their spelling and the null inside "nested"
  // survives. The empty "bare" endpoint gains defaults but no "headers" or "prefixToBypassAuth",
  // and the null provider "gone" stays in the table as null. "isInternal" is in the input but not
  // in the output.
  const GoldenCase agent{
      "Agent",
      R"({"id": "a1", "email": "a@example.net", "enabled": true, "name": "dev",
          "description": "", "certConfig": {"provider": "acme", "Email": "x@example.net",
                                            "port": 443, "ratio": 0.25, "nested": {"a": [1, null]}},
          "globalHeaders": {"X-Env": "dev"},
          "endpoints": {"web": {"enabled": true, "isInternal": true, "type": "http_https",
                                "isIndexPage": true,
                                "wan": {"subDomain": "app", "domain": "example.net", "prefix": "/p",
                                        "authEnabled": true, "authProviderName": "guard",
                                        "prefixToBypassAuth": ["/pub", ""]},
                                "lan": {"address": "http://127.0.0.1:8080", "insecure": true,
                                        "headers": {"Host": "svc"}}},
                        "bare": {}},
          "createdOn": "2026-01-02T03:04:05.123Z",
          "agentApi": {"localAddress": "127.0.0.1:9090", "accessToken": "tk"},
          "server": {"name": "s", "namespace": "ns", "worker": "w1", "port": 7000, "token": "t",
                     "remotePorts": {"agent": 9000, "end2end": 9001}},
          "status": {"state": "online", "hash": "h1", "message": "ok",
                     "since": "2026-01-02T03:04:05Z"},
          "domainIP": "192.0.2.1",
          "authProviders": {"guard": {"id": "p1", "email": "a@example.net", "enabled": true,
                                      "name": "guard", "description": "d",
                                      "createdOn": "2026-01-01T00:00:00Z", "provider": "basic",
                                      "config": {"username": "u", "password": "p"}},
                            "gone": null}})",
      R"({"agentApi":{"accessToken":"tk","localAddress":"127.0.0.1:9090"},)"
      R"("authProviders":{"gone":null,"guard":{"config":{"password":"p","username":"u"},)"
      R"("createdOn":"2026-01-01T00:00:00Z","description":"d","email":"a@example.net",)"
      R"("enabled":true,"id":"p1","name":"guard","provider":"basic"}},)"
      R"("certConfig":{"Email":"x@example.net","nested":{"a":[1,null]},"port":443,)"
      R"("provider":"acme","ratio":0.25},"createdOn":"2026-01-02T03:04:05.123Z",)"
      R"("description":"","domainIP":"192.0.2.1","email":"a@example.net","enabled":true,)"
      R"("endpoints":{"bare":{"enabled":false,"isIndexPage":false,"lan":{"address":"",)"
      R"("insecure":false},"type":"","wan":{"authEnabled":false,"authProviderName":"",)"
      R"("domain":"","prefix":"","subDomain":""}},"web":{"enabled":true,"isIndexPage":true,)"
      R"("lan":{"address":"http://127.0.0.1:8080","headers":{"Host":"svc"},"insecure":true},)"
      R"("type":"http_https","wan":{"authEnabled":true,"authProviderName":"guard",)"
      R"("domain":"example.net","prefix":"/p","prefixToBypassAuth":["/pub",""],)"
      R"("subDomain":"app"}}},"globalHeaders":{"X-Env":"dev"},"id":"a1","name":"dev",)"
      R"("server":{"name":"s","namespace":"ns","port":7000,"remotePorts":{"agent":9000,)"
      R"("end2end":9001},"token":"t","worker":"w1"},"status":{"hash":"h1","message":"ok",)"
      R"("since":"2026-01-02T03:04:05Z","state":"online"}})"};
  ExpectGolden<Agent>(agent, SameAgent);

  // The smallest agent: eight members are written even with no input, and the rest are left out.
  const GoldenCase empty_agent{
      "Agent (empty)", "{}",
      R"({"certConfig":{},"createdOn":"0001-01-01T00:00:00Z","description":"","email":"",)"
      R"("enabled":false,"endpoints":{},"id":"","name":""})"};
  ExpectGolden<Agent>(empty_agent, SameAgent);
}

}  // namespace
}  // namespace ph::console
