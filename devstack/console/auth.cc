/*
 * Turns a header value, a clock reading and a table of accounts into a verdict. The checks run in
 * a fixed order: presence, decoding, time window, one-time password, then token and agent name as
 * far as `need` asks. The first failure sets the reason and returns with ok still false. Nothing
 * is kept between calls.
 */
#include "devstack/console/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "console/crypto.h"
#include "porthop/build_settings.h"

namespace ph::devstack {

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Digests first, so the comparison takes the same time whatever the lengths.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

AuthVerdict CheckAgentAuth(std::optional<std::string_view> header_value, Time now,
                           const AuthPolicy& policy, AuthNeed need,
                           const std::map<std::string, Account>& accounts) {
  AuthVerdict v;
  if (!header_value || header_value->empty()) {
    v.reason = "missing agent-auth header";
    return v;
  }
  if (header_value->rfind(console::kAuthHeaderPrefix, 0) != 0) {
    v.reason = "invalid agent-auth header";
    return v;
  }
  auto header = console::AgentAuthHeader::FromJSON(*header_value);
  if (!header.ok()) {
    v.reason = "invalid agent-auth header";
    return v;
  }
  // Filled in before the remaining checks, so a refused verdict can carry a header too; callers
  // must look at ok first.
  v.header = std::move(*header);

  int64_t drift = now.Unix() - v.header.Timestamp;
  if (drift > policy.timestamp_window_seconds || -drift > policy.timestamp_window_seconds) {
    v.reason = "timestamp outside the accepted window";
    return v;
  }
  bool otp_ok = false;
  // A skew of 1 tries k = -1, 0 and 1 and stops at the first match; a password that can't be
  // generated counts as no match.
  for (int64_t k = -policy.otp_skew_periods; k <= policy.otp_skew_periods && !otp_ok; k++) {
    auto expected =
        console::Generate(Time::FromUnix(v.header.Timestamp + k * build::kOtpPeriodSeconds));
    otp_ok = expected.ok() && SecretsEqual(*expected, v.header.OTP);
  }
  if (!otp_ok) {
    v.reason = "invalid one-time password";
    return v;
  }

  if (need != AuthNeed::kHeader) {
    auto it = accounts.find(v.header.Email);
    // An unknown e-mail still costs a comparison, and reads the same as a wrong token.
    bool token_ok =
        SecretsEqual(it == accounts.end() ? std::string_view() : it->second.token, v.header.Token);
    // An unknown account is compared as an empty token, which an empty header token would equal,
    // so these extra conditions have to refuse it.
    if (v.header.Email.empty() || v.header.Token.empty() || it == accounts.end() || !token_ok) {
      v.reason = "invalid token";
      return v;
    }
    // Points into the caller's map, so it is valid only while that entry exists.
    v.account = &it->second;
    if (need == AuthNeed::kLoginAndAgent && v.header.AgentName.empty()) {
      v.reason = "agent name required";
      return v;
    }
  }
  v.ok = true;
  return v;
}

}  // namespace ph::devstack
