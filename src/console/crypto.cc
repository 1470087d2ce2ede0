/*
 * Seals and opens short texts with AES-GCM through OpenSSL's EVP interface, and computes
 * time-based one-time passwords. Encrypt and Decrypt share one byte layout, so a change to the
 * nonce or tag size has to reach both and makes earlier texts unreadable. Generate takes key and
 * counter from the shifted clock and leaves the arithmetic to Totp.
 */
#include "console/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "net/encoding.h"
#include "porthop/build_settings.h"

namespace ph::console {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Result<const EVP_CIPHER*> GcmFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key,
                            std::string_view prefix) {
  // Testing the prefix first keeps a second Encrypt from wrapping the text twice, so one Decrypt
  // still restores it. The key is not looked at on this path.
  if (plaintext.empty() || plaintext.substr(0, prefix.size()) == prefix) {
    return std::string(plaintext);
  }
  auto cipher = GcmFor(key);
  if (!cipher) return cipher.error();
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  // GCM ciphertext is as long as the plaintext: "hello" gives 12 + 5 + 16 = 33 bytes. The final
  // call adds no output, so it gets no buffer, and the tag can be read only after it.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + kNonceSize, &len,
                        U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    return Error("cipher: encryption failed");
  }
  return std::string(prefix) + Base64Encode(out);
}

Result<std::string> Decrypt(std::string_view text, std::string_view key, std::string_view prefix) {
  if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix) {
    return std::string(text);
  }
  auto raw = Base64Decode(text.substr(prefix.size()));
  if (!raw) return raw.error();
  auto cipher = GcmFor(key);
  if (!cipher) return cipher.error();
  // Under 12 bytes there is no whole nonce; 12 to 27 bytes leave no room for the tag and give the
  // same error as a failed tag check. Exactly 28 bytes is an empty body.
  if (raw->size() < kNonceSize) return Error("cipherText too short");
  if (raw->size() < kNonceSize + kTagSize) return Error("cipher: message authentication failed");
  std::string_view nonce(raw->data(), kNonceSize);
  std::string_view body(raw->data() + kNonceSize, raw->size() - kNonceSize - kTagSize);
  std::string tag = raw->substr(raw->size() - kTagSize);
  std::string out(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update call writes plaintext that is not yet authenticated. The final call compares the
  // tag, so the tag is set before it and out is returned only once it succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, U(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) != 1) {
    return Error("cipher: message authentication failed");
  }
  return out;
}

std::string Totp(std::string_view secret, int64_t t, int64_t period, int digits, OtpHash hash) {
  if (period <= 0) period = 30;
  // Ten digits is the limit because the code computed below has 31 bits, at most 2147483647.
  if (digits <= 0 || digits > 10) digits = 6;
  uint64_t counter = static_cast<uint64_t>(t / period);
  unsigned char msg[8];
  // The counter is hashed as 8 big-endian bytes, so the loop fills from the end: t = 59 with
  // period 30 gives counter 1, seven zero bytes and then 01.
  for (int i = 7; i >= 0; i--) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  const EVP_MD* md = hash == OtpHash::kSHA1     ? EVP_sha1()
                     : hash == OtpHash::kSHA256 ? EVP_sha256()
                     : hash == OtpHash::kMD5    ? EVP_md5()
                                                : EVP_sha512();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), msg, sizeof(msg), mac, &mac_len);
  int offset = mac[mac_len - 1] & 0x0f;
  uint64_t code = ((uint64_t(mac[offset]) & 0x7f) << 24) | (uint64_t(mac[offset + 1]) << 16) |
                  (uint64_t(mac[offset + 2]) << 8) | uint64_t(mac[offset + 3]);
  uint64_t mod = 1;
  for (int i = 0; i < digits; i++) mod *= 10;
  std::string s = std::to_string(code % mod);
  // to_string drops leading zeros, so an 8-digit code such as 07081804 arrives as 7081804 and
  // needs one zero in front.
  return std::string(static_cast<size_t>(digits) - s.size(), '0') + s;
}

Result<std::string> Generate(Time now) {
  int64_t shifted = now.Unix() + build::kOtpOffsetSeconds;
  // Floor division, so times before the epoch step down rather than toward zero.
  int64_t step = shifted / build::kOtpStepSeconds;
  if (shifted % build::kOtpStepSeconds < 0) step--;
  std::string secret_text = Base32Encode(std::to_string(step));
  auto key = Base32Decode(secret_text);
  if (!key) return key.error();
  OtpHash hash = build::kOtpAlgorithm == "SHA1"     ? OtpHash::kSHA1
                 : build::kOtpAlgorithm == "SHA512" ? OtpHash::kSHA512
                                                    : OtpHash::kSHA256;
  // The key follows kOtpStepSeconds and the counter follows kOtpPeriodSeconds, both from the
  // shifted time, so passing either boundary changes the password's input.
  return Totp(*key, shifted, build::kOtpPeriodSeconds, build::kOtpDigits, hash);
}

Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    if (c == '=') {
      for (size_t k = i; k < text.size(); k++) {
        if (text[k] != '=') return Error("illegal base32 data at input byte " + std::to_string(k));
      }
      break;
    }
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return Error("illegal base32 data at input byte " + std::to_string(i));
    // Each symbol adds 5 bits, and a byte leaves once 8 are waiting: 'M' (12) and 'Z' (25) make
    // 409 in 10 bits, 409 >> 2 is 102, 'f', and 2 bits stay. Bits already written remain in acc;
    // the 0xff mask hides them.
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace ph::console
