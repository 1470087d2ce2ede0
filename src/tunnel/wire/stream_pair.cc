/*
 * Joins a separate reader and writer into one net::Stream, and can present such a pair as a
 * connection. ReadWriteCloser checks its closed flag, then forwards to its parts; WrappedConn
 * sends data calls and close to the pair, but addresses and deadlines to the underlying stream.
 */
#include "tunnel/wire/stream_pair.h"

#include <string>
#include <utility>

namespace ph::wire {

namespace asio = boost::asio;

namespace {

Error DeadlineNotSupported() { return Error(std::string(kErrDeadlineNotSupported)); }

class WrappedConn final : public net::Stream {
 public:
  WrappedConn(std::shared_ptr<net::Stream> pair, std::shared_ptr<net::Stream> underlying)
      : pair_(std::move(pair)), underlying_(std::move(underlying)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    // The awaitable of the pair is returned directly, without a coroutine of its own, so nothing
    // here keeps the wrapper alive while the operation runs; the caller must do that.
    return pair_->ReadSome(buffer);
  }
  asio::awaitable<Status> WaitReadable() override { return pair_->WaitReadable(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    return pair_->Write(data);
  }
  asio::awaitable<Status> Close() override { return pair_->Close(); }
  net::Address LocalAddress() const override {
    return underlying_ ? underlying_->LocalAddress() : net::Address{};
  }
  net::Address RemoteAddress() const override {
    return underlying_ ? underlying_->RemoteAddress() : net::Address{};
  }
  Status SetDeadline(net::Deadline d) override {
    return underlying_ ? underlying_->SetDeadline(d) : DeadlineNotSupported();
  }
  Status SetReadDeadline(net::Deadline d) override {
    return underlying_ ? underlying_->SetReadDeadline(d) : DeadlineNotSupported();
  }
  Status SetWriteDeadline(net::Deadline d) override {
    return underlying_ ? underlying_->SetWriteDeadline(d) : DeadlineNotSupported();
  }

 private:
  // Must not be null, as each data call dereferences it unchecked; underlying_ may be null.
  std::shared_ptr<net::Stream> pair_;
  std::shared_ptr<net::Stream> underlying_;
};

}  // namespace

ReadWriteCloser::ReadWriteCloser(std::shared_ptr<net::Reader> reader,
                                 std::shared_ptr<net::Writer> writer, CloseAction close_action)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      close_action_(std::move(close_action)) {}

asio::awaitable<Status> ReadWriteCloser::WaitReadable() {
  // Reporting a closed pair as readable lets the caller go on to ReadSome, which returns the
  // closed error at once.
  if (closed_) co_return Status::Ok();
  std::shared_ptr<net::Reader> reader = reader_;
  co_return co_await reader->WaitReadable();
}

asio::awaitable<Result<size_t>> ReadWriteCloser::ReadSome(std::span<uint8_t> buffer) {
  if (closed_) co_return net::ClosedError();
  std::shared_ptr<net::Reader> reader = reader_;  // keeps the part alive across the suspension
  co_return co_await reader->ReadSome(buffer);
}

asio::awaitable<Result<size_t>> ReadWriteCloser::Write(std::span<const uint8_t> data) {
  if (closed_) co_return net::ClosedError();
  std::shared_ptr<net::Writer> writer = writer_;
  co_return co_await writer->Write(data);
}

asio::awaitable<Status> ReadWriteCloser::Close() {
  // The flag is set before the action is awaited, so a second Close returns success even while the
  // first is suspended. If the action fails, only the first caller learns of it and the action is
  // not retried.
  if (std::exchange(closed_, true)) co_return Status::Ok();
  // Calling an empty std::function would throw.
  if (!close_action_) co_return Status::Ok();
  co_return co_await close_action_();
}

net::Address ReadWriteCloser::LocalAddress() const { return net::Address{}; }
net::Address ReadWriteCloser::RemoteAddress() const { return net::Address{}; }
Status ReadWriteCloser::SetDeadline(net::Deadline) { return DeadlineNotSupported(); }
Status ReadWriteCloser::SetReadDeadline(net::Deadline) { return DeadlineNotSupported(); }
Status ReadWriteCloser::SetWriteDeadline(net::Deadline) { return DeadlineNotSupported(); }

std::shared_ptr<net::Stream> WrapReadWriteCloserToConn(std::shared_ptr<net::Stream> pair,
                                                       std::shared_ptr<net::Stream> underlying) {
  return std::make_shared<WrappedConn>(std::move(pair), std::move(underlying));
}

}  // namespace ph::wire
