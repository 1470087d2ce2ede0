#pragma once

// The index page: an HTML table of the agent's endpoints with links to their public URLs and
// sign-out links for the guarded ones, served by an endpoint marked as the index page.

#include <map>
#include <memory>
#include <string>

#include "console/records.h"
#include "http/server.h"

namespace ph::gateway {

// The gateway's endpoint table, by endpoint name.
using EndpointTable = std::map<std::string, console::Endpoint>;
// The gateway's access-guard providers, by provider name.
using AuthProviderTable = std::map<std::string, std::shared_ptr<console::AuthConfig>>;

// The page: one row per endpoint (disabled ones included) in ascending order of name, with the
// columns "Enabled", "Name", "Auth", "WAN", "LAN", "Action". Every value from the tables is
// HTML-escaped, and a link whose address has a scheme other than http, https, file, ftp, ws or
// wss (a "javascript:" address, say) points to "#" instead.
std::string generateHomePage(const EndpointTable& endpoints, const AuthProviderTable& providers);

// Serves the page (200, "text/html; charset=utf-8") to every request. The page is generated on
// the first request, once even when several arrive together, and kept: it shows the tables as
// they were given here. A failed write is reported on standard output.
http::Handler IndexPageHandler(EndpointTable endpoints, AuthProviderTable providers);

}  // namespace ph::gateway
