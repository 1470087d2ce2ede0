/*
 * Tests the factories, the comparison, the checks and the message conversion of proxy and visitor
 * records. Most proxy tests begin with WebProxy, a complete http record that passes CheckForCli,
 * and alter one thing so that the result can be traced to it. Error messages are compared in full,
 * so changing a text in the checks means changing it here as well.
 */
#include "tunnel/config/proxy.h"

#include <gtest/gtest.h>

#include "tunnel/wire/msg.h"

namespace ph::tunnel_config {
namespace {

// Returns the concrete type so that tests can reach the http members without a cast. Two domains
// are set so that their order can be tested.
std::unique_ptr<HTTPProxyConf> WebProxy() {
  auto conf = std::make_unique<HTTPProxyConf>();
  conf->base.proxy_name = "web";
  conf->base.proxy_type = "http";
  conf->base.local_svr.local_ip = "127.0.0.1";
  conf->base.local_svr.local_port = 8080;
  conf->domain.custom_domains = {"a.example", "b.example"};
  return conf;
}

TEST(DefaultProxyConfTest, KindsAndDefaults) {
  for (const char* kind : {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"}) {
    auto conf = DefaultProxyConf(kind);
    ASSERT_NE(conf, nullptr) << kind;
    EXPECT_EQ(conf->GetBaseInfo().proxy_type, kind);
    EXPECT_EQ(conf->GetBaseInfo().local_svr.local_ip, "127.0.0.1");
    EXPECT_EQ(conf->GetBaseInfo().local_svr.local_port, 0);
    EXPECT_EQ(conf->GetBaseInfo().bandwidth_limit.Bytes(), 0);
  }
  // The cast refers to a temporary record, which lives until the end of the full expression, long
  // enough for the comparison.
  EXPECT_EQ(static_cast<STCPProxyConf&>(*DefaultProxyConf("stcp")).role, "server");
  EXPECT_EQ(static_cast<TCPProxyConf&>(*DefaultProxyConf("tcp")).remote_port, 0);
  // Proxy and visitor kinds are separate sets: "tcp" is a proxy kind but has no visitor.
  EXPECT_EQ(DefaultProxyConf("ftp"), nullptr);
  EXPECT_NE(DefaultVisitorConf("xtcp"), nullptr);
  EXPECT_EQ(DefaultVisitorConf("tcp"), nullptr);
}

// Each block changes a single setting in a fresh copy, covering base members, nested records and
// members of the kind.
TEST(ProxyConfTest, CompareSeesEveryDifference) {
  auto a = WebProxy();
  // Cloning through the base pointer must keep the concrete type and all members, otherwise
  // Compare would return false.
  EXPECT_TRUE(a->Compare(*a->Clone()));

  auto reordered = WebProxy();
  reordered->domain.custom_domains = {"b.example", "a.example"};
  EXPECT_FALSE(a->Compare(*reordered)) << "list order matters";

  auto other_port = WebProxy();
  other_port->base.local_svr.local_port = 8081;
  EXPECT_FALSE(a->Compare(*other_port));

  auto other_limit = WebProxy();
  // The limit differs in bytes, 1048576 against 0, which is what the comparison looks at.
  ASSERT_TRUE(other_limit->base.bandwidth_limit.UnmarshalString("1MB").ok());
  EXPECT_FALSE(a->Compare(*other_limit));

  auto other_header = WebProxy();
  other_header->headers["X"] = "1";
  EXPECT_FALSE(a->Compare(*other_header));

  auto other_check = WebProxy();
  other_check->base.health_check.health_check_addr = "127.0.0.1:8080";
  EXPECT_FALSE(a->Compare(*other_check));

  TCPProxyConf tcp;
  UDPProxyConf udp;
  // Both records hold only default values, so the typeid test alone tells them apart.
  EXPECT_FALSE(tcp.Compare(udp)) << "same members, different kinds";
  EXPECT_TRUE(tcp.Compare(TCPProxyConf{}));

  STCPProxyConf s1, s2;
  s2.sk = "secret";
  EXPECT_FALSE(s1.Compare(s2));
}

struct CheckCase {
  const char* name;
  // Builds a new record for the row; a function pointer keeps the table free of move-only
  // unique_ptr members, which an initializer list could not copy into an array of prepared
  // records.
  std::unique_ptr<ProxyConf> (*make)();
  const char* error;  // empty = valid
};

// Converts to the base pointer so that the function fits CheckCase::make, and so that lambdas
// returning its result do too.
std::unique_ptr<ProxyConf> Web() { return WebProxy(); }

TEST(ProxyConfTest, CheckForCli) {
  const CheckCase cases[] = {
      {"valid http", Web, ""},
      {"proxy protocol v3",
       [] {
         auto c = Web();
         c->base.proxy_protocol_version = "v3";
         return c;
       },
       "no support proxy protocol version: v3"},
      {"no local ip",
       [] {
         auto c = Web();
         c->base.local_svr.local_ip.clear();
         return c;
       },
       "local ip or plugin is required"},
      {"no local port",
       [] {
         auto c = Web();
         c->base.local_svr.local_port = 0;
         return c;
       },
       "error local_port"},
      {"plugin instead of local address",
       [] {
         auto c = Web();
         // Address and port are empty and 0 on purpose: the row passes only because a plugin name
         // is present.
         c->base.local_svr = LocalSvrConf{"", 0, "http_phx", {}};
         return c;
       },
       ""},
      {"unknown health check",
       [] {
         auto c = Web();
         c->base.health_check.health_check_type = "udp";
         return c;
       },
       "unsupport health check type"},
      {"http health check without url",
       [] {
         auto c = Web();
         c->base.health_check.health_check_type = "http";
         return c;
       },
       "health_check_url is required for health check type 'http'"},
      {"http without domains",
       [] {
         auto c = WebProxy();
         c->domain = {};
         // The explicit conversion gives the lambda the return type that the function pointer
         // requires.
         return std::unique_ptr<ProxyConf>(std::move(c));
       },
       "custom_domains and subdomain should set at least one of them"},
      {"tcpmux with wrong multiplexer",
       [] {
         auto c = DefaultProxyConf("tcpmux");
         // Without a port the check would stop at "error local_port" and never reach the kind's
         // own rule.
         c->base.local_svr.local_port = 1;
         // The subdomain satisfies the domain check, which runs before the multiplexer is tested.
         static_cast<TCPMuxProxyConf&>(*c).domain.subdomain = "x";
         static_cast<TCPMuxProxyConf&>(*c).multiplexer = "socks";
         return c;
       },
       "parse conf error: incorrect multiplexer [socks]"},
      {"stcp visitor role on a proxy",
       [] {
         auto c = DefaultProxyConf("stcp");
         c->base.local_svr.local_port = 1;
         // Replaces the "server" role that DefaultProxyConf filled in.
         static_cast<STCPProxyConf&>(*c).role = "visitor";
         return c;
       },
       "role should be 'server'"},
  };
  for (const CheckCase& c : cases) {
    Status s = c.make()->CheckForCli();
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
}

// The PROXY protocol version and bandwidth limit are set on purpose, so that either one would show
// up in the encoded text if it were sent. The expected JSON also has no entry for members left at
// their defaults, such as use_compression and group.
TEST(ProxyConfTest, MarshalToMsgSendsOnlyServerSideMembers) {
  auto web = WebProxy();
  web->base.use_encryption = true;
  web->base.metas = {{"k", "v"}};
  web->base.proxy_protocol_version = "v2";
  ASSERT_TRUE(web->base.bandwidth_limit.UnmarshalString("1MB").ok());
  web->http_pwd = "pw";
  web->locations = {"/api"};
  wire::NewProxy msg;
  web->MarshalToMsg(msg);
  EXPECT_EQ(wire::EncodeBody(msg),
            R"({"proxy_name":"web","proxy_type":"http","use_encryption":true,"metas":{"k":"v"},)"
            R"("custom_domains":["a.example","b.example"],"locations":["/api"],"http_pwd":"pw"})");

  // The secret-key and tcp kinds are checked on the message members directly, one for each
  // MarshalKind involved.
  auto stcp = DefaultProxyConf("stcp");
  static_cast<STCPProxyConf&>(*stcp).sk = "s";
  wire::NewProxy secret;
  stcp->MarshalToMsg(secret);
  EXPECT_EQ(secret.sk, "s");
  EXPECT_EQ(secret.proxy_type, "stcp");

  TCPProxyConf tcp;
  tcp.remote_port = 6000;
  wire::NewProxy port;
  tcp.MarshalToMsg(port);
  EXPECT_EQ(port.remote_port, 6000);
}

// Fills in one setting at a time, so each call reports the next missing one and shows the order of
// the checks: role, address, port.
TEST(VisitorConfTest, CheckAndCompare) {
  auto v = DefaultVisitorConf("stcp");
  EXPECT_EQ(v->Check().error().message, "invalid role");
  v->base.role = "visitor";
  EXPECT_EQ(v->Check().error().message, "bind_addr shouldn't be empty");
  v->base.bind_addr = "127.0.0.1";
  EXPECT_EQ(v->Check().error().message, "bind_port is required");
  v->base.bind_port = 9000;
  EXPECT_TRUE(v->Check().ok());
  EXPECT_TRUE(v->Compare(*v->Clone()));
  XTCPVisitorConf x;
  // With identical base settings, only the class differs, and that must be enough to make the
  // records unequal.
  x.base = v->base;
  EXPECT_FALSE(v->Compare(x));
}

}  // namespace
}  // namespace ph::tunnel_config
