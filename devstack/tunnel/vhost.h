#pragma once

// The HTTP side of the tunnel server, as pure functions: host names, the virtual-host routing
// table, and the rewriter that puts X-Real-Ip into every request an outside client
// sends through a connection.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/head.h"
#include "net/result.h"

namespace ph::devstack::tunnel {

// 64 KiB: request line and header fields of one request; longer heads are refused.
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
// 4 KiB: one chunk-size line (with extensions) of a chunked body.
inline constexpr size_t kMaxChunkLineBytes = 4 * 1024;

inline constexpr std::string_view kRealIpHeader = "X-Real-Ip";

// "Example.COM:8080" -> "example.com", "[::1]:80" -> "::1"; a trailing dot is dropped.
std::string NormalizeHost(std::string_view host);

// Domain -> owner (proxy name). A domain is an exact host name or a wildcard "*.example.com",
// which matches any name with at least one more label; exact names win, then the longest
// wildcard. Not thread safe: the owner locks.
class VhostRoutes {
 public:
  // Claims every domain for `owner`, or none when one is invalid or held by another owner.
  Status Add(const std::vector<std::string>& domains, const std::string& owner);
  void Remove(const std::string& owner);
  std::optional<std::string> Find(std::string_view host) const;
  bool empty() const { return routes_.empty(); }

 private:
  std::map<std::string, std::string> routes_;
};

// Copies what an outside client sends, request by request: each head is re-written with any
// X-Real-Ip fields replaced by one carrying the client's address; bodies (fixed length or
// chunked) pass unchanged. After a CONNECT or an upgrade request, everything passes unchanged.
// A malformed head or body framing (both Content-Length and Transfer-Encoding, differing lengths,
// a non-chunked request coding) fails; the caller then drops the connection.
class HttpRequestRewriter {
 public:
  explicit HttpRequestRewriter(std::string real_ip) : real_ip_(std::move(real_ip)) {}

  // Appends to `out` what is to be forwarded for `in`. After a failure every call fails.
  Status Feed(std::string_view in, std::string& out);

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailers, kRaw };
  Status Fail(std::string message);
  Status EndHead(std::string_view head, std::string& out);
  // Where a request goes once its body is complete.
  void EndRequest() { state_ = raw_after_ ? State::kRaw : State::kHead; }

  std::string real_ip_;
  State state_ = State::kHead;
  std::string pending_;  // the partial head being collected
  std::string line_;     // the partial chunk-size, chunk-end or trailer line
  uint64_t remaining_ = 0;
  size_t trailer_bytes_ = 0;
  bool raw_after_ = false;
  std::optional<Error> error_;
};

// The head of a short response with a plain-text body, closing the connection.
std::string SimpleResponse(int status, std::string_view reason, std::string_view body);

}  // namespace ph::devstack::tunnel
