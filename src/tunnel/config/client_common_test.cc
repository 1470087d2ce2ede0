/*
 * Tests the client defaults, the validation rules with their exact messages, the TLS warnings and
 * the derived log setting. Most tests start from GetDefaultClientConf and change a few fields, so
 * a failure points at those fields. Warnings go to a string stream, which lets them be compared
 * and keeps them off standard output.
 */
#include "tunnel/config/client_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace ph::tunnel_config {
namespace {

// The variable is cleared first so that the environment of the test run cannot influence the
// defaults, and cleared again at the end so that the value set here does not reach later tests.
TEST(ClientCommonConfTest, DefaultsTakeHttpProxyFromTheEnvironment) {
  ::unsetenv(kHttpProxyEnv);
  ClientCommonConf conf = GetDefaultClientConf();
  EXPECT_EQ(conf.http_proxy, "");
  EXPECT_EQ(conf.server_addr, "0.0.0.0");
  EXPECT_EQ(conf.server_port, 7000);
  EXPECT_EQ(conf.authentication_method, "token");
  EXPECT_TRUE(conf.tcp_mux);
  EXPECT_TRUE(conf.login_fail_exit);
  EXPECT_EQ(conf.heartbeat_interval, 30);
  EXPECT_EQ(conf.heartbeat_timeout, 90);
  EXPECT_EQ(conf.pool_count, 1);
  EXPECT_EQ(conf.udp_packet_size, 1500);
  EXPECT_EQ(conf.dial_server_keepalive, 7200);
  ::setenv(kHttpProxyEnv, "http://proxy.test:3128", 1);
  // A second call sees the new value because the environment is read on each call, not cached.
  EXPECT_EQ(GetDefaultClientConf().http_proxy, "http://proxy.test:3128");
  ::unsetenv(kHttpProxyEnv);
}

struct ValidateCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(ClientCommonConf&);
  const char* error;  // empty = valid
};

// The "timeout off" row sets 0 against an interval of 30 and passes, since the comparison applies
// only when both are positive.
TEST(ClientCommonConfTest, Validate) {
  const ValidateCase cases[] = {
      {"defaults", [](ClientCommonConf&) {}, ""},
      {"timeout below interval",
       [](ClientCommonConf& c) { c.heartbeat_interval = 30, c.heartbeat_timeout = 20; },
       "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval"},
      {"timeout off", [](ClientCommonConf& c) { c.heartbeat_timeout = 0; }, ""},
      {"protocol udp", [](ClientCommonConf& c) { c.protocol = "udp"; }, "invalid protocol"},
      {"protocol websocket", [](ClientCommonConf& c) { c.protocol = "websocket"; }, ""},
      {"include in the working directory",
       [](ClientCommonConf& c) { c.include_config_files = {"extra.ini"}; }, ""},
      {"include in a missing directory",
       [](ClientCommonConf& c) { c.include_config_files = {"/nonexistent-dir/x.ini"}; },
       "include: directory of /nonexistent-dir/x.ini not exist"},
  };
  for (const ValidateCase& c : cases) {
    ClientCommonConf conf = GetDefaultClientConf();
    c.change(conf);
    std::ostringstream warnings;
    Status s = Validate(conf, warnings);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
}

// The key file stays empty, so it gets no line. The named files need not exist, because Validate
// looks only at whether the paths are set.
TEST(ClientCommonConfTest, TlsFilesWithoutTlsOnlyWarn) {
  ClientCommonConf conf = GetDefaultClientConf();
  conf.tls_cert_file = "c.pem";
  conf.tls_trusted_ca_file = "ca.pem";
  std::ostringstream warnings;
  EXPECT_TRUE(Validate(conf, warnings).ok());
  EXPECT_EQ(warnings.str(),
            "WARNING! tls_cert_file is invalid when tls_enable is false\n"
            "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n");
  // The same paths with TLS switched on must produce no output at all.
  conf.tls_enable = true;
  std::ostringstream none;
  EXPECT_TRUE(Validate(conf, none).ok());
  EXPECT_EQ(none.str(), "");
}

TEST(ClientCommonConfTest, CompleteDerivesLogWay) {
  ClientCommonConf conf;
  Complete(conf);
  EXPECT_EQ(conf.log_way, "console");
  conf.log_file = "/var/log/agent.log";
  // Calling Complete again derives the value afresh, replacing the "console" left by the first
  // call.
  Complete(conf);
  EXPECT_EQ(conf.log_way, "file");
}

}  // namespace
}  // namespace ph::tunnel_config
