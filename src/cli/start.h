#pragma once

// `porthop start`: runs this machine as the account's registered agent until it is stopped.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "agent/config.h"
#include "cli/runtime.h"
#include "console/client.h"
#include "console/records.h"
#include "net/result.h"
#include "net/time.h"

namespace ph::cli {

// The `start` handler; returns the exit status (fatal conditions end the process themselves).
int RunStart(Runtime& runtime);

// The run machinery shared by `start` and `publish`.

// Arms the plan's limits (connection and request limiters, data limit); true when the plan is a
// registered one, whose traffic is then reported. A registered plan without a balance, or with
// an expired one, is an error ("Plan expired"). The plan named "unregistered" needs no balance.
Result<bool> initFuncs(const console::Plan& plan, const console::Balance* balance);

struct RunContext {
  std::ostream* w = nullptr;  // the command's error writer
  console::Client* client = nullptr;
  Runtime* runtime = nullptr;  // the plugins the tunnel uses and the addresses the gateways show
  agent::BrzcConfigBuilder* builder = nullptr;  // start only: rebuilds on a control API reload
  bool report = false;                          // run the reporting task
  std::string agent_name;
  // Called on the event loop's thread once the service exists, instead of printing the
  // "started" line (publish prints its summary here).
  std::function<void()> on_started;
};

// Awaits a settings build. A metadata failure (agent::MetasError) ends the run: its message is
// kept in `fatal` (the first one only) and the build fails with it; the command then prints the
// message alone and ends with status 1.
boost::asio::awaitable<Result<agent::BrzcConfig>> StopOnMetasFailure(
    boost::asio::awaitable<Result<agent::BrzcConfig>> build, std::optional<std::string>* fatal);

// Creates the tunnel client service (and, when the settings carry the console record, the
// control API) on `io`, starts the reporting task when asked, and runs `io` on this thread until
// the service ends or a fatal condition stops the run (its message is then in `fatal_message`).
// Whatever else stops `io` also ends the run, with no error. Call once per process.
Status startService(const RunContext& run, agent::BrzcConfig cfg, boost::asio::io_context& io,
                    std::optional<std::string>* fatal_message);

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
bool ShouldReport(const ReportPolicy& policy, int64_t unreported,
                  std::chrono::milliseconds since_last_attempt);
// Whether the run gives up after `failures` consecutive failed reports.
bool ShouldGiveUp(const ReportPolicy& policy, int failures, int64_t unreported,
                  std::chrono::milliseconds since_last_success);

// The reporting loop's decisions apart from its timer and the console: when a tick reports,
// when a failure is worth a line, when the run gives up. Time comes in as arguments, so a test
// drives it with a clock of its own.
class ReportTracker {
 public:
  using Clock = std::chrono::steady_clock;
  ReportTracker(ReportPolicy policy, Clock::time_point start);

  // Whether the tick at `now` sends a report; if so the attempt is noted.
  bool Tick(Clock::time_point now, int64_t unreported);
  void Succeeded(Clock::time_point now);

  struct Verdict {
    bool give_up = false;   // end the run with `message`
    bool complain = false;  // print the failure and carry on
    std::string message;    // when giving up: how long the console has been out of reach
  };
  Verdict Failed(Clock::time_point now, int64_t unreported);

 private:
  ReportPolicy policy_;
  Clock::time_point last_attempt_;
  Clock::time_point last_success_;
  int failures_ = 0;
};

}  // namespace ph::cli
