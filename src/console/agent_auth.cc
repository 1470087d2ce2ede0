/*
 * Switches the token between plain text and prefixed base64, telling the two apart by the prefix
 * alone.
 */
#include "console/agent_auth.h"

#include "net/encoding.h"

namespace ph::console {

namespace {
bool IsStored(const std::string& token) {
  // 7 is the length of "BASE64/", which GetPassword cuts off.
  return token.size() >= 7 && token.rfind(kStoredTokenPrefix, 0) == 0;
}
}  // namespace

void AgentAuth::EncodePassword() {
  if (Token.empty() || IsStored(Token)) return;
  Token = kStoredTokenPrefix + Base64Encode(Token);
}

Result<std::string> AgentAuth::GetPassword() const {
  if (!IsStored(Token)) return Token;
  return Base64Decode(std::string_view(Token).substr(7));
}

}  // namespace ph::console
