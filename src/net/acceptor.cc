/*
 * Turns a listening TCP socket into a source of streams, wrapping each accepted socket in a
 * TcpStream. Close sets a flag and closes the listener; Accept tests that flag both before and
 * after it waits.
 */
#include "net/acceptor.h"

namespace ph::net {

namespace {

using tcp = asio::ip::tcp;

class TcpAcceptor final : public Acceptor {
 public:
  explicit TcpAcceptor(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
    boost::system::error_code ec;
    tcp::endpoint endpoint = acceptor_.local_endpoint(ec);
    // Saved now so LocalAddress still answers after Close; stays default if the lookup fails.
    if (!ec) local_ = Address{"tcp", endpoint.address(), endpoint.port()};
  }

  asio::awaitable<Result<std::shared_ptr<Stream>>> Accept() override {
    if (closed_) co_return ClosedError();
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    // Close may run during the wait, so a socket accepted just then is dropped, not returned.
    if (closed_ || !acceptor_.is_open()) co_return ClosedError();
    if (ec) co_return FromErrorCode(ec);  // cancellation reads as closed
    (void)ConfigureTcpSocket(socket);
    co_return std::shared_ptr<Stream>(std::make_shared<TcpStream>(std::move(socket)));
  }

  void Close() override {
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  Address LocalAddress() const override { return local_; }

 private:
  tcp::acceptor acceptor_;
  Address local_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Acceptor> MakeTcpAcceptor(tcp::acceptor acceptor) {
  return std::make_shared<TcpAcceptor>(std::move(acceptor));
}

}  // namespace ph::net
