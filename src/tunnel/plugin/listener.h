#pragma once

// An in-memory listener: a plugin queues connections on it and an HTTP server of the process
// accepts them as if they came from a socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/acceptor.h"
#include "net/result.h"
#include "net/stream.h"
#include "net/sync.h"

namespace ph::plugin {

// Queue capacity of the listeners the plugins make.
inline constexpr size_t kListenerBacklog = 64;
inline constexpr std::string_view kListenerClosed = "listener closed";

class Listener final : public net::Acceptor {
 public:
  explicit Listener(boost::asio::any_io_executor executor, size_t backlog = kListenerBacklog)
      : conns_(std::move(executor), backlog) {}

  // The next queued connection; "listener closed" (a closed error) once closed and drained.
  boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Accept() override;
  // Queues a connection, waiting while the queue is full; an error (the connection left to the
  // caller) when the listener is or becomes closed.
  boost::asio::awaitable<Status> PutConn(std::shared_ptr<net::Stream> conn);
  // Closes the queue once; later calls do nothing.
  void Close() override { conns_.Close(); }
  bool closed() const { return conns_.closed(); }
  // An empty TCP address.
  net::Address Addr() const { return net::Address{}; }
  net::Address LocalAddress() const override { return Addr(); }

 private:
  net::Queue<std::shared_ptr<net::Stream>> conns_;
};

std::shared_ptr<Listener> NewProxyListener(boost::asio::any_io_executor executor);

}  // namespace ph::plugin
