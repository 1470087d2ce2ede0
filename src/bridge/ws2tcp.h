#pragma once

// The WebSocket-to-TCP bridge behind `porthop bind`: listens on a local TCP port and carries every
// connection accepted there over a WebSocket of its own to a published TCP endpoint (whose agent
// runs the TCP-to-WebSocket bridge), logging in to the endpoint's guard on the way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/head.h"
#include "net/result.h"

namespace ph::bridge {

// Time for reaching the endpoint: the TCP connect and, for wss, the TLS handshake together. The
// upgrade exchange that follows has no time limit of its own.
inline constexpr std::chrono::seconds kWsConnectTimeout{5};

struct Ws2TcpOptions {
  std::string url;  // the endpoint's public URL, as the user gave it
  std::string local_address = "127.0.0.1:0";
  // Credentials for the endpoint's guard, in this order of precedence: a token (sent in the field
  // named by token_key), the user name and password (both needed) for the login page's header
  // login, or, with basic_auth, as HTTP basic credentials. Never printed or logged.
  std::string token;
  std::string token_key = "phx-token";
  std::string username;
  std::string password;
  bool basic_auth = false;
  bool insecure = false;  // skip the check of the endpoint's certificate (wss)
};

// The WebSocket URL of a public URL: scheme http becomes ws, https becomes wss (any other scheme
// stays, and every connection then fails); an empty path or "/" becomes "/ws", any other path
// stays. Fails only when `url` is not a URL.
Result<std::string> WebSocketUrl(std::string_view url);

// A header name in canonical form: the first letter and every letter after a hyphen upper case,
// the others lower case ("phx-token" → "Phx-Token"). A name with characters that cannot be in a
// header name is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The credential fields of the upgrade request (see Ws2TcpOptions); none when neither a token nor
// both user name and password are given. Fails on a token key that is not a header name and on a
// token holding a line break; the error never carries the token.
Result<http::HeaderList> CredentialHeaders(const Ws2TcpOptions& options);

// The bridge. Each accepted connection is served in a task of its own: it opens the WebSocket
// (Origin: the WebSocket URL in lower case; TCP keep-alive 30 s; certificate checked unless
// insecure), sends what the local program writes as masked text frames (one per chunk read, up
// to 32 KiB) and writes the payload of every frame received to the local program. The end of either
// side is passed on to the other (a half-close of the local connection, a close frame on the
// WebSocket) while the other direction goes on; once both have ended, or on an error, both are
// closed. A WebSocket that cannot be opened is logged ("[ws2tcp][info] new tcp peer
// failed: failed to create ws connection: ...") and the local connection closed; the listener
// keeps running.
//
// Thread safety: Close, Wait and the accessors may be called from any thread.
class Ws2TcpServer {
 public:
  // Listens on options.local_address ("host:port"; an empty host is every IPv4 interface, port 0
  // one the system picks), prints "tcp service is listening on: <address>" on standard output and
  // accepts in the background on `ex`. A listen failure is printed on standard output and
  // returned; a URL that is not one and unusable credentials (see CredentialHeaders) are only
  // returned.
  static Result<std::shared_ptr<Ws2TcpServer>> Start(boost::asio::any_io_executor ex,
                                                     Ws2TcpOptions options);

  // Closes without waiting (see Close) when it was not closed.
  ~Ws2TcpServer();
  Ws2TcpServer(const Ws2TcpServer&) = delete;
  Ws2TcpServer& operator=(const Ws2TcpServer&) = delete;

  // The listening address, with the port the system chose.
  const std::string& address() const { return address_; }

  // Completes when accepting has ended: with the accept error that ended it (printed on standard
  // output, the listener closed; the open pairs keep running), or with success after Close.
  boost::asio::awaitable<Status> Wait();

  // Stops accepting, closes every open pair and every connection still opening its WebSocket, and
  // completes once every task has ended. Any number of callers may await it.
  boost::asio::awaitable<void> Close();

  // Pairs open right now.
  size_t peer_count() const;

  struct State;  // shared with the bridge's tasks

 private:
  Ws2TcpServer(std::shared_ptr<State> state, std::string address);

  std::shared_ptr<State> state_;
  std::string address_;
};

}  // namespace ph::bridge
