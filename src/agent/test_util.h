#pragma once

// Helpers for the agent tests: a local HTTPS console (the two console calls the settings builder
// makes, and the geolocation answer) that the whole test binary shares, because the process reads
// the console and geolocation addresses once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "certs/certs.h"
#include "console/records.h"
#include "gateway/test_util.h"
#include "http/server.h"

namespace ph::agent::testing {

using gateway::testing::kTestTimeout;
using gateway::testing::ServerHarness;
using gateway::testing::ServerTls;

inline constexpr const char* kGeoJson =
    R"({"ip":"203.0.113.7","city":"Bengaluru","region":"Karnataka","country":"IN",)"
    R"("loc":"12.97,77.59","org":"AS64500 Example","postal":"560001","timezone":"Asia/Kolkata"})";
inline constexpr const char* kBaseDomain = "porthop.test";

// Answers "/api/agentaccess/config" with the agent record, "/api/agentaccess/plan" with the plan
// and balance, and "/geo" with kGeoJson, over TLS with a certificate of a test CA that the process
// trusts through SSL_CERT_FILE.
class FakeConsole {
 public:
  FakeConsole() {
    // A death test runs the binary again as a child that ends without cleaning up: it uses the
    // directory of the process that started it, which removes it at the end.
    if (const char* inherited = std::getenv(kDirEnv); inherited != nullptr && *inherited) {
      dir_ = inherited;
    } else {
      dir_ = std::filesystem::temp_directory_path() / ("ph-agent-test-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir_);
      setenv(kDirEnv, dir_.c_str(), 1);
      owns_dir_ = true;
    }
    auto ca_key = certs::GenerateKey();
    auto ca = certs::CreateCaCertificate(*ca_key, "agent test CA", 1);
    auto key = certs::GenerateKey();
    certs::LeafOptions leaf;
    leaf.common_name = "127.0.0.1";
    leaf.ip_addresses = {"127.0.0.1"};
    auto cert = certs::CreateLeafCertificate(*key, leaf, &*ca, &*ca_key);
    std::string ca_path = (dir_ / ("ca-" + std::to_string(getpid()) + ".pem")).string();
    EXPECT_TRUE(certs::WriteFile(ca_path, certs::CertificatePem(*ca), 0644).ok());
    setenv("SSL_CERT_FILE", ca_path.c_str(), 1);

    server_ = std::make_unique<ServerHarness>([this](http::Context& ctx) { return Handle(ctx); },
                                              ServerTls(*cert, *key));

    setenv("PORTHOP_CONSOLE_URL", server_->url("https").c_str(), 1);
    setenv("PORTHOP_GEOLOCATION_URL", (server_->url("https") + "/geo").c_str(), 1);
    setenv("PORTHOP_OUTBOUND_PROBE_ADDRESS", "127.0.0.1:80", 1);
    setenv("PORTHOP_BASE_DOMAIN", kBaseDomain, 1);
  }

  ~FakeConsole() {
    server_.reset();
    if (owns_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void SetAgent(const console::Agent& agent) {
    std::lock_guard lock(mu_);
    agent_json_ = nlohmann::json(agent).dump();
    config_status_ = 200;
  }
  // The next config calls answer `status` with `body`.
  void FailConfig(int status, std::string body) {
    std::lock_guard lock(mu_);
    config_status_ = status;
    agent_json_ = std::move(body);
  }
  void SetBandwidth(std::string bandwidth) {
    std::lock_guard lock(mu_);
    bandwidth_ = std::move(bandwidth);
  }
  std::string url() const { return server_->url("https"); }

 private:
  boost::asio::awaitable<void> Handle(http::Context& ctx) {
    int status = 200;
    std::string body;
    {
      std::lock_guard lock(mu_);
      const std::string& path = ctx.request().path;
      if (path == "/api/agentaccess/config") {
        status = config_status_;
        body = agent_json_;
      } else if (path == "/api/agentaccess/plan") {
        console::PlanAndBalance pb;
        pb.plan.Name = "pro";
        pb.plan.Limits.Bandwidth = bandwidth_;
        body = nlohmann::json(pb).dump();
      } else if (path == "/geo") {
        body = kGeoJson;
      } else {
        status = 404;
        body = R"({"error":"not found"})";
      }
    }
    (void)co_await ctx.response().Send(status, body, "application/json");
  }

  static constexpr const char* kDirEnv = "PH_AGENT_TEST_DIR";

  std::filesystem::path dir_;
  bool owns_dir_ = false;
  std::unique_ptr<ServerHarness> server_;
  std::mutex mu_;
  std::string agent_json_ = "{}";
  int config_status_ = 200;
  std::string bandwidth_ = "1MB";
};

// The console of this test binary, set up before the first test.
FakeConsole& Console();

// An agent record with a server, a control API and no endpoints.
inline console::Agent BaseAgent() {
  console::Agent a;
  a.ID = "a1";
  a.Email = "user@example.com";
  a.Enabled = true;
  a.Name = "dev";
  a.agentAPI = console::AgentAPI{"127.0.0.1:0", "api-token"};
  console::ServerConfig server;
  server.Name = "in-blr-1";
  server.Worker = "w1";
  server.Port = 7000;
  server.Token = "tunnel-token";
  server.RemotePorts = {{"agent", 7001}, {"end2end", 7002}};
  a.Server = server;
  return a;
}

inline console::Endpoint MakeEndpoint(std::string type, std::string sub, std::string domain,
                                      std::string address, bool enabled = true) {
  console::Endpoint e;
  e.Enabled = enabled;
  e.Type = std::move(type);
  e.wan.SubDomain = std::move(sub);
  e.wan.Domain = std::move(domain);
  e.wan.Prefix = "/";
  e.lan.Address = std::move(address);
  return e;
}

}  // namespace ph::agent::testing
