#pragma once

// Joins two streams: copies bytes both ways until both directions have ended.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "net/stream.h"

namespace ph::wire {

// Copy buffer of each direction (16 KiB: one TLS record), drawn from the buffer pool while the
// source has bytes and given back while it is idle.
inline constexpr size_t kJoinBufferSize = 16 * 1024;
// Once a read fills the buffer, the copy goes on with buffers of this size (the larger of it and
// the join's own size).
inline constexpr size_t kJoinBulkBufferSize = 64 * 1024;

// Byte counts of a join.
struct JoinCounts {
  int64_t into_first = 0;   // copied from `second` into `first`
  int64_t into_second = 0;  // copied from `first` into `second`
};

// A direction whose source keeps received bytes in buffers of its own (net::Reader::WriteTo), or
// whose destination can read a socket source straight into its send buffer
// (net::Writer::ReadFrom), moves its bytes that way and uses no copy buffer.
//
// Runs the two copies concurrently on the calling coroutine's executor. When one direction ends
// (end of stream or any error; errors are not reported) it closes its source and then its
// destination, which ends the other direction too. Completes when both copies have finished; both
// streams are closed by then. Cancelling the join cancels both copies.
// `buffer_size` is the copy buffer of each direction.
boost::asio::awaitable<JoinCounts> Join(std::shared_ptr<net::Stream> first,
                                        std::shared_ptr<net::Stream> second,
                                        size_t buffer_size = kJoinBufferSize);

}  // namespace ph::wire
