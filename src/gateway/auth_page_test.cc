/*
 * Tests the login guard at two levels. The pure helpers (tokens, one-time passwords, redirect
 * targets, lifetimes, credential headers) are called directly, several of them through tables of
 * cases at fixed times. The whole guard then runs in front of an echo service on loopback, where a
 * test posts the login form or sends credential headers, takes the cookie out of the answer and
 * sends it back. The guard takes its time from the fixture's clock, so a test moves that clock
 * before a request to reach an expiry or a new one-time-password step.
 */
#include "gateway/auth_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

#include "gateway/jwt.h"
#include "gateway/test_util.h"
#include "net/encoding.h"

namespace ph::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::EchoRequest;
using testing::Seen;
using testing::SendRequest;
using testing::ServerHarness;
using TimePoint = std::chrono::system_clock::time_point;

// The cookie tests write out dates that follow from this moment: one hour later is 23:13:20 the
// same day, and the default lifetime ends at 22:13:20 on 15 November.
constexpr int64_t kT = 1700000000;  // 2023-11-14 22:13:20 UTC
TimePoint At(int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

// A compact token with any header and claims, signed with HMAC over `md` (or unsigned).
std::string MakeToken(const json& header, const json& claims, std::string_view key,
                      const EVP_MD* md) {
  // The signature covers the encoded text of both segments with the dot between them, not the
  // JSON, so this exact string must be both signed and sent.
  std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  std::string signature;
  if (md) {
    // Large enough for the digest of any hash the library offers; the call reports the real size
    // in len, such as 32 bytes for SHA-256 and 64 for SHA-512.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    // The length is passed explicitly because a MAC is raw bytes and may hold zeros, which would
    // cut a C string short.
    signature.assign(reinterpret_cast<const char*>(mac), len);
  }
  // Without a hash the signature is empty and the token ends in a dot. It still has three
  // segments, so an unsigned token is refused for what it is and not for its shape.
  return input + "." + Base64UrlEncode(signature);
}

TEST(SessionTokenTest, OnlyUnexpiredHs256TokensOfTheKeyAreValid) {
  const json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  // Together with the hs256 header this forms an accepted token, so a refused case that changes
  // one thing in it shows that this one thing is enough for refusal.
  const json good = {{"authorized", true}, {"validity", kT + 60}};
  auto issued = generateAuthToken(1h, "k1", At(kT));
  ASSERT_TRUE(issued.ok());
  std::string tampered = *issued;
  {
    // Swaps the middle segment for one with a later validity and keeps the old signature. Both
    // dots stay in place: in "aa.bbb.cc" they are at 2 and 6, so 6 - 2 - 1 = 3 characters are
    // replaced from position 3.
    size_t d1 = tampered.find('.'), d2 = tampered.rfind('.');
    tampered.replace(d1 + 1, d2 - d1 - 1,
                     Base64UrlEncode(json{{"authorized", true}, {"validity", kT + 99999}}.dump()));
  }
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  // The edges are strict: a token issued at kT - 3600 for one hour has validity kT, which is not
  // after now, so it is refused just like "validity now". A fraction is fine, as kT + 1.5 is still
  // ahead. The exp and nbf cases keep a good validity, which shows that these standard claims are
  // checked as well when present.
  const Case cases[] = {
      {"issued", *issued, true},
      {"hand made", MakeToken(hs256, good, "k1", EVP_sha256()), true},
      {"validity as a number with a fraction",
       MakeToken(hs256, {{"authorized", true}, {"validity", kT + 0.5 + 1}}, "k1", EVP_sha256()),
       true},
      {"other key", *generateAuthToken(1h, "k2", At(kT)), false},
      {"issued long ago", *generateAuthToken(1h, "k1", At(kT - 3600)), false},
      {"tampered claims", tampered, false},
      {"alg none", MakeToken({{"alg", "none"}, {"typ", "JWT"}}, good, "k1", nullptr), false},
      {"alg none with a signature", MakeToken({{"alg", "none"}}, good, "k1", EVP_sha256()), false},
      {"HS512", MakeToken({{"alg", "HS512"}, {"typ", "JWT"}}, good, "k1", EVP_sha512()), false},
      {"alg missing", MakeToken({{"typ", "JWT"}}, good, "k1", EVP_sha256()), false},
      {"not authorized",
       MakeToken(hs256, {{"authorized", false}, {"validity", kT + 60}}, "k1", EVP_sha256()), false},
      {"authorized as text",
       MakeToken(hs256, {{"authorized", "true"}, {"validity", kT + 60}}, "k1", EVP_sha256()),
       false},
      {"no validity", MakeToken(hs256, {{"authorized", true}}, "k1", EVP_sha256()), false},
      {"validity now",
       MakeToken(hs256, {{"authorized", true}, {"validity", kT}}, "k1", EVP_sha256()), false},
      {"exp passed",
       MakeToken(hs256, {{"authorized", true}, {"validity", kT + 60}, {"exp", kT - 1}}, "k1",
                 EVP_sha256()),
       false},
      {"nbf ahead",
       MakeToken(hs256, {{"authorized", true}, {"validity", kT + 60}, {"nbf", kT + 1}}, "k1",
                 EVP_sha256()),
       false},
      {"exp not a number",
       MakeToken(hs256, {{"authorized", true}, {"validity", kT + 60}, {"exp", "later"}}, "k1",
                 EVP_sha256()),
       false},
      {"claims not an object", MakeToken(hs256, json::array({1}), "k1", EVP_sha256()), false},
      {"padded segments", *issued + "=", false},
      {"two segments", issued->substr(0, issued->rfind('.')), false},
      {"four segments", *issued + ".x", false},
      {"empty", "", false},
  };
  // The tokens are judged at one fixed moment with key "k1"; the case name is printed on failure
  // because a token alone would not tell which rule broke.
  for (const auto& c : cases) {
    EXPECT_EQ(isValidToken(c.token, "k1", At(kT)), c.valid) << c.name;
  }
  // Valid up to the last second of its lifetime.
  EXPECT_TRUE(isValidToken(*issued, "k1", At(kT + 3599)));
  // The token was issued at kT for 3600 seconds, so here its validity equals now and no longer
  // counts as after it.
  EXPECT_FALSE(isValidToken(*issued, "k1", At(kT + 3600)));
}

// The algorithm is a number: the cases below use 0 for SHA-1, 1 for SHA-256, 2 for SHA-512 and 3
// for MD5, and expect 4 to be refused. The password is fixed to "pw", so an accepted field is "pw"
// followed by the code.
console::AuthProviderAuthPageConfig OtpSettings(std::string secret, uint64_t algorithm,
                                                uint64_t digits, uint64_t period = 30) {
  console::AuthProviderAuthPageConfig s;
  s.Username = "alice";
  s.Password = "pw";
  s.OTP.Enabled = true;
  s.OTP.Secret = std::move(secret);
  s.OTP.Algorithm = algorithm;
  s.OTP.Digits = digits;
  s.OTP.Period = period;
  return s;
}

// RFC 6238 appendix B keys, in Base32.
constexpr const char* kSha1Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// A 32-byte key: 256 bits need 52 Base32 characters, and four padding signs fill the last group of
// eight. One case below passes the same key in lower case, with spaces around it and without
// padding.
constexpr const char* kSha256Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
// A 64-byte key: 512 bits need 103 characters and one padding sign. The two adjacent literals form
// one string.
constexpr const char* kSha512Secret =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3T"
    "QOJQGEZDGNA=";

TEST(OneTimePasswordTest, AcceptsThePasswordFollowedByTheCodeOfTheCurrentStepOnly) {
  struct Case {
    const char* name;
    console::AuthProviderAuthPageConfig settings;
    int64_t t;
    std::string field;
    bool valid;
  };
  // The step is the time divided by the period, rounded down: 59 / 30 gives 1, while 29 / 30 and
  // 59 / 60 both give 0, which is why 755224 is the "previous code" at 30 and the right code with
  // a period of 60. Six digits are the last six of the eight: 94287082 becomes 287082. Leading
  // zeros are kept, as in 07081804. Zero digits must be refused, because an empty code would let
  // the password alone pass.
  const Case cases[] = {
      // RFC 6238 appendix B, 8 digits.
      {"sha1 vector", OtpSettings(kSha1Secret, 0, 8), 59, "pw94287082", true},
      {"sha1 vector 2", OtpSettings(kSha1Secret, 0, 8), 1111111109, "pw07081804", true},
      {"sha256 vector", OtpSettings(kSha256Secret, 1, 8), 59, "pw46119246", true},
      {"sha512 vector", OtpSettings(kSha512Secret, 2, 8), 59, "pw90693936", true},
      {"md5", OtpSettings(kSha1Secret, 3, 8), 59, "pw78532013", true},
      // Window edges of a 30 s step with 6 digits: step 1 spans 30..59.
      {"first second of the step", OtpSettings(kSha1Secret, 0, 6), 30, "pw287082", true},
      {"last second of the step", OtpSettings(kSha1Secret, 0, 6), 59, "pw287082", true},
      {"one second before", OtpSettings(kSha1Secret, 0, 6), 29, "pw287082", false},
      {"one second after", OtpSettings(kSha1Secret, 0, 6), 60, "pw287082", false},
      {"previous code", OtpSettings(kSha1Secret, 0, 6), 30, "pw755224", false},
      {"period 0 means 30", OtpSettings(kSha1Secret, 0, 6, 0), 59, "pw287082", true},
      {"period 60", OtpSettings(kSha1Secret, 0, 6, 60), 59, "pw755224", true},
      {"secret in lower case with spaces, unpadded",
       OtpSettings(" gezdgnbvgy3tqojqgezdgnbvgy3tqojqgezdgnbvgy3tqojqgeza\t", 1, 8), 59,
       "pw46119246", true},
      {"wrong password", OtpSettings(kSha1Secret, 0, 6), 59, "px287082", false},
      {"password only", OtpSettings(kSha1Secret, 0, 6), 59, "pw", false},
      {"code only", OtpSettings(kSha1Secret, 0, 6), 59, "287082", false},
      {"extra character", OtpSettings(kSha1Secret, 0, 6), 59, "pw2870820", false},
      {"code of the wrong hash", OtpSettings(kSha1Secret, 1, 8), 59, "pw94287082", false},
      {"zero digits", OtpSettings(kSha1Secret, 0, 0), 59, "pw", false},
      {"eleven digits", OtpSettings(kSha1Secret, 0, 11), 59, "pw00094287082", false},
      {"unknown hash", OtpSettings(kSha1Secret, 4, 8), 59, "pw94287082", false},
      {"secret not base32", OtpSettings("GEDFLZLA0M0AOKQT", 0, 6), 59, "pw287082", false},
  };
  // Each case carries its own settings and time, so the outcome does not depend on the order of
  // the table.
  for (const auto& c : cases) {
    EXPECT_EQ(isValidOTP(c.field, c.settings, At(c.t)), c.valid) << c.name;
  }
}

TEST(AuthPageHelpersTest, RedirectTargetsStayOnTheHost) {
  struct Case {
    std::string in, want;
  };
  // A browser reads "//host" as another host, and "/\" in the same way, so a leading slash alone
  // is not enough. A line break could add a header of its own to the answer. A double slash
  // further in, as in "/a/b//c", does not change the host and is kept.
  const Case cases[] = {
      {"/app/x?b=1", "/app/x?b=1"},
      {"/", "/"},
      {"https://evil.example/", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"javascript:alert(1)", "/"},
      {"app/x", "/"},
      {"", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"/a/b//c", "/a/b//c"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeRedirectTarget(c.in), c.want) << c.in;
}

TEST(AuthPageHelpersTest, SessionLifetimeFallsBackToADay) {
  EXPECT_EQ(SessionLifetime("1h30m"), Duration(90min));
  EXPECT_EQ(SessionLifetime("45s"), Duration(45s));
  // Three ways to reach the default: text that is not a duration, a number without a unit, and a
  // well-formed duration that is zero or negative. A session that is already over when issued
  // would make every login useless.
  for (const char* text : {"", "forever", "10", "0s", "-1h"}) {
    EXPECT_EQ(SessionLifetime(text), Duration(24h)) << text;
  }
}

TEST(AuthPageHelpersTest, CredentialHeaderRoundTrips) {
  // The password holds a colon on purpose: "alice:p:w" splits at the first one, so the rest stays
  // whole as "p:w". A user name with a colon would not survive the round trip.
  EXPECT_EQ(SetAuth("alice", "p:w"), "YWxpY2U6cDp3");
  auto c = ParseAuth("YWxpY2U6cDp3");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->username, "alice");
  EXPECT_EQ(c->password, "p:w");
  // Valid Base64, so it is the missing colon that makes this fail; the next line fails one step
  // earlier, at the decoding.
  EXPECT_FALSE(ParseAuth(Base64Encode("no colon")).has_value());
  EXPECT_FALSE(ParseAuth("not base64!").has_value());
  // Two empty strings encode a lone colon, which still parses. Parsing does not judge the
  // credentials; the guard refuses this pair, as the header login test shows.
  c = ParseAuth(SetAuth("", ""));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->username, "");
}

