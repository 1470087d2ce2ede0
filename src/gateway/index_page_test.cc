/*
 * Renders one fixed set of endpoints and providers with generateHomePage and searches the HTML
 * text for the expected fragments. Row cuts a single endpoint's row out of the page, so a check on
 * one endpoint cannot be satisfied by another's markup. One test builds its own table of LAN
 * addresses instead, and the last one compares what IndexPageHandler serves with a direct
 * rendering of equal tables.
 */
#include "gateway/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/test_util.h"

namespace ph::gateway {
namespace {

using testing::SendRequest;
using testing::ServerHarness;

constexpr std::string_view kBlueCircle = "\xF0\x9F\x94\xB5";
constexpr std::string_view kLock = "\xF0\x9F\x94\x92";

// The guard follows from `provider`: an empty name leaves AuthEnabled false and any other name
// sets it, whether or not the provider table knows that name.
console::Endpoint MakeEndpoint(bool enabled, std::string sub, std::string domain,
                               std::string prefix, std::string lan, std::string provider = "") {
  console::Endpoint e;
  e.Enabled = enabled;
  e.wan.SubDomain = std::move(sub);
  e.wan.Domain = std::move(domain);
  e.wan.Prefix = std::move(prefix);
  e.wan.AuthEnabled = !provider.empty();
  e.wan.AuthProviderName = std::move(provider);
  e.lan.Address = std::move(lan);
  return e;
}

std::shared_ptr<console::AuthConfig> Provider(std::string kind, console::json config = {}) {
  auto p = std::make_shared<console::AuthConfig>();
  p->Enabled = true;
  p->Provider = std::move(kind);
  // The default argument `{}` makes a null json, and in that case Config.values keeps what
  // AuthConfig gave it.
  if (!config.is_null()) p->Config.values = std::move(config);
  return p;
}

EndpointTable Endpoints() {
  return {
      {"web", MakeEndpoint(true, "www", "example.com", "/", "http://127.0.0.1:8080")},
      {"admin",
       MakeEndpoint(true, "app", "example.com", "/admin/", "http://127.0.0.1:9000", "login")},
      {"sso", MakeEndpoint(true, "@", "sso.example.net", "/", "https://10.0.0.2", "corp")},
      {"off", MakeEndpoint(false, "", "off.example.org", "/x", "file:///srv/share")},
      {"basic", MakeEndpoint(true, "b", "example.com", "/", "http://127.0.0.1:1", "pw")},
      {"orphan", MakeEndpoint(true, "o", "example.com", "/", "http://127.0.0.1:2", "gone")},
      {"<script>alert(1)</script>",
       MakeEndpoint(true, "\"><img src=x>", "example.com", "/", " JaVa\tScRiPt:alert(1)")},
  };
}

// "gone", the provider named by the "orphan" endpoint, has no entry here, so that row shows a
// guard whose provider cannot be looked up.
AuthProviderTable Providers() {
  return {
      {"login", Provider("auth_page")},
      {"corp", Provider("oauth2_proxy", {{"proxyPrefix", "/sso-custom"}})},
      {"pw", Provider("basic")},
  };
}

// The table row whose name cell holds `name` (escaped as the page shows it).
std::string Row(const std::string& page, const std::string& name) {
  // The name cell is found first, then the nearest "<tr>" before it and the first "</tr>" after
  // it. The result starts with "<tr>" and leaves out "</tr>". An unknown name gives an empty
  // string, in which no fragment is found, so a check that something is absent proves nothing
  // unless another check shows that the row exists.
  size_t cell = page.find("<td>" + name + "</td>");
  if (cell == std::string::npos) return "";
  size_t start = page.rfind("<tr>", cell);
  size_t end = page.find("</tr>", cell);
  return page.substr(start, end - start);
}

TEST(IndexPageTest, ListsEveryEndpointByNameWithItsLinks) {
  std::string page = generateHomePage(Endpoints(), Providers());

  EXPECT_NE(page.find("<th>Enabled</th><th>Name</th><th>Auth</th><th>WAN</th><th>LAN</th>"
                      "<th>Action</th>"),
            std::string::npos);
  for (std::string_view style :
       {"40px", "#212427", "#f3f3f3", "12px 15px", "Verdana", "16px", "#06c", "width: 100%"}) {
    EXPECT_NE(page.find(style), std::string::npos) << style;
  }

  // Ascending order of name.
  std::vector<size_t> positions;
  // The script name comes first both ways: '<' sorts before the letters in the table's raw names,
  // and the page shows that name in its escaped form.
  for (const char* name :
       {"&lt;script&gt;alert(1)&lt;/script&gt;", "admin", "basic", "off", "orphan", "sso", "web"}) {
    positions.push_back(page.find(std::string("<td>") + name + "</td>"));
    EXPECT_NE(positions.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

  // No provider was named for "web", so its row must have neither the lock nor a sign-out link.
  std::string web = Row(page, "web");
  EXPECT_NE(web.find(kBlueCircle), std::string::npos);
  EXPECT_EQ(web.find(kLock), std::string::npos);
  EXPECT_NE(web.find("<a href=\"https://www.example.com/\">www.example.com/</a>"),
            std::string::npos);
  EXPECT_NE(web.find("<a href=\"http://127.0.0.1:8080\">http://127.0.0.1:8080</a>"),
            std::string::npos);
  EXPECT_EQ(web.find("Sign Out"), std::string::npos);

  // A disabled endpoint loses the circle but keeps both links. Its empty subdomain leaves the
  // domain alone as the host, with no leading dot.
  std::string off = Row(page, "off");
  EXPECT_EQ(off.find(kBlueCircle), std::string::npos);
  EXPECT_NE(off.find("<a href=\"https://off.example.org/x\">"), std::string::npos);
  EXPECT_NE(off.find("<a href=\"file:///srv/share\">"), std::string::npos);

  std::string admin = Row(page, "admin");
  EXPECT_NE(admin.find(kLock), std::string::npos);
  // The sign-out path is appended to the endpoint's own prefix: "/admin/" gives
  // "/admin/phx_auth/sign_out", with a single slash at the join.
  EXPECT_NE(admin.find("<a href=\"https://app.example.com/admin/phx_auth/sign_out\">Sign Out</a>"),
            std::string::npos);

  // The fixed path, whatever the proxy's own prefix; "@" is the bare domain.
  EXPECT_NE(
      Row(page, "sso").find("<a href=\"https://sso.example.net/oauth2/sign_out\">Sign Out</a>"),
      std::string::npos);

  // Guards without a sign-out path of ours, or without a provider, still show the link.
  for (const char* name : {"basic", "orphan"}) {
    std::string row = Row(page, name);
    EXPECT_NE(row.find(kLock), std::string::npos) << name;
    EXPECT_NE(row.find("<a href=\"\">Sign Out</a>"), std::string::npos) << name;
  }
}

TEST(IndexPageTest, HostileValuesAreEscapedAndScriptLinksDisarmed) {
  std::string page = generateHomePage(Endpoints(), Providers());
  // The page must have no script or image tags of its own, since these two checks search all of it
  // and not just the hostile row.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  std::string row = Row(page, "&lt;script&gt;alert(1)&lt;/script&gt;");
  ASSERT_FALSE(row.empty());
  // The subdomain starts with a quote and a bracket, which would end the href attribute and the
  // tag if they reached the page unescaped.
  EXPECT_NE(row.find("https://&#34;&gt;&lt;img src=x&gt;.example.com/"), std::string::npos);
  // Only the address is replaced by "#"; the link text still shows the configured value. The
  // leading space, the tab and the mixed case must not hide the scheme.
  EXPECT_NE(row.find("<a href=\"#\"> JaVa\tScRiPt:alert(1)</a>"), std::string::npos);
}

TEST(IndexPageTest, LanLinksKeepOnlySchemesThatCannotRunScript) {
  struct Case {
    const char* lan;
    const char* href;  // as written into the page
  };
  // Browsers skip control characters and spaces in front of an address and drop tabs and newlines
  // inside it before they read the scheme. The spellings with \x01, \n and \t therefore still mean
  // "javascript:" and must end as "#".
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://10.0.0.2", "HTTPS://10.0.0.2"},
      {"tcp://127.0.0.1:22", "tcp://127.0.0.1:22"},
      {"file:///srv/share", "file:///srv/share"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},  // no scheme: a relative address
      {"/local/path", "/local/path"},
      {"javascript:alert(1)", "#"},
      {"\x01 javascript:alert(1)", "#"},
      {"java\nscr\tipt:alert(1)", "#"},
      {"data:text/html,<b>", "#"},
      {"vbscript:x", "#"},
  };
  EndpointTable endpoints;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index is part of the name, so each row can be matched to its case although the table
    // orders "e10" before "e2".
    endpoints["e" + std::to_string(i)] = MakeEndpoint(true, "", "example.com", "/", cases[i].lan);
  }
  std::string page = generateHomePage(endpoints, {});
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string row = Row(page, "e" + std::to_string(i));
    // The closing quote and bracket are part of the pattern, so the whole address must match and
    // not just its beginning.
    EXPECT_NE(row.find(std::string("<td><a href=\"") + cases[i].href + "\">"), std::string::npos)
        << cases[i].lan << "\n"
        << row;
  }
}

TEST(IndexPageTest, ServesTheGeneratedPage) {
  ServerHarness h(IndexPageHandler(Endpoints(), Providers()));
  const std::string expected = generateHomePage(Endpoints(), Providers());
  // Two different paths, one with a query, must get the same page, as the handler answers every
  // request alike.
  for (const char* path : {"/", "/any/path?x=1"}) {
    auto res = SendRequest("GET", h.url() + path);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(res->body, expected);
  }
}

}  // namespace
}  // namespace ph::gateway
