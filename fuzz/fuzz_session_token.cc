// Checks arbitrary text as a login session cookie and a login header: signed tokens (HS256 JSON
// Web Tokens) and "user:password" credentials in Base64. Only a token signed with the key may
// pass; nothing may crash on the way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/auth_page.h"
#include "gateway/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "fuzz-signing-key-0123456789";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  if (ph::gateway::isValidToken(text, kKey, now)) {
    // Accepted: it must be a token this key signed, which a fuzzer cannot forge.
    auto claims = ph::gateway::VerifyHS256(text, kKey, 1'800'000'000);
    if (!claims.ok()) __builtin_trap();
  }
  (void)ph::gateway::VerifyHS256(text, "", 0);
  (void)ph::gateway::Base64UrlDecode(text);
  if (auto c = ph::gateway::ParseAuth(text)) {
    if (ph::gateway::SetAuth(c->username, c->password).empty()) __builtin_trap();
  }
  return 0;
}
