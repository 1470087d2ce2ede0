// Basic, token and not-available guards in front of a service that reports what reached it,
// over real HTTP on loopback.

#include "gateway/guards.h"

#include <gtest/gtest.h>

#include "gateway/test_util.h"
#include "net/encoding.h"

namespace ph::gateway {
namespace {

using testing::EchoRequest;
using testing::Seen;
using testing::SendRequest;
using testing::ServerHarness;

// Encodes the text as given, without checking for a colon, so a case can send malformed
// credentials on purpose.
std::string Basic(std::string_view credentials) { return "Basic " + Base64Encode(credentials); }

struct BasicCase {
  const char* name;
  // nullopt sends no Authorization header at all, which is a different path from a header that
  // cannot be used.
  std::optional<std::string> authorization;
  bool accepted;
};

// Runs a table of headers against one guard. The near misses matter most: "s3cret" is shorter and
// "s3cret:xy" longer than the configured "s3cret:x", so a comparison that stopped at the shorter
// length would fail here.
TEST(BasicAuthenticationTest, AcceptsOnlyTheConfiguredCredentials) {
  ServerHarness h(MiddlewareBasicAuthentication("alice", "s3cret:x", EchoRequest));
  const BasicCase cases[] = {
      {"right", Basic("alice:s3cret:x"), true},  // the password may hold colons
      {"scheme in any case", "bAsIc " + Base64Encode("alice:s3cret:x"), true},
      {"wrong password", Basic("alice:s3cret"), false},
      {"wrong user", Basic("bob:s3cret:x"), false},
      {"password prefix", Basic("alice:s3cret:xy"), false},
      {"no colon", Basic("alices3cret:x"), false},
      {"not base64", "Basic !!!", false},
      {"other scheme", "Bearer " + Base64Encode("alice:s3cret:x"), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.authorization) headers["Authorization"] = *c.authorization;
    auto res = SendRequest("GET", h.url() + "/p", headers);
    // The transport result is asserted first because the checks below dereference res; the case
    // name tells which row failed.
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
    if (c.accepted) {
      EXPECT_EQ(res->status_code, 200) << c.name;
      // The echo service reports the headers it received, which shows that the guard removed the
      // credentials before forwarding.
      EXPECT_FALSE(Seen(res)["headers"].contains("authorization")) << c.name;
    } else {
      EXPECT_EQ(res->status_code, 401) << c.name;
      EXPECT_EQ(res->body, "401 Unauthorized") << c.name;
      EXPECT_EQ(res->headers["WWW-Authenticate"], "Basic realm=\"Enter username and password\"")
          << c.name;
    }
  }
}

TEST(BasicAuthenticationTest, AGuardWithoutCredentialsAcceptsNothing) {
  ServerHarness h(MiddlewareBasicAuthentication("", "", EchoRequest));
  // ":" decodes to an empty user name and an empty password, equal to what is configured, so only
  // the guard's own check for empty settings can refuse it.
  auto res = SendRequest("GET", h.url() + "/", {{"Authorization", Basic(":")}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 401);
}

struct TokenCase {
  const char* name;
  // Raw query text without the question mark, already percent-encoded.
  std::string query;
  std::optional<std::string> header;
  bool accepted;
  std::string query_seen;  // when accepted
};

// The percent sign in the token tells the two carriers apart: the query must spell it %25 and is
// decoded, while the header carries it as is.
TEST(AuthTokenTest, DefaultKeysAcceptTheTokenInTheQueryOrTheHeader) {
  ServerHarness h(MiddlewareAuthToken("T0k%en", "", "", EchoRequest));
  const TokenCase cases[] = {
      {"query", "phx-token=T0k%25en", std::nullopt, true, ""},
      {"query among others, kept as sent", "b=2&a=1&flag&phx-token=T0k%25en&z=%7e", std::nullopt,
       true, "b=2&a=1&flag&z=%7e"},
      {"header", "z=1&y=2", "T0k%en", true, "z=1&y=2"},
      {"wrong query, right header", "phx-token=nope", "T0k%en", true, ""},
      {"query key in other case is not read, but removed", "PHX-TOKEN=T0k%25en", "T0k%en", true,
       ""},
      {"first query value counts", "phx-token=nope&phx-token=T0k%25en", std::nullopt, false, ""},
      {"wrong query", "phx-token=nope", std::nullopt, false, ""},
      {"wrong header", "", "t0k%en", false, ""},
      {"token prefix", "phx-token=T0k", std::nullopt, false, ""},
      {"no token", "a=1", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // The name is sent in another letter case than the default "phx-token", so both lookup and
    // removal have to ignore case.
    if (c.header) headers["Phx-Token"] = *c.header;
    auto res = SendRequest("GET", h.url() + "/p" + (c.query.empty() ? "" : "?" + c.query), headers);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
    if (c.accepted) {
      ASSERT_EQ(res->status_code, 200) << c.name;
      auto seen = Seen(res);
      // Compared as exact text: sorting the keys, adding "=" to flag or decoding %7e would break
      // the row that expects "b=2&a=1&flag&z=%7e".
      EXPECT_EQ(seen["query"], c.query_seen) << c.name;
      EXPECT_FALSE(seen["headers"].contains("phx-token")) << c.name;
    } else {
      EXPECT_EQ(res->status_code, 401) << c.name;
      EXPECT_EQ(res->body, "401 Unauthorized") << c.name;
      // Unlike the Basic guard, a token refusal must not carry a challenge.
      EXPECT_FALSE(res->headers.contains("WWW-Authenticate")) << c.name;
    }
  }
}

// Checks each custom name by itself, then sends the right token under both default names, which
// must no longer count.
TEST(AuthTokenTest, CustomKeysReplaceTheDefaults) {
  ServerHarness h(MiddlewareAuthToken("T", "key", "X-Key", EchoRequest));
  auto res = SendRequest("GET", h.url() + "/p?key=T&keep=1");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(Seen(res)["query"], "keep=1");
  // The lower-case name must still match the configured "X-Key".
  res = SendRequest("GET", h.url() + "/p", {{"x-key", "T"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
  EXPECT_FALSE(Seen(res)["headers"].contains("x-key"));
  res = SendRequest("GET", h.url() + "/p?phx-token=T", {{"phx-token", "T"}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 401);
}

TEST(AuthTokenTest, AnEmptyTokenAcceptsNothing) {
  ServerHarness h(MiddlewareAuthToken("", "", "", EchoRequest));
  // The targets cover an absent key, a key with an empty value and a key without "=". An empty
  // header goes along each time, so a plain comparison with the empty token would succeed.
  for (const char* target : {"/p", "/p?phx-token=", "/p?phx-token"}) {
    auto res = SendRequest("GET", h.url() + target, {{"phx-token", ""}});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status_code, 401) << target;
  }
}

TEST(AuthHandlerNotAvailableTest, NamesTheProviderAndTheProblem) {
  ServerHarness h(MiddlewareAuthHandlerNotAvailable("corp-sso", "not available"));
  // A POST with a body on an arbitrary path shows that the answer is not tied to a simple GET.
  auto res = SendRequest("POST", h.url() + "/any", {}, "data");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 500);
  EXPECT_EQ(res->body, "Problem with authentication handler, name:corp-sso, problem:not available");
}

}  // namespace
}  // namespace ph::gateway
