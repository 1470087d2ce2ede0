#include "cli/account.h"

#include <fmt/format.h>

#include "cli/config.h"
#include "cli/io.h"
#include "cli/printer.h"
#include "console/values.h"
#include "net/run_sync.h"

namespace ph::cli {
namespace {

using ojson = nlohmann::ordered_json;

const std::vector<ColumnSpec>& KeyValueColumns() {
  static const std::vector<ColumnSpec> columns = {{"key", "key", "", false, nullptr},
                                                  {"value", "value", "", false, nullptr}};
  return columns;
}

void PrintTable(const std::vector<ColumnSpec>& columns, const std::vector<PrintRow>& rows,
                bool hide_headings) {
  Print(*Streams().Out, columns, rows, hide_headings, State().output, State().pretty);
}

template <typename T>
Result<T> Call(boost::asio::awaitable<Result<T>> (console::Client::*method)()) {
  console::Client* client = State().client.get();
  return RunSync<T>([client, method]() { return (client->*method)(); });
}

}  // namespace

int RunLogin(const std::string& email, const std::string& token, const std::string& agent_name) {
  AgentState& st = State();
  console::AgentAuth previous = st.auth;
  st.auth.Email = email;
  st.auth.Token = token;
  st.auth.AgentName = agent_name;
  auto plan = Call(&console::Client::GetPlan);
  if (!plan) {
    st.auth = previous;
    PrintfError(Streams().ErrOut, "Login failed. error: " + plan.error().message);
    return 1;
  }
  // Success is reported only once the credentials are on disk.
  if (!writeConfigFile()) return 1;
  Printf(Streams().Out, "Login Succeeded!");
  return 0;
}

int RunLogout() {
  AgentState& st = State();
  st.auth.AgentName.clear();
  st.auth.Email.clear();
  st.auth.Token.clear();
  if (!writeConfigFile()) return 1;
  Printf(Streams().Out, "Logout Succeeded!");
  return 0;
}

int RunInfo() {
  const console::AgentAuth& auth = State().auth;
  if (auth.AgentName.empty()) {
    Printf(Streams().Out, "agent is not configured");
    return 0;
  }
  Printf(Streams().Out, "");
  Printf(Streams().Out, "Agent Details:");
  Printf(Streams().Out, "--------------");
  PrintTable(KeyValueColumns(),
             {TableData("Agent Name", auth.AgentName), TableData("Email", auth.Email),
              TableData("Zone", auth.Zone)},
             true);
  return 0;
}

int RunPlan() {
  auto result = Call(&console::Client::GetPlan);
  if (!result) {
    PrintfError(Streams().ErrOut, "error: " + result.error().message);
    return 1;
  }
  const console::Plan& plan = result->plan;
  const console::Balance& balance = result->balance;
  Printf(Streams().Out, "");
  Printf(Streams().Out, "Plan Details:");
  Printf(Streams().Out, "-------------");
  PrintTable(
      KeyValueColumns(),
      {TableData("Plan Name", plan.Name),
       TableData("End-to-End Encryption", plan.allow.E2EEncryption ? "Allowed" : "Not Allowed"),
       TableData("Custom Domains", plan.Limits.Domain),
       TableData("Bandwidth", plan.Limits.Bandwidth), TableData("Data", plan.Limits.Data),
       TableData("Allowed Alive Connections", plan.Limits.AliveConnection),
       TableData("Connections / Minute", plan.Limits.Connection),
       TableData("Requests / Minute", plan.Limits.Request),
       TableData("Allowed Agents", plan.Limits.Agent),
       TableData("Allowed Endpoints", plan.Limits.Endpoint)},
      true);
  Printf(Streams().Out, "Balance Details:");
  Printf(Streams().Out, "----------------");
  PrintTable(
      KeyValueColumns(),
      {TableData("Plan Status", balance.IsValid() ? "Active" : "Expired"),
       TableData("Valid Till", balance.ValidTill.ToRFC1123Local()),
       TableData("Data Balance", console::BytesConvert(static_cast<uint64_t>(balance.DataBalance))),
       TableData("Extra Data Balance",
                 console::BytesConvert(static_cast<uint64_t>(balance.ExtraDataBalance)))},
      true);
  return 0;
}

int RunGetZones() {
  auto zones = Call(&console::Client::GetZones);
  if (!zones) {
    PrintfError(Streams().ErrOut, "error: " + zones.error().message);
    return 0;
  }
  std::vector<PrintRow> rows;
  for (const auto& z : *zones) {
    ojson j = ojson::parse(nlohmann::json(z).dump());
    ojson y;
    y["enabled"] = z.Enabled;
    y["public"] = z.Public;
    y["name"] = z.Name;
    y["description"] = z.Description;
    y["createdon"] = z.CreatedOn.ToRFC3339();
    y["labels"] = z.Labels;
    rows.push_back(PrintRow{j, y});
  }
  PrintTable(
      {{"name", "name", "", false, nullptr}, {"description", "description", "", false, nullptr}},
      rows, false);
  return 0;
}

int RunSetZone(const std::string& arg) {
  std::string zone;
  size_t b = arg.find_first_not_of(" \t\r\n\v\f");
  size_t e = arg.find_last_not_of(" \t\r\n\v\f");
  if (b != std::string::npos) zone = arg.substr(b, e - b + 1);
  for (auto& c : zone) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto zones = Call(&console::Client::GetZones);
  if (!zones) {
    PrintfError(Streams().ErrOut, "error: " + zones.error().message);
    return 0;
  }
  for (const auto& z : *zones) {
    if (z.Name == zone) {
      State().auth.Zone = zone;
      return writeConfigFile() ? 0 : 1;
    }
  }
  PrintfError(Streams().ErrOut, fmt::format("The selected zone '{}' is not available", zone));
  return 0;
}

int RunZone() {
  Printf(Streams().Out, "Current zone: " + State().auth.Zone);
  return 0;
}

int RunVersion() {
  console::ClientVersion v = console::CurrentVersion();
  ojson j;
  j["version"] = v.Version;
  j["gitCommit"] = v.GitCommit;
  j["buildDate"] = v.BuildDate;
  j["platform"] = v.Platform;
  j["arch"] = v.Arch;
  ojson y;
  y["version"] = v.Version;
  y["git_commit"] = v.GitCommit;
  y["build_date"] = v.BuildDate;
  y["platform"] = v.Platform;
  y["arch"] = v.Arch;
  PrintTable({{"version", "version", "", false, nullptr},
              {"git commit", "gitCommit", "", false, nullptr},
              {"build date", "buildDate", "", false, nullptr},
              {"platform", "platform", "", false, nullptr},
              {"arch", "arch", "", false, nullptr}},
             {PrintRow{j, y}}, false);
  return 0;
}

}  // namespace ph::cli
