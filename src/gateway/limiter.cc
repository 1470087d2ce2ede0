/*
 * Admits or refuses requests, connections and login attempts by counting recent events in a
 * sliding window. SlidingWindowLimiter keeps the admission times; RequestLimiter and
 * ConnectionLimiter each wrap one, or none when there is no limit, and the latter also tracks open
 * and parked connections. AuthFailureLimiter keeps a separate list of failure times for each
 * client. The functions at the end hold one shared request limiter and one connection limiter for
 * the process, made by the first Init call.
 */
#include "gateway/limiter.h"

namespace ph::gateway {

// Raising the limit to 1 matters beyond the count: with 0, Try would reach front() on an empty
// deque.
SlidingWindowLimiter::SlidingWindowLimiter(int64_t limit, Clock::duration window, NowFn now)
    : limit_(limit < 1 ? 1 : limit),
      window_(window),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

SlidingWindowLimiter::Decision SlidingWindowLimiter::Try() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  // An admission that left the window no longer restricts anything.
  while (!admitted_.empty() && now - admitted_.front() >= window_) admitted_.pop_front();
  if (static_cast<int64_t>(admitted_.size()) < limit_) {
    admitted_.push_back(now);
    return {true, Clock::duration::zero(), now};
  }
  // The oldest admission decides the wait. With a 60 s window, a limit of 2 and admissions at 5 s
  // and 20 s, a try at 30 s waits 60 - 25 = 35 s.
  return {false, window_ - (now - admitted_.front()), {}};
}

void SlidingWindowLimiter::Refund(Clock::time_point at) {
  std::lock_guard lock(mu_);
  // Admissions are in time order and a refund is usually for a recent one: search from the back.
  for (auto it = admitted_.rbegin(); it != admitted_.rend(); ++it) {
    if (*it == at) {
      // A reverse iterator's base() points one element past it, so the next one's base() is the
      // element itself, which erase needs.
      admitted_.erase(std::next(it).base());
      return;
    }
    // Times further to the front are no later than this one, so `at` has already left the window.
    if (*it < at) return;
  }
}

RequestLimiter::RequestLimiter(int64_t limit, SlidingWindowLimiter::NowFn now) : limit_(limit) {
  if (limit > 0) {
    rate_limiter_ = std::make_unique<SlidingWindowLimiter>(limit, kLimitWindow, std::move(now));
  }
}

SlidingWindowLimiter::Decision RequestLimiter::Try() {
  if (!rate_limiter_) return {true, SlidingWindowLimiter::Clock::duration::zero(), {}};
  return rate_limiter_->Try();
}

void RequestLimiter::Refund(const SlidingWindowLimiter::Decision& decision) {
  if (rate_limiter_ && decision.admitted) rate_limiter_->Refund(decision.at);
}

ConnectionLimiter::ConnectionLimiter(int64_t limit, int64_t alive_limit,
                                     SlidingWindowLimiter::NowFn now)
    : alive_limit_(alive_limit) {
  if (limit > 0) {
    rate_limiter_ = std::make_unique<SlidingWindowLimiter>(limit, kLimitWindow, std::move(now));
  }
}

bool ConnectionLimiter::Try(SlidingWindowLimiter::Clock::duration* retry_after) {
  std::function<void()> evict;
  {
    std::lock_guard lock(mu_);
    // Starts out admitted, so that without a rate limiter only the alive limit decides.
    SlidingWindowLimiter::Decision window{true, {}, {}};
    if (rate_limiter_) window = rate_limiter_->Try();
    if (!window.admitted) {
      if (retry_after) *retry_after = window.wait;
      return false;
    }
    if (alive_limit_ <= 0 || alive_ < alive_limit_) {
      ++alive_;
      return true;
    }
    if (parked_.empty()) {
      if (retry_after) *retry_after = kAliveRetryAfter;
      return false;
    }
    // The unit of the connection parked longest passes to this one.
    auto oldest = parked_.begin();
    // alive_ stays as it is, because the unit changes hands: at a limit of 2 it is 2 before and
    // after. The callback is moved out so that it outlives the erased entry.
    evict = std::move(oldest->second);
    parked_.erase(oldest);
  }
  // mu_ is not recursive, so a callback that uses this limiter would deadlock if it ran under the
  // lock.
  if (evict) evict();
  return true;
}

