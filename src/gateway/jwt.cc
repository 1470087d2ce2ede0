/*
 * Makes and checks HS256 tokens with OpenSSL's HMAC and the nlohmann JSON parser. SignHS256 signs
 * the exact text of the encoded header and claims; VerifyHS256 splits that text again and checks
 * the algorithm, then the signature, and only then parses the claims and their times. Both rest on
 * the base64url pair, whose decoder refuses any spelling the encoder would not produce.
 */
#include "gateway/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include "gateway/request.h"
#include "net/encoding.h"

namespace ph::gateway {

using nlohmann::json;

namespace {

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC with an empty key needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len);
  // The MAC is raw bytes and may contain zeros, so its length (32 for SHA-256) is passed
  // explicitly.
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

Result<json> DecodeJsonSegment(std::string_view segment, std::string_view what) {
  auto bytes = Base64UrlDecode(segment);
  if (!bytes.ok()) return Error("token is malformed: could not decode " + std::string(what));
  // With exceptions off, a syntax error yields a discarded value, for which is_object() is false,
  // so the next check covers bad JSON as well as arrays, numbers and the like.
  json j = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object())
    return Error("token is malformed: " + std::string(what) + " is not an object");
  return j;
}

// A registered time claim: absent is fine; present, it must be a number.
Result<std::optional<double>> TimeClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->is_number()) return Error(std::string("token has invalid claims: ") + name);
  return std::optional<double>(it->get<double>());
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // Four characters carry three bytes, and a rest of two or three carries one or two. A single
  // leftover character has only 6 bits, less than a byte.
  if (text.size() % 4 == 1) return Error("illegal base64url data");
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-') {
      s += '+';
    } else if (c == '_') {
      s += '/';
    } else if (isalnum(static_cast<unsigned char>(c))) {
      s += c;
    } else {
      return Error("illegal base64url data");
    }
  }
  while (s.size() % 4 != 0) s += '=';
  auto out = Base64Decode(s);
  if (!out.ok()) return Error("illegal base64url data");
  // Only the canonical encoding is accepted: no other text may decode to the same bytes.
  if (Base64UrlEncode(*out) != text) return Error("illegal base64url data");
  return out;
}

std::string SignHS256(const json& claims, std::string_view key) {
  static const std::string kHeader = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input = kHeader + "." + Base64UrlEncode(claims.dump());
  return signing_input + "." + Base64UrlEncode(HmacSha256(key, signing_input));
}

Result<json> VerifyHS256(std::string_view token, std::string_view key, int64_t now) {
  size_t dot1 = token.find('.');
  // A missing first dot is passed on as npos, so the next check covers it too. For "a.b.c" the
  // dots are at 1 and 3, and the claims are the one character from position 2.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("token is malformed: token contains an invalid number of segments");
  }
  auto header = DecodeJsonSegment(token.substr(0, dot1), "header");
  if (!header.ok()) return header.error();
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "HS256") {
    return Error("unexpected signing method: " +
                 (alg == header->end() ? std::string("<none>") : alg->dump()));
  }
  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!signature.ok()) return Error("token is malformed: could not decode signature");
  // The HMAC runs over the token's own text up to the second dot, not over a fresh encoding, so a
  // header with other spacing or key order still verifies.
  if (!SecretEquals(*signature, HmacSha256(key, token.substr(0, dot2)))) {
    return Error("token signature is invalid");
  }
  auto claims = DecodeJsonSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims.ok()) return claims.error();
  auto exp = TimeClaim(*claims, "exp");
  auto nbf = TimeClaim(*claims, "nbf");
  auto iat = TimeClaim(*claims, "iat");
  // An error must be returned before the lines below dereference the results: `*exp` is the
  // optional and `**exp` the number in it.
  for (auto* c : {&exp, &nbf, &iat}) {
    if (!c->ok()) return c->error();
  }
  const double t = static_cast<double>(now);
  // The bounds differ when equal: with now at 100, an "exp" of 100 is already expired, while an
  // "nbf" or "iat" of 100 is accepted.
  if (*exp && !(t < **exp)) return Error("token is expired");
  if (*nbf && t < **nbf) return Error("token is not valid yet");
  if (*iat && t < **iat) return Error("token used before issued");
  return claims;
}

}  // namespace ph::gateway
