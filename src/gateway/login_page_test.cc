/*
 * Renders both pages and searches the HTML for parts that must or must not be there, the login
 * page with both flags off and then on.
 */
#include "gateway/login_page.h"

#include <gtest/gtest.h>

namespace ph::gateway {
namespace {

TEST(LoginPageTest, RendersTheFormWithEscapedValues) {
  // All five escaped characters occur in this one input.
  EXPECT_EQ(HtmlEscape(R"(<a href="x">'&')"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;");
  std::string plain = RenderLoginPage({false, false, "L2E/Yj0x"});
  EXPECT_NE(plain.find("<title>Authentication Required</title>"), std::string::npos);
  EXPECT_NE(
      plain.find(R"(<input type="hidden" id="redirectUrl" name="redirectUrl" value="L2E/Yj0x">)"),
      std::string::npos);
  EXPECT_NE(plain.find(R"(name="phx-username")"), std::string::npos);
  EXPECT_NE(plain.find(R"(name="phx-password")"), std::string::npos);
  EXPECT_NE(plain.find("Log In"), std::string::npos);
  EXPECT_EQ(plain.find("Invalid login credentials."), std::string::npos);
  EXPECT_EQ(plain.find("password + otp"), std::string::npos);
  // No "{{" left means that each tag was consumed, including those around the hidden parts.
  EXPECT_EQ(plain.find("{{"), std::string::npos);

  // The value tries to close the attribute and open a script element; it must come out as entities
  // inside the quotes.
  std::string flagged = RenderLoginPage({true, true, "\"><script>"});
  EXPECT_NE(flagged.find("Invalid login credentials."), std::string::npos);
  EXPECT_NE(flagged.find(R"(placeholder="password + otp")"), std::string::npos);
  EXPECT_EQ(flagged.find("<script>"), std::string::npos);
  EXPECT_NE(flagged.find("value=\"&#34;&gt;&lt;script&gt;\""), std::string::npos);

  std::string out = RenderSignOutPage();
  EXPECT_NE(out.find("<title>Redirecting...</title>"), std::string::npos);
  EXPECT_NE(out.find(R"(If you are not redirected, <a href="/">follow this link.</a>)"),
            std::string::npos);
}

}  // namespace
}  // namespace ph::gateway
