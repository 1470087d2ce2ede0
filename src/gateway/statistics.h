#pragma once

// Traffic totals since the last report to the console, and the plan's data allowance.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace ph::gateway {

// Printed on standard error when the allowance is used up; the process then ends with status 1.
inline constexpr std::string_view kDataLimitReachedMessage =
    "reached the allocated bandwidth, terminating the connection";

// Thread safety: every method takes the one internal lock; any task of the process may call them.
//
// Starts with zero totals, a limit of 0 and enforcement on, so traffic counted before the run
// sets the limit ends the process: the run calls EnableLimit and UpdateLimit before any endpoint
// serves traffic.
class Statistics {
 public:
  // Runs (under the lock) when in + out reaches the limit with enforcement on. The default
  // prints kDataLimitReachedMessage on standard error and ends the process with status 1 at once,
  // without running exit handlers: other threads are still serving and must not see the
  // process's objects destroyed under them.
  using LimitReachedFn = std::function<void()>;

  Statistics();
  explicit Statistics(LimitReachedFn on_limit_reached);
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // Replaces what runs when the limit is reached (a run stops itself in order instead of ending
  // the process). Called under the lock: it must not block or call back into this object.
  void SetLimitReached(LimitReachedFn on_limit_reached);

  // Add `bytes` (ignored unless positive) to a total, then check the limit.
  void AddTrafficIn(int64_t bytes);
  void AddTrafficOut(int64_t bytes);
  // (in, out).
  std::pair<int64_t, int64_t> GetStatistics() const;
  // Both totals to 0; the limit and the switch stay.
  void Reset();
  void UpdateLimit(int64_t bytes);
  void EnableLimit();

  [[noreturn]] static void DefaultLimitReached();

 private:
  void Add(int64_t& total, int64_t bytes);

  mutable std::mutex mu_;
  int64_t total_traffic_in_ = 0;
  int64_t total_traffic_out_ = 0;
  int64_t data_limit_ = 0;
  bool is_data_limit_disabled_ = false;
  LimitReachedFn on_limit_reached_;
};

// The process-wide store, fed by the gateway layers and the end-to-end plugin and read by the
// reporting task. Lives until the process ends.
Statistics& GlobalStatistics();

}  // namespace ph::gateway
