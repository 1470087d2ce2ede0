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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
    // When admitted: the admission's time, which Refund takes back.
    Clock::time_point at{};
  };

  // `limit` must be at least 1. `now` defaults to the steady clock (tests pass their own).
  SlidingWindowLimiter(int64_t limit, Clock::duration window, NowFn now = nullptr);

  Decision Try();
  // Forgets the admission made at `at` (a Decision's `at`), as if it had not happened: for work
  // that was admitted and then turned out not to count. Does nothing when it already left.
  void Refund(Clock::time_point at);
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
  // Gives an admitted request's slot back (one that an access guard refused, for example).
  void Refund(const SlidingWindowLimiter::Decision& decision);
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::unique_ptr<SlidingWindowLimiter> rate_limiter_;  // null: no limit
};

// 5 s: the Retry-After of a connection refused because the alive limit is reached and no
// connection could be closed for it (how long a request usually takes to finish).
inline constexpr std::chrono::seconds kAliveRetryAfter{5};

// New work connections per minute and connections open at once.
//
// A connection that only waits (for the first byte or the rest of a request head, between
// requests, in its TLS handshake) may be parked: when a new connection finds the alive limit
// reached, the connection parked longest is closed and its unit passes to the new one. So idle
// keep-alive connections and slow heads never keep a visitor out.
//
// Thread safety: one lock around the window check, the alive count and the parked set (the
// window's own lock is taken inside it, always in that order). Eviction callbacks run after the
// lock is released.
class ConnectionLimiter {
 public:
  // `limit` new connections per minute, `alive_limit` open at once; <= 0 means no limit.
  ConnectionLimiter(int64_t limit, int64_t alive_limit, SlidingWindowLimiter::NowFn now = nullptr);

  // True when a new connection may be opened; the caller then owns one alive unit and gives it
  // back with CloseConnection exactly once. An admission refused only by the alive limit still
  // counts in the window. When refused and `retry_after` is set, it receives how long to wait.
  bool Try(SlidingWindowLimiter::Clock::duration* retry_after = nullptr);
  // Gives one alive unit back; never goes below 0.
  void CloseConnection();
  int64_t alive() const;

  // Offers the connection holding one alive unit for eviction while it waits: when a Try finds
  // the alive limit reached, the connection parked longest leaves the parked set, its unit passes
  // to the new connection and its `evict` is called (on the caller of Try, outside the lock) to
  // close it. Returns the parking's id.
  uint64_t Park(std::function<void()> evict);
  // Ends a parking. False when the connection was evicted meanwhile: its unit is gone, and it
  // must not call CloseConnection.
  bool Unpark(uint64_t id);
  size_t parked() const;

 private:
  const int64_t alive_limit_;
  std::unique_ptr<SlidingWindowLimiter> rate_limiter_;  // null: no limit
  mutable std::mutex mu_;
  int64_t alive_ = 0;
  uint64_t next_park_id_ = 0;
  std::map<uint64_t, std::function<void()>> parked_;  // oldest first
};

// Failed authentications per client address: at most `limit` in any span of `window`; while an
// address is over it, its attempts are refused without being checked. Memory is bounded: at most
// `max_clients` addresses are remembered, and the one seen longest ago is forgotten first.
// Thread safety: locks itself.
class AuthFailureLimiter {
 public:
  // 10 failures a minute per address; 10,000 addresses.
  static constexpr int64_t kDefaultLimit = 10;
  static constexpr size_t kDefaultMaxClients = 10000;

  explicit AuthFailureLimiter(int64_t limit = kDefaultLimit,
                              SlidingWindowLimiter::Clock::duration window = kLimitWindow,
                              size_t max_clients = kDefaultMaxClients,
                              SlidingWindowLimiter::NowFn now = nullptr);

  // Whether `client` may try to authenticate now; when refused, `wait` says for how long.
  SlidingWindowLimiter::Decision Check(std::string_view client);
  // Records a failed authentication of `client`.
  void Failed(std::string_view client);
  size_t clients() const;

 private:
  using Clock = SlidingWindowLimiter::Clock;
  struct Client {
    std::deque<Clock::time_point> failures;  // inside the window, oldest first
    std::list<std::string>::iterator lru;
  };
  void Expire(Client& client, Clock::time_point now) const;

  const int64_t limit_;
  const Clock::duration window_;
  const size_t max_clients_;
  const SlidingWindowLimiter::NowFn now_;
  mutable std::mutex mu_;
  std::list<std::string> lru_;  // most recently seen first
  std::unordered_map<std::string, Client> clients_;
};

// The process-wide limiters, created once per run from the plan before any endpoint serves and
// never rebuilt (a later call is ignored). Before that the accessors return null, which the
// callers treat as "no limit".
void InitRequestLimiter(int64_t limit);
void InitConnectionLimiter(int64_t limit, int64_t alive_limit);
std::shared_ptr<RequestLimiter> GlobalRequestLimiter();
std::shared_ptr<ConnectionLimiter> GlobalConnectionLimiter();

}  // namespace ph::gateway
