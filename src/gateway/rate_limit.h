#pragma once

// The gateway's request-rate layer: requests per minute across every endpoint of the agent.

#include <chrono>
#include <memory>
#include <string>

#include "gateway/limiter.h"
#include "gateway/location.h"
#include "http/server.h"

namespace ph::gateway {

// Admits the request when `limiter` does (a null limiter admits everything); otherwise answers
// 429 "Too Many Requests" with the limit, the reset time (as an HTTP date, in UTC and in the
// agent's local zone) and the agent's addresses in the headers. Requests that later match no
// route also take a slot; requests an access guard refuses give theirs back when the edge named
// their client (EdgeClientAddress), so visitors without credentials cannot use up the plan's
// budget (where no client is known they still count, as the only brake on guessing).
http::Handler MiddlewareRateLimiter(http::Handler next, std::shared_ptr<RequestLimiter> limiter,
                                    AgentAddresses addresses);

// Limits failed authentications per client address (EdgeClientAddress; requests without one are
// not limited here) in front of an access guard: an address over the limit gets 429 "Too Many
// Requests" with Retry-After in seconds, without its credentials being checked, and each
// refusal of the guard for wrong credentials counts against it.
http::Handler MiddlewareAuthFailureLimit(std::shared_ptr<AuthFailureLimiter> limiter,
                                         http::Handler guard);

// "Tue, 15 Dec 2026 01:02:03 UTC", or the same in the local zone with its abbreviation.
std::string FormatResetTime(std::chrono::system_clock::time_point t, bool local);

}  // namespace ph::gateway
