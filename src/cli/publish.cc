/*
 * Publishes one local service through a tunnel and turns the outcome into an exit status.
 * RunPublish checks the local URL, fetches the plan, passes it to initFuncs, asks for a server,
 * builds the tunnel configuration and hands it to startService. Later steps use what earlier ones
 * found, and the first failure prints a message and returns 1. The account record and console
 * client come from State(), so initConfig must have run before.
 */
#include "cli/publish.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/config.h"
#include "cli/io.h"
#include "cli/printer.h"
#include "cli/start.h"
#include "console/client.h"
#include "console/values.h"
#include "net/run_sync.h"
#include "net/time.h"

namespace ph::cli {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Compared exactly, this name decides both which rows the summary shows and whether a plan is
// accepted without a balance.
constexpr const char* kUnregisteredPlan = "unregistered";

// Blanks inside the text are kept, and text made only of blanks becomes empty.
std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kBlanks) - first + 1));
}

// What the summary shows besides the plan.
struct Summary {
  console::Plan plan;
  std::optional<console::Balance> balance;
  std::string local_address;   // the URL as given (trimmed)
  std::string remote_address;  // the public host name
  std::optional<Duration> time_limit;
};

// The order of the pushes is the order on screen. The unregistered plan, or a missing balance,
// shows the plan's fixed data limit instead of the validity date and the two balances.
std::vector<PrintRow> SummaryRows(const Summary& s) {
  std::vector<PrintRow> rows;
  rows.push_back(TableData("Plan Name", s.plan.Name));
  if (s.plan.Name == kUnregisteredPlan || !s.balance) {
    rows.push_back(TableData("Data Limit", s.plan.Limits.Data));
  } else {
    rows.push_back(TableData("Valid Till", s.balance->ValidTill.ToRFC1123Local()));
    rows.push_back(TableData("Data Balance",
                             console::BytesConvert(static_cast<uint64_t>(s.balance->DataBalance))));
    rows.push_back(TableData("Extra Data Balance", console::BytesConvert(static_cast<uint64_t>(
                                                       s.balance->ExtraDataBalance))));
  }
  rows.push_back(TableData("Bandwidth", s.plan.Limits.Bandwidth));
  rows.push_back(TableData("Local URL", s.local_address));
  rows.push_back(TableData("Remote URL / HTTP", "http://" + s.remote_address));
  rows.push_back(TableData("Remote URL / HTTPS", "https://" + s.remote_address));
  if (s.time_limit) {
    // This end time is for display: the wall clock when the rows are built plus the limit. The
    // steady timer in RunPublish does the actual stopping.
    const Time end = Time::FromSystem(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*s.time_limit));
    rows.push_back(
        TableData("Timeout", FormatDuration(*s.time_limit) + " @ " + end.ToRFC1123Local()));
  }
  return rows;
}

// The summary goes to standard output, where a script reads it (`-o json` prints one JSON
// document on one line); messages and logs stay on standard error.
void PrintSummary(const Summary& s) {
  static const std::vector<ColumnSpec> kColumns = {{"key", "key", "", false, nullptr},
                                                   {"value", "value", "", false, nullptr}};
  std::ostream& out = *Streams().Out;
  const AgentState& st = State();
  // The leading blank line sets off the other formats; JSON output must begin with the document
  // itself.
  if (st.output != "json") out << '\n';
  Print(out, kColumns, SummaryRows(s), true, st.output, st.pretty);
  // Print leaves JSON without a line end, so it is added here.
  if (st.output == "json") out << '\n';
  out.flush();
}

}  // namespace

Result<std::string> ParseLocalUrl(std::string_view text) {
  std::string local = TrimBlanks(text);
  // The parsed view points into local, so local must stay unchanged until the checks below are
  // done.
  urls::result<urls::url_view> parsed = urls::parse_uri_reference(local);
  if (!parsed) {
    return Error("error on parsing local url, error:parse \"" + local + "\": invalid URL");
  }
  const urls::url_view& u = *parsed;
  // A path right after "scheme:" without "//" or "/" (as in "localhost:8080") is no location.
  const bool has_host = u.has_authority() && !u.encoded_host().empty();
  const bool has_path = !u.encoded_path().empty() && u.encoded_path().front() == '/';
  if (!u.has_scheme() || (!has_host && !has_path)) return Error("invalid local address");
  return local;
}

// A duration of zero or less means no limit: RunPublish then sets no timer and the summary has no
// Timeout row.
std::optional<Duration> PublishTimeLimit(const std::string& plan_text) {
  console::Limit limit;
  limit.TimeoutDuration = plan_text;
  const char* hook = std::getenv("PORTHOP_TEST_PUBLISH_TIMEOUT");
  // A non-empty variable replaces the plan's text and is parsed in the same way.
  if (hook != nullptr && *hook != '\0') limit.TimeoutDuration = hook;
  const Duration d = limit.GetTimeoutDuration();
  if (d.count() <= 0) return std::nullopt;
  return d;
}

