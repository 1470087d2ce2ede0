/*
 * Turns bytes into base64, base32 or hex text and base64 back into bytes, draws random bytes from
 * OpenSSL, and escapes control characters in text. Base64 and base32 gather a group of bytes into
 * one integer and cut it into 6-bit or 5-bit indexes for an alphabet string. The functions share
 * no mutable state.
 */
#include "net/encoding.h"

#include <openssl/rand.h>

namespace ph {
namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts matter where char is signed, since a byte from 0x80 up would otherwise set the
    // high bits. "foo" becomes 0x666F6F, indexes 25, 38, 61, 47, or "Zm9v".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  // One spare byte fills two characters and two fill three, the unused low bits being zero: "f"
  // gives "Zg==".
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) {
    return Error("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i < text.size(); i += 4) {
    // Checked before the block is read, so text[i + k] stays in range. "Zg" reports byte 2, its
    // length; "Zm9vZ" reports byte 4, the lone last character.
    if (i + 4 > text.size()) return bad(text.size() - (text.size() - i == 1 ? 1 : 0));
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=') {
        // One character carries only 6 bits, so a block needs two before padding can start.
        if (k < 2) return bad(i + k);
        pad++;
        v[k] = 0;
      } else {
        if (pad > 0) return bad(i + k);
        v[k] = B64Value(c);
        if (v[k] < 0) return bad(i + k);
      }
    }
    if (pad > 0 && i + 4 != text.size()) return bad(i + 4);
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

std::string Base32Encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  while (i < data.size()) {
    uint8_t block[5] = {0, 0, 0, 0, 0};
    size_t n = std::min<size_t>(5, data.size() - i);
    for (size_t k = 0; k < n; k++) block[k] = uint8_t(data[i + k]);
    uint64_t v = 0;
    for (uint8_t b : block) v = (v << 8) | b;
    // Indexed by input bytes: n bytes need 8n bits, rounded up to 5-bit characters, so 3 bytes (24
    // bits) take 5.
    static constexpr int kChars[] = {0, 2, 4, 5, 7, 8};
    int chars = kChars[n];
    for (int k = 0; k < 8; k++) {
      out += k < chars ? kB32[(v >> (35 - 5 * k)) & 31] : '=';
    }
    i += n;
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success; a request for no bytes skips the call.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("reading from the secure random source failed");
  }
  return out;
}

std::string SanitizeRemoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a negative char would pass the c < 0x20 test and escape ordinary UTF-8
    // bytes. For a C1 control the 0xC2 lead byte is dropped: C2 9B becomes "\x9b".
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls (CSI among them).
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ph
