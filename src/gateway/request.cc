/*
 * Reads and edits the parts of a request that access guards need, and writes simple responses.
 * Cookies and forms are split by hand over string views, then validated or decoded before being
 * copied out. Malformed cookies are skipped, whereas one malformed form pair fails the whole form.
 * Query editing works on the raw text and then rebuilds the target, so the two stay in step.
 */
#include "gateway/request.h"

#include <openssl/crypto.h>

#include "http/client.h"

namespace ph::gateway {

namespace asio = boost::asio;

namespace {

// The unsigned parameter matters: a byte such as 0xE9 arrives as 233 and is rejected, where a
// signed char would be negative.
bool IsTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign: "%4" fails because 0 + 2 >= 2, while "%41" gives
      // 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Error("invalid URL escape in form data");
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> GetHeaderValues(std::string_view name, const http::Request& request) {
  std::vector<std::string> out;
  for (std::string_view v : request.headers.Values(name)) out.emplace_back(v);
  return out;
}

void DelHeader(std::string_view name, http::Request& request) { request.headers.Del(name); }

void DelQuery(std::string_view name, http::Request& request) {
  // Piece by piece, as sent: a service may check a signature over its query or read repeated
  // keys in order, so nothing but the removed pieces changes.
  std::string kept;
  // A view into raw_query, so that string must not be changed until the loop is done; the result
  // is gathered in kept.
  std::string_view rest = request.raw_query;
  bool first = true;
  for (;;) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::string_view key = piece.substr(0, piece.find('='));
    // Only the key is decoded, for comparison. Removing "token" from "a=1&Tok%65n=x&&b=2" leaves
    // "a=1&&b=2": the empty piece is kept. The size check guards the begin() dereference.
    auto decoded = http::ParseQuery(key);
    const bool drop = !piece.empty() && decoded.size() == 1 &&
                      http::EqualsIgnoreCase(decoded.begin()->first, name);
    if (!drop) {
      // A flag rather than kept.empty(), since a kept first piece may itself be empty: "&a=1" must
      // keep its leading separator.
      if (!first) kept += '&';
      kept.append(piece);
      first = false;
    }
    // Ending on the last separator, not on an empty rest, preserves a trailing '&' as a final
    // empty piece.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  request.raw_query = std::move(kept);
  request.target = request.path;
  // When nothing is left, the '?' goes too: "/x?token=1" becomes "/x".
  if (!request.raw_query.empty()) request.target += "?" + request.raw_query;
}

asio::awaitable<void> WriteResponse(http::ResponseWriter& w, std::string_view bytes) {
  (void)co_await w.Write(bytes);
}

// The body is only viewed, so its storage must stay alive until the awaitable completes.
asio::awaitable<void> WriteTextResponse(http::ResponseWriter& w, int status,
                                        std::string_view body) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("Content-Length", std::to_string(body.size()));
  // Awaited into a variable: GCC 12 miscompiled the co_await inside the if condition here
  // (the frame was resumed after it had ended).
  Status sent = co_await w.WriteHeader(status);
  if (!sent.ok()) co_return;
  co_await WriteResponse(w, body);
}

std::optional<std::string> GetCookie(const http::Request& request, std::string_view name) {
  for (std::string_view line : request.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = http::TrimOws(line.substr(0, semi));
      // Advanced before any check, so that each continue below moves on to the next cookie instead
      // of looping forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      // Only the first '=' splits, so a value may contain more of them: "k=ab==" gives "ab==".
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      if (key.empty() || key != name) continue;
      if (!std::all_of(key.begin(), key.end(), [](char c) { return IsTokenByte(c); })) continue;
      // Quotes come off before the byte check, which would reject them. A lone quote is too short
      // to strip and so fails that check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!std::all_of(value.begin(), value.end(), [](char c) { return IsCookieValueByte(c); })) {
        // An invalid value does not end the search; a later cookie with the same name can still
        // match.
        continue;
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<std::multimap<std::string, std::string>> ParseForm(std::string_view body) {
  std::multimap<std::string, std::string> out;
  std::optional<Error> first_error;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Tested on the raw text, so an encoded "%3B" passes and decodes to a semicolon.
    if (part.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = FormUnescape(part.substr(0, eq));
    // A part without '=' is a key with an empty value.
    auto value = FormUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!key.ok() || !value.ok()) {
      if (!first_error) first_error = key.ok() ? value.error() : key.error();
      continue;
    }
    if (key->empty()) continue;
    out.emplace(std::move(*key), std::move(*value));
  }
  // One bad pair discards every pair parsed so far, and the earliest error is the one reported.
  if (first_error) return *first_error;
  return out;
}

std::optional<std::string> FormValue(const std::multimap<std::string, std::string>& form,
                                     std::string_view key) {
  // Equal keys keep their insertion order in a multimap, so lower_bound finds the first one sent.
  // For an absent key it lands on the next larger key or the end, hence the check below.
  auto it = form.lower_bound(std::string(key));
  if (it == form.end() || it->first != key) return std::nullopt;
  return it->second;
}

// The result points into the request's headers; copy it if they may change.
std::string_view EdgeClientAddress(const http::Request& request) {
  if (request.tls) return {};
  return request.headers.Get("X-Real-Ip");
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ph::gateway
