#pragma once

#include <functional>
#include <memory>
#include <span>

#include "net/stream.h"

namespace ph::plugin {

// A stream that passes everything to a wrapped stream, with optional hooks for reads and writes
// (counting, for example) and a hook that runs once when it is first closed, however many tasks
// close it at the same time.
class WrapConn final : public net::Stream {
 public:
  using ReadFn =
      std::function<boost::asio::awaitable<Result<size_t>>(std::span<uint8_t>, net::Stream&)>;
  using WriteFn =
      std::function<boost::asio::awaitable<Result<size_t>>(std::span<const uint8_t>, net::Stream&)>;

  WrapConn(std::shared_ptr<net::Stream> conn, std::function<void()> close_fn,
           ReadFn read_fn = nullptr, WriteFn write_fn = nullptr);

  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;
  boost::asio::awaitable<Status> WaitReadable() override { return conn_->WaitReadable(); }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  // Closes the wrapped stream, then runs the close hook on the first call only; returns the
  // wrapped stream's result.
  boost::asio::awaitable<Status> Close() override;
  boost::asio::awaitable<Status> CloseWrite() override { return conn_->CloseWrite(); }
  net::Address LocalAddress() const override { return conn_->LocalAddress(); }
  net::Address RemoteAddress() const override { return conn_->RemoteAddress(); }
  Status SetDeadline(net::Deadline d) override { return conn_->SetDeadline(d); }
  Status SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Status SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }

  const std::shared_ptr<net::Stream>& conn() const { return conn_; }

 private:
  std::shared_ptr<net::Stream> conn_;
  std::function<void()> close_fn_;
  ReadFn read_fn_;
  WriteFn write_fn_;
  bool closed_{false};
};

}  // namespace ph::plugin
