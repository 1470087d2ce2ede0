/*
 * Checks CheckAgentAuth against a table of headers, and SecretsEqual on a few pairs. MakeHeader
 * builds real encoded headers around a fixed time, so nothing depends on the clock of the machine.
 * The table test passes each header with the same policy and the single account, then compares
 * both the outcome and the exact reason.
 */
#include "devstack/console/auth.h"

#include <gtest/gtest.h>

#include "console/crypto.h"
#include "porthop/build_settings.h"

namespace ph::devstack {
namespace {

// Passed as `now`, so the edges of the time window can be hit to the second.
constexpr int64_t kNow = 1'900'000'000;
constexpr int64_t kPeriod = build::kOtpPeriodSeconds;

// A header for `email`/`token`/`agent` stamped `offset` seconds from now, carrying the password
// of `periods` periods away from that stamp.
std::string MakeHeader(std::string email, std::string token, std::string agent, int64_t offset = 0,
                       int64_t periods = 0) {
  console::AgentAuthHeader h;
  h.Email = std::move(email);
  h.Token = std::move(token);
  h.AgentName = std::move(agent);
  h.Timestamp = kNow + offset;
  // The shift counts from the header's stamp, not from kNow, so a stale stamp can still carry a
  // password that fits it.
  h.OTP = *console::Generate(Time::FromUnix(h.Timestamp + periods * kPeriod));
  return *h.ToJSON();
}

struct AuthCase {
  std::string name;
  std::optional<std::string> header;
  AuthNeed need;
  std::string reason;  // "" when accepted
};

TEST(CheckAgentAuthTest, AcceptsOnlyFreshHeadersWithMatchingCredentials) {
  std::map<std::string, Account> accounts;
  // The one account that a login can match; the token cases differ from it in a single respect.
  accounts["u@example.com"] = Account{"u@example.com", "tok-123", "pro", {}, {}};
  // A window of 300 seconds and a skew of one period: offset -300 passes while -301 and 301 fail,
  // and a password one period off passes while one two periods off fails.
  AuthPolicy policy{300, 1};
  const std::string login = MakeHeader("u@example.com", "tok-123", "dev");
  const AuthCase cases[] = {
      {"anonymous call", MakeHeader("", "", ""), AuthNeed::kHeader, ""},
      {"logged-in call", login, AuthNeed::kLoginAndAgent, ""},
      {"no header", std::nullopt, AuthNeed::kHeader, "missing agent-auth header"},
      {"empty header", "", AuthNeed::kHeader, "missing agent-auth header"},
      {"not encrypted", "{\"email\":\"u@example.com\"}", AuthNeed::kHeader,
       "invalid agent-auth header"},
      {"bad ciphertext", "PHX;AH;AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", AuthNeed::kHeader,
       "invalid agent-auth header"},
      {"tampered", login.substr(0, login.size() - 4) + "AAA=", AuthNeed::kHeader,
       "invalid agent-auth header"},
      {"edge of window", MakeHeader("", "", "", -300, 0), AuthNeed::kHeader, ""},
      {"too old", MakeHeader("", "", "", -301, 0), AuthNeed::kHeader,
       "timestamp outside the accepted window"},
      {"from the future", MakeHeader("", "", "", 301, 0), AuthNeed::kHeader,
       "timestamp outside the accepted window"},
      {"password one period off", MakeHeader("", "", "", 0, -1), AuthNeed::kHeader, ""},
      {"password two periods off", MakeHeader("", "", "", 0, 2), AuthNeed::kHeader,
       "invalid one-time password"},
      {"wrong token", MakeHeader("u@example.com", "tok-124", "dev"), AuthNeed::kLogin,
       "invalid token"},
      {"unknown account", MakeHeader("x@example.com", "tok-123", "dev"), AuthNeed::kLogin,
       "invalid token"},
      {"empty token", MakeHeader("u@example.com", "", "dev"), AuthNeed::kLogin, "invalid token"},
      {"no agent name", MakeHeader("u@example.com", "tok-123", ""), AuthNeed::kLoginAndAgent,
       "agent name required"},
      {"bad token on an anonymous call", MakeHeader("u@example.com", "bad", ""), AuthNeed::kHeader,
       ""},
  };
  for (const auto& c : cases) {
    AuthVerdict v = CheckAgentAuth(c.header, Time::FromUnix(kNow), policy, c.need, accounts);
    // Comparing the reason as well catches a header that is refused by the wrong check.
    EXPECT_EQ(v.ok, c.reason.empty()) << c.name << ": " << v.reason;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    // kHeader calls skip the account lookup, so there is no account to expect for them.
    if (v.ok && c.need != AuthNeed::kHeader) {
      ASSERT_NE(v.account, nullptr) << c.name;
      EXPECT_EQ(v.account->email, "u@example.com");
    }
  }

  // With skew 0 the loop tries k = 0 alone, so a password one period away, which the first policy
  // takes, is refused.
  AuthPolicy strict{300, 0};
  EXPECT_FALSE(CheckAgentAuth(MakeHeader("", "", "", 0, 1), Time::FromUnix(kNow), strict,
                              AuthNeed::kHeader, accounts)
                   .ok)
      << "skew 0 takes only the password of the header's own time";
}

TEST(CheckAgentAuthTest, SecretsEqualComparesWholeValues) {
  EXPECT_TRUE(SecretsEqual("tok-123", "tok-123"));
  // A secret must not match its own prefix, nor one that differs in the last character.
  EXPECT_FALSE(SecretsEqual("tok-123", "tok-12"));
  EXPECT_FALSE(SecretsEqual("tok-123", "tok-124"));
  EXPECT_FALSE(SecretsEqual("", "x"));
}

}  // namespace
}  // namespace ph::devstack
