#pragma once

// `porthop publish`: one local http, https, file or tcp service on a free public host name, until
// the plan's time limit.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/free_tier.h"
#include "cli/runtime.h"
#include "net/duration.h"
#include "net/result.h"

namespace ph::cli {

// The command's argument and flags. `free_tier.local_url` is the argument as typed.
struct PublishOptions {
  agent::FreeTierOptions free_tier;
  bool inspect = false;  // accepted, without effect
};

// The `publish` handler; returns the exit status: 0 at the time limit, 1 after a failure printed
// on standard error.
int RunPublish(PublishOptions options, Runtime& runtime);

// The local URL checks: the trimmed text must parse as a URL with a scheme and a host or an
// absolute path ("file:///tmp" passes; "localhost:8080" and "http://" do not). Returns the
// trimmed text; errors are "error on parsing local url, error:<e>" and "invalid local address".
Result<std::string> ParseLocalUrl(std::string_view text);

// The run's time limit from the plan's text: 2 hours when it is empty or cannot be parsed; none
// (nullopt) when it is 0 or below. PORTHOP_TEST_PUBLISH_TIMEOUT (a duration text) replaces the
// plan's text for the end-to-end tests; it is a test hook, not a user setting.
std::optional<Duration> PublishTimeLimit(const std::string& plan_text);

}  // namespace ph::cli
