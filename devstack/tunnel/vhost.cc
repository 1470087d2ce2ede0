/*
 * Maps host names to proxy owners and rewrites a client's HTTP request stream so that every
 * forwarded head carries the client's address. Find brings a host into the form the table's keys
 * have before it looks for an exact name or a wildcard. The rewriter is a state machine over input
 * split at arbitrary points: Feed collects a head, EndHead checks its framing and picks the next
 * state, and body bytes are copied until EndRequest moves on to the next head or to raw copying.
 * The first error is stored and ends the stream for good.
 */
#include "devstack/tunnel/vhost.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ph::devstack::tunnel {

using http::EqualsIgnoreCase;
using http::FindHeadEnd;

namespace {

// 64 KiB: all trailer fields after a chunked body.
constexpr size_t kMaxTrailerBytes = 64 * 1024;

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Only lower-case names pass, because Find looks up lower-cased hosts: "App.test" is refused, not
// folded. A leading "*." is cut first, so "*.test" is checked as "test", and a '*' anywhere else
// fails the character test.
bool ValidDomain(std::string_view d) {
  if (d.starts_with("*.")) d.remove_prefix(2);
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.') return false;
  return std::all_of(d.begin(), d.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Splits `list` at commas into trimmed, lower-cased elements.
std::vector<std::string> Tokens(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) out.push_back(ToLower(item));
    // The last element has to end the loop explicitly: npos + 1 wraps to 0, and substr(0) would
    // return the same list again.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

// Finds a line end in `data`: the offset just past '\n'.
std::optional<size_t> LineEnd(std::string_view data) {
  size_t lf = data.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  return lf + 1;
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  host = Trim(host);
  if (host.starts_with('[')) {
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 are kept,
    // "::1", and the port falls away with the rest.
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos &&
                                            host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);  // one colon: a port; more: a bare IPv6 address
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return ToLower(host);
}

Status VhostRoutes::Add(const std::vector<std::string>& domains, const std::string& owner) {
  for (const std::string& d : domains) {
    if (!ValidDomain(d)) return Error("invalid domain [" + d + "]");
    auto it = routes_.find(d);
    if (it != routes_.end() && it->second != owner) {
      return Error("domain [" + d + "] is already registered by another proxy");
    }
  }
  // Written only after every domain has passed, so a refusal leaves the table as it was. A domain
  // the owner already holds is simply set again.
  for (const std::string& d : domains) routes_[d] = owner;
  return Status::Ok();
}

void VhostRoutes::Remove(const std::string& owner) {
  std::erase_if(routes_, [&](const auto& kv) { return kv.second == owner; });
}

std::optional<std::string> VhostRoutes::Find(std::string_view host) const {
  std::string name = NormalizeHost(host);
  if (name.empty()) return std::nullopt;
  if (auto it = routes_.find(name); it != routes_.end()) return it->second;
  // Wildcards, longest first: a.b.c tries *.b.c, then *.c.
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    // For "x.b.test" the keys tried are "*.b.test" and then "*.test". A name without a dot, such
    // as "test", never gets here.
    if (auto it = routes_.find("*" + name.substr(dot)); it != routes_.end()) return it->second;
  }
  return std::nullopt;
}

Status HttpRequestRewriter::Fail(std::string message) {
  error_ = Error(std::move(message));
  return *error_;
}

// Nothing is appended to `out` until the framing checks have passed, so a refused head is not
// forwarded even in part.
Status HttpRequestRewriter::EndHead(std::string_view head, std::string& out) {
  Result<http::HttpHead> parsed = http::ParseRequestHead(head);
  if (!parsed.ok()) return Fail(parsed.error().message);
  const http::HttpHead& h = *parsed;

  std::optional<std::string> length;
  bool chunked = false, has_encoding = false;
  bool upgrade_token = false;
  for (const auto& [name, value] : h.headers) {
    if (EqualsIgnoreCase(name, "Content-Length")) {
      std::string v(value);
      // The digit test is needed because from_chars below stops at the first other character and
      // still reports success: "3x" would count as 3. After it, overflow of 64 bits is the only
      // conversion failure left.
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          })) {
        return Fail("invalid Content-Length");
      }
      // Compared as text, so a repeated "3" passes while "3" and "03" conflict.
      if (length && *length != v) return Fail("conflicting Content-Length");
      length = v;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      std::vector<std::string> codings = Tokens(value);
      has_encoding = true;
      // Only the last coding frames the body: "gzip, chunked" is accepted, "chunked, gzip" is
      // refused below. With several such fields the last one decides.
      chunked = !codings.empty() && codings.back() == "chunked";
    } else if (EqualsIgnoreCase(name, "Connection")) {
      for (const std::string& t : Tokens(value)) upgrade_token |= t == "upgrade";
    }
  }
  if (has_encoding && length) return Fail("both Content-Length and Transfer-Encoding");
  if (has_encoding && !chunked) return Fail("unsupported Transfer-Encoding");
  uint64_t body = 0;
  if (length) {
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), body);
    if (ec != std::errc()) return Fail("invalid Content-Length");
  }

  // The head again, with our X-Real-Ip in place of any the client sent.
  out.append(h.method).append(" ").append(h.target).append(" ").append(h.version).append("\r\n");
  for (const auto& [name, value] : h.headers) {
    if (EqualsIgnoreCase(name, kRealIpHeader)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append(kRealIpHeader).append(": ").append(real_ip_).append("\r\n\r\n");

  // Must be set before EndRequest runs, which reads it to choose between kRaw and kHead. An
  // upgrade needs both the Connection token and an Upgrade field. If the request has a body, raw
  // copying starts only after it.
  raw_after_ = EqualsIgnoreCase(h.method, "CONNECT") || (upgrade_token && h.headers.Has("Upgrade"));
  if (chunked) {
    state_ = State::kChunkSize;
  } else if (body > 0) {
    state_ = State::kBody;
    remaining_ = body;
  } else {
    EndRequest();
  }
  return Status::Ok();
}

Status HttpRequestRewriter::Feed(std::string_view in, std::string& out) {
  if (error_) return *error_;
  while (!in.empty()) {
    switch (state_) {
      case State::kRaw:
        out.append(in);
        return Status::Ok();
      case State::kHead: {
        // The blank line ending a head can be split between two calls, so the last three bytes
        // already held are scanned again; the earlier ones need no second look.
        size_t scan_from = pending_.size() < 3 ? 0 : pending_.size() - 3;
        // At most one byte past the limit is collected: 65537 bytes without an end prove the head
        // too long. A pass that doesn't fail leaves at most 65536, so the subtraction can't wrap.
        size_t take = std::min(in.size(), kMaxRequestHeadBytes + 1 - pending_.size());
        pending_.append(in.substr(0, take));
        std::optional<size_t> end = FindHeadEnd(std::string_view(pending_).substr(scan_from));
        if (!end) {
          if (pending_.size() > kMaxRequestHeadBytes) return Fail("request head too large");
          in.remove_prefix(take);
          break;
        }
        // The end is relative to scan_from. If 10 bytes were held, 50 were taken and the head is
        // 40 long, 20 bytes are surplus and 30 of `in` are used.
        size_t head_len = scan_from + *end;
        // Bytes of `in` past the head go round the loop again.
        size_t used = take - (pending_.size() - head_len);
        std::string head = pending_.substr(0, head_len);
        pending_.clear();
        in.remove_prefix(used);
        if (Status s = EndHead(head, out); !s.ok()) return s;
        break;
      }
      case State::kBody:
      case State::kChunkData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          if (state_ == State::kBody) {
            EndRequest();
          } else {
            state_ = State::kChunkDataEnd;
          }
        }
        break;
      }
      case State::kChunkSize:
      case State::kChunkDataEnd:
      case State::kTrailers: {
        std::optional<size_t> end = LineEnd(in);
        size_t take = end ? *end : in.size();
        line_.append(in.substr(0, take));
        // Line bytes are forwarded as they arrive, before the line is checked, so `out` may
        // already hold part of a line that then fails.
        out.append(in.substr(0, take));
        in.remove_prefix(take);
        if (state_ == State::kTrailers) trailer_bytes_ += take;
        if (line_.size() > kMaxChunkLineBytes || trailer_bytes_ > kMaxTrailerBytes) {
          return Fail("chunked body line too long");
        }
        if (!end) break;
        std::string_view line = line_;
        line.remove_suffix(1);  // '\n'
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (state_ == State::kChunkDataEnd) {
          if (!line.empty()) return Fail("malformed chunked body");
          state_ = State::kChunkSize;
        } else if (state_ == State::kChunkSize) {
          // "5;x=y" gives the digits "5", read as hexadecimal, so "1F" means 31 bytes. The check
          // that all digits were consumed refuses "0x10", where parsing stops at the 'x'.
          std::string_view digits = Trim(line.substr(0, line.find(';')));
          uint64_t size = 0;
          auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
          if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
            return Fail("malformed chunk size");
          }
          if (size == 0) {
            state_ = State::kTrailers;
            trailer_bytes_ = 0;
          } else {
            state_ = State::kChunkData;
            remaining_ = size;
          }
        } else if (line.empty()) {
          EndRequest();
        }
        line_.clear();
        break;
      }
    }
  }
  return Status::Ok();
}

std::string SimpleResponse(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace ph::devstack::tunnel