uint64_t ConnectionLimiter::Park(std::function<void()> evict) {
  std::lock_guard lock(mu_);
  // Ids only grow, so the map's first entry is the one parked longest. A connection that parks
  // again gets a new id and goes behind the others.
  const uint64_t id = next_park_id_++;
  parked_.emplace(id, std::move(evict));
  return id;
}

bool ConnectionLimiter::Unpark(uint64_t id) {
  std::lock_guard lock(mu_);
  // Try erases an evicted entry under the same lock, so either the eviction or this call gets it,
  // never both.
  return parked_.erase(id) > 0;
}

size_t ConnectionLimiter::parked() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void ConnectionLimiter::CloseConnection() {
  std::lock_guard lock(mu_);
  if (alive_ > 0) --alive_;
}

int64_t ConnectionLimiter::alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

AuthFailureLimiter::AuthFailureLimiter(int64_t limit, Clock::duration window, size_t max_clients,
                                       SlidingWindowLimiter::NowFn now)
    : limit_(limit < 1 ? 1 : limit),
      window_(window),
      max_clients_(max_clients < 1 ? 1 : max_clients),
      now_(now ? std::move(now) : SlidingWindowLimiter::NowFn([] { return Clock::now(); })) {}

void AuthFailureLimiter::Expire(Client& client, Clock::time_point now) const {
  while (!client.failures.empty() && now - client.failures.front() >= window_) {
    client.failures.pop_front();
  }
}

SlidingWindowLimiter::Decision AuthFailureLimiter::Check(std::string_view client) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  auto it = clients_.find(std::string(client));
  if (it == clients_.end()) return {true, {}, now};
  Expire(it->second, now);
  if (static_cast<int64_t>(it->second.failures.size()) < limit_) return {true, {}, now};
  // Failed keeps no more than limit_ times, so once the front one leaves, the count is below the
  // limit and the client is admitted again.
  return {false, window_ - (now - it->second.failures.front()), {}};
}

void AuthFailureLimiter::Failed(std::string_view client) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  std::string key(client);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (clients_.size() >= max_clients_) {
      // The map entry goes first, since its key is read from the list node that pop_back destroys.
      // Both containers hold the same keys, so at the cap, which is at least 1, the list is not
      // empty.
      clients_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(key);
    it = clients_.emplace(std::move(key), Client{{}, lru_.begin()}).first;
  } else {
    // splice relinks the node without copying it, so the stored iterator stays valid. Only a
    // failure moves a client to the front; Check leaves the order alone.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  Client& c = it->second;
  Expire(c, now);
  c.failures.push_back(now);
  // Only the last `limit` failures decide anything.
  while (static_cast<int64_t>(c.failures.size()) > limit_) c.failures.pop_front();
}

size_t AuthFailureLimiter::clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

namespace {
struct Limiters {
  std::mutex mu;
  std::shared_ptr<RequestLimiter> request;
  std::shared_ptr<ConnectionLimiter> connection;
};
Limiters& Global() {
  // Never destroyed: plugin tasks may still ask while the process ends.
  static Limiters* limiters = new Limiters();
  return *limiters;
}
}  // namespace

void InitRequestLimiter(int64_t limit) {
  Limiters& g = Global();
  std::lock_guard lock(g.mu);
  if (!g.request) g.request = std::make_shared<RequestLimiter>(limit);
}

void InitConnectionLimiter(int64_t limit, int64_t alive_limit) {
  Limiters& g = Global();
  std::lock_guard lock(g.mu);
  if (!g.connection) g.connection = std::make_shared<ConnectionLimiter>(limit, alive_limit);
}

std::shared_ptr<RequestLimiter> GlobalRequestLimiter() {
  Limiters& g = Global();
  std::lock_guard lock(g.mu);
  // The pointer is copied while the lock is held, and the copy shares ownership with the global
  // one.
  return g.request;
}

std::shared_ptr<ConnectionLimiter> GlobalConnectionLimiter() {
  Limiters& g = Global();
  std::lock_guard lock(g.mu);
  return g.connection;
}

}  // namespace ph::gateway
