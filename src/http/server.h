#pragma once

// The in-process HTTP/1.1 server: serves one Handler on any number of connection sources (a TCP
// listener, a plugin's in-memory listener, a multiplexed session's incoming streams, or single
// streams handed over one by one), each plain or with TLS, with middleware, streamed request and
// response bodies, keep-alive and connection takeover (Hijack) for protocol upgrades. Every later
// HTTP piece is a Handler or a Middleware.
//
// Connections are net::Streams: Beast's parser is fed from the stream's reads, and responses are
// written to it directly, so the server neither knows nor cares what carries the bytes.
// This header stays light on purpose (no Beast): the parser and the serializer live in the .cc.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/head.h"
#include "net/result.h"
#include "net/stream.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace ph::net {
class Acceptor;
class TlsConfig;
}  // namespace ph::net

namespace ph::http {

// 64 KiB: request line plus every header field; larger heads are answered 431 and closed.
inline constexpr size_t kDefaultMaxHeaderBytes = 64 * 1024;
// 256 KiB: a body the handler left unread is discarded up to this size to keep the connection;
// a longer one closes it instead.
inline constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// 4096 connections at once; further ones are closed as soon as they are accepted.
inline constexpr size_t kDefaultMaxConnections = 4096;

// What an access guard made of a request, for the layers around it (limits that spare refused
// requests, a limit on failed attempts).
enum class AuthOutcome : uint8_t {
  kNone,     // no guard looked at it
  kPassed,   // the guard let it through
  kMissing,  // refused without a credential to check (none given, or a sign-in page served)
  kFailed,   // refused: the credentials given were wrong
};

// The parsed head of one request. Handlers and middleware may rewrite it (a prefix-stripping
// middleware changes `path`, for example); the body is read through Context::body().
struct Request {
  std::string method;     // "GET"
  std::string target;     // as sent: "/a/b?x=1"
  std::string path;       // target up to '?', still percent-encoded
  std::string raw_query;  // after '?', still encoded; "" when none
  unsigned version = 11;  // 10 or 11
  HeaderList headers;
  std::string host;                        // the Host header
  std::optional<uint64_t> content_length;  // when the request declared one
  bool chunked = false;                    // the body uses chunked transfer coding
  bool tls = false;                        // arrived over TLS
  net::Address local_address;
  net::Address remote_address;
  AuthOutcome auth = AuthOutcome::kNone;  // set by an access guard
};

// The response side of one exchange. Single use, in the connection's task.
//
// Framing: with a Content-Length header the body is sent as is and must have exactly that length;
// without one, HTTP/1.1 bodies are chunked and HTTP/1.0 bodies end with the connection. Responses
// to HEAD and with status 1xx, 204 or 304 carry no body: writes are accepted and discarded.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Fields sent by WriteHeader; changes after it have no effect. A writer that wraps another
  // shares its fields: what either sets before the head goes out is sent.
  HeaderList& headers() { return headers_; }

  // Sends the status line and the header fields. Call at most once; the first Write calls it with
  // 200 when the handler did not. A field name or value with CR, LF or NUL fails it.
  virtual boost::asio::awaitable<Status> WriteHeader(int status) = 0;
  // Sends body bytes (a chunk when chunked). An error leaves the connection unusable.
  virtual boost::asio::awaitable<Status> Write(std::string_view data) = 0;
  // Ends the body. The server calls it after the handler returns when the handler did not.
  virtual boost::asio::awaitable<Status> Finish() = 0;

  // Sends a whole response with a Content-Length in one go.
  boost::asio::awaitable<Status> Send(int status, std::string_view body,
                                      std::string_view content_type = "text/plain; charset=utf-8");

  virtual bool header_sent() const = 0;
  virtual bool finished() const = 0;
  // The status sent, or 0 before WriteHeader.
  virtual int status() const = 0;
  // Body bytes written so far.
  virtual uint64_t body_bytes() const = 0;

 protected:
  ResponseWriter() = default;
  // A writer around `inner`, with its fields.
  explicit ResponseWriter(ResponseWriter& inner) : headers_(inner.headers()) {}

 private:
  HeaderList own_;  // the fields, unless it wraps another writer

 protected:
  HeaderList& headers_ = own_;
};

// One request being served: the parsed head, the body, the response, and the connection for
// takeover. Valid until the handler's coroutine returns; used in the connection's task only.
class Context {
 public:
  virtual ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The one request of the exchange: every context that wraps another shares it, so a change
  // made by an inner handler (a guard removing a credential) is seen by all.
  Request& request() { return *request_; }
  const Request& request() const { return *request_; }

  // The request body as a stream of bytes ending with net::EofError(). A request without a body
  // reads EOF at once. An "Expect: 100-continue" is answered on the first read.
  virtual net::Reader& body() = 0;
  virtual ResponseWriter& response() = 0;

  // Takes over the connection, for protocol upgrades: the returned stream yields any bytes the
  // server had already read past the request head, then the connection's own. The server sends
  // nothing more on it, and once the handler returns it no longer owns or closes the stream;
  // until then Server::Close also closes it. The stream is used in the connection's task
  // (the handler's executor). Fails when the response header was already sent or on a second call.
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Hijack() = 0;
  virtual bool hijacked() const = 0;

  // Reads the rest of the body into a string; fails with "request body too large" when it holds
  // more than `max_bytes`.
  boost::asio::awaitable<Result<std::string>> ReadBody(size_t max_bytes);

 protected:
  Context() = default;
  // A context around `inner`, with its request.
  explicit Context(Context& inner) : request_(&inner.request()) {}

