/*
 * Computes the tunnel's login digest and checks one that a client sent, testing the timestamp
 * before the digest.
 */
#include "devstack/tunnel/auth_key.h"

#include <openssl/evp.h>

#include <memory>

#include "devstack/console/auth.h"
#include "net/encoding.h"

namespace ph::devstack::tunnel {

std::string GetAuthKey(std::string_view token, int64_t timestamp) {
  std::string input = std::string(token) + std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // When the digest cannot be computed the result is empty, which VerifyAuthKey must treat as a
  // refusal.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Status VerifyAuthKey(std::string_view token, std::string_view key, int64_t timestamp, int64_t now,
                     int64_t window) {
  // Far-off timestamps (and their overflow) are refused before any arithmetic on them.
  int64_t delta = 0;
  // With now 1000 and window 300, timestamps 700 to 1300 pass; 1301 gives delta -301 and times
  // out.
  if (__builtin_sub_overflow(now, timestamp, &delta) || delta > window || delta < -window) {
    return Error(std::string(kErrAuthTimeout));
  }
  std::string expected = GetAuthKey(token, timestamp);
  // Without the empty test, a failed digest would match an empty key.
  if (expected.empty() || !SecretsEqual(expected, key)) return Error(std::string(kErrAuthFailed));
  return Status::Ok();
}

}  // namespace ph::devstack::tunnel
