#include "gateway/index_page.h"

#include <cctype>
#include <iostream>
#include <mutex>
#include <string_view>
#include <utility>

#include "gateway/login_page.h"

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

// U+1F535 (large blue circle) and U+1F512 (lock) in UTF-8.
constexpr std::string_view kEnabledSign = "\xF0\x9F\x94\xB5";
constexpr std::string_view kAuthSign = "\xF0\x9F\x94\x92";

constexpr std::string_view kAuthPageSignOut = "/phx_auth/sign_out";
constexpr std::string_view kOAuth2SignOut = "/oauth2/sign_out";

constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Endpoints</title>
<style>
body { margin: 20px 40px; font-family: Verdana, sans-serif; font-size: 16px; }
table { width: 100%; border-collapse: collapse; }
th { background-color: #212427; color: #ffffff; text-align: left; }
th, td { padding: 12px 15px; }
tbody tr:nth-child(even) { background-color: #f3f3f3; }
a { color: #06c; }
</style>
</head>
<body>
<table>
<thead>
<tr><th>Enabled</th><th>Name</th><th>Auth</th><th>WAN</th><th>LAN</th><th>Action</th></tr>
</thead>
<tbody>
)";

constexpr std::string_view kPageTail = R"(</tbody>
</table>
</body>
</html>
)";

// One row of the page.
struct IndexPage {
  bool Enabled = false;
  std::string Name;
  std::string Wan;  // full domain and prefix
  std::string WanURL;
  std::string Lan;
  bool AuthEnabled = false;
  std::string SignOut;  // empty when the guard has no sign-out path of ours
};

IndexPage MakeIndexPage(const std::string& name, const console::Endpoint& endpoint,
                        const AuthProviderTable& providers) {
  IndexPage page;
  page.Enabled = endpoint.Enabled;
  page.Name = name;
  page.Wan = endpoint.GetFullDomain() + endpoint.wan.Prefix;
  page.WanURL = "https://" + page.Wan;
  page.Lan = endpoint.lan.Address;
  page.AuthEnabled = endpoint.wan.AuthEnabled;
  if (!page.AuthEnabled) return page;
  auto provider = providers.find(endpoint.wan.AuthProviderName);
  if (provider == providers.end() || provider->second == nullptr) return page;
  std::string_view path;
  if (provider->second->Provider == "auth_page") {
    path = kAuthPageSignOut;
  } else if (provider->second->Provider == "oauth2_proxy") {
    path = kOAuth2SignOut;  // the proxy's own prefix does not change it
  } else {
    return page;
  }
  std::string_view base = page.Wan;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  page.SignOut = "https://" + std::string(base) + std::string(path);
  return page;
}

// `url` when it cannot run script in the page: no scheme, or one of the schemes an endpoint's
// addresses use. Anything else ("javascript:", "data:") becomes "#". The scheme is read as
// browsers read it: blanks and controls before the URL and tabs and line ends inside it are
// dropped, so they cannot hide one.
std::string SafeHref(std::string_view url) {
  static constexpr std::string_view kAllowed[] = {"http", "https", "file", "tcp",
                                                  "ftp",  "ws",    "wss"};
  std::string scheme;
  bool leading = true;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r' || (leading && u <= ' ')) continue;
    leading = false;
    if (c == ':' && !scheme.empty()) {
      for (std::string_view allowed : kAllowed) {
        if (scheme == allowed) return std::string(url);
      }
      return "#";
    }
    bool scheme_char = std::isalpha(u) ||
                       (!scheme.empty() && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) break;  // a relative address
    scheme += static_cast<char>(std::tolower(u));
  }
  return std::string(url);
}

std::string Link(std::string_view href, std::string_view text) {
  return "<a href=\"" + HtmlEscape(SafeHref(href)) + "\">" + HtmlEscape(text) + "</a>";
}

void AppendRow(const IndexPage& page, std::string& out) {
  out += "<tr><td>";
  if (page.Enabled) out += kEnabledSign;
  out += "</td><td>" + HtmlEscape(page.Name) + "</td><td>";
  if (page.AuthEnabled) out += kAuthSign;
  out += "</td><td>" + Link(page.WanURL, page.Wan) + "</td><td>" + Link(page.Lan, page.Lan) +
         "</td><td>";
  // An empty sign-out address still shows the link (it leads back to the page itself).
  if (page.AuthEnabled) out += Link(page.SignOut, "Sign Out");
  out += "</td></tr>\n";
}

struct IndexPageState {
  EndpointTable endpoints;
  AuthProviderTable providers;
  std::once_flag generated;
  std::string data;
};

asio::awaitable<void> ServeIndexPage(std::shared_ptr<IndexPageState> state, http::Context& ctx) {
  std::call_once(state->generated, [&state] {
    state->data = generateHomePage(state->endpoints, state->providers);
    state->endpoints.clear();
    state->providers.clear();
  });
  Status sent = co_await ctx.response().Send(200, state->data, "text/html; charset=utf-8");
  if (!sent.ok()) {
    std::cout << "error on writing index page, error:" + sent.error().message + "\n" << std::flush;
  }
}

}  // namespace

std::string generateHomePage(const EndpointTable& endpoints, const AuthProviderTable& providers) {
  std::string out(kPageHead);
  // The table is ordered by name, so the rows come out in ascending order of name.
  for (const auto& [name, endpoint] : endpoints) {
    AppendRow(MakeIndexPage(name, endpoint, providers), out);
  }
  out += kPageTail;
  return out;
}

http::Handler IndexPageHandler(EndpointTable endpoints, AuthProviderTable providers) {
  auto state = std::make_shared<IndexPageState>();
  state->endpoints = std::move(endpoints);
  state->providers = std::move(providers);
  return [state](http::Context& ctx) { return ServeIndexPage(state, ctx); };
}

}  // namespace ph::gateway
