#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include "bridge/test_util.h"
#include "net/encoding.h"

namespace ph::gateway {
namespace {

namespace asio = boost::asio;
using namespace ph::bridge::testing;

constexpr const char* kHost = "tcp.test";
constexpr const char* kToken = "T-1";

// A tcp endpoint behind a token guard, its gateway served by an HTTP server on loopback.
class TcpEndpoint {
 public:
  TcpEndpoint(asio::any_io_executor ex, const std::string& service_address) {
    console::Endpoint endpoint;
    endpoint.Enabled = true;
    endpoint.wan.Domain = kHost;
    endpoint.wan.AuthEnabled = true;
    endpoint.wan.AuthProviderName = "tokens";
    endpoint.lan.Address = "tcp://" + service_address;
    auto guard = std::make_shared<console::AuthConfig>();
    guard->Provider = "auth_token";
    guard->Config.values = {
        {"authToken", kToken}, {"keyQueryParameter", "phx-token"}, {"keyHeaderName", "phx-token"}};
    GatewayOptions options;
    options.executor = ex;
    options.addresses = {"203.0.113.7", "192.168.1.9"};
    options.statistics = &statistics;
    auto built = GetProxyMultipleEndpoints({{"ssh", endpoint}}, {}, {{"tokens", guard}}, options);
    EXPECT_TRUE(built.ok()) << built.error().message;
    gateway = *built;
    server_ = std::make_unique<http::Server>(ex, gateway->handler());
    Result<asio::ip::tcp::acceptor> listener = http::ListenTcp(ex, "127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    address = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
    EXPECT_TRUE(server_->Serve(std::move(*listener)).ok());
  }

  asio::awaitable<void> Close() {
    co_await gateway->Close();
    co_await server_->Close();
  }

  Statistics statistics{[] {}};  // no data limit: the limit stays 0 and nothing acts on it
  std::shared_ptr<Gateway> gateway;
  std::string address;

 private:
  std::unique_ptr<http::Server> server_;
};

struct Upgraded {
  http::HttpHead head;
  std::shared_ptr<net::Stream> ws;  // set on 101
};

// Sends the upgrade for kHost, with `token` in the guard's field unless empty, and reads the
// answer's head.
asio::awaitable<Result<Upgraded>> Upgrade(std::string address, std::string token) {
  Result<std::shared_ptr<net::TcpStream>> tcp = co_await DialLoopback(address);
  if (!tcp.ok()) co_return tcp.error();
  const std::string key = Base64Encode("0123456789abcdef");
  transport::WsClientOptions options;
  if (!token.empty()) options.headers.Add("phx-token", token);
  Result<std::string> request = transport::BuildWsUpgradeRequest(kHost, "/ws", key, options);
  if (!request.ok()) co_return request.error();
  Result<size_t> sent = co_await (*tcp)->Write(AsBytes(*request));
  if (!sent.ok()) co_return sent.error();
  std::string buffered;
  Result<std::string> text = co_await http::ReadHttpHead(**tcp, buffered, false);
  if (!text.ok()) co_return text.error();
  Result<http::HttpHead> head = http::ParseResponseHead(*text);
  if (!head.ok()) co_return head.error();
  Upgraded out{*head, nullptr};
  if (head->status == 101) {
    out.ws = std::make_shared<transport::WebSocketStream>(
        *tcp, transport::WebSocketRole::kClient, std::move(buffered), transport::WsOpcode::kText,
        transport::WsCloseReply::kWithOwnClose);
  } else {
    (void)co_await (*tcp)->Close();
  }
  co_return out;
}

// The tcp endpoint is bridged in process: the guard refuses an upgrade without the token before
// anything reaches the service; with it the 101 carries the agent's address fields, bytes cross
// both ways (a half-close included) and the traffic accounting counts them.
TEST(GatewayTcpEndpointTest, BridgeIsGuardedAnswersWithTheAgentAddressesAndIsCounted) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    TcpEndpoint endpoint(ex, service.address());
    for (const char* token : {"", "wrong"}) {
      Result<Upgraded> refused = co_await Upgrade(endpoint.address, token);
      CO_ASSERT_OK(refused);
      EXPECT_EQ(refused->head.status, 401) << "token \"" << token << "\"";
    }
    EXPECT_EQ(service.accepted(), 0u);

    endpoint.statistics.Reset();
    Result<Upgraded> up = co_await Upgrade(endpoint.address, kToken);
    CO_ASSERT_OK(up);
    EXPECT_EQ(up->head.status, 101);
    EXPECT_EQ(up->head.Get("porthop-agent-wan-ip"), "203.0.113.7");
    EXPECT_EQ(up->head.Get("porthop-agent-lan-ip"), "192.168.1.9");
    if (!up->ws) {
      ADD_FAILURE() << "no WebSocket";
      co_return;
    }
    const std::string sent = RandomPayload(64 * 1024, 5);
    auto [back, eof] = co_await HalfCloseAndReadToEnd(*up->ws, sent);
    EXPECT_TRUE(back == sent) << back.size() << " of " << sent.size() << " bytes";
    EXPECT_TRUE(eof);
    (void)co_await up->ws->Close();
    auto [in, out] = endpoint.statistics.GetStatistics();
    EXPECT_GE(in, static_cast<int64_t>(sent.size()));
    EXPECT_GE(out, static_cast<int64_t>(sent.size()));
    co_await endpoint.Close();
    co_await service.Close();
  });
}

// The gateway's Close ends the pairs its tcp endpoints serve, on both sides.
TEST(GatewayTcpEndpointTest, CloseEndsTheLivePairs) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TcpService service(ex, Echo);
    TcpEndpoint endpoint(ex, service.address());
    Result<Upgraded> up = co_await Upgrade(endpoint.address, kToken);
    CO_ASSERT_OK(up);
    if (!up->ws) {
      ADD_FAILURE() << "no WebSocket";
      co_return;
    }
    EXPECT_EQ(co_await WriteAndReadBack(*up->ws, "ping"), "ping");
    co_await endpoint.gateway->Close();
    EXPECT_TRUE(co_await SeesEnd(*up->ws));
    EXPECT_TRUE(co_await WaitUntil([&] { return service.finished() == 1; }));
    co_await endpoint.Close();
    co_await service.Close();
  });
}

}  // namespace
}  // namespace ph::gateway
