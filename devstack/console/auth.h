#pragma once

// The console's check of the "agent-auth" header: pure, from values to a verdict.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "console/client.h"
#include "devstack/console/scenario.h"
#include "net/time.h"

namespace ph::devstack {

// What a console call asks of the caller.
enum class AuthNeed {
  kHeader,         // a valid header (time and one-time password), any credentials
  kLogin,          // and e-mail + token of an account
  kLoginAndAgent,  // and an agent name
};

struct AuthVerdict {
  bool ok = false;
  std::string reason;                // short, for the 401 body; never contains the token
  console::AgentAuthHeader header;   // the decoded header when it decrypted
  const Account* account = nullptr;  // the matched account for kLogin and kLoginAndAgent
};

// Checks a header value (nullopt when the request had none) at `now`. The one-time password must
// equal the one generated at the header's own timestamp or up to `otp_skew_periods` periods
// either side of it; tokens compare in constant time.
AuthVerdict CheckAgentAuth(std::optional<std::string_view> header_value, Time now,
                           const AuthPolicy& policy, AuthNeed need,
                           const std::map<std::string, Account>& accounts);

// Compares two secrets in time independent of where they differ (and of their lengths).
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace ph::devstack
