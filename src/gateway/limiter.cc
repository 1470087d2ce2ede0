#include "gateway/limiter.h"

namespace ph::gateway {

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
    return {true, Clock::duration::zero()};
  }
  return {false, window_ - (now - admitted_.front())};
}

RequestLimiter::RequestLimiter(int64_t limit, SlidingWindowLimiter::NowFn now) : limit_(limit) {
  if (limit > 0) {
    rate_limiter_ = std::make_unique<SlidingWindowLimiter>(limit, kLimitWindow, std::move(now));
  }
}

SlidingWindowLimiter::Decision RequestLimiter::Try() {
  if (!rate_limiter_) return {true, SlidingWindowLimiter::Clock::duration::zero()};
  return rate_limiter_->Try();
}

ConnectionLimiter::ConnectionLimiter(int64_t limit, int64_t alive_limit,
                                     SlidingWindowLimiter::NowFn now)
    : alive_limit_(alive_limit) {
  if (limit > 0) {
    rate_limiter_ = std::make_unique<SlidingWindowLimiter>(limit, kLimitWindow, std::move(now));
  }
}

bool ConnectionLimiter::Try() {
  std::lock_guard lock(mu_);
  bool admitted = !rate_limiter_ || rate_limiter_->Try().admitted;
  if (admitted && (alive_limit_ <= 0 || alive_ < alive_limit_)) {
    ++alive_;
    return true;
  }
  return false;
}

void ConnectionLimiter::CloseConnection() {
  std::lock_guard lock(mu_);
  if (alive_ > 0) --alive_;
}

int64_t ConnectionLimiter::alive() const {
  std::lock_guard lock(mu_);
  return alive_;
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
  return g.request;
}

std::shared_ptr<ConnectionLimiter> GlobalConnectionLimiter() {
  Limiters& g = Global();
  std::lock_guard lock(g.mu);
  return g.connection;
}

}  // namespace ph::gateway
