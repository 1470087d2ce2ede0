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
// route also take a slot.
http::Handler MiddlewareRateLimiter(http::Handler next, std::shared_ptr<RequestLimiter> limiter,
                                    AgentAddresses addresses);

// "Tue, 15 Dec 2026 01:02:03 UTC", or the same in the local zone with its abbreviation.
std::string FormatResetTime(std::chrono::system_clock::time_point t, bool local);

}  // namespace ph::gateway
