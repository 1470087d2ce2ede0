/*
 * Gives each connection accepted on a local TCP port its own WebSocket to one endpoint. Start
 * turns the options into a target, TLS settings and credential fields, binds the port and spawns
 * AcceptLoop; the loop spawns ServeTCP, which opens the WebSocket and hands both streams to
 * JoinPeer. Server object and tasks share one State by shared_ptr, so it lives until the last of
 * them lets go. Target and TLS errors are kept there and surface per connection, while a malformed
 * URL, unusable credentials or a failed listen end Start.
 */
#include "bridge/ws2tcp.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <utility>

#include "bridge/peer.h"
#include "bridge/tcp2ws.h"
#include "http/server.h"
#include "net/acceptor.h"
#include "net/encoding.h"
#include "net/sync.h"
#include "net/task_group.h"
#include "net/tls.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/websocket_conn.h"

namespace ph::bridge {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Where the WebSocket of every local connection goes, worked out once from the URL.
struct WsTarget {
  bool tls = false;         // wss
  std::string host;         // for dialling and the certificate check; no IPv6 brackets
  uint16_t port = 0;        // 80 for ws, 443 for wss unless the URL names one
  std::string authority;    // host[:port] as written: the Host field
  std::string request_uri;  // path and query
  std::string origin;       // the WebSocket URL in lower case
};

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The target of a WebSocket URL; an error, reported for every connection, when no WebSocket can be
// opened to it.
Result<WsTarget> MakeTarget(const std::string& ws_url) {
  // A relative reference parses too: "host.example" becomes a path with an empty scheme, and the
  // scheme check below turns it down.
  urls::result<urls::url_view> parsed = urls::parse_uri_reference(ws_url);
  if (!parsed) return Error(parsed.error().message());
  const urls::url_view& u = *parsed;
  WsTarget t;
  const std::string scheme = ToLower(u.scheme());
  if (scheme != "ws" && scheme != "wss") return Error("bad scheme \"" + scheme + "\"");
  t.tls = scheme == "wss";
  t.host = u.host_address();
  if (t.host.empty()) return Error("no host in the url");
  t.port = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    Result<std::pair<std::string, uint16_t>> split = SplitHostPort(u.encoded_host_and_port());
    if (!split.ok()) return split.error();
    t.port = split->second;
  }
  t.authority = u.encoded_host_and_port();
  // The request target must not be empty. The encoded parts are joined untouched, so "/a%20b?q=1"
  // goes out exactly so.
  t.request_uri = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.request_uri += "?" + std::string(u.encoded_query());
  // Path and query are lowered as well: "/Bridge/WS" stays so in request_uri but is "/bridge/ws"
  // in the Origin.
  t.origin = ToLower(ws_url);
  return t;
}

// The client TLS settings for wss: the endpoint's certificate is checked against the system roots
// and its host name, unless `insecure`.
Result<std::shared_ptr<const net::TlsConfig>> MakeTlsConfig(const std::string& host,
                                                            bool insecure) {
  net::TlsClientOptions client;
  client.server_name = host;
  client.skip_verify = insecure;
  return net::NewClientTlsConfig(client);
}

bool HasLineBreak(std::string_view text) {
  // The explicit length keeps the NUL in the set; without it the literal would end there. A CR or
  // LF inside a field value would start a new header line.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Result<std::string> WebSocketUrl(std::string_view url) {
  urls::result<urls::url_view> parsed = urls::parse_uri_reference(url);
  // The parser's own texts ("mismatch", "leftover input") would tell a user nothing.
  if (!parsed) return Error("parse \"" + std::string(url) + "\": invalid URL");
  urls::url u(*parsed);
  if (u.scheme_id() == urls::scheme::http) {
    u.set_scheme("ws");
  } else if (u.scheme_id() == urls::scheme::https) {
    u.set_scheme("wss");
  }
  if (u.encoded_path().empty() || u.encoded_path() == "/") u.set_encoded_path("/ws");
  return std::string(u.buffer());
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), http::IsTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  // `upper` holds at the start and after a hyphen: in "X-API-KEY" the X, A and K stay, the other
  // letters are lowered, giving "X-Api-Key".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

