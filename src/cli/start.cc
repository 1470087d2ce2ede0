#include "cli/start.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_api.h"
#include "agent/config.h"
#include "agent/http_plugin.h"
#include "cli/config.h"
#include "cli/io.h"
#include "console/client.h"
#include "console/values.h"
#include "gateway/limiter.h"
#include "gateway/statistics.h"
#include "log/log.h"
#include "net/duration.h"
#include "net/run_sync.h"
#include "tunnel/client/service.h"
#include "tunnel/plugin/plugin.h"

namespace ph::cli {

namespace asio = boost::asio;

namespace {

// A fatal condition met while the agent serves (expired plan, data allowance used up, console
// unreachable, login metadata lost on a reload): the first one is kept, and the run stops in order;
// RunStart then prints it and ends with status 1. Used on the event loop's thread only, except Stop
// from the statistics callback, which posts to it.
struct FatalStop {
  asio::io_context* io = nullptr;
  std::optional<std::string> message;

  void Stop(std::string text) {
    if (message) return;
    message = std::move(text);
    io->stop();  // abandons the tunnel's tasks; nothing of the run outlives the loop
  }
};

// A balance without an end date counts as expired, as `plan` shows it: a run never goes on under
// a subscription whose end the console did not state.
bool Expired(const console::Balance& balance) { return !balance.IsValid(); }

// The reporting task: every interval, the totals go to the console and its answer becomes the new
// data allowance.
asio::awaitable<void> sendStatistics(std::ostream* w, console::Client* client, ReportPolicy policy,
                                     FatalStop* fatal) {
  using Clock = ReportTracker::Clock;
  ReportTracker tracker(policy, Clock::now());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  gateway::Statistics& statistics = gateway::GlobalStatistics();
  for (;;) {
    timer.expires_after(policy.interval);
    co_await timer.async_wait(net::kUseTuple);
    auto [in, out] = statistics.GetStatistics();
    if (!tracker.Tick(Clock::now(), in + out)) continue;
    console::AgentStatistics report{in, out};
    Result<console::Balance> balance = co_await client->PostStatistics(report);
    if (balance.ok()) {
      if (Expired(*balance)) {
        fatal->Stop("Plan expired");
        co_return;
      }
      statistics.Reset();
      statistics.UpdateLimit(balance->DataBalance + balance->ExtraDataBalance);
      tracker.Succeeded(Clock::now());
      continue;
    }
    ReportTracker::Verdict verdict = tracker.Failed(Clock::now(), in + out);
    if (verdict.give_up) {
      fatal->Stop(verdict.message);
      co_return;
    }
    if (verdict.complain) {
      PrintfError(w, "failed to send statistics data, error:" + balance.error().message);
    }
  }
}

// A reload's settings build; a metadata failure stops the run like any fatal condition.
asio::awaitable<Result<agent::BrzcConfig>> RebuildOrStop(agent::BrzcConfigBuilder* builder,
                                                         std::ostream* w, FatalStop* fatal) {
  std::optional<std::string> failure;
  Result<agent::BrzcConfig> built =
      co_await StopOnMetasFailure(builder->GetBrzcConfig(w, nullptr), &failure);
  if (failure) fatal->Stop(*failure);
  co_return built;
}

}  // namespace

asio::awaitable<Result<agent::BrzcConfig>> StopOnMetasFailure(
    asio::awaitable<Result<agent::BrzcConfig>> build, std::optional<std::string>* fatal) {
  std::string message;
  try {
    Result<agent::BrzcConfig> built = co_await std::move(build);
    co_return built;
  } catch (const agent::MetasError& e) {
    message = e.what();
  }
  if (!*fatal) *fatal = message;
  co_return Error(message);
}

Result<bool> initFuncs(const console::Plan& plan, const console::Balance* balance) {
  gateway::InitConnectionLimiter(plan.Limits.Connection, plan.Limits.AliveConnection);
  gateway::InitRequestLimiter(plan.Limits.Request);
  gateway::Statistics& statistics = gateway::GlobalStatistics();
  statistics.EnableLimit();
  if (plan.Name == "unregistered") {
    statistics.UpdateLimit(static_cast<int64_t>(console::GetBytes(plan.Limits.Data)));
    return false;
  }
  if (balance == nullptr || Expired(*balance)) return Error("Plan expired");
  statistics.UpdateLimit(balance->DataBalance + balance->ExtraDataBalance);
  return true;
}

static void InitLog(const tunnel_config::ClientCommonConf& common) {
  log::Options options;
  options.way = common.log_way == "console" ? "console" : "file";
  options.file = common.log_file;
  options.level = log::ParseLevel(common.log_level);
  options.max_days = static_cast<int>(common.log_max_days);
  options.disable_color = common.disable_log_color;
  log::Init(options);
}

Status startService(const RunContext& run, agent::BrzcConfig cfg, asio::io_context& io,
                    std::optional<std::string>* fatal_message) {
  InitLog(cfg.ClientCommon);
  client::InitTunnelClient();
  plugin::RegisterBuiltinPlugins(run.runtime->plugins);
  agent::RegisterAgentPlugins(run.runtime->plugins, io.get_executor(), run.runtime->addresses);
  FatalStop fatal{&io, std::nullopt};
  // Traffic is counted on this loop's thread; the stop still goes through the loop so that it
  // never runs under the statistics lock.
  gateway::GlobalStatistics().SetLimitReached([&io, &fatal] {
    asio::post(io, [&fatal] { fatal.Stop(std::string(gateway::kDataLimitReachedMessage)); });
  });
  client::ServiceOptions service_options;
  service_options.plugins = &run.runtime->plugins;
  Result<std::shared_ptr<client::Service>> created = client::Service::NewService(
      io.get_executor(), cfg.ClientCommon, cfg.ProxyConf, cfg.VisitorConf, "", service_options);
  if (!created.ok()) return created.error();
  std::shared_ptr<client::Service> service = *created;

  std::unique_ptr<agent::AgentAPI> api;
  if (cfg.RawConfig && cfg.RawConfig->agentAPI) {
    agent::AgentAPI::Hooks hooks;
    agent::BrzcConfigBuilder* builder = run.builder;
    std::ostream* w = run.w;
    console::Client* client = run.client;
    FatalStop* stop = &fatal;
    hooks.rebuild = [builder, w, stop]() { return RebuildOrStop(builder, w, stop); };
    hooks.reload = [service](tunnel_config::ProxyConfMap proxies) {
      return service->ReloadConf(std::move(proxies), {});
    };
    hooks.get_agent = [client]() { return client->GetClientConfig(); };
    api = std::make_unique<agent::AgentAPI>(*cfg.RawConfig->agentAPI, std::move(hooks),
                                            log::Logger());
    // A control API that cannot serve is logged by Start; the tunnel runs on regardless.
    (void)api->Start(io.get_executor());
  }
  if (run.on_started) {
    run.on_started();
  } else {
    Printf(run.w, "Agent '" + run.agent_name + "' started...");
  }
  if (run.report) {
    asio::co_spawn(io, sendStatistics(run.w, run.client, ReportPolicyFromEnvironment(), &fatal),
                   asio::detached);
  }

  Status result = Status::Ok();
  asio::co_spawn(
      io,
      [service, &result, &io]() -> asio::awaitable<void> {
        result = co_await service->Run();
        io.stop();
      },
      asio::detached);
  // One I/O thread: a session's streams, their pipes and the multiplexer then never hand work
  // between threads, which measured about 0.2 ms less per tunnelled request than two threads.
  io.run();
  gateway::GlobalStatistics().SetLimitReached({});  // counting has ended with the loop
  *fatal_message = fatal.message;
  return result;
}

ReportPolicy ReportPolicyFromEnvironment() {
  ReportPolicy policy;
  policy.interval = DurationFromEnv("PORTHOP_TEST_REPORT_INTERVAL", policy.interval);
  if (policy.interval.count() <= 0) policy.interval = ReportPolicy{}.interval;
  policy.quiet = DurationFromEnv("PORTHOP_TEST_REPORT_QUIET", policy.quiet);
  return policy;
}

bool ShouldReport(const ReportPolicy& policy, int64_t unreported,
                  std::chrono::milliseconds since_last_attempt) {
  return unreported >= policy.small_bytes || since_last_attempt >= policy.quiet;
}

bool ShouldGiveUp(const ReportPolicy& policy, int failures, int64_t unreported,
                  std::chrono::milliseconds since_last_success) {
  if (failures < policy.give_up_after) return false;
  return since_last_success >= policy.quiet || unreported >= policy.big_bytes;
}

ReportTracker::ReportTracker(ReportPolicy policy, Clock::time_point start)
    : policy_(std::move(policy)), last_attempt_(start), last_success_(start) {}

bool ReportTracker::Tick(Clock::time_point now, int64_t unreported) {
  if (!ShouldReport(policy_, unreported,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - last_attempt_))) {
    return false;
  }
  last_attempt_ = now;
  return true;
}

