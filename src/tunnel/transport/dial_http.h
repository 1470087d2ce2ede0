#pragma once

// The small piece of HTTP/1.1 the dialler speaks before a connection becomes a byte stream: the
// head of a CONNECT answer and of a WebSocket upgrade, read without taking bytes past it.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <string_view>

#include "net/result.h"
#include "net/stream.h"

namespace ph::transport {

// 8 KiB: a proxy or upgrade head is a few hundred bytes; anything longer is refused.
inline constexpr size_t kMaxHttpHeadBytes = 8 * 1024;

struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// A parsed request or response head. For a response `method`/`target` are empty, for a request
// `status` is 0. Header names compare case-insensitively; a repeated name keeps its first value.
struct HttpHead {
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  std::map<std::string, std::string, HeaderNameLess> headers;

  // The header's value, or empty text.
  std::string Get(const std::string& name) const;
  // "407 Proxy Authentication Required"
  std::string StatusText() const;
};

// Parses a head (status or request line, header lines; up to and including the blank line).
Result<HttpHead> ParseResponseHead(std::string_view text);
Result<HttpHead> ParseRequestHead(std::string_view text);

// True when `value` (a comma-separated header list) holds `token`, compared case-insensitively.
bool HeaderHasToken(std::string_view value, std::string_view token);

// Reads a head ending in an empty line. `buffered` holds bytes already read; on success it keeps
// the bytes that followed the head. With `exact` the stream is read one byte at a time so nothing
// past the head is taken (for peers whose next bytes belong to someone else).
boost::asio::awaitable<Result<std::string>> ReadHttpHead(net::Reader& reader, std::string& buffered,
                                                         bool exact);

}  // namespace ph::transport