// The guard in front of the echo service, on loopback, with a clock the test moves.
class AuthPageTest : public ::testing::Test {
 protected:
  // Sets no cookie secret, so each guard built from it signs with its own random key, and no
  // one-time password is asked for.
  static console::AuthProviderAuthPageConfig Plain() {
    console::AuthProviderAuthPageConfig s;
    s.Username = "alice";
    s.Password = "pw";
    s.Cookie.Validity = "1h";
    return s;
  }

  // The clock refers to the fixture and reads its time on each call, so a change to now_ applies
  // to a running guard. The handler must not outlive the fixture; the tests keep their servers as
  // locals, which end first.
  http::Handler Guard(const console::AuthProviderAuthPageConfig& s) {
    return MiddlewareAuthPage(s, EchoRequest, [this] { return At(now_.load()); });
  }

  // The redirect is passed in the form it is sent, normally Base64 of the target, so that a test
  // can also send a value that does not decode. Without one the field is left out altogether, not
  // sent empty.
  static std::string Form(std::string_view user, std::string_view password,
                          std::optional<std::string> redirect = {}) {
    std::string body =
        "phx-username=" + http::QueryEscape(user) + "&phx-password=" + http::QueryEscape(password);
    // The escaping matters for Base64 text: an unescaped "+" would be read as a space in a form
    // body.
    if (redirect) body += "&redirectUrl=" + http::QueryEscape(*redirect);
    return body;
  }

