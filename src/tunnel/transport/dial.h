#pragma once

// Connecting to the tunnel server: TCP with a connect time-out, keep-alive and an optional local
// address; an outbound proxy (HTTP CONNECT or SOCKS5); the WebSocket transport; the TLS first
// byte; TLS. Every result is a net::Stream, whatever the layers under it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/result.h"
#include "net/stream.h"
#include "net/tls.h"
#include "tunnel/config/client_common.h"
#include "tunnel/transport/proxy_dial.h"

namespace ph::transport {

// Written in the clear before the TLS ClientHello so the server can tell TLS clients apart.
inline constexpr uint8_t kTlsFirstByte = 0x17;
// Path of the WebSocket upgrade on the tunnel server.
inline constexpr std::string_view kWebSocketPath = "/~!brz";
// Bound on the steps after the TCP connect (proxy, upgrade, TLS) when the settings give no dial
// time-out: a server that accepts and then stays silent must not hold a dial for ever.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

struct TcpDialOptions {
  std::chrono::milliseconds timeout{0};  // name lookup and connect together; 0: none of our own
  std::chrono::seconds keepalive{0};     // TCP keep-alive idle time and interval; <= 0: off
  std::string
      local_ip;  // bind to it (any port) before connecting; ignored when it does not resolve
};

// Connects to host:port, trying each resolved address in turn. Errors read
// "dial tcp 127.0.0.1:7000: connection refused" (or ": i/o timeout") and are kDisconnected.
boost::asio::awaitable<Result<std::shared_ptr<net::TcpStream>>> DialTcp(
    boost::asio::any_io_executor executor, std::string host, uint16_t port, TcpDialOptions options);

// Everything a dial needs, checked and loaded once from the common settings; the control
// connection and every work connection of a session can share one plan.
struct DialPlan {
  std::string server_host;  // as configured, without brackets
  uint16_t server_port = 0;
  bool websocket = false;
  std::optional<ProxyUrl> proxy;
  std::shared_ptr<const net::TlsConfig> tls;  // null: no TLS
  bool tls_first_byte = true;
  TcpDialOptions tcp;
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;

  // "host:port" of the tunnel server, bracketed for IPv6.
  std::string Target() const { return JoinHostPort(server_host, server_port); }
};

// The TLS client settings: server name (tls_server_name, else server_addr), trusted CAs
// (tls_trusted_ca_file, else the system roots), client certificate (both files set). The caller
// may build it itself to log a failure in its own words.
Result<std::shared_ptr<const net::TlsConfig>> NewClientTlsConfig(
    const tunnel_config::ClientCommonConf& conf);

// Checks the settings and loads the TLS files. Fails on: unusable TLS files, a bad http_proxy,
// an "ntlm" proxy, the "kcp" protocol and a dns_server override (not available yet), and any other
// protocol but "tcp" and "websocket" ("unsupport protocol: %s").
Result<DialPlan> MakeDialPlan(const tunnel_config::ClientCommonConf& conf);

// One connection to the tunnel server: TCP to the proxy or the server; the proxy handshake; the
// WebSocket upgrade; the byte 0x17; the TLS handshake (done here, so certificate problems show
// at once). The steps after the connect run under `handshake_timeout`. On failure everything
// opened is closed and the error names the failed step and its address.
boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Dial(
    boost::asio::any_io_executor executor, DialPlan plan);
boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Dial(
    boost::asio::any_io_executor executor, tunnel_config::ClientCommonConf conf);

}  // namespace ph::transport
