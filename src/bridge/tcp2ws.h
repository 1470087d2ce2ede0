#pragma once

// The TCP-to-WebSocket bridge of a tcp endpoint: an HTTP handler that carries every WebSocket it
// accepts to a TCP connection of its own to one fixed TCP service. The gateway serves it in
// process, behind the endpoint's guard and its traffic accounting, so there is no listener of its
// own that anything could reach around them; `bind` is the client side.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"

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
};

// The bridge of one TCP service. Every accepted WebSocket (RFC 6455, version 13, binary frames)
// gets its own TCP connection to the service; bytes are copied both ways, each chunk read from
// the service (up to 32 KiB) sent as one frame. The end of either side is passed on to the other
// (a close frame one way, a TCP half-close the other) while the other direction goes on; once
// both have ended, or on an error, both connections are closed. Log lines (prefix "tcp2ws", level
// info) go to standard error with the date and time.
//
// The handler serves only "/ws" (other paths: 404 "404 page not found"); the request must be a
// valid upgrade (else 400) with an Origin field holding an absolute URI (else 403). It answers 101
// through the context's response writer, so fields that outer handlers set on the response go out
// with it, then takes the connection over and serves the pair until it ends.
//
// Used on the event loop that runs the HTTP server serving the handler.
class Tcp2WsHandler {
 public:
  struct State;  // shared with the handler

  explicit Tcp2WsHandler(std::shared_ptr<State> state);
  Tcp2WsHandler(const Tcp2WsHandler&) = delete;
  Tcp2WsHandler& operator=(const Tcp2WsHandler&) = delete;

  // Serves the bridge; copies share the bridge's pairs and outlive this object.
  const http::Handler& handler() const { return handler_; }

  // Closes every open pair and every WebSocket still waiting for its service connection, answers
  // later upgrades 503, and completes once every connection the handler took over has ended. Any
  // number of callers may await it.
  boost::asio::awaitable<void> Close();

  // Pairs open right now.
  size_t peer_count() const;

 private:
  std::shared_ptr<State> state_;
  http::Handler handler_;
};

// The bridge to `tcp_address` ("host:port"); `executor` is the event loop of the server that will
// serve its handler. Starts nothing: the handler works when called.
std::shared_ptr<Tcp2WsHandler> NewTcp2WsHandler(boost::asio::any_io_executor executor,
                                                std::string tcp_address,
                                                Tcp2WsOptions options = {});

}  // namespace ph::bridge