void ReportTracker::Succeeded(Clock::time_point now) {
  failures_ = 0;
  last_success_ = now;
}

ReportTracker::Verdict ReportTracker::Failed(Clock::time_point now, int64_t unreported) {
  ++failures_;
  const auto out_of_reach =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_success_);
  Verdict verdict;
  if (ShouldGiveUp(policy_, failures_, unreported, out_of_reach)) {
    // The time that really passed: the rule also gives up early when much traffic is unreported.
    verdict.give_up = true;
    verdict.message = "unable to reach server about " +
                      FormatDuration(std::chrono::floor<std::chrono::seconds>(out_of_reach)) +
                      " , terminating the process";
    return verdict;
  }
  verdict.complain = failures_ >= policy_.give_up_after && failures_ % policy_.complain_every == 0;
  return verdict;
}

int RunStart(Runtime& runtime) {
  AgentState& st = State();
  std::ostream* w = Streams().ErrOut;
  console::Client* client = st.client.get();
  Result<console::PlanAndBalance> plan =
      RunSync<console::PlanAndBalance>([client]() { return client->GetPlan(); });
  if (!plan.ok()) {
    PrintfError(w, "error on getting user plan details, error:" + plan.error().message);
    return 1;
  }
  RunContext run;
  run.w = w;
  run.client = client;
  run.runtime = &runtime;
  run.agent_name = st.auth.AgentName;
  Result<bool> armed = initFuncs(plan->plan, &plan->balance);
  if (!armed.ok()) {
    PrintfError(w, armed.error().message);
    return 1;
  }
  run.report = *armed;

  agent::BrzcConfigBuilder builder(*client, runtime.addresses);
  run.builder = &builder;
  const console::AgentAuth* auth = &st.auth;
  std::optional<std::string> metas_failure;
  Result<agent::BrzcConfig> cfg = RunSync<agent::BrzcConfig>([&builder, w, auth, &metas_failure]() {
    return StopOnMetasFailure(builder.GetBrzcConfig(w, auth), &metas_failure);
  });
  if (metas_failure) {
    PrintfError(w, *metas_failure);
    return 1;
  }
  if (!cfg.ok()) {
    PrintfError(w, "error on getting agent configurations, error:" + cfg.error().message);
    return 1;
  }
  std::optional<std::string> fatal;
  // One thread runs the event loop (see io.run() in startService).
  asio::io_context io(1);
  Status ran = startService(run, std::move(*cfg), io, &fatal);
  if (fatal) {
    PrintfError(w, *fatal);
    return 1;
  }
  if (!ran.ok()) {
    PrintfError(w, "error on running the agent, error:" + ran.error().message);
    return 1;
  }
  return 0;
}

}  // namespace ph::cli
