/*
 * Keeps two byte totals and a limit behind one mutex, and runs a callback when their sum reaches
 * the limit. Both counting methods go through Add, which updates and checks under a single lock,
 * so no other count can slip in between. The callback therefore runs with the lock held.
 */
#include "gateway/statistics.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ph::gateway {

namespace {
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Addition overflows only when both operands have the same sign, so the sign of b tells which
    // end to clamp to.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}
}  // namespace

Statistics::Statistics() : Statistics(&Statistics::DefaultLimitReached) {}

Statistics::Statistics(LimitReachedFn on_limit_reached)
    : on_limit_reached_(std::move(on_limit_reached)) {}

void Statistics::DefaultLimitReached() {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kDataLimitReachedMessage.size()),
               kDataLimitReachedMessage.data());
  std::fflush(stderr);
  std::_Exit(1);
}

void Statistics::Add(int64_t& total, int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  // The reference names a member, so it may be read or written only after the lock is taken.
  total = SaturatingAdd(total, bytes);
  // The check runs on each count, so a callback that returns is called again for further traffic
  // past the limit.
  if (!is_data_limit_disabled_ &&
      SaturatingAdd(total_traffic_in_, total_traffic_out_) >= data_limit_ && on_limit_reached_) {
    on_limit_reached_();
  }
}

void Statistics::AddTrafficIn(int64_t bytes) { Add(total_traffic_in_, bytes); }
void Statistics::AddTrafficOut(int64_t bytes) { Add(total_traffic_out_, bytes); }

std::pair<int64_t, int64_t> Statistics::GetStatistics() const {
  std::lock_guard lock(mu_);
  return {total_traffic_in_, total_traffic_out_};
}

void Statistics::Reset() {
  std::lock_guard lock(mu_);
  total_traffic_in_ = 0;
  total_traffic_out_ = 0;
}

void Statistics::UpdateLimit(int64_t bytes) {
  std::lock_guard lock(mu_);
  data_limit_ = bytes;
}

void Statistics::SetLimitReached(LimitReachedFn on_limit_reached) {
  std::lock_guard lock(mu_);
  on_limit_reached_ = std::move(on_limit_reached);
}

void Statistics::EnableLimit() {
  std::lock_guard lock(mu_);
  is_data_limit_disabled_ = false;
}

Statistics& GlobalStatistics() {
  // Never destroyed: tasks on other threads may still count while the process ends.
  static Statistics* statistics = new Statistics();
  return *statistics;
}

}  // namespace ph::gateway
