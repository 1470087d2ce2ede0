/*
 * Puts a login page and a signed session cookie in front of a handler. MiddlewareAuthPage settles
 * the settings, signing key and session lifetime once in an AuthPageLayer, which requests then
 * share read-only. ServeAuthPage looks at the sign-out path first, then the cookie, then
 * credentials from the form or a header. A valid cookie leads on to the next handler; valid
 * credentials normally earn a cookie and a redirect, so the browser returns with the cookie. The
 * token carries its own expiry, so the layer keeps no list of sessions.
 */
#include "gateway/auth_page.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include "console/crypto.h"
#include "gateway/guards.h"
#include "gateway/jwt.h"
#include "gateway/login_page.h"
#include "gateway/request.h"
#include "net/encoding.h"

namespace ph::gateway {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Key of a guard whose settings give none: 21 characters of lower-case letters and digits.
constexpr size_t kGeneratedKeyLength = 21;
constexpr std::string_view kKeyAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<std::string> GenerateKey() {
  std::string key;
  // Rejection sampling keeps every character equally likely: 252 = 7 * 36.
  while (key.size() < kGeneratedKeyLength) {
    auto bytes = RandomBytes(32);
    if (!bytes.ok()) return bytes.error();
    for (unsigned char b : *bytes) {
      // Bytes 252 to 255 are dropped; they would map to 'a' to 'd' and give those an eighth chance
      // in 256 where the others have seven. The size test is repeated because 32 bytes usually
      // hold more than the 21 characters needed.
      if (b < 252 && key.size() < kGeneratedKeyLength) key += kKeyAlphabet[b % 36];
    }
  }
  return key;
}

// The Domain attribute, when `domain` can be one (a host name or an IPv4 address, no port);
// anything else is left out, so no request value can add attributes to the cookie.
std::string CookieDomain(std::string_view domain) {
  // The leading dot is optional in a cookie domain, so ".example.net" is treated as "example.net".
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty() || domain.size() > 255 || domain.back() == '.') return "";
  for (char c : domain) {
    // A colon fails here, so a host with a port, or an IPv6 address, gives no Domain attribute and
    // the browser keeps the cookie to the exact host.
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return "";
  }
  return std::string(domain);
}

std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // UTC, to match the literal "GMT" in the format.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The session cookie with `value`; expiring at `expires` (Unix seconds), or cleared without it.
std::string SessionCookie(std::string_view value, std::string_view configured_domain,
                          const http::Request& r, std::optional<int64_t> expires) {
  std::string line = std::string(kAuthCookieName) + "=" + std::string(value) + "; Path=/";
  // The configured domain wins over the request's host. Setting and clearing both go through this
  // function because a browser removes a cookie only when name, domain and path match those it was
  // stored with.
  std::string domain = CookieDomain(configured_domain.empty() ? r.host : configured_domain);
  if (!domain.empty()) line += "; Domain=" + domain;
  line += expires ? "; Expires=" + HttpDate(*expires) : "; Max-Age=0";
  line += "; HttpOnly";
  // Left off on plain HTTP, where a browser would not send a Secure cookie back.
  if (r.tls) line += "; Secure";
  line += "; SameSite=Lax";
  return line;
}

// State of one guarded route, filled before the handler is returned and constant from then on, so
// concurrent requests can read it without a lock. The key is the configured cookie secret or,
// without one, a generated key.
struct AuthPageLayer {
  console::AuthProviderAuthPageConfig settings;
  std::string key;
  Duration lifetime;
  http::Handler next;
  WallClock clock;
};

asio::awaitable<void> SendHtml(http::ResponseWriter& w, int status, std::string_view page) {
  (void)co_await w.Send(status, page, "text/html; charset=utf-8");
}

// An error answer: the text, never a credential, as plain text.
asio::awaitable<void> SendError(http::ResponseWriter& w, std::string_view text, int status = 500) {
  // Tells browsers to keep to the declared type and not guess HTML from the text.
  w.headers().Set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  (void)co_await w.Send(status, body);
}

// Adds a header and sends nothing, so it has to run before the caller writes its response.
void doSignOut(http::ResponseWriter& w, const http::Request& r, std::string_view cookie_domain) {
  w.headers().Add("Set-Cookie", SessionCookie("", cookie_domain, r, std::nullopt));
}

