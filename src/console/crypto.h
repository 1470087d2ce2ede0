#pragma once

#include <string>
#include <string_view>

#include "net/result.h"
#include "net/time.h"

namespace ph::console {

// Authenticated encryption of short texts: prefix + base64(nonce(12) | ciphertext | tag(16)),
// AES-GCM with the key's bytes (32 bytes select AES-256). An empty plaintext or one that already
// carries the prefix is returned unchanged.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key,
                            std::string_view prefix);
// Inverse of Encrypt. A text without the prefix is returned unchanged.
Result<std::string> Decrypt(std::string_view text, std::string_view key, std::string_view prefix);

enum class OtpHash { kSHA1, kSHA256, kSHA512, kMD5 };

// RFC 6238 time-based one-time password of `secret` (raw key bytes) at unix time `t`.
std::string Totp(std::string_view secret, int64_t t, int64_t period, int digits, OtpHash hash);

// The agent's one-time password for `now`, shared with the console and the tunnel server. The
// key is the base32 text of the decimal step number of the shifted time.
Result<std::string> Generate(Time now);

// Decodes standard base32 (padding optional, case-insensitive); used for user TOTP secrets.
Result<std::string> Base32Decode(std::string_view text);

}  // namespace ph::console
