/*
 * Reads and parses the head of an HTTP/1.x message, for requests and responses alike. ReadHttpHead
 * collects bytes up to the blank line and leaves any beyond it in the caller's buffer; the parsers
 * then split that text into a first line and headers. Parsing works on views into the text and
 * copies what goes into the HttpHead, so the result does not depend on the input staying alive.
 */
#include "tunnel/transport/dial_http.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace ph::transport {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Splits off the first line and parses the header lines after it.
Result<HttpHead> ParseHead(std::string_view text, std::string_view* first_line) {
  // The first line must end in CRLF, even when no headers follow. The view handed back points into
  // `text`.
  size_t end = text.find("\r\n");
  if (end == std::string_view::npos) return Error("malformed HTTP head");
  *first_line = text.substr(0, end);
  HttpHead head;
  std::string_view rest = text.substr(end + 2);
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    // A last line without CRLF is still parsed, and an empty rest then ends the loop. A blank line
    // ends it earlier, leaving the text after it unread.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A colon at position 0 would give an empty header name.
    if (colon == std::string_view::npos || colon == 0) {
      return Error("malformed HTTP header line");
    }
    std::string name(Trim(line.substr(0, colon)));
    head.headers.emplace(std::move(name), std::string(Trim(line.substr(colon + 1))));
  }
  return head;
}

}  // namespace

// Orders names without regard to case, so "Upgrade" and "upgrade" count as the same key.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string HttpHead::Get(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpHead::StatusText() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

Result<HttpHead> ParseResponseHead(std::string_view text) {
  std::string_view line;
  Result<HttpHead> head = ParseHead(text, &line);
  if (!head.ok()) return head;
  // "HTTP/1.1 200 Connection established"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
    return Error("malformed HTTP status line");
  }
  int status = 0;
  // The code sits at offsets 9 to 11, after "HTTP/1.1 ". Requiring the parse to end exactly at 12
  // rejects "20x", and the range check rejects "-12", which from_chars accepts as a number.
  auto [ptr, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  if (ec != std::errc() || ptr != line.data() + 12 || status < 100 || status > 999 ||
      (line.size() > 12 && line[12] != ' ')) {
    return Error("malformed HTTP status line");
  }
  head->status = status;
  // The reason is optional: "HTTP/1.1 200" and the same line with a trailing space both leave it
  // empty.
  head->reason = std::string(Trim(line.size() > 13 ? line.substr(13) : std::string_view()));
  return head;
}

Result<HttpHead> ParseRequestHead(std::string_view text) {
  std::string_view line;
  Result<HttpHead> head = ParseHead(text, &line);
  if (!head.ok()) return head;
  // "GET /path HTTP/1.1"
  size_t sp1 = line.find(' ');
  // In "GET /path HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from 4.
  // An empty method or target is refused.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
      line.substr(sp2 + 1).substr(0, 7) != "HTTP/1.") {
    return Error("malformed HTTP request line");
  }
  head->method = std::string(line.substr(0, sp1));
  head->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  return head;
}

// Compares whole list items without regard to case: "keep-alive, Upgrade" has the token "upgrade",
// but "upgraded" does not.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// `buffered` carries bytes between calls: it may already hold a full head, which is returned
// without reading. With `exact`, one byte is read at a time, so nothing after the head is taken
// from the reader and the next protocol layer finds its first byte there.
boost::asio::awaitable<Result<std::string>> ReadHttpHead(net::Reader& reader, std::string& buffered,
                                                         bool exact) {
  uint8_t chunk[1024];
  for (;;) {
    size_t end = buffered.find(kHeadEnd);
    if (end != std::string::npos) {
      std::string head = buffered.substr(0, end + kHeadEnd.size());
      buffered.erase(0, end + kHeadEnd.size());
      co_return head;
    }
    // Tested after the search, so a head that just fits is accepted. The read size below is capped
    // to the room left, so reading cannot take the buffer past the limit.
    if (buffered.size() >= kMaxHttpHeadBytes) co_return Error("HTTP head too large");
    size_t want = exact ? 1 : std::min(sizeof(chunk), kMaxHttpHeadBytes - buffered.size());
    Result<size_t> n = co_await reader.ReadSome(std::span<uint8_t>(chunk, want));
    if (!n.ok()) {
      // An end of stream before any byte is passed on as a plain end; after part of a head it is
      // reported as unexpected.
      if (net::IsEof(n.error()) && !buffered.empty()) co_return net::UnexpectedEofError();
      co_return n.error();
    }
    buffered.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

}  // namespace ph::transport
