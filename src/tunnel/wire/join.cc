#include "tunnel/wire/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>

#include "tunnel/wire/buffer_pool.h"

namespace ph::wire {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copies `from` into `to` until either fails, then closes both; returns the bytes copied.
asio::awaitable<int64_t> Pipe(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to,
                              size_t buffer_size) {
  // The buffer is held only while the source has bytes: an idle connection holds none.
  Buffer buffer;
  int64_t total = 0;
  for (;;) {
    if (buffer.empty()) {
      Status readable = co_await from->WaitReadable();
      if (!readable.ok()) break;
      buffer = GetBuf(buffer_size);
    }
    Result<size_t> n = co_await from->ReadSome(buffer);
    if (!n.ok()) break;
    Result<size_t> written = co_await to->Write(std::span<const uint8_t>(buffer.data(), *n));
    if (!written.ok()) break;
    total += static_cast<int64_t>(*written);
    if (*n < buffer.size()) {
      // The source is drained for now: give the buffer back while it is idle.
      PutBuf(std::move(buffer));
      buffer = Buffer();
    }
  }
  if (!buffer.empty()) PutBuf(std::move(buffer));
  (void)co_await from->Close();
  (void)co_await to->Close();
  co_return total;
}

}  // namespace

asio::awaitable<JoinCounts> Join(std::shared_ptr<net::Stream> first,
                                 std::shared_ptr<net::Stream> second, size_t buffer_size) {
  auto [into_first, into_second] =
      co_await (Pipe(second, first, buffer_size) && Pipe(first, second, buffer_size));
  co_return JoinCounts{into_first, into_second};
}

}  // namespace ph::wire