 private:
  Request own_;  // the request, unless it wraps another context
  Request* request_ = &own_;
};

// Serves one request. It may read the body, write the response, or hijack the connection. An
// exception escaping it is logged; the client gets 500 when nothing was sent yet, and the
// connection is closed. Once the body has been read (at once when there is none) the server
// watches the connection: when the client closes it before the handler is done, the handler is
// cancelled (its pending operation fails, a later co_await throws) and the connection closed.
// A request asking for a protocol upgrade (Upgrade, or CONNECT) that the handler neither answers
// with 101 nor takes over ends the connection after its response: the client may already be
// sending the other protocol.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// Wraps a handler: may act before and after calling `next`, or answer without calling it.
using Middleware = std::function<Handler(Handler next)>;

// `handler` wrapped by `middleware`, the first element outermost.
Handler Chain(Handler handler, const std::vector<Middleware>& middleware);

// The time bounds a client is held to (ServerOptions). A client that misses one is disconnected.
// 20 s: a whole request head, from the connection's start for the first (TLS handshake
// included: once more, so a slow network still gets its head through), from its first byte for
// later ones.
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{20};
// 15 s: a kept-alive connection waits this long for the first byte of its next request.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{15};
// 30 s: each read of a request body; 60 s: each write of a response.
inline constexpr std::chrono::seconds kDefaultReadTimeout{30};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{60};
// A request body must arrive at 1 KiB/s on average, counting only the time spent waiting for
// it, after a grace of 10 s: a body of n bytes may keep the server waiting 10 s + n / 1 KiB/s.
inline constexpr uint64_t kDefaultMinBodyRate = 1024;
inline constexpr std::chrono::seconds kDefaultBodyRateGrace{10};

struct ServerOptions {
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
  size_t max_connections = kDefaultMaxConnections;
  std::chrono::milliseconds header_timeout{kDefaultHeaderTimeout};
  std::chrono::milliseconds idle_timeout{kDefaultIdleTimeout};
  std::chrono::milliseconds read_timeout{kDefaultReadTimeout};
  std::chrono::milliseconds write_timeout{kDefaultWriteTimeout};
  // Bytes per second a request body must average (0: no pace is asked), after the grace.
  uint64_t min_body_rate = kDefaultMinBodyRate;
  std::chrono::milliseconds body_rate_grace{kDefaultBodyRateGrace};
  // Receives a line for each failure worth a look (a handler's exception, a failed accept);
  // never request data. Unset: the lines are dropped.
  std::function<void(std::string_view)> error_log;
};

// What the owner of one served connection learns of it (Server::ServeConnection). Both run on
// the connection's task.
struct ConnectionHooks {
  // The connection starts waiting for a request head: before its first request (TLS handshake
  // included) and after each response. `evict`, called on the event loop while the connection
  // still waits, closes it.
  std::function<void(std::function<void()> evict)> waiting;
  // The wait has ended: a whole request head arrived, or the connection is over.
  std::function<void()> busy;
};

// The server. Runs on the event loop it is given (net/task_group.h), each connection in a task of
// its own.
class Server {
 public:
  Server(boost::asio::any_io_executor executor, Handler handler, ServerOptions options = {});
  // Closes the server without waiting (see Close) when it was not closed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting from `acceptor` and serving each connection; returns at once. The server
  // owns the acceptor from now on and closes it on Close. With `tls`, each connection does a
  // server handshake first (bounded by header_timeout) and requests are marked as TLS. Fails
  // after Close.
  Status Serve(std::shared_ptr<net::Acceptor> acceptor,
               std::shared_ptr<const net::TlsConfig> tls = nullptr);
  // Serve over a listening TCP acceptor.
  Status Serve(boost::asio::ip::tcp::acceptor acceptor);
  // The same over TLS with a Boost.Asio context, shared by every connection of this listener
  // (set ALPN on it with SelectHttp11Alpn).
  Status ServeTls(boost::asio::ip::tcp::acceptor acceptor,
                  std::shared_ptr<boost::asio::ssl::context> tls);
  // Serves one connection that arrived elsewhere (a tunnelled stream); the server owns it from
  // now on. Fails after Close, with the stream left to the caller.
  Status ServeConnection(std::shared_ptr<net::Stream> stream,
                         std::shared_ptr<const net::TlsConfig> tls = nullptr,
                         ConnectionHooks hooks = {});

  // Stops accepting, closes every open connection (and a hijacked one whose handler still runs),
  // cancels the handlers that still run, and completes when every task of the server has ended.
  // Any number of callers may await it.
  boost::asio::awaitable<void> Close();

  // Open connections right now (a hijacked one counts until its handler returns); safe to read
  // from any thread.
  size_t connection_count() const;

  struct State;  // implementation detail, shared with the server's tasks

 private:
  std::shared_ptr<State> state_;
};

// Binds and listens on host:port (port 0 picks a free one). Errors read
// "listen tcp 127.0.0.1:80: Address already in use".
Result<boost::asio::ip::tcp::acceptor> ListenTcp(boost::asio::any_io_executor executor,
                                                 std::string_view host, uint16_t port);

// Makes a server context answer ALPN with "http/1.1" when the client offers it (and proceed
// without ALPN otherwise).
void SelectHttp11Alpn(boost::asio::ssl::context& context);

// The error of Context::ReadBody for a body over its limit.
inline constexpr std::string_view kBodyTooLargeMessage = "request body too large";

// A Handler answering every request with `status` and a short text body.
Handler StatusHandler(int status, std::string body);

}  // namespace ph::http