// Answers 200 even after wrong credentials; the flag changes the page, not the status. The target
// travels as Base64, the form in which ServeAuthPage expects the redirectUrl field.
asio::awaitable<void> redirectToLoginPage(http::ResponseWriter& w, const AuthPageLayer& layer,
                                          bool invalid_credentials, std::string_view target) {
  LoginPageValues values;
  values.invalid_credentials = invalid_credentials;
  values.otp_enabled = layer.settings.OTP.Enabled;
  values.redirect_url_value = Base64Encode(target);
  const std::string page = RenderLoginPage(values);
  co_await SendHtml(w, 200, page);
}

// The layer is taken by value so that the coroutine frame owns a reference across its suspensions;
// ctx is a plain reference and must outlive the call.
asio::awaitable<void> ServeAuthPage(std::shared_ptr<const AuthPageLayer> layer,
                                    http::Context& ctx) {
  http::Request& r = ctx.request();
  http::ResponseWriter& w = ctx.response();
  const console::AuthProviderAuthPageConfig& settings = layer->settings;
  // One clock reading serves the whole request, so the cookie check, the one-time code and the new
  // token agree on the time.
  const auto now = layer->clock();

  // Comes before the cookie check, so signing out works with an expired cookie or none.
  if (r.path == kSignOutPath) {
    doSignOut(w, r, settings.Cookie.Domain);
    const std::string page = RenderSignOutPage();
    co_await SendHtml(w, 200, page);
    co_return;
  }

  // Refused unless a check below passes; wrong credentials say so where they are found.
  r.auth = http::AuthOutcome::kMissing;
  if (auto cookie = GetCookie(r, kAuthCookieName)) {
    if (isValidToken(*cookie, layer->key, now)) {
      r.auth = http::AuthOutcome::kPassed;
      // Both headers are meant for this guard and are removed so that the next handler does not
      // see the credentials.
      DelHeader(kAuthHeader, r);
      DelHeader(kNoAuthCookieHeader, r);
      co_await layer->next(ctx);
      co_return;
    }
    // Clearing the rejected cookie matters: while the browser keeps sending it, each request ends
    // here and the credential checks further down are not reached.
    doSignOut(w, r, settings.Cookie.Domain);
    co_await redirectToLoginPage(w, *layer, false, "/");
    co_return;
  }

  // By default the user lands on the page first asked for, query included; a redirectUrl in the
  // form replaces it.
  std::string target = r.path;
  if (!r.raw_query.empty()) target += "?" + r.raw_query;

  auto body = co_await ctx.ReadBody(kMaxLoginBodyBytes);
  if (!body.ok()) {
    // A form over the cap is the client's doing: 413, as any server says it.
    const bool too_large = body.error().message == http::kBodyTooLargeMessage;
    co_await SendError(w, body.error().message, too_large ? 413 : 500);
    co_return;
  }
  // The body has been consumed, so the request is rewritten as an empty one. Otherwise the next
  // handler would be told of bytes that can no longer be read.
  if (r.chunked || r.content_length.value_or(0) > 0) {
    r.chunked = false;
    r.headers.Del("Transfer-Encoding");
    r.headers.Set("Content-Length", "0");
  }
  r.content_length = 0;
  auto form = ParseForm(*body);
  if (!form.ok()) {
    co_await SendError(w, form.error().message);
    co_return;
  }

  std::string username;
  std::string password;
  // The password field is read only when the username field is present.
  if (auto u = FormValue(*form, "phx-username")) {
    username = *u;
    password = FormValue(*form, "phx-password").value_or("");
  }
  // The header is a fallback for a form that gave neither part. With just one part filled in, the
  // header is ignored and the login page comes back.
  if (username.empty() && password.empty()) {
    std::vector<std::string> values = GetHeaderValues(kAuthHeader, r);
    if (!values.empty() && !values.front().empty()) {
      if (auto c = ParseAuth(values.front())) {
        username = std::move(c->username);
        password = std::move(c->password);
      }
    }
  }
  if (auto redirect = FormValue(*form, "redirectUrl")) {
    auto decoded = Base64Decode(*redirect);
    // On a decoding error the message is logged and the originally requested path stays the
    // target.
    if (decoded.ok()) {
      target = std::move(*decoded);
    } else {
      std::printf("[native-login] error on decoding base64 input: %s\n",
                  decoded.error().message.c_str());
      std::fflush(stdout);
    }
  }
  // Applied to the request's own path as well as the decoded field, since either may start with
  // "//".
  target = SafeRedirectTarget(target);

  // Counts as not logged in rather than as a failed login: the outcome stays kMissing and the page
  // shows no error.
  if (username.empty() || password.empty()) {
    co_await redirectToLoginPage(w, *layer, false, target);
    co_return;
  }
  // Every check runs, so the time taken does not tell which part was wrong.
  bool user_ok = SecretEquals(username, settings.Username);
  // With one-time codes on, the password field holds the password directly followed by the code.
  bool password_ok = settings.OTP.Enabled ? isValidOTP(password, settings, now)
                                          : SecretEquals(password, settings.Password);
  if (!user_ok || !password_ok) {
    r.auth = http::AuthOutcome::kFailed;
    co_await redirectToLoginPage(w, *layer, true, target);
    co_return;
  }
  r.auth = http::AuthOutcome::kPassed;

  std::vector<std::string> no_cookie = GetHeaderValues(kNoAuthCookieHeader, r);
  // For clients that send credentials with the request and want the answer at once: no cookie, no
  // redirect. Just the first header value counts, and it must be exactly "true".
  if (!no_cookie.empty() && no_cookie.front() == "true") {
    DelHeader(kAuthHeader, r);
    DelHeader(kNoAuthCookieHeader, r);
    co_await layer->next(ctx);
    co_return;
  }

  auto token = generateAuthToken(layer->lifetime, layer->key, now);
  if (!token.ok()) {
    co_await SendError(w, token.error().message);
    co_return;
  }
  // Uses the same clock reading and lifetime as the token, so cookie and token end in the same
  // second.
  int64_t expires =
      UnixSeconds(now) + std::chrono::duration_cast<std::chrono::seconds>(layer->lifetime).count();
  w.headers().Add("Set-Cookie", SessionCookie(*token, settings.Cookie.Domain, r, expires));
  // The 303 status below makes the browser fetch the target with GET, so the login form is not
  // posted again.
  w.headers().Set("Location", target);
  w.headers().Set("Content-Length", "0");
  (void)co_await w.WriteHeader(303);
}

}  // namespace

