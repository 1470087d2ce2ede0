#pragma once

// Settings of a quick publish: one local URL under a generated free-tier host name, with no
// endpoint defined in the console. One HTTP proxy carries a single synthetic endpoint through the
// plugin "http_phx", optionally behind a guard made from the command's flags.

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/plugin_config.h"
#include "console/records.h"
#include "net/result.h"

namespace ph::agent {

// Name of the guard in the provider table of a quick publish.
inline constexpr const char* kFreeTierAuthProvider = "user_auth";
// Bandwidth used when the plan's text is not one the parser accepts.
inline constexpr const char* kFreeTierFallbackBandwidth = "128KB";
// Query parameter and header that carry the token of the token guard.
inline constexpr const char* kFreeTierTokenKey = "phx-token";

// What the command line hands in.
struct FreeTierOptions {
  std::string local_url;
  bool insecure = false;
  std::vector<std::string> headers;  // "name=value" texts
  std::string token;
  std::string username;
  std::string password;
  bool basic_auth = false;
};

// The guard: the token guard when a token is given, else (user name and password both set after
// trimming blanks) basic authentication or the login page; null when none applies.
std::shared_ptr<console::AuthConfig> FreeTierGuard(const FreeTierOptions& options);

// Header rules from "name=value" texts, split at the first "=" and not trimmed; texts without
// "=" are ignored and later names replace earlier ones.
console::CustomStringMap FreeTierHeaderRules(const std::vector<std::string>& texts);

// The public host name: sub-domain, "free-tier", the server's worker and the base domain.
std::string FreeTierHostName(const console::Server& server, const std::string& sub_domain);

// Builds the settings from values already gathered (no I/O). An unusable bandwidth text prints
// the line "error on formatting bandwidth, switching to default bandwidth(128KB). error:<e>" on
// `out` (the command's error writer) and limits to 128KB; an empty text means no limit.
Result<BrzcConfig> BuildFreeTierConfig(const console::Server& server, const std::string& bandwidth,
                                       const FreeTierOptions& options,
                                       const std::string& sub_domain, Metas metas,
                                       std::ostream& out);

// Looks the public address up, gathers the login metadata (a failure there throws MetasError, see
// getMetas; the addresses found go to `learnt` when set) and builds the settings. Fails with
// "server details can not be empty" without a server, and with the geolocation lookup's or the
// encoder's error.
boost::asio::awaitable<Result<BrzcConfig>> GetBrzcConfigFreeTier(
    std::ostream* writer, std::string bandwidth, const console::Server* server,
    FreeTierOptions options, gateway::KnownAgentAddresses* learnt);

}  // namespace ph::agent
