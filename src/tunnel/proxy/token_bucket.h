#pragma once

// A proxy's bandwidth limit: one token bucket shared by all its work connections and both
// directions, and the stream wrapper that draws on it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "net/stream.h"

namespace ph::proxy {

// Capacity L tokens, one per byte, refilled continuously at L per second; full when made. A take
// deducts at once (the bucket may go into debt) and the taker then waits until its own debt is
// refilled, so takers are served in the order they took and the total rate stays at L.
class TokenBucket {
 public:
  explicit TokenBucket(int64_t bytes_per_second);
  int64_t limit() const { return limit_; }
  // Records a take of n tokens (n at most the limit) and returns how long the taker must wait
  // before using them: zero unless the take leaves the bucket in debt.
  std::chrono::nanoseconds Reserve(int64_t n);
  // Waits `wait` on the current executor. Takers call it only for a positive wait, so that a take
  // in credit starts no coroutine.
  static boost::asio::awaitable<void> Sleep(std::chrono::nanoseconds wait);

 private:
  using Clock = std::chrono::steady_clock;
  const int64_t limit_;
  double tokens_;
  Clock::time_point last_;
};

// Reads are paid for after they arrive (at most L bytes per read), writes before they leave (in
// chunks of at most L). Closing it closes `raw`.
std::shared_ptr<net::Stream> NewLimitedStream(std::shared_ptr<net::Stream> raw,
                                              std::shared_ptr<TokenBucket> bucket);

}  // namespace ph::proxy