// Builds the guard once; the returned handler starts a ServeAuthPage coroutine per request. An
// empty clock means system time, and passing another lets a caller control expiry and one-time
// codes.
http::Handler MiddlewareAuthPage(const console::AuthProviderAuthPageConfig& settings,
                                 http::Handler next, WallClock clock) {
  auto layer = std::make_shared<AuthPageLayer>();
  layer->settings = settings;
  layer->lifetime = SessionLifetime(settings.Cookie.Validity);
  layer->next = std::move(next);
  layer->clock =
      clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); });
  layer->key = settings.Cookie.Secret;
  // A generated key lives as long as this layer. Building the guard again draws a new one, and
  // cookies signed with the old key then lead back to the login page.
  if (layer->key.empty()) {
    auto key = GenerateKey();
    if (!key.ok()) {
      // Without a key no session can be signed, so a substitute handler is returned and the next
      // handler is not handed to it.
      return MiddlewareAuthHandlerNotAvailable("auth_page",
                                               "no signing key: " + key.error().message);
    }
    layer->key = std::move(*key);
  }
  std::shared_ptr<const AuthPageLayer> shared = std::move(layer);
  return [shared](http::Context& ctx) { return ServeAuthPage(shared, ctx); };
}

// The inverse of ParseAuth: "u" and "p" become "u:p" and then "dTpw".
std::string SetAuth(std::string_view username, std::string_view password) {
  return Base64Encode(std::string(username) + ":" + std::string(password));
}

