#pragma once

// The one HTTP/1 head parser and header container of the project. The in-process server parses
// with Beast (it also frames bodies); everything that reads a bare head uses this: the CONNECT
// and WebSocket dialers, the devstack's virtual-host router and tunnel server, and the tests.
//
// WebSocket (RFC 6455) is the project's own (tunnel/transport/websocket_conn), not Beast's: it is
// a net::Stream over any net::Stream (TCP, TLS, a proxied connection) with the write lock that
// TLS and control frames share, which Beast's stream template cannot offer over our streams
// without an adapter per use. Beast's WebSocket is not used anywhere.

#include <strings.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/result.h"
#include "net/stream.h"

namespace ph::http {

// 8 KiB: a proxy or upgrade head is a few hundred bytes; anything longer is refused by
// ReadHttpHead.
inline constexpr size_t kMaxHttpHeadBytes = 8 * 1024;

// Case-insensitive ASCII comparison of header names and tokens. Inline: every head is searched
// with it many times, and most comparisons end at the length.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace detail {
// RFC 9110 tchar, as a table: this runs for every byte of every header name.
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
inline constexpr std::array<bool, 256> kTokenChars = MakeTokenTable();
}  // namespace detail

// True for the characters of an HTTP token (method, header name).
inline bool IsTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }

// A header name: a non-empty token.
inline bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A header value that cannot end its line early or smuggle a field: no CR, LF or NUL.
inline bool IsSafeFieldValue(std::string_view value) {
  for (char c : value) {
    // One comparison for nearly every byte: the three lie at or below '\r'.
    if (static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0')) {
      return false;
    }
  }
  return true;
}

// True when `value` (a comma-separated header list) holds `token`, compared case-insensitively.
bool HeaderHasToken(std::string_view value, std::string_view token);

// `s` without the optional white space (spaces and tabs) around it.
std::string_view TrimOws(std::string_view s);

// An ordered list of header fields. Names compare case-insensitively; a name may repeat
// (Set-Cookie), and the order of fields is kept.
class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field.
  void Add(std::string name, std::string value);
  // Replaces every field of `name` with one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of `name`, or nullopt when absent.
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  // Mutable access, for moving the fields of one list into another.
  std::vector<Field>::iterator begin() { return fields_.begin(); }
  std::vector<Field>::iterator end() { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  // 15 fields (960 bytes): room for a typical head at once, and below the size from which
  // malloc first tidies its small free lists.
  static constexpr size_t kTypicalFields = 15;
  std::vector<Field> fields_;
};

// A parsed request or response head. For a response `method`/`target` are empty, for a request
// `status` is 0. Header values are trimmed of surrounding blanks.
struct HttpHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;

  // The first value of the header, or empty text.
  std::string Get(std::string_view name) const { return std::string(headers.Get(name)); }
  // "407 Proxy Authentication Required"
  std::string StatusText() const;
};

// The end of the head at the start of `data` (the offset just past the blank line), if complete.
// Line ends may be CRLF or bare LF.
std::optional<size_t> FindHeadEnd(std::string_view data);

// Parse a complete head (start line and header lines, up to the blank line). Empty lines before a
// request line are skipped; line ends may be CRLF or bare LF. Refused: a malformed start line, a
// header line without a token name and a colon, and folded (obsolete continuation) lines.
Result<HttpHead> ParseRequestHead(std::string_view text);
Result<HttpHead> ParseResponseHead(std::string_view text);

// Reads a head ending in an empty line. `buffered` holds bytes already read; on success it keeps
// the bytes that followed the head. With `exact` the stream is read one byte at a time so nothing
// past the head is taken (for peers whose next bytes belong to someone else). Fails with
// "HTTP head too large" past kMaxHttpHeadBytes.
boost::asio::awaitable<Result<std::string>> ReadHttpHead(net::Reader& reader, std::string& buffered,
                                                         bool exact);

}  // namespace ph::http