Result<http::HeaderList> CredentialHeaders(const Ws2TcpOptions& options) {
  http::HeaderList headers;
  if (!options.token.empty()) {
    const std::string key = CanonicalHeaderKey(options.token_key);
    // all_of is true for an empty range, so an empty key needs its own test. A bad key arrives
    // here unchanged from CanonicalHeaderKey and fails the second one.
    if (key.empty() || !std::all_of(key.begin(), key.end(), http::IsTokenChar)) {
      return Error("invalid token key \"" + options.token_key + "\"");
    }
    if (HasLineBreak(options.token)) return Error("the token holds a line break");
    headers.Add(key, options.token);
  } else if (!options.username.empty() && !options.password.empty()) {
    // The login page's credential encoding: Base64 of "user:password".
    const std::string value = Base64Encode(options.username + ":" + options.password);
    if (options.basic_auth) {
      headers.Add("Authorization", "Basic " + value);
    } else {
      headers.Add("phx-authentication", value);
      headers.Add("phx-no-auth-cookie", "true");
    }
  }
  return headers;
}

// The const members are set before the first task starts and are then only read; peers, tasks,
// accept_done and accept_result change while the bridge runs.
struct Ws2TcpServer::State {
  State(asio::any_io_executor ex, Result<WsTarget> t,
        Result<std::shared_ptr<const net::TlsConfig>> tls_config, http::HeaderList headers)
      : target(std::move(t)),
        tls(std::move(tls_config)),
        credentials(std::move(headers)),
        tasks(ex),
        accept_done(ex) {}

  const Result<WsTarget> target;
  // Holds a placeholder error for ws, so read it only when target->tls is set.
  const Result<std::shared_ptr<const net::TlsConfig>> tls;
  const http::HeaderList credentials;
  const MyLogger logger{"ws2tcp"};
  PeerSet peers;
  net::TaskGroup tasks;
  net::Event accept_done;
  Status accept_result;  // written once before accept_done is raised
};

namespace {

using State = Ws2TcpServer::State;

// Opens the WebSocket for one local connection.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> OpenWebSocket(std::shared_ptr<State> st) {
  if (!st->target.ok()) co_return st->target.error();
  const WsTarget& t = *st->target;
  transport::TcpDialOptions dial;
  dial.timeout = kWsConnectTimeout;
  dial.keepalive = kTcpKeepAlive;
  // Taken before the dial, so both steps draw on one budget: a connect that needs 3 s leaves the
  // TLS handshake 2 s.
  const net::Deadline connected_by = net::Clock::now() + kWsConnectTimeout;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<net::TcpStream>> tcp =
      co_await transport::DialTcp(ex, t.host, t.port, dial);
  if (!tcp.ok()) co_return tcp.error();
  std::shared_ptr<net::Stream> stream = *tcp;
  if (t.tls) {
    // The TCP connection is already open by now, so this and the later failure paths close it
    // before returning.
    if (!st->tls.ok()) {
      (void)co_await stream->Close();
      co_return st->tls.error();
    }
    (void)stream->SetDeadline(connected_by);
    Result<std::shared_ptr<net::TlsStream>> secured =
        co_await net::TlsClientHandshake(stream, *st->tls, t.authority);
    if (!secured.ok()) {
      (void)co_await stream->Close();
      co_return secured.error();
    }
    (void)stream->SetDeadline(net::kNoDeadline);
    // The deadline is lifted by now; left in place, it would cut the running pair off 5 s after
    // the dial began.
    stream = *secured;
  }
  transport::WsClientOptions options;
  options.origin = t.origin;
  options.headers = st->credentials;
  // Each side's close frame ends one direction only: the pair half-closes like TCP.
  options.close_reply = transport::WsCloseReply::kWithOwnClose;
  Result<std::shared_ptr<transport::WebSocketStream>> ws =
      co_await transport::WebSocketClientHandshake(stream, t.authority, t.request_uri,
                                                   std::move(options));
  if (!ws.ok()) {
    (void)co_await stream->Close();
    co_return ws.error();
  }
  co_return std::shared_ptr<net::Stream>(*ws);
}

// Serves one local connection until its pair ends.
asio::awaitable<void> ServeTCP(std::shared_ptr<State> st, std::shared_ptr<net::Stream> local) {
  st->logger.Debug("ServeTCP");
  Result<std::shared_ptr<net::Stream>> ws = co_await OpenWebSocket(st);
  if (!ws.ok()) {
    st->logger.Infof("new tcp peer failed: failed to create ws connection: {}", ws.error().message);
    (void)co_await local->Close();
    co_return;
  }
  // A connection still opening its WebSocket has not got here and is missing from peer_count.
  co_await JoinPeer(std::make_shared<Peer>(local, *ws), st->peers, st->logger);
  st->logger.Debug("close peer");
}

