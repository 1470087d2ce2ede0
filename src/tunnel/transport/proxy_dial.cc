#include "tunnel/transport/proxy_dial.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "net/encoding.h"

namespace ph::transport {

namespace {

constexpr size_t kMaxSocks5Field = 255;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error ProxyError(std::string_view step, const ProxyUrl& proxy, std::string_view cause,
                 Error::Kind kind = Error::Kind::kDisconnected) {
  return Error(std::string(step) + " " + proxy.Address() + ": " + std::string(cause), kind);
}

}  // namespace

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::string ProxyUrl::Address() const { return JoinHostPort(host, port); }

Result<std::optional<ProxyUrl>> ParseProxyUrl(std::string_view text) {
  if (text.empty()) return std::optional<ProxyUrl>();
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error("fail to parse proxy url");
  const boost::urls::url_view& url = *parsed;
  ProxyUrl proxy;
  proxy.type = std::string(url.scheme());
  if (proxy.type != "http" && proxy.type != "socks5" && proxy.type != "ntlm") {
    return Error("ProxyType must be http or socks5 or ntlm, not [" + proxy.type + "]");
  }
  if (!url.has_authority() || url.host_address().empty()) return Error("fail to parse proxy url");
  proxy.host = url.host_address();
  if (url.has_port()) {
    const std::string_view text_port = url.port();
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text_port.data(), text_port.data() + text_port.size(), port);
    if (ec != std::errc() || end != text_port.data() + text_port.size() || port == 0 ||
        port > 65535) {
      return Error("fail to parse proxy url");
    }
    proxy.port = static_cast<uint16_t>(port);
  } else {
    proxy.port = proxy.type == "socks5" ? kDefaultSocks5ProxyPort : kDefaultHttpProxyPort;
  }
  if (url.has_userinfo()) {
    proxy.user = url.user();
    proxy.password = url.password();
  }
  return std::optional<ProxyUrl>(std::move(proxy));
}

// ---------------------------------------------------------------------------------------------
// HTTP CONNECT

