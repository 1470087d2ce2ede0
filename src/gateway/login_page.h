#pragma once

// The pages the login guard serves, rendered from templates compiled into the binary. Every value
// put into a page is HTML-escaped.

#include <string>
#include <string_view>

namespace ph::gateway {

// Values of the login page.
struct LoginPageValues {
  bool invalid_credentials = false;  // show "Invalid login credentials."
  bool otp_enabled = false;          // the password field asks for "password + otp"
  std::string redirect_url_value;    // Base64 of the page to return to after the login
};

// The login page "Authentication Required" with its form (POSTed to the page's own URL).
std::string RenderLoginPage(const LoginPageValues& values);

// The page served on sign-out: sends the browser to "/" at once.
std::string RenderSignOutPage();

// Escapes &, <, >, " and ' for text and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace ph::gateway