// Accepts until the listener fails or is closed; each connection is served in a task of its own.
asio::awaitable<void> AcceptLoop(std::shared_ptr<State> st,
                                 std::shared_ptr<net::Acceptor> acceptor) {
  // Raises accept_done however the coroutine ends, so Wait cannot hang. On the normal path it runs
  // after acceptor->Close() and after accept_result is written.
  struct Done {
    State& st;
    ~Done() { st.accept_done.Set(); }
  } done{*st};
  for (;;) {
    Result<std::shared_ptr<net::Stream>> accepted = co_await acceptor->Accept();
    if (!accepted.ok()) {
      // Close makes Accept fail too; that is a regular end, so nothing is printed and
      // accept_result stays a success.
      if (!net::IsClosed(accepted.error()) && !st->tasks.closing()) {
        std::printf("%s\n", accepted.error().message.c_str());
        std::fflush(stdout);
        st->accept_result = accepted.error();
      }
      break;
    }
    std::shared_ptr<net::Stream> local = std::move(*accepted);
    // The lambda is no coroutine itself: it passes st and local by value into ServeTCP's frame,
    // which keeps both alive after this iteration.
    const bool started = st->tasks.Spawn(
        st->tasks.executor(), [st, local] { return ServeTCP(st, local); },
        net::StreamCloser(local));
    if (!started) {
      (void)co_await local->Close();
      break;
    }
  }
  acceptor->Close();
}

asio::awaitable<void> CloseAcceptor(std::shared_ptr<net::Acceptor> acceptor) {
  acceptor->Close();
  co_return;
}

}  // namespace

Result<std::shared_ptr<Ws2TcpServer>> Ws2TcpServer::Start(asio::any_io_executor ex,
                                                          Ws2TcpOptions options) {
  // URL and credentials are checked before the port is bound, so these failures leave no listener
  // behind.
  Result<std::string> ws_url = WebSocketUrl(options.url);
  if (!ws_url.ok()) return ws_url.error();
  Result<http::HeaderList> credentials = CredentialHeaders(options);
  if (!credentials.ok()) return credentials.error();
  Result<WsTarget> target = MakeTarget(*ws_url);
  Result<std::shared_ptr<const net::TlsConfig>> tls = Error("no TLS for ws");
  if (target.ok() && target->tls) tls = MakeTlsConfig(target->host, options.insecure);

  Result<asio::ip::tcp::acceptor> listener = Error("");
  Result<std::pair<std::string, uint16_t>> local = SplitHostPort(options.local_address);
  if (local.ok()) {
    listener = http::ListenTcp(ex, local->first.empty() ? "0.0.0.0" : local->first, local->second);
  } else {
    listener = Error("listen tcp: " + local.error().message);
  }
  if (!listener.ok()) {
    std::printf("%s\n", listener.error().message.c_str());
    std::fflush(stdout);
    return listener.error();
  }
  // Must be read before the listener is moved into the acceptor below. Port 0 has been replaced by
  // the real one at this point.
  const asio::ip::tcp::endpoint endpoint = listener->local_endpoint();
  const std::string address =
      transport::JoinHostPort(endpoint.address().to_string(), endpoint.port());

  auto state =
      std::make_shared<State>(ex, std::move(target), std::move(tls), std::move(*credentials));
  std::shared_ptr<net::Acceptor> acceptor = net::MakeTcpAcceptor(std::move(*listener));
  const bool started = state->tasks.Spawn(
      ex, [state, acceptor] { return AcceptLoop(state, acceptor); },
      [acceptor] { return CloseAcceptor(acceptor); });
  if (!started) return Error("ws2tcp: closed");
  std::printf("tcp service is listening on: %s\n", address.c_str());
  // Output to a pipe is block-buffered; without the flush a program waiting for this line might
  // not see it.
  std::fflush(stdout);
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Ws2TcpServer>(new Ws2TcpServer(state, address));
}

Ws2TcpServer::Ws2TcpServer(std::shared_ptr<State> state, std::string address)
    : state_(std::move(state)), address_(std::move(address)) {}

// Returns at once; tasks still winding down hold State themselves.
Ws2TcpServer::~Ws2TcpServer() { state_->tasks.BeginClose(); }

asio::awaitable<Status> Ws2TcpServer::Wait() {
  // The copy keeps State alive if the server object is destroyed during the wait. The object must
  // still exist when the awaitable first runs, as the body does not start before that.
  std::shared_ptr<State> st = state_;
  (void)co_await st->accept_done.Wait();
  co_return st->accept_result;
}

asio::awaitable<void> Ws2TcpServer::Close() {
  std::shared_ptr<State> st = state_;
  co_await st->tasks.Close();
}

size_t Ws2TcpServer::peer_count() const { return state_->peers.size(); }

}  // namespace ph::bridge
