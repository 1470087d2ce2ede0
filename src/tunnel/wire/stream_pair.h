#pragma once

// Streams assembled from parts: the stream pair returned by the encryption and compression
// wrappers, and the adaptor that gives such a pair the addresses and deadlines of the network
// connection underneath.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "net/result.h"
#include "net/stream.h"

namespace ph::wire {

// Error of every deadline setter of a stream pair without an underlying connection.
inline constexpr std::string_view kErrDeadlineNotSupported = "set wrap: deadline not supported";

// A bidirectional stream made of a read part, a write part and an optional close action.
//
// Close acts once (later calls return success) and runs the close action; afterwards reads and
// writes fail with net::ClosedError() without touching the parts. The parts live as long as the
// pair or any operation still running in them, whichever is longer, so parts that go back to a
// pool when released are never reused while an operation is inside them.
// Addresses are empty TCP addresses and every deadline setter fails with
// kErrDeadlineNotSupported; see WrapReadWriteCloserToConn.
class ReadWriteCloser final : public net::Stream {
 public:
  using CloseAction = std::function<boost::asio::awaitable<Status>()>;

  ReadWriteCloser(std::shared_ptr<net::Reader> reader, std::shared_ptr<net::Writer> writer,
                  CloseAction close_action);

  // net::Stream
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  boost::asio::awaitable<Status> WaitReadable() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  boost::asio::awaitable<Status> Close() override;
  net::Address LocalAddress() const override;
  net::Address RemoteAddress() const override;
  Status SetDeadline(net::Deadline deadline) override;
  Status SetReadDeadline(net::Deadline deadline) override;
  Status SetWriteDeadline(net::Deadline deadline) override;

  bool closed() const { return closed_; }

 private:
  std::shared_ptr<net::Reader> reader_;
  std::shared_ptr<net::Writer> writer_;
  CloseAction close_action_;
  bool closed_{false};
};

// Presents `pair` as a connection: reads, writes and close go to `pair`; addresses and deadlines
// go to `underlying` when given, else addresses are empty TCP addresses and deadline setters fail
// with kErrDeadlineNotSupported.
std::shared_ptr<net::Stream> WrapReadWriteCloserToConn(std::shared_ptr<net::Stream> pair,
                                                       std::shared_ptr<net::Stream> underlying);

}  // namespace ph::wire
