/*
 * Turns a YAML scenario into a checked Scenario. The text first becomes a JSON tree, in which
 * unquoted scalars get their types; each section is then read from that tree by small helpers that
 * put the key's path in front of an error. The first error ends the parse, so a half-filled
 * scenario is not returned. Order matters: plans are read before accounts and zones before
 * servers, because the later section is checked against the earlier one. LoadScenario adds the
 * file reading and makes the file's own directory the base for a relative download directory.
 */
#include "devstack/console/scenario.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ph::devstack {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 1 MiB: a scenario is a hand-written file.
constexpr uintmax_t kMaxScenarioBytes = 1 << 20;

// Tries null, boolean, signed integer, unsigned integer and floating point in that order, and
// keeps the text when none takes the whole scalar. For "10GiB" each number parser stops at the G,
// so it stays text.
json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 10 is fixed, so "010" is ten and not octal eight.
  long long i = std::strtoll(begin, &end, 10);
  if (errno == 0 && *end == '\0' && std::isdigit(static_cast<unsigned char>(s.back()))) {
    return static_cast<int64_t>(i);
  }
  errno = 0;
  unsigned long long u = std::strtoull(begin, &end, 10);
  // Reached by values above the int64 maximum, such as 9223372036854775808. The sign is checked
  // because strtoull accepts a minus and wraps the value round to a large positive one.
  if (errno == 0 && *end == '\0' && s[0] != '-' && std::isdigit(static_cast<unsigned char>(s[0]))) {
    return static_cast<uint64_t>(u);
  }
  errno = 0;
  double d = std::strtod(begin, &end);
  bool numeric_start = std::isdigit(static_cast<unsigned char>(s[0])) ||
                       ((s[0] == '-' || s[0] == '+' || s[0] == '.') && s.size() > 1);
  // strtod also reads hex, "inf" and "nan". Excluding x and n keeps "0x10" and "-inf" as text,
  // while ".5" and "1e3" become numbers; "1e999" overflows, sets errno and stays text.
  if (errno == 0 && *end == '\0' && numeric_start && s.find_first_of("xXnN") == std::string::npos) {
    return d;
  }
  return s;
}

Result<json> Convert(const YAML::Node& node, int depth) {
  // Bounds the recursion, one level for each nested list or mapping, with the root at depth 0.
  if (depth > kMaxYamlDepth) return Error("nesting deeper than " + std::to_string(kMaxYamlDepth));
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      // yaml-cpp gives quoted scalars the tag "!", so "7000" in quotes skips the typing and stays
      // text.
      return node.Tag() == "!" ? json(node.Scalar()) : PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) {
        auto v = Convert(item, depth + 1);
        if (!v.ok()) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return Error("mapping keys must be scalars");
        auto v = Convert(kv.second, depth + 1);
        if (!v.ok()) return v;
        // Keys are not typed, since JSON keys are strings: the key 7000 is stored as "7000".
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return json(nullptr);
}

// Decodes `j` into a record, naming `where` in the error.
template <typename T>
Status Decode(const json& j, const std::string& where, T& out) {
  // A missing section is no error and leaves `out` with the defaults it came with.
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) return Error(where + ": expected a mapping");
  try {
    // The record's conversion throws on a wrong type, such as a text where a number belongs; the
    // catch turns that into an error with the key's path.
    j.get_to(out);
  } catch (const std::exception& e) {
    return Error(where + ": " + e.what());
  }
  return Status::Ok();
}

Result<std::string> Text(const json& j, const std::string& where, bool required) {
  if (j.is_null()) {
    if (required) return Error(where + ": missing");
    return std::string();
  }
  if (j.is_string()) {
    if (required && j.get<std::string>().empty()) return Error(where + ": empty");
    return j.get<std::string>();
  }
  // An unquoted token of digits has already become a number, so it is written back as text: 12345
  // gives "12345". The original spelling is lost, 1.50 gives "1.5", so a text that must survive
  // exactly needs quotes.
  if (j.is_number() || j.is_boolean()) return j.dump();
  return Error(where + ": expected a text");
}

Result<int64_t> Integer(const json& j, const std::string& where, int64_t fallback, int64_t min,
                        int64_t max) {
  if (j.is_null()) return fallback;
  if (!j.is_number_integer()) return Error(where + ": expected an integer");
  // Must come before the conversion below, where an unsigned value above the int64 maximum would
  // turn negative. Numbers parsed from JSON text are unsigned when not negative, so a status of
  // 700 sent that way fails here, while the same number from YAML is signed and fails the range
  // check.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(max)) {
    return Error(where + ": must be at most " + std::to_string(max));
  }
  int64_t v = j.get<int64_t>();
  if (v < min || v > max) {
    return Error(where + ": must be between " + std::to_string(min) + " and " +
                 std::to_string(max));
  }
  return v;
}

