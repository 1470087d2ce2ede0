/*
 * Checks the request helpers for headers, query, cookies, forms and secret comparison on values
 * built in memory, with no connection involved. The header and query tests edit a request in place
 * and then read it back, while the others only look at results. The tests share no state, so their
 * order does not matter.
 */
#include "gateway/request.h"

#include <gtest/gtest.h>

namespace ph::gateway {
namespace {

http::Request MakeRequest(std::string path, std::string query,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.path = std::move(path);
  r.raw_query = std::move(query);
  // The "?" goes in only with a non-empty query, the same form the DelQuery test expects once
  // removal has emptied it.
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(RequestHelpersTest, HeadersMatchInAnyCase) {
  auto r = MakeRequest("/", "", {{"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}});
  EXPECT_EQ(GetHeaderValues("x-A", r), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(GetHeaderValues("X-C", r).empty());
  DelHeader("X-a", r);
  EXPECT_TRUE(GetHeaderValues("X-A", r).empty());
  EXPECT_EQ(GetHeaderValues("X-B", r), (std::vector<std::string>{"3"}));
}

TEST(RequestHelpersTest, DelQueryRemovesTheKeyInAnyCaseAndKeepsTheRestAsSent) {
  struct Case {
    std::string query, want;
  };
  const Case cases[] = {
      {"b=2&a=1&Phx-Token=T&phx-token=U", "b=2&a=1"},
      {"b=2&a=1&flag&z=%zz&phx-token=T", "b=2&a=1&flag&z=%zz"},  // order, bare keys, escapes
      {"z=a+b&y=%7e&y=1", "z=a+b&y=%7e&y=1"},
      {"phx%2Dtoken=T&x=1", "x=1"},  // the key is compared decoded
      {"phx-token=T", ""},
      {"a=1&&b=2", "a=1&&b=2"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("/p", c.query);
    DelQuery("phx-token", r);
    EXPECT_EQ(r.raw_query, c.want) << c.query;
    // The target must be rewritten along with raw_query: removing the only parameter from
    // "/p?phx-token=T" leaves "/p", without a trailing "?".
    EXPECT_EQ(r.target, c.want.empty() ? "/p" : "/p?" + c.want) << c.query;
  }
}

TEST(RequestHelpersTest, GetCookieFindsTheFirstWellFormedCookieOfTheName) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  // Unlike header names, cookie names match by exact case. A malformed value is skipped and the
  // search goes on, and a present but empty cookie gives "" rather than nullopt.
  const Case cases[] = {
      {{"a=1; _phx_auth=tok; _phx_auth=later"}, "tok"},
      {{"a=1", "_phx_auth=\"quoted\""}, "quoted"},
      {{"_PHX_AUTH=other-case; b=2"}, std::nullopt},
      {{"_phx_auth=bad\\value; _phx_auth=good"}, "good"},
      {{"_phx_auth="}, ""},
      {{"x_phx_auth=1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& l : c.lines) r.headers.Add("Cookie", l);
    EXPECT_EQ(GetCookie(r, "_phx_auth"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(RequestHelpersTest, ParseFormIsStrict) {
  // Pairs are split before decoding, so %26 and %3D stay inside the password as "p&w=". For the
  // repeated phx-username the first value wins.
  auto form = ParseForm("phx-username=a+b&phx-password=p%26w%3D&redirectUrl=&k&=v&phx-username=2");
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(FormValue(*form, "phx-username"), "a b");
  EXPECT_EQ(FormValue(*form, "phx-password"), "p&w=");
  EXPECT_EQ(FormValue(*form, "redirectUrl"), "");
  EXPECT_EQ(FormValue(*form, "k"), "");
  EXPECT_EQ(FormValue(*form, "missing"), std::nullopt);

  for (const char* bad : {"a=%zz", "a=%4", "a=1;b=2"}) {
    auto r = ParseForm(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Skipping the two characters "a=" leaves the value, such as "%zz", which must not show up in
    // the message because form values can be passwords.
    EXPECT_EQ(r.error().message.find(bad + 2), std::string::npos) << "error quotes the input";
  }
}

TEST(RequestHelpersTest, SecretEqualsComparesWholeValues) {
  EXPECT_TRUE(SecretEquals("abc", "abc"));
  EXPECT_TRUE(SecretEquals("", ""));
  EXPECT_FALSE(SecretEquals("abc", "abd"));
  // A matching prefix is not enough; lengths must agree too.
  EXPECT_FALSE(SecretEquals("abc", "abcd"));
  EXPECT_FALSE(SecretEquals("", "a"));
}

}  // namespace
}  // namespace ph::gateway
