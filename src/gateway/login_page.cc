/*
 * Builds the login and sign-out pages by filling in templates held as string constants.
 * RenderLoginPage pairs the page's flags and texts with the names used in the template, and Render
 * walks the template once, copying plain text, dropping sections that are switched off and passing
 * each text through HtmlEscape. The input is only read and the result is a new string, so there is
 * no shared state and no order of calls to keep.
 */
#include "gateway/login_page.h"

#include <initializer_list>
#include <utility>

namespace ph::gateway {

namespace {

// The templates use {{name}} for an escaped value, {{#flag}}...{{/flag}} for a part shown when
// the flag is true and {{^flag}}...{{/flag}} for one shown when it is false. Sections do not nest.
constexpr std::string_view kLoginPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Authentication Required</title>
  <link rel="stylesheet" href="https://unpkg.com/@patternfly/patternfly@4.224.2/patternfly.min.css">
  <style>
    body { background-color: #151515; background-image: url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='120' height='120'%3E%3Cpath d='M0 60h120M60 0v120' stroke='%23222' stroke-width='1'/%3E%3Ccircle cx='60' cy='60' r='3' fill='%23333'/%3E%3C/svg%3E"); }
    .pf-c-login__container { grid-template-columns: minmax(auto, 34rem); justify-content: center; }
    .pf-c-login__main { background-color: #fff; }
    .phx-logo { width: 70px; height: 70px; }
    .phx-name { font-size: 21px; font-weight: 600; color: #fff; }
    .phx-tagline { font-size: 14px; color: #d2d2d2; }
  </style>
</head>
<body>
<div class="pf-c-login">
  <div class="pf-c-login__container">
    <header class="pf-c-login__header">
      <img class="phx-logo" alt="Porthop Logo" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 70 70'%3E%3Crect width='70' height='70' rx='14' fill='%230066cc'/%3E%3Cpath d='M18 50V20h18a10 10 0 0 1 0 20H26M44 50l8-10' stroke='%23fff' stroke-width='6' fill='none' stroke-linecap='round'/%3E%3C/svg%3E">
      <div class="phx-name">PORTHOP</div>
      <div class="phx-tagline">Access your local network from the internet</div>
    </header>
    <main class="pf-c-login__main">
      <header class="pf-c-login__main-header">
        <h1 class="pf-c-title pf-m-3xl">Authentication Required</h1>
        <p class="pf-c-login__main-header-desc">Enter your login credentials to complete the authentication process</p>
      </header>
      <div class="pf-c-login__main-body">
        <form class="pf-c-form" method="POST">
          <input type="hidden" id="{{redirectUrl}}" name="{{redirectUrl}}" value="{{redirectUrlValue}}">
          {{#InvalidCredentials}}<p class="pf-c-form__helper-text pf-m-error" id="phx-invalid-credentials">Invalid login credentials.</p>{{/InvalidCredentials}}
          <div class="pf-c-form__group">
            <label class="pf-c-form__label" for="{{phxUsername}}"><span class="pf-c-form__label-text">Username</span></label>
            <input class="pf-c-form-control" required type="text" id="{{phxUsername}}" name="{{phxUsername}}" autocomplete="username">
          </div>
          <div class="pf-c-form__group">
            <label class="pf-c-form__label" for="{{phxPassword}}"><span class="pf-c-form__label-text">Password</span></label>
            <input class="pf-c-form-control" required type="password" id="{{phxPassword}}" name="{{phxPassword}}" autocomplete="current-password"{{#OtpEnabled}} placeholder="password + otp"{{/OtpEnabled}}>
          </div>
          <div class="pf-c-form__group pf-m-action">
            <button class="pf-c-button pf-m-primary pf-m-block" type="submit">Log In</button>
          </div>
        </form>
      </div>
      <footer class="pf-c-login__main-footer"></footer>
    </main>
    <footer class="pf-c-login__footer">
      <ul class="pf-c-list pf-m-inline">
        <li><a href="#">Terms of use</a></li>
        <li><a href="#">Help</a></li>
        <li><a href="#">Privacy policy</a></li>
      </ul>
    </footer>
  </div>
</div>
</body>
</html>
)html";

// There are no placeholders here, so Render copies it unchanged. The meta refresh does the
// redirect where scripts are off, and the link serves where neither works.
constexpr std::string_view kSignOutPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta http-equiv="refresh" content="0; url=/">
  <title>Redirecting...</title>
  <script>window.location.href = "/";</script>
</head>
<body>If you are not redirected, <a href="/">follow this link.</a></body>
</html>
)html";

// Both lists and the views in them only borrow their data. The callers build the object inside the
// call to Render, so what it points to lives until Render returns; a stored Values could dangle.
struct Values {
  std::initializer_list<std::pair<std::string_view, bool>> flags;
  std::initializer_list<std::pair<std::string_view, std::string_view>> texts;
};

// Renders a template of the form described above. The templates are ours and well formed; an
// unknown name renders as nothing.
std::string Render(std::string_view tmpl, const Values& values) {
  // An unlisted flag counts as false: its {{#}} part is hidden and its {{^}} part is shown.
  auto flag = [&](std::string_view name) {
    for (const auto& [n, v] : values.flags) {
      if (n == name) return v;
    }
    return false;
  };
  std::string out;
  out.reserve(tmpl.size() + 256);
  bool skipping = false;
  while (!tmpl.empty()) {
    size_t open = tmpl.find("{{");
    // With no tag left, `open` is npos and substr takes the whole rest, so the tail is written
    // before the loop ends.
    if (!skipping) out += tmpl.substr(0, open);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) break;
    std::string_view tag = tmpl.substr(open + 2, close - open - 2);
    tmpl.remove_prefix(close + 2);
    if (tag.empty()) continue;
    if (tag[0] == '#' || tag[0] == '^') {
      // A `#` part is skipped when its flag is false (false != true) and a `^` part when it is
      // true (true != false); in the other two cases the text is kept.
      skipping = flag(tag.substr(1)) != (tag[0] == '#');
    } else if (tag[0] == '/') {
      // The name after the slash is not compared: the first closing tag ends the skipping, which
      // is why sections cannot nest.
      skipping = false;
    } else if (!skipping) {
      for (const auto& [n, v] : values.texts) {
        // The value goes to `out` and not back into the template, so a "{{" inside it is not taken
        // for a tag.
        if (n == tag) out += HtmlEscape(v);
      }
    }
  }
  return out;
}

}  // namespace

// Goes through the text once, byte by byte, so the & of an entity just written is not escaped
// again, while an "&amp;" in the input becomes "&amp;amp;". UTF-8 sequences pass unchanged, as
// none of their bytes equals one of the five characters.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderLoginPage(const LoginPageValues& values) {
  // The field names are values too, so a label's `for` and its input's id and name cannot drift
  // apart.
  return Render(kLoginPage, Values{
                                {{"InvalidCredentials", values.invalid_credentials},
                                 {"OtpEnabled", values.otp_enabled}},
                                {{"phxUsername", "phx-username"},
                                 {"phxPassword", "phx-password"},
                                 {"redirectUrl", "redirectUrl"},
                                 {"redirectUrlValue", values.redirect_url_value}},
                            });
}

std::string RenderSignOutPage() { return Render(kSignOutPage, Values{}); }

}  // namespace ph::gateway
