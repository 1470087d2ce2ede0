#pragma once

// Access guards that answer for themselves: HTTP basic authentication, a shared access token, and
// the stand-in for a provider that cannot be used. Each passes a request on with the credentials
// it consumed removed, or answers it. Read-only after construction; serve any number of requests
// at once.

#include <string>

#include "http/server.h"

namespace ph::gateway {

// The name of the query key and of the header that carry an access token by default.
inline constexpr std::string_view kDefaultTokenKey = "phx-token";

// Accepts a request whose Authorization header carries Basic credentials equal to `username` and
// `password` and removes that header before `next`; otherwise answers 401 "401 Unauthorized" with
// a Basic challenge. A guard with neither a user name nor a password accepts nothing.
http::Handler MiddlewareBasicAuthentication(std::string username, std::string password,
                                            http::Handler next);

// Accepts a request whose query key `query_key` (exact name) or, failing that, whose header
// `header_name` (any letter case) carries `token`; removes both (any letter case; the rest of the
// query stays exactly as sent) before `next`. Otherwise answers 401 "401 Unauthorized". Empty
// key names mean "phx-token"; an empty `token` accepts nothing.
http::Handler MiddlewareAuthToken(std::string token, std::string query_key, std::string header_name,
                                  http::Handler next);

// Answers every request 500 "Problem with authentication handler, name:<name>, problem:<problem>".
http::Handler MiddlewareAuthHandlerNotAvailable(std::string provider_name, std::string problem);

}  // namespace ph::gateway