std::string BuildConnectRequest(std::string_view target, const ProxyUrl& proxy) {
  std::string request = "CONNECT " + std::string(target) + " HTTP/1.1\r\n";
  request += "Host: " + std::string(target) + "\r\n";
  request += "User-Agent: Mozilla/5.0\r\n";
  if (proxy.has_credentials()) {
    request +=
        "Proxy-Authorization: Basic " + Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  return request;
}

Status CheckConnectResponse(const http::HttpHead& head, const ProxyUrl& proxy) {
  if (head.status == 200) return Status::Ok();
  // A refused login will not pass on a retry; other answers may.
  Error::Kind kind = head.status == 407 ? Error::Kind::kFailed : Error::Kind::kDisconnected;
  return ProxyError("proxy CONNECT", proxy,
                    "DialTcpByHttpProxy error, StatusCode [" + std::to_string(head.status) + "]",
                    kind);
}

boost::asio::awaitable<Status> HttpConnectHandshake(net::Stream& stream, std::string target,
                                                    ProxyUrl proxy) {
  std::string request = BuildConnectRequest(target, proxy);
  Result<size_t> written = co_await stream.Write(AsBytes(request));
  if (!written.ok()) co_return ProxyError("proxy CONNECT", proxy, written.error().message);
  std::string buffered;
  Result<std::string> text = co_await http::ReadHttpHead(stream, buffered, /*exact=*/true);
  if (!text.ok()) co_return ProxyError("proxy CONNECT", proxy, text.error().message);
  Result<http::HttpHead> head = http::ParseResponseHead(*text);
  if (!head.ok()) co_return ProxyError("proxy CONNECT", proxy, head.error().message);
  co_return CheckConnectResponse(*head, proxy);
}

// ---------------------------------------------------------------------------------------------
// SOCKS5

std::string Socks5Greeting(bool with_credentials) {
  std::string out{static_cast<char>(kSocks5Version)};
  if (with_credentials) {
    out += static_cast<char>(2);
    out += static_cast<char>(kSocks5NoAuth);
    out += static_cast<char>(kSocks5UserPass);
  } else {
    out += static_cast<char>(1);
    out += static_cast<char>(kSocks5NoAuth);
  }
  return out;
}

Result<uint8_t> ParseSocks5MethodReply(std::span<const uint8_t, 2> reply, bool with_credentials) {
  if (reply[0] != kSocks5Version) {
    return Error("unexpected protocol version " + std::to_string(reply[0]));
  }
  if (reply[1] == kSocks5NoAuth) return reply[1];
  if (reply[1] == kSocks5UserPass && with_credentials) return reply[1];
  if (reply[1] == kSocks5NoAcceptable) {
    return Error("no acceptable authentication methods", Error::Kind::kFailed);
  }
  return Error("unsupported authentication method " + std::to_string(reply[1]),
               Error::Kind::kFailed);
}

Result<std::string> Socks5AuthRequest(std::string_view user, std::string_view password) {
  if (user.empty() || user.size() > kMaxSocks5Field || password.size() > kMaxSocks5Field) {
    return Error("user name and password must be 1 to 255 bytes", Error::Kind::kFailed);
  }
  std::string out{static_cast<char>(1), static_cast<char>(user.size())};
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

Status ParseSocks5AuthReply(std::span<const uint8_t, 2> reply) {
  if (reply[0] != 1) return Error("unexpected authentication version " + std::to_string(reply[0]));
  if (reply[1] != 0) {
    return Error("username/password authentication failed", Error::Kind::kFailed);
  }
  return Status::Ok();
}

Result<std::string> Socks5ConnectRequest(std::string_view host, uint16_t port) {
  std::string out{static_cast<char>(kSocks5Version), static_cast<char>(kSocks5Connect), 0};
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && ip.is_v4()) {
    out += static_cast<char>(kSocks5AtypIpv4);
    auto bytes = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!ec && ip.is_v6()) {
    out += static_cast<char>(kSocks5AtypIpv6);
    auto bytes = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    if (host.empty() || host.size() > kMaxSocks5Field) {
      return Error("host name too long for SOCKS5: " + std::string(host), Error::Kind::kFailed);
    }
    out += static_cast<char>(kSocks5AtypDomain);
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

std::string_view Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply";
  }
}

Result<size_t> ParseSocks5ConnectReplyHead(std::span<const uint8_t, 4> head) {
  if (head[0] != kSocks5Version) {
    return Error("unexpected protocol version " + std::to_string(head[0]));
  }
  if (head[1] != 0) {
    return Error(std::string(Socks5ReplyText(head[1])) + " (reply " + std::to_string(head[1]) +
                 ")");
  }
  switch (head[3]) {
    case kSocks5AtypIpv4:
      return size_t{4 + 2};
    case kSocks5AtypIpv6:
      return size_t{16 + 2};
    case kSocks5AtypDomain:
      return size_t{0};
    default:
      return Error("unknown address type " + std::to_string(head[3]));
  }
}

boost::asio::awaitable<Status> Socks5Handshake(net::Stream& stream, std::string host, uint16_t port,
                                               ProxyUrl proxy) {
  const std::string step = "socks5";
  const bool with_credentials = proxy.has_credentials();
  std::string greeting = Socks5Greeting(with_credentials);
  Result<size_t> written = co_await stream.Write(AsBytes(greeting));
  if (!written.ok()) co_return ProxyError(step, proxy, written.error().message);

  std::array<uint8_t, 2> method_reply{};
  Status read = co_await net::ReadFull(stream, method_reply);
  if (!read.ok()) co_return ProxyError(step, proxy, read.error().message);
  Result<uint8_t> method = ParseSocks5MethodReply(method_reply, with_credentials);
  if (!method.ok()) co_return ProxyError(step, proxy, method.error().message, method.error().kind);

  if (*method == kSocks5UserPass) {
    Result<std::string> auth = Socks5AuthRequest(proxy.user, proxy.password);
    if (!auth.ok()) co_return ProxyError(step, proxy, auth.error().message, auth.error().kind);
    written = co_await stream.Write(AsBytes(*auth));
    if (!written.ok()) co_return ProxyError(step, proxy, written.error().message);
    std::array<uint8_t, 2> auth_reply{};
    read = co_await net::ReadFull(stream, auth_reply);
    if (!read.ok()) co_return ProxyError(step, proxy, read.error().message);
    Status accepted = ParseSocks5AuthReply(auth_reply);
    if (!accepted.ok()) {
      co_return ProxyError(step, proxy, accepted.error().message, accepted.error().kind);
    }
  }

  const std::string target = JoinHostPort(host, port);
  Result<std::string> request = Socks5ConnectRequest(host, port);
  if (!request.ok())
    co_return ProxyError(step, proxy, request.error().message, Error::Kind::kFailed);
  written = co_await stream.Write(AsBytes(*request));
  if (!written.ok()) co_return ProxyError(step, proxy, written.error().message);
  std::array<uint8_t, 4> reply_head{};
  read = co_await net::ReadFull(stream, reply_head);
  if (!read.ok()) co_return ProxyError(step, proxy, read.error().message);
  Result<size_t> rest = ParseSocks5ConnectReplyHead(reply_head);
  if (!rest.ok()) {
    co_return ProxyError(step, proxy, "connect to " + target + ": " + rest.error().message);
  }
  size_t remaining = *rest;
  if (remaining == 0) {
    uint8_t length = 0;
    read = co_await net::ReadFull(stream, std::span<uint8_t>(&length, 1));
    if (!read.ok()) co_return ProxyError(step, proxy, read.error().message);
    remaining = size_t{length} + 2;
  }
  std::array<uint8_t, kMaxSocks5Field + 2> bound{};
  read = co_await net::ReadFull(stream, std::span<uint8_t>(bound.data(), remaining));
  if (!read.ok()) co_return ProxyError(step, proxy, read.error().message);
  co_return Status::Ok();
}

}  // namespace ph::transport
