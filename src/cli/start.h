#pragma once

// `porthop start`: runs this machine as the account's registered agent until it is stopped.

#include <chrono>
#include <cstdint>
#include <iosfwd>

#include "console/records.h"
#include "net/time.h"

namespace ph::cli {

// The `start` handler; returns the exit status (fatal conditions end the process themselves).
int RunStart();

// Reporting rules of the traffic reports. The quiet period and the interval can be shortened for
// the end-to-end tests through PORTHOP_TEST_REPORT_INTERVAL / PORTHOP_TEST_REPORT_QUIET (duration
// texts such as "1s"); they are test hooks, not user settings.
struct ReportPolicy {
  std::chrono::milliseconds interval{45000};
  // Small traffic (under small_bytes) is reported at most once per quiet period.
  std::chrono::milliseconds quiet{15 * 60 * 1000};
  int64_t small_bytes = 2 * 1024 * 1024;
  // From this many consecutive failures on, the run gives up when the quiet period has passed
  // since the last success or big_bytes are unreported.
  int give_up_after = 6;
  int64_t big_bytes = 50 * 1024 * 1024;
  int complain_every = 20;
};

ReportPolicy ReportPolicyFromEnvironment();

// Whether a tick reports: false while less than the quiet period has passed since the last attempt
// and the unreported traffic is small.
bool ShouldReport(const ReportPolicy& policy, int64_t unreported, std::chrono::milliseconds
                  since_last_attempt);
// Whether the run gives up after `failures` consecutive failed reports.
bool ShouldGiveUp(const ReportPolicy& policy, int failures, int64_t unreported,
                  std::chrono::milliseconds since_last_success);

}  // namespace ph::cli
