/*
 * Turns a WebSocket upgrade into a pair of connections: the hijacked HTTP connection and a TCP
 * connection dialled for it. ServeWS checks the request, answers 101 and only then dials, so a
 * failed dial reaches the client as a closed WebSocket and not as an HTTP status. Requests and the
 * handler object share one State. Close sets closed, ends the joined pairs and waits for drained,
 * which the last Serving to go sets. The count has no lock, so all of it must run on one thread's
 * loop.
 */
#include "bridge/tcp2ws.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <utility>
#include <variant>

#include "bridge/peer.h"
#include "net/stream.h"
#include "net/sync.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/websocket_conn.h"

namespace ph::bridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Tcp2WsHandler::State {
  State(asio::any_io_executor ex, std::string address, std::chrono::milliseconds timeout)
      : tcp_address(std::move(address)), dial_timeout(timeout), closed(ex), drained(ex) {}

  const std::string tcp_address;
  const std::chrono::milliseconds dial_timeout;
  const MyLogger logger{"tcp2ws"};
  PeerSet peers;
  // Upgrades being served: from the decision to answer 101 until the pair has ended.
  size_t serving = 0;
  net::Event closed;   // Close has begun
  net::Event drained;  // closed, and nothing is served any more
};

namespace {

using State = Tcp2WsHandler::State;

// Counts one upgrade being served for as long as it lives.
class Serving {
 public:
  explicit Serving(State& st) : st_(st) { ++st_.serving; }
  // Without the closed test, the first moment with nothing served would set drained, and a later
  // Close could return while pairs still run.
  ~Serving() {
    if (--st_.serving == 0 && st_.closed.IsSet()) st_.drained.Set();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  State& st_;
};

// The upgrade must name where it comes from; any absolute URI does.
bool ValidOrigin(std::string_view origin) {
  return !origin.empty() && boost::urls::parse_uri(origin).has_value();
}

// The TCP connection to the service for one WebSocket.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> DialBackend(std::shared_ptr<State> st) {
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

// Serves one request: the WebSocket upgrade on "/ws", then the pair until both sides have ended.
asio::awaitable<void> ServeWS(std::shared_ptr<State> st, http::Context& ctx) {
  const http::Request& request = ctx.request();
  http::ResponseWriter& w = ctx.response();
  if (request.path != kBridgePath) {
    (void)co_await w.Send(404, "404 page not found\n");
    co_return;
  }
  http::HttpHead head;
  head.method = request.method;
  head.target = request.path;
  head.headers = request.headers;
  Result<std::string> key = transport::CheckWsUpgradeRequest(head, kBridgePath);
  if (!key.ok()) {
    w.headers().Set("Sec-WebSocket-Version", "13");
    (void)co_await w.Send(400, key.error().message + "\n");
    co_return;
  }
  // Comes after the upgrade check, so a plain GET without an Origin gets 400, not 403. An Origin
  // of "null" is no absolute URI and is refused.
  if (!ValidOrigin(request.headers.Get("Origin"))) {
    (void)co_await w.Send(403, "");
    co_return;
  }
  if (st->closed.IsSet()) {
    (void)co_await w.Send(503, "");
    co_return;
  }
  // No co_await stands between the closed test and this count, so Close finds the upgrade either
  // refused or counted, never in between.
  Serving serving(*st);
  w.headers().Set("Upgrade", "websocket");
  w.headers().Set("Connection", "Upgrade");
  w.headers().Set("Sec-WebSocket-Accept", transport::WebSocketAcceptKey(*key));
  Status answered = co_await w.WriteHeader(101);
  if (!answered.ok()) co_return;
  Result<std::shared_ptr<net::Stream>> conn = co_await ctx.Hijack();
  if (!conn.ok()) co_return;
  // Each side's close frame ends one direction only: the pair half-closes like TCP.
  auto ws = std::make_shared<transport::WebSocketStream>(
      *conn, transport::WebSocketRole::kServer, std::string(), transport::WsOpcode::kBinary,
      transport::WsCloseReply::kWithOwnClose);
  st->logger.Debug("ServeWS");

  // The first to complete wins and the other is cancelled: index 0 is the dial, 1 is closed. A
  // dial error is an ordinary value, so it too ends the race at index 0.
  std::variant<Result<std::shared_ptr<net::Stream>>, bool> dialled =
      co_await (DialBackend(st) || st->closed.Wait());
  if (dialled.index() == 1) {
    (void)co_await ws->Close();
    co_return;
  }
  Result<std::shared_ptr<net::Stream>>& tcp = std::get<0>(dialled);
  if (!tcp.ok()) {
    st->logger.Infof("new tcp peer failed: {}", tcp.error().message);
    (void)co_await ws->Close();
    co_return;
  }
  // CloseAll may already have gone through the set, so a pair joined now could be left open with
  // Close waiting for it.
  if (st->closed.IsSet()) {  // Close ran while the dial was completing
    (void)co_await ws->Close();
    (void)co_await (*tcp)->Close();
    co_return;
  }
  co_await JoinPeer(std::make_shared<Peer>(ws, *tcp), st->peers, st->logger);
}

}  // namespace

// The lambda holds the shared_ptr and not this, which lets copies of the handler outlive the
// object. Both initialisers need state, so neither moves it.
Tcp2WsHandler::Tcp2WsHandler(std::shared_ptr<State> state)
    : state_(state), handler_([state](http::Context& ctx) { return ServeWS(state, ctx); }) {}

asio::awaitable<void> Tcp2WsHandler::Close() {
  // Keeps the State alive across the waits even if the handler object is destroyed meanwhile.
  std::shared_ptr<State> st = state_;
  st->closed.Set();
  co_await st->peers.CloseAll();
  // With nothing being served, no Serving destructor is left to set drained, and the wait below
  // would not end.
  if (st->serving == 0) st->drained.Set();
  (void)co_await st->drained.Wait();
}

size_t Tcp2WsHandler::peer_count() const { return state_->peers.size(); }

std::shared_ptr<Tcp2WsHandler> NewTcp2WsHandler(asio::any_io_executor executor,
                                                std::string tcp_address, Tcp2WsOptions options) {
  return std::make_shared<Tcp2WsHandler>(std::make_shared<Tcp2WsHandler::State>(
      executor, std::move(tcp_address), options.dial_timeout));
}

}  // namespace ph::bridge
