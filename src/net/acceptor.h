#pragma once

// Sources of incoming connections. A server takes an Acceptor and serves whatever streams it
// yields, whether they come from a TCP listener, a plugin's in-memory queue or a multiplexed
// session's incoming streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "net/result.h"
#include "net/stream.h"

namespace ph::net {

class Acceptor {
 public:
  virtual ~Acceptor() = default;

  // The next incoming connection. Once the acceptor is closed: an error for which IsClosed()
  // holds. Any other error is transient (out of descriptors, a connection reset before it was
  // taken): the caller pauses and accepts again.
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> Accept() = 0;
  // Stops accepting; a pending Accept completes with a closed error. Later calls do nothing.
  // Called on the executor that runs Accept.
  virtual void Close() = 0;
  // Where connections arrive; an address without IP for sources that are not sockets.
  virtual Address LocalAddress() const = 0;
};

// Accepts on a listening TCP socket. Every accepted socket gets ConfigureTcpSocket.
std::shared_ptr<Acceptor> MakeTcpAcceptor(asio::ip::tcp::acceptor acceptor);

}  // namespace ph::net
