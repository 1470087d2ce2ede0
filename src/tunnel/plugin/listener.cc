/*
 * Passes connections from PutConn to Accept through one bounded queue, and turns a closed queue
 * into the same closed error on both sides.
 */
#include "tunnel/plugin/listener.h"

namespace ph::plugin {

boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Listener::Accept() {
  std::optional<std::shared_ptr<net::Stream>> conn = co_await conns_.Pop();
  if (!conn)
    co_return Error(std::string(kListenerClosed), Error::Kind::kFailed, Error::Code::kClosed);
  co_return std::move(*conn);
}

boost::asio::awaitable<Status> Listener::PutConn(std::shared_ptr<net::Stream> conn) {
  const bool queued = co_await conns_.Push(std::move(conn));
  if (!queued)
    co_return Error(std::string(kListenerClosed), Error::Kind::kFailed, Error::Code::kClosed);
  co_return Status::Ok();
}

std::shared_ptr<Listener> NewProxyListener(boost::asio::any_io_executor executor) {
  // With a backlog of 64, a 65th connection waits in PutConn until Accept takes one.
  return std::make_shared<Listener>(std::move(executor), kListenerBacklog);
}

}  // namespace ph::plugin
