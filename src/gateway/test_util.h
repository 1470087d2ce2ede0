#pragma once

// Helpers for the gateway and agent tests: a loopback HTTP(S) server on its own event loop.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "certs/certs.h"
#include "http/client.h"
#include "http/server.h"

namespace ph::gateway::testing {

// Every wait of these tests is bounded by this.
inline constexpr std::chrono::seconds kTestTimeout{20};

// Answers an upgrade to the "echo" protocol, then upper-cases what it reads until the client
// stops sending.
inline boost::asio::awaitable<void> UpperCaseUpgrade(http::Context& ctx) {
  ctx.response().headers().Set("Upgrade", "echo");
  ctx.response().headers().Set("Connection", "Upgrade");
  (void)co_await ctx.response().WriteHeader(101);
  auto conn = co_await ctx.Hijack();
  if (!conn.ok()) co_return;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await (*conn)->ReadSome(buf);
    if (!n.ok()) break;
    for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(toupper(buf[i]));
    auto w = co_await (*conn)->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w.ok()) break;
  }
  (void)co_await (*conn)->Close();
}

// A TLS server context presenting `cert` with `key`; it answers ALPN with "http/1.1".
inline std::shared_ptr<boost::asio::ssl::context> ServerTls(const certs::Certificate& cert,
                                                            const certs::Key& key) {
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  std::string cert_pem = certs::CertificatePem(cert);
  std::string key_pem = certs::PrivateKeyPem(key);
  tls->use_certificate_chain(boost::asio::buffer(cert_pem));
  tls->use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
  http::SelectHttp11Alpn(*tls);
  return tls;
}

// The same for 127.0.0.1 with a fresh self-signed certificate, which no root vouches for. Null
// (and the test failed) when it cannot be made.
inline std::shared_ptr<boost::asio::ssl::context> SelfSignedLoopbackTls() {
  auto key = certs::GenerateKey();
  EXPECT_TRUE(key.ok());
  if (!key.ok()) return nullptr;
  certs::LeafOptions leaf;
  leaf.common_name = "127.0.0.1";
  leaf.ip_addresses = {"127.0.0.1"};
  auto cert = certs::CreateLeafCertificate(*key, leaf, nullptr, nullptr);
  EXPECT_TRUE(cert.ok()) << cert.error().message;
  if (!cert.ok()) return nullptr;
  return ServerTls(*cert, *key);
}

// An event loop on a thread of its own (as in the agent) and a server on 127.0.0.1:0, plain or TLS.
class ServerHarness {
 public:
  explicit ServerHarness(http::Handler handler,
                         std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : work_(boost::asio::make_work_guard(io_)),
        server_(std::make_unique<http::Server>(io_.get_executor(), std::move(handler))) {
    auto acceptor = http::ListenTcp(io_.get_executor(), "127.0.0.1", 0);
    EXPECT_TRUE(acceptor.ok()) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    Status s =
        tls ? server_->ServeTls(std::move(*acceptor), tls) : server_->Serve(std::move(*acceptor));
    EXPECT_TRUE(s.ok());
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ServerHarness() {
    auto done = boost::asio::co_spawn(io_, server_->Close(), boost::asio::use_future);
    done.wait_for(kTestTimeout);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// The local service of guard tests: answers 200 with a JSON account of what reached it:
// {"path", "query", "body", "headers": {lower-case name: [values]}}.
inline boost::asio::awaitable<void> EchoRequest(http::Context& ctx) {
  auto body = co_await ctx.ReadBody(1 << 20);
  nlohmann::json seen = {{"path", ctx.request().path},
                         {"query", ctx.request().raw_query},
                         {"body", body.ok() ? *body : "<error>"},
                         {"headers", nlohmann::json::object()}};
  for (const auto& [name, value] : ctx.request().headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    seen["headers"][lower].push_back(value);
  }
  (void)co_await ctx.response().Send(200, seen.dump(), "application/json");
}

// One request with a client of its own (no cookies carried over).
inline Result<http::ClientResponse> SendRequest(std::string method, std::string url,
                                                http::Headers headers = {},
                                                std::optional<std::string> body = {}) {
  http::ClientOptions options;
  options.timeout = kTestTimeout;
  http::Client client(options);
  return client.DoSync({std::move(method), std::move(url), std::move(headers), std::move(body)});
}

// The JSON EchoRequest answered, or null when the response is not one.
inline nlohmann::json Seen(const Result<http::ClientResponse>& res) {
  if (!res.ok()) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

}  // namespace ph::gateway::testing
