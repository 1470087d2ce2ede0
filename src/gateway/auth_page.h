#pragma once

// The login-page guard: a browser without a valid session cookie gets an HTML login page; the
// right user name and password (followed by a one-time password when enabled) earn a signed
// session cookie and a redirect back to the page first asked for. Programs that keep no cookies
// send their credentials in a header on every request instead.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/records.h"
#include "http/server.h"
#include "net/duration.h"
#include "net/result.h"

namespace ph::gateway {

// The session cookie, the credential headers and the sign-out path.
inline constexpr std::string_view kAuthCookieName = "_phx_auth";
inline constexpr std::string_view kAuthHeader = "phx-authentication";
inline constexpr std::string_view kNoAuthCookieHeader = "phx-no-auth-cookie";
inline constexpr std::string_view kSignOutPath = "/phx_auth/sign_out";
// Session lifetime when the settings give none (or no valid positive one).
inline constexpr std::chrono::hours kDefaultSessionLifetime{24};
// 64 KiB: a login form is far smaller. Requests to a guarded endpoint without a session have
// their body read (and consumed) up to this size; a longer body is refused with 500.
inline constexpr size_t kMaxLoginBodyBytes = 64 * 1024;

// The wall clock of the guard; tests inject their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The guard in front of `next`. Without `Cookie.Secret` it signs sessions with a random key of
// its own, so sessions end when the guard is rebuilt. Read-only after construction.
http::Handler MiddlewareAuthPage(const console::AuthProviderAuthPageConfig& settings,
                                 http::Handler next, WallClock clock = {});

struct AuthCredentials {
  std::string username;
  std::string password;
};

// The "phx-authentication" value of a user name and password: Base64 (standard, padded) of
// "<username>:<password>".
std::string SetAuth(std::string_view username, std::string_view password);
// Its inverse: splits at the first colon; nothing when the value is not valid Base64 or holds no
// colon.
std::optional<AuthCredentials> ParseAuth(std::string_view value);

// The building blocks of the guard, pure functions of their inputs.

// A session token valid until now + lifetime (claims "authorized": true, "validity": Unix seconds).
Result<std::string> generateAuthToken(Duration lifetime, std::string_view key,
                                      std::chrono::system_clock::time_point now);
// True for an HS256 token signed with `key` whose "authorized" is true and whose "validity" is
// after `now`.
bool isValidToken(std::string_view token, std::string_view key,
                  std::chrono::system_clock::time_point now);
// True when `password_field` is `settings.Password` followed by the one-time password of the time
// step of `now` (RFC 6238 with the settings' digits, period, hash and Base32 secret). Compares in
// constant time. Digits outside 1..10 or an unknown hash accept nothing.
bool isValidOTP(std::string_view password_field,
                const console::AuthProviderAuthPageConfig& settings,
                std::chrono::system_clock::time_point now);

// The session lifetime of a `Cookie.Validity` text.
Duration SessionLifetime(std::string_view validity);
// Where to send the browser after the login: `target` when it is a path on this host, else "/".
std::string SafeRedirectTarget(std::string_view target);

}  // namespace ph::gateway