int RunPublish(PublishOptions options, Runtime& runtime) {
  AgentState& st = State();
  std::ostream* w = Streams().ErrOut;
  console::Client* client = st.client.get();

  Result<std::string> local = ParseLocalUrl(options.free_tier.local_url);
  if (!local.ok()) {
    PrintfError(w, local.error().message);
    return 1;
  }
  Summary summary;
  summary.local_address = *local;
  // The tunnel gets the same trimmed URL that the summary shows.
  options.free_tier.local_url = *local;

  // Both values are needed; with just one of them the run proceeds as unregistered.
  if (!st.auth.Email.empty() && !st.auth.Token.empty()) {
    Result<console::PlanAndBalance> plan =
        RunSync<console::PlanAndBalance>([client]() { return client->GetPlan(); });
    if (!plan.ok()) {
      PrintfError(w, "error on getting user plan details, error:" + plan.error().message);
      return 1;
    }
    summary.plan = plan->plan;
    summary.balance = plan->balance;
  } else {
    Result<console::Plan> plan =
        RunSync<console::Plan>([client]() { return client->GetUnregisteredPlan(); });
    if (plan.ok() && plan->Name != kUnregisteredPlan) {
      // Only the unregistered plan may run without a balance.
      plan = Error("the console offered plan \"" + plan->Name + "\" without a balance");
    }
    // Covers a failed request as well as a plan refused just above, since both leave an error in
    // plan.
    if (!plan.ok()) {
      PrintfError(w,
                  "error on getting unregistered user plan details, error:" + plan.error().message);
      return 1;
    }
    summary.plan = *plan;
  }

  // A null pointer stands for a plan without a balance; otherwise it refers into summary, which
  // lives until this function returns.
  Result<bool> armed = initFuncs(summary.plan, summary.balance ? &*summary.balance : nullptr);
  if (!armed.ok()) {
    PrintfError(w, armed.error().message);
    return 1;
  }

  Result<console::Server> server =
      RunSync<console::Server>([client]() { return client->GetServer(); });
  if (!server.ok()) {
    PrintfError(w, "error on getting a server details, error:" + server.error().message);
    return 1;
  }
  // The request can succeed and still name no worker, which counts as no server being available.
  if (server->Worker.empty()) {
    PrintfError(w, "error on getting available server details");
    return 1;
  }

  // A tcp:// service keeps its URL as the endpoint's address: the gateway bridges it in process,
  // behind the endpoint's guard, with no loopback listener of its own.

  // One thread runs the event loop, as for `start`.
  asio::io_context io(1);
  const std::string bandwidth = summary.plan.Limits.Bandwidth;
  const console::Server* chosen = &*server;
  agent::FreeTierOptions free_tier = options.free_tier;
  gateway::KnownAgentAddresses* learnt = &runtime.addresses;
  std::optional<std::string> metas_failure;
  // The lambda holds pointers to server and the runtime's addresses and a reference to
  // metas_failure, so these must outlive the call.
  Result<agent::BrzcConfig> cfg =
      RunSync<agent::BrzcConfig>([w, bandwidth, chosen, free_tier, learnt, &metas_failure]() {
        return StopOnMetasFailure(
            agent::GetBrzcConfigFreeTier(w, bandwidth, chosen, free_tier, learnt), &metas_failure);
      });
  // Checked before cfg so that this message is printed alone, without the connection details
  // prefix.
  if (metas_failure) {
    PrintfError(w, *metas_failure);
    return 1;
  }
  if (!cfg.ok()) {
    PrintfError(w, "error on creating remote connection details, error:" + cfg.error().message);
    return 1;
  }
  // Read the domain name here, because cfg is moved into startService below.
  summary.remote_address = agent::FreeTierHostName(*server, cfg->FreeTierDomainName);

  // The time limit is the normal end of a publish: it ends the process at once, without closing
  // the tunnel (exit handlers would run while the tunnel's tasks are still alive).
  summary.time_limit = PublishTimeLimit(summary.plan.Limits.TimeoutDuration);
  // The limit counts from here, not from when the tunnel is up, and the handler can run only while
  // io is being run. Declared after io, the timer is destroyed before it.
  asio::steady_timer timer(io);
  if (summary.time_limit) {
    timer.expires_after(*summary.time_limit);
    timer.async_wait([w](const boost::system::error_code& ec) {
      // A cancelled wait arrives with an error and must not end the process.
      if (ec) return;
      PrintfError(w, "connection terminated by session timeout");
      // std::_Exit flushes nothing, so buffered C++ and C output has to be written out first.
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      std::_Exit(0);
    });
  }

  RunContext run;
  run.w = w;
  run.client = client;
  run.runtime = &runtime;
  run.report = *armed;
  // The callback reads summary by reference, so the remote address and time limit must be set
  // before startService is called.
  run.on_started = [&summary] { PrintSummary(summary); };
  std::optional<std::string> fatal;
  Status ran = startService(run, std::move(*cfg), io, &fatal);
  // A fatal message takes precedence over the returned status and is printed without a prefix.
  if (fatal) {
    PrintfError(w, *fatal);
    return 1;
  }
  if (!ran.ok()) {
    PrintfError(w, "error on starting the agent, error:" + ran.error().message);
    return 1;
  }
  return 0;
}

}  // namespace ph::cli
