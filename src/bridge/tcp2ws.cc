#include "bridge/tcp2ws.h"

#include <boost/url/parse.hpp>
#include <cstdio>
#include <utility>

#include "bridge/peer.h"
#include "http/server.h"
#include "net/stream.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/websocket_conn.h"

namespace ph::bridge {

namespace asio = boost::asio;

struct Tcp2WsServer::State {
  State(std::string address, std::chrono::milliseconds timeout)
      : tcp_address(std::move(address)), dial_timeout(timeout) {}

  const std::string tcp_address;
  const std::chrono::milliseconds dial_timeout;
  const MyLogger logger{"tcp2ws"};
  PeerSet peers;
};

namespace {

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The upgrade must name where it comes from; any absolute URI does.
bool ValidOrigin(std::string_view origin) {
  return !origin.empty() && boost::urls::parse_uri(origin).has_value();
}

// The TCP connection to the service for one WebSocket.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> DialBackend(
    std::shared_ptr<Tcp2WsServer::State> st) {
  if (st->tcp_address.empty()) co_return Error("address is empty");
  Result<std::pair<std::string, uint16_t>> host_port = SplitHostPort(st->tcp_address);
  if (!host_port.ok())
    co_return Error("cannot connect to tcp backend: " + host_port.error().message);
  transport::TcpDialOptions options;
  options.timeout = st->dial_timeout.count() > 0 ? st->dial_timeout
                                                 : std::chrono::milliseconds(kDefaultDialTimeout);
  options.keepalive = kTcpKeepAlive;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<net::TcpStream>> tcp =
      co_await transport::DialTcp(ex, host_port->first, host_port->second, options);
  if (!tcp.ok()) co_return Error("cannot connect to tcp backend: " + tcp.error().message);
  co_return std::shared_ptr<net::Stream>(*tcp);
}

// Serves one request: the WebSocket upgrade on "/ws", then the pair until either side ends.
asio::awaitable<void> ServeWS(std::shared_ptr<Tcp2WsServer::State> st, http::Context& ctx) {
  const http::Request& request = ctx.request();
  if (request.path != kBridgePath) {
    (void)co_await ctx.response().Send(404, "404 page not found\n");
    co_return;
  }
  http::HttpHead head;
  head.method = request.method;
  head.target = request.path;
  head.headers = request.headers;
  Result<std::string> key = transport::CheckWsUpgradeRequest(head, kBridgePath);
  if (!key.ok()) {
    ctx.response().headers().Set("Sec-WebSocket-Version", "13");
    (void)co_await ctx.response().Send(400, key.error().message + "\n");
    co_return;
  }
  if (!ValidOrigin(request.headers.Get("Origin"))) {
    (void)co_await ctx.response().Send(403, "");
    co_return;
  }
  Result<std::shared_ptr<net::Stream>> conn = co_await ctx.Hijack();
  if (!conn.ok()) co_return;
  const std::string accepted = transport::BuildWsUpgradeResponse(*key);
  Result<size_t> written = co_await (*conn)->Write(AsBytes(accepted));
  if (!written.ok()) {
    (void)co_await (*conn)->Close();
    co_return;
  }
  auto ws = std::make_shared<transport::WebSocketStream>(
      *conn, transport::WebSocketRole::kServer, std::string(), transport::WsOpcode::kBinary);
  st->logger.Debug("ServeWS");

  Result<std::shared_ptr<net::Stream>> tcp = co_await DialBackend(st);
  if (!tcp.ok()) {
    st->logger.Infof("new tcp peer failed: {}", tcp.error().message);
    (void)co_await ws->Close();
    co_return;
  }
  co_await JoinPeer(std::make_shared<Peer>(ws, *tcp), st->peers, st->logger);
}

}  // namespace

Result<std::shared_ptr<Tcp2WsServer>> Tcp2WsServer::Start(asio::any_io_executor ex,
                                                          std::string tcp_address,
                                                          Tcp2WsOptions options) {
  auto fail = [](const Error& error) {
    std::printf("error on starting local ws server, %s\n", error.message.c_str());
    std::fflush(stdout);
    return error;
  };
  Result<asio::ip::tcp::acceptor> acceptor = http::ListenTcp(ex, "127.0.0.1", 0);
  if (!acceptor.ok()) return fail(acceptor.error());
  const std::string address = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());

  auto state = std::make_shared<State>(std::move(tcp_address), options.dial_timeout);
  auto server = std::make_unique<http::Server>(
      ex, [state](http::Context& ctx) { return ServeWS(state, ctx); });
  Status served = server->Serve(std::move(*acceptor));
  if (!served.ok()) return fail(served.error());
  // Serving ends only through Close (accept failures are retried), so on_serve_error has nothing
  // to report from here.
  return std::shared_ptr<Tcp2WsServer>(new Tcp2WsServer(state, std::move(server), address));
}

Tcp2WsServer::Tcp2WsServer(std::shared_ptr<State> state, std::unique_ptr<http::Server> server,
                           std::string address)
    : state_(std::move(state)), server_(std::move(server)), address_(std::move(address)) {}

Tcp2WsServer::~Tcp2WsServer() = default;

asio::awaitable<void> Tcp2WsServer::Close() {
  // Closing a hijacked connection ends both copies of its pair, which then closes the service's
  // connection too.
  co_await server_->Close();
}

size_t Tcp2WsServer::peer_count() const { return state_->peers.size(); }

}  // namespace ph::bridge