// Decodes the whole value, so no scheme word may stand in front. The split is at the first colon:
// "u:a:b" gives user "u" and password "a:b", which means a username cannot contain a colon.
std::optional<AuthCredentials> ParseAuth(std::string_view value) {
  auto decoded = Base64Decode(value);
  if (!decoded.ok()) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return AuthCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The validity claim is an absolute Unix time in seconds, with fractions of a second dropped from
// the lifetime. isValidToken reads the same two claims, so their names must change together.
Result<std::string> generateAuthToken(Duration lifetime, std::string_view key,
                                      std::chrono::system_clock::time_point now) {
  int64_t validity =
      UnixSeconds(now) + std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  json claims = {{"authorized", true}, {"validity", validity}};
  return SignHS256(claims, key);
}

// Accepts a token when VerifyHS256 passes it, "authorized" is the boolean true and "validity" lies
// strictly in the future. A token whose validity equals the current second is already expired.
bool isValidToken(std::string_view token, std::string_view key,
                  std::chrono::system_clock::time_point now) {
  const int64_t now_s = UnixSeconds(now);
  auto claims = VerifyHS256(token, key, now_s);
  if (!claims.ok()) return false;
  auto authorized = claims->find("authorized");
  if (authorized == claims->end() || !authorized->is_boolean() || !authorized->get<bool>()) {
    return false;
  }
  int64_t validity = 0;
  auto v = claims->find("validity");
  if (v != claims->end()) {
    if (v->is_number_integer()) {
      // Unsigned values above INT64_MAX are capped, as converting them would turn a far-off expiry
      // negative.
      validity = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)
                     ? INT64_MAX
                     : v->get<int64_t>();
    } else if (v->is_number_float()) {
      double d = v->get<double>();
      // Out of range (or NaN) counts as no validity at all.
      validity = d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
  }
  // A missing or non-numeric claim leaves 0, which is the year 1970 and so counts as expired.
  return validity > now_s;
}

// Checks a field made of the password and then the current code. With an 8-character password and
// 6 digits the field must be exactly 14 characters: the first 8 are compared with the password,
// the last 6 with the computed code.
bool isValidOTP(std::string_view password_field,
                const console::AuthProviderAuthPageConfig& settings,
                std::chrono::system_clock::time_point now) {
  const console::OTPAuthConfig& otp = settings.OTP;
  if (otp.Digits < 1 || otp.Digits > 10) return false;
  console::OtpHash hash;
  switch (otp.Algorithm) {
    case 0:
      hash = console::OtpHash::kSHA1;
      break;
    case 1:
      hash = console::OtpHash::kSHA256;
      break;
    case 2:
      hash = console::OtpHash::kSHA512;
      break;
    case 3:
      hash = console::OtpHash::kMD5;
      break;
    default:
      return false;
  }
  const std::string& password = settings.Password;
  const size_t digits = static_cast<size_t>(otp.Digits);
  // The exact length also makes both substr calls below stay within the field.
  if (password_field.size() != password.size() + digits) return false;

  // Secrets are often typed by hand, so outer whitespace is removed, letters are raised to the
  // Base32 alphabet and padding is added: 10 characters are filled with "=" to 16.
  std::string secret = otp.Secret;
  while (!secret.empty() && isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
  size_t lead = 0;
  while (lead < secret.size() && isspace(static_cast<unsigned char>(secret[lead]))) ++lead;
  secret.erase(0, lead);
  for (char& c : secret) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  while (secret.size() % 8 != 0) secret += '=';
  auto key = console::Base32Decode(secret);
  if (!key.ok()) return false;

  // A period beyond any sensible value is clamped; 0 means the usual 30 seconds.
  int64_t period = otp.Period == 0 ? 30
                   : otp.Period > uint64_t(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(otp.Period);
  // A single code is computed, that of the current period, so one from the period before or after
  // does not match.
  std::string code = console::Totp(*key, UnixSeconds(now), period, static_cast<int>(digits), hash);
  bool password_ok = SecretEquals(password_field.substr(0, password.size()), password);
  bool code_ok = SecretEquals(password_field.substr(password.size()), code);
  // Both comparisons have finished by now, so && cannot skip the second one.
  return password_ok && code_ok;
}

// Empty, unparsable, zero and negative values all give the default, so a session cannot be created
// already expired.
Duration SessionLifetime(std::string_view validity) {
  auto d = ParseDuration(validity);
  if (validity.empty() || !d.ok() || *d <= Duration::zero()) return kDefaultSessionLifetime;
  return *d;
}

std::string SafeRedirectTarget(std::string_view target) {
  // Only a path: "https://x", "//x" and "/\\x" (which browsers read as "//x") would leave the host.
  if (target.empty() || target.front() != '/') return "/";
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return "/";
  for (unsigned char c : target) {
    // Control characters, line breaks among them, have no place in the Location header this value
    // ends up in.
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(target);
}

}  // namespace ph::gateway
