#pragma once

// Request and response helpers shared by the access guards.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "net/result.h"

namespace ph::gateway {

// The values of the request header `name` (any letter case), in the order received; empty when
// the request has none.
std::vector<std::string> GetHeaderValues(std::string_view name, const http::Request& request);

// Removes every request header named `name` (any letter case).
void DelHeader(std::string_view name, http::Request& request);

// Removes every query piece whose key (decoded) equals `name` ignoring case, and rewrites the
// target; the other pieces stay exactly as sent, in their order.
void DelQuery(std::string_view name, http::Request& request);

// Writes `bytes` as (part of) the response body; a failed write is ignored (the connection is
// then closed by the server).
boost::asio::awaitable<void> WriteResponse(http::ResponseWriter& w, std::string_view bytes);

// Answers with `status` and a plain-text `body` of known length.
boost::asio::awaitable<void> WriteTextResponse(http::ResponseWriter& w, int status,
                                               std::string_view body);

// The value of the first cookie named `name` in the request's Cookie headers (surrounding double
// quotes removed), or nothing when there is none.
std::optional<std::string> GetCookie(const http::Request& request, std::string_view name);

// Parses URL-encoded form data strictly: a malformed percent escape or a ';' in a key is an
// error. Keys and values are decoded ('+' is a space); pairs with an empty key are skipped. The
// error texts never quote the input, which may hold a password.
Result<std::multimap<std::string, std::string>> ParseForm(std::string_view body);

// The first value of `key` in `form`, or nothing.
std::optional<std::string> FormValue(const std::multimap<std::string, std::string>& form,
                                     std::string_view key);

// The client's address as the tunnel's edge gave it: the X-Real-Ip of a plain-HTTP request, which
// the edge writes itself. Empty when unknown: over TLS that ends here the field is the client's
// own claim.
std::string_view EdgeClientAddress(const http::Request& request);

// Compares two secrets in time that depends only on their lengths.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace ph::gateway
