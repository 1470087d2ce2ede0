/*
 * Holds traffic to a byte rate by pairing transfers with takes from a shared bucket. The stream
 * wrapper calls Reserve for a number of bytes, sleeps for the time it returns, and forwards its
 * other calls to the raw stream. Reserve changes the bucket without a lock, so streams sharing one
 * must not call it from two threads at once.
 */
#include "tunnel/proxy/token_bucket.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace ph::proxy {

namespace asio = boost::asio;

// A limit below 1 is raised to 1: Reserve divides by it, and a limit of 0 would make the chunks in
// Write empty and its loop endless.
TokenBucket::TokenBucket(int64_t bytes_per_second)
    : limit_(std::max<int64_t>(bytes_per_second, 1)),
      tokens_(static_cast<double>(limit_)),
      last_(Clock::now()) {}

std::chrono::nanoseconds TokenBucket::Reserve(int64_t n) {
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // The cap comes before the take, so idle time earns at most one second's worth, while debt
  // carries over. With a limit of 1000 and a full bucket, takes of 1000, 500 and 250 at the same
  // moment leave 0, -500 and -750 and wait 0, 0.5 and 0.75 seconds.
  tokens_ = std::min(static_cast<double>(limit_), tokens_ + elapsed * static_cast<double>(limit_));
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(-tokens_ / static_cast<double>(limit_) * 1e9));
}

asio::awaitable<void> TokenBucket::Sleep(std::chrono::nanoseconds wait) {
  if (wait.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(net::kUseTuple);
}

namespace {

class LimitedStream final : public net::Stream {
 public:
  LimitedStream(std::shared_ptr<net::Stream> raw, std::shared_ptr<TokenBucket> bucket)
      : raw_(std::move(raw)), bucket_(std::move(bucket)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    // Keeps the take below within the limit, as Reserve requires.
    const size_t most = std::min<size_t>(buffer.size(), static_cast<size_t>(bucket_->limit()));
    Result<size_t> n = co_await raw_->ReadSome(buffer.first(most));
    if (!n.ok()) co_return n;
    const auto wait = bucket_->Reserve(static_cast<int64_t>(*n));
    if (wait.count() > 0) co_await TokenBucket::Sleep(wait);
    co_return n;
  }

  asio::awaitable<Status> WaitReadable() override { return raw_->WaitReadable(); }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    // The loop below does not run for empty data, so without this the call would never reach raw_.
    if (data.empty()) co_return co_await raw_->Write(data);
    size_t done = 0;
    while (done < data.size()) {
      // With a limit of 1000, 2500 bytes leave as 1000, 1000 and 500. An error on a later chunk is
      // returned without the count already written.
      const size_t chunk =
          std::min<size_t>(data.size() - done, static_cast<size_t>(bucket_->limit()));
      const auto wait = bucket_->Reserve(static_cast<int64_t>(chunk));
      if (wait.count() > 0) co_await TokenBucket::Sleep(wait);
      Result<size_t> n = co_await raw_->Write(data.subspan(done, chunk));
      if (!n.ok()) co_return n.error();
      done += *n;
    }
    co_return done;
  }

  asio::awaitable<Status> Close() override { co_return co_await raw_->Close(); }
  net::Address LocalAddress() const override { return raw_->LocalAddress(); }
  net::Address RemoteAddress() const override { return raw_->RemoteAddress(); }
  Status SetDeadline(net::Deadline d) override { return raw_->SetDeadline(d); }
  Status SetReadDeadline(net::Deadline d) override { return raw_->SetReadDeadline(d); }
  Status SetWriteDeadline(net::Deadline d) override { return raw_->SetWriteDeadline(d); }

 private:
  std::shared_ptr<net::Stream> raw_;
  std::shared_ptr<TokenBucket> bucket_;
};

}  // namespace

std::shared_ptr<net::Stream> NewLimitedStream(std::shared_ptr<net::Stream> raw,
                                              std::shared_ptr<TokenBucket> bucket) {
  return std::make_shared<LimitedStream>(std::move(raw), std::move(bucket));
}

}  // namespace ph::proxy