// Returns a reference into `j`, or to one shared null when the key is absent or `j` is no mapping,
// so `j` must outlive the result. This lets lookups be chained without checks in between: a field
// of a missing section is simply null.
const json& Field(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Needs sc.plans to be filled already, because each account must name a plan from it.
Status ParseAccounts(const json& list, Scenario& sc) {
  if (list.is_null()) return Status::Ok();
  if (!list.is_array()) return Error("accounts: expected a list");
  std::set<std::string> emails;
  for (size_t i = 0; i < list.size(); i++) {
    const json& a = list[i];
    std::string where = "accounts[" + std::to_string(i) + "]";
    if (!a.is_object()) return Error(where + ": expected a mapping");
    Account acc;
    auto email = Text(Field(a, "email"), where + ".email", true);
    if (!email.ok()) return email.error();
    acc.email = *email;
    if (!emails.insert(acc.email).second) return Error(where + ": duplicate email " + acc.email);
    auto token = Text(Field(a, "token"), where + ".token", true);
    if (!token.ok()) return token.error();
    acc.token = *token;
    auto plan = Text(Field(a, "plan"), where + ".plan", true);
    if (!plan.ok()) return plan.error();
    acc.plan = *plan;
    if (!sc.plans.contains(acc.plan)) return Error(where + ": unknown plan \"" + acc.plan + "\"");
    if (Status s = Decode(Field(a, "balance"), where + ".balance", acc.balance); !s.ok()) return s;
    // The record may set its own e-mail and plan name; only empty ones are filled in from the
    // account.
    if (acc.balance.Email.empty()) acc.balance.Email = acc.email;
    if (acc.balance.PlanName.empty()) acc.balance.PlanName = acc.plan;
    const json& agents = Field(a, "agents");
    if (!agents.is_null() && !agents.is_object())
      return Error(where + ".agents: expected a mapping");
    if (agents.is_object()) {
      for (const auto& [name, record] : agents.items()) {
        console::Agent agent;
        if (Status s = Decode(record, where + ".agents." + name, agent); !s.ok()) return s;
        // The mapping key serves as the name unless the record gives one; the agent is filed under
        // the key in either case.
        if (agent.Name.empty()) agent.Name = name;
        if (agent.Email.empty()) agent.Email = acc.email;
        acc.agents.emplace(name, std::move(agent));
      }
    }
    sc.accounts.push_back(std::move(acc));
  }
  return Status::Ok();
}

Status ParseDownload(const json& d, const std::string& base_dir, Scenario& sc) {
  if (d.is_null()) return Status::Ok();
  if (!d.is_object()) return Error("download: expected a mapping");
  const json& version = Field(d, "version");
  if (!version.is_null() && !version.is_object())
    return Error("download.version: expected a mapping");
  auto v = Text(Field(version, "version"), "download.version.version", false);
  if (!v.ok()) return v.error();
  auto sha = Text(Field(version, "git_sha"), "download.version.git_sha", false);
  if (!sha.ok()) return sha.error();
  sc.download.version = *v;
  sc.download.git_sha = *sha;
  auto dir = Text(Field(d, "dir"), "download.dir", false);
  if (!dir.ok()) return dir.error();
  if (!dir->empty()) {
    fs::path p(*dir);
    // Relative to the base directory, not to where the process was started.
    if (p.is_relative()) p = fs::path(base_dir) / p;
    std::error_code ec;
    if (!fs::is_directory(p, ec))
      return Error("download.dir: " + p.string() + " is not a directory");
    // Stored absolute and without dot segments: "/srv/a/../files" becomes "/srv/files". A later
    // change of the working directory then has no effect on it.
    sc.download.dir = fs::absolute(p).lexically_normal().string();
  }
  return Status::Ok();
}

}  // namespace

