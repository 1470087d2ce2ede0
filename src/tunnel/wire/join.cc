#include "tunnel/wire/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <tuple>

#include "tunnel/wire/buffer_pool.h"

namespace ph::wire {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Moves bytes from `from` to `to` through a buffer of its own until either fails; returns the
// count.
asio::awaitable<int64_t> CopyBuffered(net::Stream& from, net::Stream& to, size_t buffer_size) {
  // The buffer is held only while the source has bytes: an idle connection holds none. A read
  // that fills it shows bulk data waiting: the next buffers are larger, so each system call and
  // each pass through the stream layers moves more bytes.
  Buffer buffer;
  size_t size = buffer_size;
  const size_t bulk_size = std::max(buffer_size, kJoinBulkBufferSize);
  int64_t total = 0;
  for (;;) {
    if (buffer.empty()) {
      Status readable = co_await from.WaitReadable();
      if (!readable.ok()) break;
      buffer = GetBuf(size);
    }
    Result<size_t> n = co_await from.ReadSome(buffer);
    if (!n.ok()) break;
    Result<size_t> written = co_await to.Write(std::span<const uint8_t>(buffer.data(), *n));
    if (!written.ok()) break;
    total += static_cast<int64_t>(*written);
    if (*n == buffer.size() && size < bulk_size) {
      PutBuf(std::move(buffer));
      size = bulk_size;
      buffer = GetBuf(size);
    } else if (*n < buffer.size()) {
      // The source is drained for now: give the buffer back while it is idle.
      PutBuf(std::move(buffer));
      buffer = Buffer();
    }
  }
  if (!buffer.empty()) PutBuf(std::move(buffer));
  co_return total;
}

// Copies `from` into `to` until either fails, then closes both; returns the bytes copied.
asio::awaitable<int64_t> Pipe(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to,
                              size_t buffer_size) {
  int64_t total = 0;
  if (from->CanWriteTo() || (to->CanReadFrom() && from->CanReadNow())) {
    // A side with buffers of its own moves the bytes itself (a multiplexed stream writes its
    // receive buffers out, or reads a socket straight into its send batch): one copy less, and
    // no buffer here.
    const bool lend = from->CanWriteTo();
    // Plain statements around each co_await: GCC 12 destroys the awaited temporaries of a
    // conditional or short-circuit expression twice.
    for (;;) {
      Result<size_t> n;
      if (lend) {
        // An idle direction waits here, in a small frame, rather than inside WriteTo's.
        Status readable = co_await from->WaitReadable();
        if (!readable.ok()) break;
        n = co_await from->WriteTo(*to);
      } else {
        n = co_await to->ReadFrom(*from);
      }
      if (!n.ok()) break;
      total += static_cast<int64_t>(*n);
    }
  } else {
    total = co_await CopyBuffered(*from, *to, buffer_size);
  }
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
