#pragma once

// The tunnel's authentication value: lower-case hex MD5 of the token followed by the timestamp in
// decimal. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph::devstack::tunnel {

inline constexpr std::string_view kErrAuthFailed = "authorization failed";
inline constexpr std::string_view kErrAuthTimeout = "authorization timeout";

// 32 lower-case hex digits.
std::string GetAuthKey(std::string_view token, int64_t timestamp);

// Checks `key` against the token (in constant time) and `timestamp` against `now` (Unix seconds,
// at most `window` seconds apart either way). Errors: kErrAuthTimeout, kErrAuthFailed.
Status VerifyAuthKey(std::string_view token, std::string_view key, int64_t timestamp, int64_t now,
                     int64_t window);

}  // namespace ph::devstack::tunnel
