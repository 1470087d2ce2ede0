#pragma once

// Outbound proxies on the way to the tunnel server: the proxy URL, the HTTP CONNECT exchange
// (RFC 7231 §4.3.6, basic credentials) and the SOCKS5 exchange (RFC 1928, RFC 1929 credentials).
// Messages are built and parsed by pure functions; the handshakes only read and write.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/head.h"
#include "net/result.h"
#include "net/stream.h"

namespace ph::transport {

// An outbound proxy. The password is a secret: no text built from this record carries it.
struct ProxyUrl {
  std::string type;  // "http" or "socks5" ("ntlm" is parsed, then refused by the dialler)
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string user;
  std::string password;

  bool has_credentials() const { return !user.empty(); }
  // "host:port", "[::1]:port": the proxy's address, for connecting and for error texts.
  std::string Address() const;
};

// Default ports when the URL names none.
inline constexpr uint16_t kDefaultHttpProxyPort = 80;
inline constexpr uint16_t kDefaultSocks5ProxyPort = 1080;

// Parses `http_proxy`: empty text is no proxy. Errors: "fail to parse proxy url" and
// "ProxyType must be http or socks5 or ntlm, not [%s]". Credentials come percent-decoded.
Result<std::optional<ProxyUrl>> ParseProxyUrl(std::string_view text);

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

// --- HTTP CONNECT

// The CONNECT request for `target` ("host:port"), authority form, with User-Agent and, when the
// proxy has credentials, Proxy-Authorization: Basic.
std::string BuildConnectRequest(std::string_view target, const ProxyUrl& proxy);
// Success, or the error for a CONNECT answer: any status but 200 fails.
Status CheckConnectResponse(const http::HttpHead& head, const ProxyUrl& proxy);

// Asks the proxy on `stream` for a tunnel to `target`. Nothing past the answer's head is read.
boost::asio::awaitable<Status> HttpConnectHandshake(net::Stream& stream, std::string target,
                                                    ProxyUrl proxy);

// --- SOCKS5

inline constexpr uint8_t kSocks5Version = 5;
inline constexpr uint8_t kSocks5NoAuth = 0x00;
inline constexpr uint8_t kSocks5UserPass = 0x02;
inline constexpr uint8_t kSocks5NoAcceptable = 0xff;
inline constexpr uint8_t kSocks5Connect = 0x01;
inline constexpr uint8_t kSocks5AtypIpv4 = 0x01;
inline constexpr uint8_t kSocks5AtypDomain = 0x03;
inline constexpr uint8_t kSocks5AtypIpv6 = 0x04;

// Method selection: no authentication, plus username/password when we have credentials.
std::string Socks5Greeting(bool with_credentials);
// The method the server chose, or an error (bad version, nothing acceptable, a method we did not
// offer).
Result<uint8_t> ParseSocks5MethodReply(std::span<const uint8_t, 2> reply, bool with_credentials);
// RFC 1929 request; user and password are 1..255 bytes.
Result<std::string> Socks5AuthRequest(std::string_view user, std::string_view password);
Status ParseSocks5AuthReply(std::span<const uint8_t, 2> reply);
// CONNECT to `host` (IPv4, IPv6 or a domain name of at most 255 bytes) and `port`.
Result<std::string> Socks5ConnectRequest(std::string_view host, uint16_t port);
// The first four bytes of the reply; returns how many bytes of bound address and port follow
// (for a domain: 0, then one length byte says it), or the error of a refusal.
Result<size_t> ParseSocks5ConnectReplyHead(std::span<const uint8_t, 4> head);
// RFC 1928 text of a reply code ("connection refused").
std::string_view Socks5ReplyText(uint8_t code);

// Runs the SOCKS5 exchange on `stream` for `host`:`port`.
boost::asio::awaitable<Status> Socks5Handshake(net::Stream& stream, std::string host, uint16_t port,
                                               ProxyUrl proxy);

}  // namespace ph::transport
