#pragma once

// The header-rule language of endpoints: a table from header name to a rule value that the
// reverse proxy applies to every request it forwards (global rules first, then the endpoint's).
//
//   "_EMPTY_"             the header is sent with one empty value
//   "_DELETE_"            the header is removed
//   "_COOKIE_ADD_<v>"     a cookie <name>=<v> is added (marker in any letter case)
//   "_COOKIE_DELETE_..."  nothing changes (marker in any letter case); so does "_COOKIE_EMPTY_..."
//   anything else         the header is set to the value as written
//
// A rule named "host" also sets the Host the local service sees. Rules for X-Real-Ip and
// X-Forwarded-For are ignored: those carry the client's address and belong to the edge.

#include <map>
#include <string>
#include <string_view>

#include "http/server.h"

namespace ph::gateway {

using HeaderRules = std::map<std::string, std::string>;

enum class HeaderAction { kSet, kEmpty, kDelete, kCookieAdd, kCookieIgnore };

// The action of a rule value (trimmed of surrounding white space first).
HeaderAction getHeaderAction(std::string_view value);

// "content-type" -> "Content-Type"; a name with a character outside a header token is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Applies `rules` to `request` (its headers and, for "host", its Host).
void UpdateHeaders(http::Request& request, const HeaderRules& rules);

}  // namespace ph::gateway