// yaml-cpp reports bad syntax by throwing; the exception ends here and becomes an error that
// starts with "yaml: ".
Result<json> YamlToJson(std::string_view yaml_text) {
  try {
    return Convert(YAML::Load(std::string(yaml_text)), 0);
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

// An entry needs only a path: {path: /geo} gives status 500, no delay and no cut. One bad entry
// rejects the whole list.
Result<std::vector<Fault>> ParseFaults(const json& j) {
  std::vector<Fault> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Error("faults: expected a list");
  for (size_t i = 0; i < j.size(); i++) {
    std::string where = "faults[" + std::to_string(i) + "]";
    const json& f = j[i];
    if (!f.is_object()) return Error(where + ": expected a mapping");
    Fault fault;
    auto path = Text(Field(f, "path"), where + ".path", true);
    if (!path.ok()) return path.error();
    // Text was called with `required`, so the path has at least one character to look at.
    if ((*path)[0] != '/') return Error(where + ".path: must start with /");
    fault.path = *path;
    auto status = Integer(Field(f, "status"), where + ".status", 500, 100, 599);
    if (!status.ok()) return status.error();
    fault.status = static_cast<int>(*status);
    auto body = Text(Field(f, "body"), where + ".body", false);
    if (!body.ok()) return body.error();
    fault.body = *body;
    auto type = Text(Field(f, "content_type"), where + ".content_type", false);
    if (!type.ok()) return type.error();
    if (!type->empty()) fault.content_type = *type;
    // The value ends up in a response header, where a line break would start a new header.
    if (fault.content_type.find_first_of("\r\n") != std::string::npos) {
      return Error(where + ".content_type: must be one line");
    }
    auto delay = Integer(Field(f, "delay_ms"), where + ".delay_ms", 0, 0, kMaxFaultDelayMs);
    if (!delay.ok()) return delay.error();
    fault.delay_ms = *delay;
    const json& cut = Field(f, "cut_after_bytes");
    // Kept apart from the integer's fallback so that an absent key leaves the field unset, while
    // an explicit 0 means a cut before the first body byte.
    if (!cut.is_null()) {
      auto bytes = Integer(cut, where + ".cut_after_bytes", 0, 0, INT64_MAX);
      if (!bytes.ok()) return bytes.error();
      fault.cut_after_bytes = *bytes;
    }
    out.push_back(std::move(fault));
  }
  return out;
}

Result<Scenario> ParseScenario(std::string_view yaml_text, const std::string& base_dir) {
  auto root = YamlToJson(yaml_text);
  if (!root.ok()) return root.error();
  if (!root->is_object()) return Error("the scenario must be a YAML mapping");
  const json& j = *root;
  Scenario sc;

  const json& auth = Field(j, "auth");
  // The default is 300 seconds; the limits are one second and 365 days, or 31,536,000 seconds.
  auto window = Integer(Field(auth, "timestamp_window"), "auth.timestamp_window", 300, 1,
                        int64_t{365} * 86400);
  if (!window.ok()) return window.error();
  sc.auth.timestamp_window_seconds = *window;
  auto skew = Integer(Field(auth, "otp_skew"), "auth.otp_skew", 1, 0, kMaxOtpSkew);
  if (!skew.ok()) return skew.error();
  sc.auth.otp_skew_periods = *skew;

  const json& plans = Field(j, "plans");
  if (!plans.is_null() && !plans.is_object()) return Error("plans: expected a mapping");
  if (plans.is_object()) {
    for (const auto& [name, record] : plans.items()) {
      console::Plan plan;
      if (Status s = Decode(record, "plans." + name, plan); !s.ok()) return s.error();
      if (plan.Name.empty()) plan.Name = name;
      sc.plans.emplace(name, std::move(plan));
    }
  }
  if (Status s = Decode(Field(j, "unregistered_plan"), "unregistered_plan", sc.unregistered_plan);
      !s.ok()) {
    return s.error();
  }
  if (sc.unregistered_plan.Name.empty()) sc.unregistered_plan.Name = "unregistered";
  if (Status s = ParseAccounts(Field(j, "accounts"), sc); !s.ok()) return s.error();

  const json& zones = Field(j, "zones");
  if (!zones.is_null() && !zones.is_array()) return Error("zones: expected a list");
  std::set<std::string> zone_names;
  // A missing section is null here, and the is_array test skips the loop for it.
  for (size_t i = 0; zones.is_array() && i < zones.size(); i++) {
    console::Zone zone;
    std::string where = "zones[" + std::to_string(i) + "]";
    if (Status s = Decode(zones[i], where, zone); !s.ok()) return s.error();
    // Also catches a null list entry, which Decode accepts without filling in anything.
    if (zone.Name.empty()) return Error(where + ".name: missing");
    zone_names.insert(zone.Name);
    sc.zones.push_back(std::move(zone));
  }

  const json& servers = Field(j, "servers");
  if (!servers.is_null() && !servers.is_object()) return Error("servers: expected a mapping");
  if (servers.is_object()) {
    for (const auto& [zone, record] : servers.items()) {
      // The key of a server record is its zone, so a misspelt zone fails at start-up and not as a
      // missing server later.
      if (!zone_names.contains(zone)) return Error("servers." + zone + ": no zone named " + zone);
      console::Server server;
      if (Status s = Decode(record, "servers." + zone, server); !s.ok()) return s.error();
      if (server.Zone.empty()) server.Zone = zone;
      sc.servers.emplace(zone, std::move(server));
    }
  }

  const json& geo = Field(j, "geolocation");
  if (!geo.is_null() && !geo.is_object()) return Error("geolocation: expected a mapping");
  if (geo.is_object()) sc.geolocation = geo;

  if (Status s = ParseDownload(Field(j, "download"), base_dir, sc); !s.ok()) return s.error();
  auto faults = ParseFaults(Field(j, "faults"));
  if (!faults.ok()) return faults.error();
  sc.faults = std::move(*faults);
  return sc;
}

Result<Scenario> LoadScenario(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Error(ec.message());
  // Checked before reading, so an oversized file is not loaded into memory; exactly 1,048,576
  // bytes still pass.
  if (size > kMaxScenarioBytes) return Error("file larger than 1 MiB");
  std::ifstream in(path);
  if (!in) return Error("cannot open the file");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("cannot read the file");
  // Made absolute first: the parent of a bare "scenario.yaml" would be an empty path, whereas now
  // it is the working directory. An empty file gets this far and is refused by ParseScenario,
  // because it yields null and not a mapping.
  return ParseScenario(text.str(), fs::absolute(fs::path(path)).parent_path().string());
}

}  // namespace ph::devstack
