/*
 * Forwards stream calls to the wrapped stream, letting a hook take the place of a read or write;
 * such a hook must do the transfer itself.
 */
#include "tunnel/plugin/wrap_conn.h"

namespace ph::plugin {

WrapConn::WrapConn(std::shared_ptr<net::Stream> conn, std::function<void()> close_fn,
                   ReadFn read_fn, WriteFn write_fn)
    : conn_(std::move(conn)),
      close_fn_(std::move(close_fn)),
      read_fn_(std::move(read_fn)),
      write_fn_(std::move(write_fn)) {}

boost::asio::awaitable<Result<size_t>> WrapConn::ReadSome(std::span<uint8_t> buffer) {
  if (read_fn_) co_return co_await read_fn_(buffer, *conn_);
  co_return co_await conn_->ReadSome(buffer);
}

boost::asio::awaitable<Result<size_t>> WrapConn::Write(std::span<const uint8_t> data) {
  if (write_fn_) co_return co_await write_fn_(data, *conn_);
  co_return co_await conn_->Write(data);
}

boost::asio::awaitable<Status> WrapConn::Close() {
  Status status = co_await conn_->Close();
  // Several closers may have been suspended above; the first to resume sets the flag, before the
  // hook runs, and the others skip it.
  if (!std::exchange(closed_, true) && close_fn_) close_fn_();
  co_return status;
}

}  // namespace ph::plugin
