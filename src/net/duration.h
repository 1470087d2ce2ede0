#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph {

using Duration = std::chrono::nanoseconds;

// Parses a duration text: an optional sign, then one or more decimal numbers (with an optional
// fraction), each followed by a unit "ns", "us" (or "µs"), "ms", "s", "m" or "h"; "0" alone is
// zero. Examples: "1h30m", "2.5s", "-1m". Overflow past the range of int64 nanoseconds is an error.
Result<Duration> ParseDuration(std::string_view text);

// The duration text of the environment variable `name`; `fallback` when it is unset, empty, not
// a duration or negative. For test hooks.
std::chrono::milliseconds DurationFromEnv(const char* name, std::chrono::milliseconds fallback);

// Formats a duration in its canonical text: "2h0m0s", "1m30s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace ph
