#pragma once

// Request and connection limits of the plan: a sliding-window limiter, the request limiter used
// by the gateway's rate-limit layer, and the connection limiter consulted by the endpoint plugins
// for every tunnelled work connection.
//
// A plan limit of 0 or below means "no limit": a request limit <= 0 admits every request, a
// connection limit <= 0 admits every new connection, an alive limit <= 0 lets any number stay
// open (they are still counted).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ph::gateway {

// 60 s: the window of every plan limit ("per minute").
inline constexpr std::chrono::seconds kLimitWindow{60};

// At most `limit` admissions in any span of `window`. Refused attempts are not remembered.
// Thread safety: locks itself.
class SlidingWindowLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  struct Decision {
    bool admitted = false;
    // When refused: how long until the oldest remembered admission leaves the window.
    Clock::duration wait{0};
  };

  // `limit` must be at least 1. `now` defaults to the steady clock (tests pass their own).
  SlidingWindowLimiter(int64_t limit, Clock::duration window, NowFn now = nullptr);

  Decision Try();
  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  const Clock::duration window_;
  const NowFn now_;
  std::mutex mu_;
  // Admission times inside the window, oldest first; never more than limit_. Older ones are
  // dropped as they leave the window, so memory follows the traffic of one window.
  std::deque<Clock::time_point> admitted_;
};

// Requests per minute across every endpoint and gateway of the process.
class RequestLimiter {
 public:
  // `limit` <= 0: no limit.
  explicit RequestLimiter(int64_t limit, SlidingWindowLimiter::NowFn now = nullptr);

  SlidingWindowLimiter::Decision Try();
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::unique_ptr<SlidingWindowLimiter> rate_limiter_;  // null: no limit
};

// New work connections per minute and connections open at once.
// Thread safety: one lock around the window check and the alive count (the window's own lock is
// taken inside it, always in that order).
class ConnectionLimiter {
 public:
  // `limit` new connections per minute, `alive_limit` open at once; <= 0 means no limit.
  ConnectionLimiter(int64_t limit, int64_t alive_limit, SlidingWindowLimiter::NowFn now = nullptr);

  // True when a new connection may be opened; the caller then owns one alive unit and gives it
  // back with CloseConnection exactly once. An admission refused only by the alive limit still
  // counts in the window.
  bool Try();
  // Gives one alive unit back; never goes below 0.
  void CloseConnection();
  int64_t alive() const;

 private:
  const int64_t alive_limit_;
  std::unique_ptr<SlidingWindowLimiter> rate_limiter_;  // null: no limit
  mutable std::mutex mu_;
  int64_t alive_ = 0;
};

// The process-wide limiters, created once per run from the plan before any endpoint serves and
// never rebuilt (a later call is ignored). Before that the accessors return null, which the
// callers treat as "no limit".
void InitRequestLimiter(int64_t limit);
void InitConnectionLimiter(int64_t limit, int64_t alive_limit);
std::shared_ptr<RequestLimiter> GlobalRequestLimiter();
std::shared_ptr<ConnectionLimiter> GlobalConnectionLimiter();

}  // namespace ph::gateway