  static const http::Headers kForm;
  // Atomic, so that a server thread can read the time while the test sets it.
  std::atomic<int64_t> now_{kT};
};
const http::Headers AuthPageTest::kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// The login page comes with status 200, the same as a passed-on request, so the title is what
// tells them apart. A failed request gives false, so a test that asserts this may then use the
// response.
bool IsLoginPage(const Result<http::ClientResponse>& res) {
  return res.ok() && res->status_code == 200 &&
         res->body.find("<title>Authentication Required</title>") != std::string::npos;
}
// Also false when the request itself failed, so a false result means "no error shown" only once
// the response is known to be the login page.
bool ShowsError(const Result<http::ClientResponse>& res) {
  return res.ok() && res->body.find("Invalid login credentials.") != std::string::npos;
}
// Reads the target the page would post back. The response must have succeeded. The two markers for
// a missing field and for bad Base64 do not start with a slash, so they cannot be mistaken for a
// path.
std::string HiddenTarget(const Result<http::ClientResponse>& res) {
  const std::string marker = R"(name="redirectUrl" value=")";
  size_t at = res->body.find(marker);
  if (at == std::string::npos) return "<none>";
  at += marker.size();
  // The value runs from just after the marker to the next quote, and the page carries it in
  // Base64.
  auto decoded = Base64Decode(res->body.substr(at, res->body.find('"', at) - at));
  return decoded.ok() ? *decoded : "<bad>";
}
std::string CookieValue(const std::string& set_cookie) {
  // The value lies between the first "=" and the first ";": in "_phx_auth=abc; Path=/" these are
  // at 9 and 13, so three characters are taken from position 10.
  size_t eq = set_cookie.find('='), semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

TEST_F(AuthPageTest, BrowserLoginSessionAndSignOut) {
  ServerHarness h(Guard(Plain()));

  auto res = SendRequest("GET", h.url() + "/app/x?b=1");
  ASSERT_TRUE(IsLoginPage(res));
  EXPECT_FALSE(ShowsError(res));
  EXPECT_EQ(HiddenTarget(res), "/app/x?b=1");
  EXPECT_FALSE(res->headers.contains("Set-Cookie"));

  const std::string back = Base64Encode("/app/x?b=1");
  // Near misses, to show that both parts are compared exactly: a trailing space or a capital
  // letter is enough to fail. The page keeps the target, so a later correct login still leads
  // there.
  for (auto [user, password] : {std::pair{"alice", "wrong"}, std::pair{"bob", "pw"},
                                std::pair{"alice", "pw "}, std::pair{"Alice", "pw"}}) {
    res = SendRequest("POST", h.url() + "/app/x?b=1", kForm, Form(user, password, back));
    ASSERT_TRUE(IsLoginPage(res)) << user << "/" << password;
    EXPECT_TRUE(ShowsError(res));
    EXPECT_EQ(HiddenTarget(res), "/app/x?b=1");
  }
  // An empty field is treated as a login not yet tried: the page comes back without the error
  // text.
  for (auto [user, password] : {std::pair{"alice", ""}, std::pair{"", "pw"}}) {
    res = SendRequest("POST", h.url() + "/app/x?b=1", kForm, Form(user, password, back));
    ASSERT_TRUE(IsLoginPage(res));
    EXPECT_FALSE(ShowsError(res));
  }

  // Status 303 makes the browser fetch the target with GET, so the posted credentials are not sent
  // again to that page.
  res = SendRequest("POST", h.url() + "/app/x?b=1", kForm, Form("alice", "pw", back));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 303);
  EXPECT_EQ(res->headers["Location"], "/app/x?b=1");
  const std::string set_cookie = res->headers["Set-Cookie"];
  // The Host holds a port, so the cookie has no Domain; the request was not over TLS.
  EXPECT_EQ(set_cookie,
            "_phx_auth=" + CookieValue(set_cookie) +
                "; Path=/; Expires=Tue, 14 Nov 2023 23:13:20 GMT; HttpOnly; SameSite=Lax");
  // Another cookie comes first, so the guard has to find its own by name within the header.
  const http::Headers with_cookie = {{"Cookie", "other=1; _phx_auth=" + CookieValue(set_cookie)}};

  now_ = kT + 3599;
  // The session still has one second left. The credential headers are spelled in another case and
  // hold a useless value: the cookie is enough to pass, and both headers are removed all the same,
  // so credentials do not reach the service behind.
  res = SendRequest("GET", h.url() + "/app/y",
                    {{"Cookie", with_cookie.at("Cookie")},
                     {"PHX-Authentication", "x"},
                     {"Phx-No-Auth-Cookie", "true"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
  auto seen = Seen(res);
  EXPECT_EQ(seen["path"], "/app/y");
  EXPECT_FALSE(seen["headers"].contains("phx-authentication"));
  EXPECT_FALSE(seen["headers"].contains("phx-no-auth-cookie"));

  now_ = kT + 3600;  // the session is over
  res = SendRequest("GET", h.url() + "/app/y", with_cookie);
  ASSERT_TRUE(IsLoginPage(res));
  EXPECT_FALSE(ShowsError(res));
  // Unlike a first visit, an expired session leads back to "/" and not to the page asked for, and
  // its cookie is deleted with an empty value and Max-Age=0.
  EXPECT_EQ(HiddenTarget(res), "/");
  EXPECT_EQ(res->headers["Set-Cookie"], "_phx_auth=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The clock still stands past the expiry, so neither request has a live session: signing out
  // needs none and deletes the cookie either way.
  for (const auto& headers : {with_cookie, http::Headers{}}) {
    res = SendRequest("GET", h.url() + std::string(kSignOutPath), headers);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status_code, 200);
    EXPECT_NE(res->body.find("<title>Redirecting...</title>"), std::string::npos);
    EXPECT_EQ(res->headers["Set-Cookie"], "_phx_auth=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
}

TEST_F(AuthPageTest, CookiesOfAnotherGuardAreRefused) {
  ServerHarness a(Guard(Plain()));
  ServerHarness b(Guard(Plain()));  // its own generated key
  auto res = SendRequest("POST", a.url() + "/", kForm, Form("alice", "pw"));
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->status_code, 303);
  http::Headers cookie = {{"Cookie", "_phx_auth=" + CookieValue(res->headers["Set-Cookie"])}};
  res = SendRequest("GET", a.url() + "/", cookie);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
  // Needed besides the status, because the login page answers 200 too.
  EXPECT_FALSE(IsLoginPage(res));
  res = SendRequest("GET", b.url() + "/", cookie);
  EXPECT_TRUE(IsLoginPage(res));
  // A cookie that does not verify is deleted as well, not just ignored: the value before the first
  // ";" is empty.
  EXPECT_TRUE(res->headers["Set-Cookie"].starts_with("_phx_auth=; "));
}

TEST_F(AuthPageTest, RedirectTargetsAreCheckedAndDefaultToTheRequest) {
  ServerHarness h(Guard(Plain()));
  struct Case {
    std::string redirect;
    std::string location;
  };
  // A target that decodes but is not a path on this host becomes "/", while one that does not
  // decode counts as absent, so the address of the request is used, query included.
  const Case cases[] = {
      {Base64Encode("/deep/page?q=1"), "/deep/page?q=1"},
      {Base64Encode("https://evil.example/"), "/"},
      {Base64Encode("//evil.example/"), "/"},
      {"not base64!", "/start?x=1"},  // the page the form was posted to
  };
  for (const auto& c : cases) {
    auto res = SendRequest("POST", h.url() + "/start?x=1", kForm, Form("alice", "pw", c.redirect));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status_code, 303) << c.redirect;
    EXPECT_EQ(res->headers["Location"], c.location) << c.redirect;
  }
  // A request path that would read as another host is not sent back either.
  auto res = SendRequest("POST", h.url() + "//evil.example/x", kForm, Form("alice", "pw"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->headers["Location"], "/");
}

TEST_F(AuthPageTest, HeaderLoginForPrograms) {
  ServerHarness h(Guard(Plain()));
  // With both headers the request is passed on at once, with no redirect and no cookie, so a
  // program has to send them on each request.
  http::Headers login = {{"phx-authentication", SetAuth("alice", "pw")},
                         {"phx-no-auth-cookie", "true"}};
  auto res = SendRequest("POST", h.url() + "/ws?id=3", login, "data");
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->status_code, 200);
  EXPECT_FALSE(res->headers.contains("Set-Cookie"));
  auto seen = Seen(res);
  EXPECT_EQ(seen["path"], "/ws");
  EXPECT_EQ(seen["query"], "id=3");
  // The guard has read the body while looking for a login form, so the service behind receives an
  // empty one although "data" was sent.
  EXPECT_EQ(seen["body"], "");
  EXPECT_FALSE(seen["headers"].contains("phx-authentication"));
  EXPECT_FALSE(seen["headers"].contains("phx-no-auth-cookie"));

  // Without the companion header the program gets a session like a browser.
  res = SendRequest("GET", h.url() + "/ws?id=3", {{"phx-authentication", SetAuth("alice", "pw")}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 303);
  EXPECT_EQ(res->headers["Location"], "/ws?id=3");
  // "ey" is how a Base64 text of a JSON object starting with a quoted name begins, so the cookie
  // holds a token and is not the empty one that deletes a session.
  EXPECT_TRUE(res->headers["Set-Cookie"].starts_with("_phx_auth=ey"));

  // Wrong, unreadable and empty credentials all get the login page with status 200, so a program
  // cannot tell a refusal by the status alone.
  for (auto value : {SetAuth("alice", "nope"), std::string("garbage"), SetAuth("", "")}) {
    res = SendRequest("GET", h.url() + "/ws",
                      {{"phx-authentication", value}, {"phx-no-auth-cookie", "true"}});
    EXPECT_TRUE(IsLoginPage(res)) << value;
  }
  // "True" is not "true": a session cookie is issued instead of passing the request on.
  res =
      SendRequest("GET", h.url() + "/ws",
                  {{"phx-authentication", SetAuth("alice", "pw")}, {"phx-no-auth-cookie", "True"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 303);
}

TEST_F(AuthPageTest, OneTimePasswordsAreCheckedAtTheCurrentStep) {
  auto s = OtpSettings(kSha1Secret, 0, 6);
  ServerHarness h(Guard(s));
  // The last second of step 1, whose six-digit code is 287082.
  now_ = 59;
  auto res = SendRequest("GET", h.url() + "/");
  ASSERT_TRUE(IsLoginPage(res));
  EXPECT_NE(res->body.find(R"(placeholder="password + otp")"), std::string::npos);

  res = SendRequest("POST", h.url() + "/", kForm, Form("alice", "pw"));
  EXPECT_TRUE(ShowsError(res));  // the password alone is not enough
  res = SendRequest("POST", h.url() + "/", kForm, Form("alice", "pw287082"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 303);
  // One second later step 2 begins, and the code that has just worked is refused: no earlier step
  // is accepted to make up for a slow user or clock.
  now_ = 60;
  res = SendRequest("POST", h.url() + "/", kForm, Form("alice", "pw287082"));
  EXPECT_TRUE(ShowsError(res));
}

TEST_F(AuthPageTest, BadBodiesAreRefusedWithoutEchoingThem) {
  ServerHarness h(Guard(Plain()));
  // "%zz" is not a valid percent escape, so the form cannot be parsed. The error must not quote
  // the body, because the part that failed may be the password.
  auto res = SendRequest("POST", h.url() + "/", kForm, "phx-username=alice&phx-password=%zzsecret");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 500);
  EXPECT_EQ(res->body.find("secret"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("%zz"), std::string::npos) << res->body;
}

TEST_F(AuthPageTest, BodiesAreReadOnlyUpToALimit) {
  ServerHarness h(Guard(Plain()));
  // One byte over the limit, 65537 in all, is the smallest body that has to be refused.
  auto res = SendRequest("POST", h.url() + "/", kForm, std::string(kMaxLoginBodyBytes + 1, 'a'));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 413);
  EXPECT_EQ(res->body, "request body too large\n");
}

TEST_F(AuthPageTest, CookieAttributesFollowTheSettingsAndTheConnection) {
  auto tls = testing::SelfSignedLoopbackTls();
  ASSERT_NE(tls, nullptr);

  auto s = Plain();
  s.Cookie.Domain = "example.com";
  // Text that does not parse as a duration gives the default lifetime, hence the expiry a day
  // later below.
  s.Cookie.Validity = "not a duration";
  s.Cookie.Secret = "shared-key";
  ServerHarness h(Guard(s), tls);
  http::ClientOptions options;
  // The certificate is self-signed, so the client must skip its verification for the request to
  // succeed.
  options.insecure = true;
  options.cookie_jar = false;
  http::Client client(options);
  auto res = client.DoSync({"POST", h.url("https") + "/", kForm, Form("alice", "pw")});
  ASSERT_TRUE(res.ok()) << res.error().message;
  ASSERT_EQ(res->status_code, 303);
  std::string set_cookie = res->headers["Set-Cookie"];
  EXPECT_NE(set_cookie.find("; Domain=example.com;"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("; Expires=Wed, 15 Nov 2023 22:13:20 GMT;"), std::string::npos)
      << set_cookie;  // a day
  // Set because the request came over TLS; no setting asks for it.
  EXPECT_NE(set_cookie.find("; Secure"), std::string::npos) << set_cookie;
  // A configured secret is the key itself: the cookie is valid for another guard with it.
  EXPECT_TRUE(isValidToken(CookieValue(set_cookie), "shared-key", At(kT)));

  // A configured domain that could add attributes is left out.
  s.Cookie.Domain = "example.com; Path=/x";
  // The settings are the same apart from the domain, but this server runs without TLS, so the
  // cookie must carry no Secure: a browser would not send it back over plain HTTP to an ordinary
  // host.
  ServerHarness odd(Guard(s));
  res = SendRequest("POST", odd.url() + "/", kForm, Form("alice", "pw"));
  ASSERT_TRUE(res.ok());
  // The whole attribute is dropped, not cut at the semicolon, so the cookie falls back to the host
  // that set it.
  EXPECT_EQ(res->headers["Set-Cookie"].find("Domain"), std::string::npos);
  EXPECT_EQ(res->headers["Set-Cookie"].find("Secure"), std::string::npos);
}

}  // namespace
}  // namespace ph::gateway
