#pragma once

// HS256 JSON Web Tokens (RFC 7519 in the compact form of RFC 7515), for the login session cookie.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph::gateway {

// header.claims.signature, each part base64url without padding; the header is
// {"alg":"HS256","typ":"JWT"} and the signature HMAC-SHA-256 over the first two parts with `key`.
std::string SignHS256(const nlohmann::json& claims, std::string_view key);

// The claims of `token` when it is well formed, its header names "HS256" (every other algorithm,
// "none" included, is refused), its signature matches `key` (compared in constant time), and its
// registered time claims hold at `now` (Unix seconds): "exp" after now, "nbf" and "iat" not after
// it. The claims must be a JSON object. Error texts never quote the token.
Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key, int64_t now);

// Base64url without padding (RFC 4648, section 5), and its strict inverse.
std::string Base64UrlEncode(std::string_view data);
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace ph::gateway
