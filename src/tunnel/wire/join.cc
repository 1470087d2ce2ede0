#include "tunnel/wire/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>

#include "tunnel/wire/buffer_pool.h"

namespace ph::wire {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copies `from` into `to` until either fails, then closes both; returns the bytes copied.
asio::awaitable<int64_t> Pipe(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to) {
  Buffer buffer = GetBuf(kJoinBufferSize);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = co_await from->ReadSome(buffer);
    if (!n.ok()) break;
    Result<size_t> written = co_await to->Write(std::span<const uint8_t>(buffer.data(), *n));
    if (!written.ok()) break;
    total += static_cast<int64_t>(*written);
  }
  PutBuf(std::move(buffer));
  (void)co_await from->Close();
  (void)co_await to->Close();
  co_return total;
}

}  // namespace

asio::awaitable<JoinCounts> Join(std::shared_ptr<net::Stream> first,
                                 std::shared_ptr<net::Stream> second) {
  auto [into_first, into_second] = co_await (Pipe(second, first) && Pipe(first, second));
  co_return JoinCounts{into_first, into_second};
}

}  // namespace ph::wire
