/*
 * Turns the bytes of an HTTP/1 head into an HttpHead in two steps that the caller joins.
 * ReadHttpHead gathers bytes until FindHeadEnd sees a blank line and returns the head as text;
 * ParseRequestHead or ParseResponseHead then checks the start line and leaves the remaining lines
 * to ParseFields, which fills a HeaderList. Parsing moves views along the caller's text and copies
 * only what the head keeps. Lookups in the list scan the fields in order.
 */
#include "http/head.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace ph::http {

namespace {

// Unlike TrimOws this also drops trailing CRs: of a line ending in "\r\r\n" NextLine removes one
// CR and this the other.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// `what` completes the message: "header line" gives "malformed HTTP header line".
Error Malformed(std::string_view what) {
  return Error("malformed HTTP " + std::string(what), Error::Kind::kFailed, Error::Code::kProtocol);
}

// Takes the next line off `text` (without its CRLF or LF).
std::string_view NextLine(std::string_view& text) {
  size_t lf = text.find('\n');
  // Without an LF `lf` is npos: the line is all that remains and `text` becomes empty, which ends
  // the caller's loop.
  std::string_view line = text.substr(0, lf);
  text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Parses the header lines that follow the start line, up to the blank line.
Status ParseFields(std::string_view rest, HeaderList& headers) {
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.empty()) break;
    // Tested before the name, which would refuse the line too, so that folding gets its own
    // message.
    if (line.front() == ' ' || line.front() == '\t') return Malformed("header line (folded)");
    size_t colon = line.find(':');
    // The name is not trimmed: "Host : a" is refused because a space is no token character, and ":
    // a" because the name is empty.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Malformed("header line");
    }
    headers.Add(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return Status::Ok();
}

}  // namespace

bool HeaderHasToken(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second " Upgrade" once
  // trimmed. Whole elements are compared, so "upgrade" does not match "upgrades".
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// HeaderList

void HeaderList::Add(std::string name, std::string value) {
  // One allocation covers a typical head, instead of growing through 1, 2, 4, 8 and 16.
  if (fields_.size() == fields_.capacity()) {
    // The capacity goes 0, 15, 30, 60. Doubling by hand keeps appends cheap, as reserve() alone
    // need not grow geometrically.
    fields_.reserve(fields_.size() < kTypicalFields ? kTypicalFields : 2 * fields_.size());
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::Set(std::string name, std::string value) {
  // Del only views `name`, so it must run before the move. The new field goes to the end of the
  // list, not to the place of the old one.
  Del(name);
  Add(std::move(name), std::move(value));
}

void HeaderList::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// An absent field and an empty one look the same here; Find and Has tell them apart. The view
// points into the list and is good only until the list changes.
std::string_view HeaderList::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view());
}

std::optional<std::string_view> HeaderList::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

bool HeaderList::Has(std::string_view name) const { return Find(name).has_value(); }

std::vector<std::string_view> HeaderList::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Heads

std::string HttpHead::StatusText() const {
  // Without a reason there is no trailing space: "200", not "200 ".
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::optional<size_t> FindHeadEnd(std::string_view data) {
  // A blank line is an LF followed directly by LF or CRLF. In "A\r\n\r\nB" the first LF is at 2,
  // CR and LF follow at 3 and 4, and the result is 5, the offset of "B". The size checks keep a
  // blank line that is only half received from matching.
  for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
  }
  return std::nullopt;
}

Result<HttpHead> ParseRequestHead(std::string_view text) {
  // Empty lines before the request line are skipped.
  while (text.starts_with("\r\n") || text.starts_with("\n")) {
    text.remove_prefix(text.front() == '\r' ? 2 : 1);
  }
  if (text.empty()) return Malformed("request (empty head)");
  // "GET /path HTTP/1.1"
  std::string_view line = NextLine(text);
  size_t sp1 = line.find(' ');
  // A missing first space carries npos into `sp2`, so one test covers both. Exactly two spaces are
  // accepted: "GET /a b HTTP/1.1" is refused.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Malformed("request line");
  }
  HttpHead head;
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(line.substr(sp2 + 1));
  if (!IsToken(head.method) || head.target.empty() || !head.version.starts_with("HTTP/1.")) {
    return Malformed("request line");
  }
  if (Status s = ParseFields(text, head.headers); !s.ok()) return s.error();
  return head;
}

Result<HttpHead> ParseResponseHead(std::string_view text) {
  // "HTTP/1.1 200 Connection established"
  if (text.find('\n') == std::string_view::npos) return Malformed("head");
  std::string_view line = NextLine(text);
  // Fixed offsets: "HTTP/1." fills 0 to 6, the minor version is at 7, a space at 8 and the status
  // at 9 to 11. The length test comes first because the later reads rely on those 12 bytes.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
    return Malformed("status line");
  }
  int status = 0;
  auto [ptr, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  // All three characters must be digits: "20x" stops from_chars early, and "-10" parses but falls
  // below 100. A fourth digit, as in "2000", fails the test for a space at 12.
  if (ec != std::errc() || ptr != line.data() + 12 || status < 100 || status > 999 ||
      (line.size() > 12 && line[12] != ' ')) {
    return Malformed("status line");
  }
  HttpHead head;
  head.version = std::string(line.substr(0, 8));
  head.status = status;
  // The reason may be missing: "HTTP/1.1 200" and "HTTP/1.1 200 " both leave it empty.
  head.reason = std::string(Trim(line.size() > 13 ? line.substr(13) : std::string_view()));
  if (Status s = ParseFields(text, head.headers); !s.ok()) return s.error();
  return head;
}

boost::asio::awaitable<Result<std::string>> ReadHttpHead(net::Reader& reader, std::string& buffered,
                                                         bool exact) {
  uint8_t chunk[1024];
  for (;;) {
    // Looked for before any read, so a head already complete in `buffered` is returned without
    // waiting on the peer.
    if (std::optional<size_t> end = FindHeadEnd(buffered)) {
      std::string head = buffered.substr(0, *end);
      buffered.erase(0, *end);
      co_return head;
    }
    // Reached only when no end was found, so a head of exactly kMaxHttpHeadBytes still passes.
    if (buffered.size() >= kMaxHttpHeadBytes) {
      co_return Error("HTTP head too large", Error::Kind::kFailed, Error::Code::kProtocol);
    }
    // Reads never take `buffered` past the limit: with 8000 bytes held, at most 192 are asked for.
    // The check above keeps this from being zero.
    size_t want = exact ? 1 : std::min(sizeof(chunk), kMaxHttpHeadBytes - buffered.size());
    Result<size_t> n = co_await reader.ReadSome(std::span<uint8_t>(chunk, want));
    if (!n.ok()) {
      // An end of stream before the first byte is passed on as it is; after part of a head it
      // becomes an unexpected end, so callers can tell a quiet close from a cut head.
      if (net::IsEof(n.error()) && !buffered.empty()) co_return net::UnexpectedEofError();
      co_return n.error();
    }
    buffered.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

}  // namespace ph::http
