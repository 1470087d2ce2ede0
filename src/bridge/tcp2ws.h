#pragma once

// The TCP-to-WebSocket bridge: a small WebSocket server on the loopback interface that carries
// every WebSocket it accepts to a TCP connection of its own to one fixed TCP service. The gateway
// forwards a tcp endpoint's requests (the upgrade included) to it, so the endpoint's guard applies
// to the bridge; `bind` is the client side.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph::http {
class Server;
}  // namespace ph::http

namespace ph::bridge {

// The only path the bridge serves.
inline constexpr std::string_view kBridgePath = "/ws";
// TCP keep-alive of the connections to the service (idle time and probe interval).
inline constexpr std::chrono::seconds kTcpKeepAlive{30};
// Connect time-out used when Tcp2WsOptions::dial_timeout is zero or negative.
inline constexpr std::chrono::seconds kDefaultDialTimeout{5};

struct Tcp2WsOptions {
  // Time for connecting to the TCP service (name lookup included).
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  // Called at most once, when serving stops by itself with an error. Transient accept failures
  // are retried by the server and never end it, so in practice serving ends only with Close.
  std::function<void(std::string_view)> on_serve_error;
};

// The bridge server. Every accepted WebSocket (RFC 6455, version 13, binary frames) gets its own
// TCP connection to the service; bytes are copied both ways, each chunk read from the service
// (up to 32 KiB) sent as one frame. When either side ends, both are closed. Log lines (prefix
// "tcp2ws", level info) go to standard error with the date and time.
//
// Upgrade requests must be for "/ws" (other paths: 404) and carry an Origin field holding an
// absolute URI (else 403); a request that is not a valid upgrade gets 400.
//
// Thread safety: Close and the accessors may be called from any thread.
class Tcp2WsServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks and serves in the background on `ex`.
  // `tcp_address` is the service's "host:port". On listen failure prints
  // "error on starting local ws server, <error>" on standard output and returns the error.
  static Result<std::shared_ptr<Tcp2WsServer>> Start(boost::asio::any_io_executor ex,
                                                     std::string tcp_address,
                                                     Tcp2WsOptions options = {});

  // Closes without waiting (see Close) when it was not closed.
  ~Tcp2WsServer();
  Tcp2WsServer(const Tcp2WsServer&) = delete;
  Tcp2WsServer& operator=(const Tcp2WsServer&) = delete;

  // "127.0.0.1:<port>": the host of the HTTP URL to forward to.
  const std::string& address() const { return address_; }

  // Stops listening, closes every open pair and every connection still in its handshake, and
  // completes once every task of the server has ended. Any number of callers may await it.
  boost::asio::awaitable<void> Close();

  // Pairs open right now.
  size_t peer_count() const;

  struct State;  // shared with the server's handler

 private:
  Tcp2WsServer(std::shared_ptr<State> state, std::unique_ptr<http::Server> server,
               std::string address);

  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
};

}  // namespace ph::bridge
