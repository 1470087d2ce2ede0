/*
 * Turns the common settings into a checked plan and the plan into a ready connection. Checking
 * comes first, so a bad setting fails before any network traffic. A dial then opens TCP to the
 * first hop and stacks layers on it in a fixed order: proxy handshake, WebSocket, first byte, TLS.
 * Each step talks through the stream the previous one left, so the order must match what the
 * server expects to unwrap. Two time limits apply in turn, one for lookup and connect and one for
 * all handshakes together.
 */
#include "tunnel/transport/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <utility>
#include <variant>

#include "tunnel/transport/websocket_conn.h"

namespace ph::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

// System messages start with a capital, and here they follow a prefix: "Connection refused"
// becomes "connection refused". The cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

// Resolves host:port, bounded by `deadline` when it is set.
asio::awaitable<Result<tcp::resolver::results_type>> Resolve(asio::any_io_executor executor,
                                                             std::string host, uint16_t port,
                                                             net::Deadline deadline) {
  tcp::resolver resolver(executor);
  std::string service = std::to_string(port);
  if (deadline == net::kNoDeadline) {
    auto [ec, results] = co_await resolver.async_resolve(host, service, net::kUseTuple);
    if (ec)
      co_return Error("lookup " + host + ": " + LowerFirst(ec.message()),
                      Error::Kind::kDisconnected);
    co_return results;
  }
  asio::steady_timer timer(executor, deadline);
  // The first operation to finish wins and the other is cancelled; index 1 means the timer won.
  // With kUseTuple a failed lookup is an ordinary result, so it ends the race at once instead of
  // throwing.
  auto outcome = co_await (resolver.async_resolve(host, service, net::kUseTuple) ||
                           timer.async_wait(net::kUseTuple));
  if (outcome.index() == 1) co_return net::TimeoutError();
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec)
    co_return Error("lookup " + host + ": " + LowerFirst(ec.message()), Error::Kind::kDisconnected);
  co_return results;
}

// Uses one period for both the idle time before the first probe and the gap between probes. Zero
// or less switches keep-alive off and skips the two TCP options.
boost::system::error_code SetKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(period.count() > 0), ec);
  if (ec || period.count() <= 0) return ec;
  int seconds = static_cast<int>(std::min<int64_t>(period.count(), 32767));  // kernel maximum
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds)) !=
          0 ||
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds)) !=
          0) {
    // The || stops at the first failing call, so errno still belongs to that call.
    ec.assign(errno, boost::system::system_category());
  }
  return ec;
}

// Closes `stream` and passes `error` on.
asio::awaitable<Error> CloseWith(std::shared_ptr<net::Stream> stream, Error error) {
  // The result of closing is dropped so that the caller sees the error that ended the dial, not a
  // later one from the clean-up.
  if (stream) (void)co_await stream->Close();
  co_return error;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<net::TcpStream>>> DialTcp(asio::any_io_executor executor,
                                                                 std::string host, uint16_t port,
                                                                 TcpDialOptions options) {
  const std::string target = JoinHostPort(host, port);
  // One absolute point in time, shared by both lookups and every connect attempt, so that more
  // addresses do not stretch the limit. With a 10 s timeout, a lookup of 3 s leaves 7 s for all
  // the attempts together.
  const net::Deadline deadline =
      options.timeout.count() > 0 ? net::Clock::now() + options.timeout : net::kNoDeadline;
  Result<tcp::resolver::results_type> endpoints = co_await Resolve(executor, host, port, deadline);
  if (!endpoints.ok())
    co_return Error("dial tcp " + target + ": " + endpoints.error().message,
                    Error::Kind::kDisconnected);
  // Stays empty when no local address is set or the lookup fails, and the loop then skips the
  // bind. Of several results only the first is used.
  std::optional<asio::ip::address> local;
  if (!options.local_ip.empty()) {
    Result<tcp::resolver::results_type> found =
        co_await Resolve(executor, options.local_ip, 0, deadline);
    if (found.ok() && !found->empty()) local = found->begin()->endpoint().address();
  }

  // Holds the error of the latest failed attempt, which is what the caller gets when no address
  // works. This first value survives only when the lookup gave an empty list.
  Error last("dial tcp " + target + ": no addresses", Error::Kind::kDisconnected);
  for (const auto& entry : *endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    const std::string prefix = "dial tcp " + EndpointText(endpoint) + ": ";
    // A new socket for each address; leaving the iteration by continue or break destroys it and so
    // closes it.
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec && local) {
      // Port 0 lets the system choose. A local address of the other family than the endpoint makes
      // the bind fail, and the loop moves on to the next address.
      tcp::endpoint local_endpoint(*local, 0);
      socket.bind(local_endpoint, ec);
      if (ec) {
        last = Error(prefix + "bind " + local->to_string() + ": " + LowerFirst(ec.message()),
                     Error::Kind::kDisconnected);
        continue;
      }
    }
    // A failed open skips both option steps and is reported by the check after them. The options
    // are set before the connect, so they are in force from the start.
    if (!ec) ec = net::ConfigureTcpSocket(socket);
    if (!ec) ec = SetKeepAlive(socket, options.keepalive);
    if (ec) {
      last = Error(prefix + LowerFirst(ec.message()), Error::Kind::kDisconnected);
      continue;
    }
    if (deadline == net::kNoDeadline) {
      auto [connect_ec] = co_await socket.async_connect(endpoint, net::kUseTuple);
      ec = connect_ec;
    } else {
      // An earlier address may have used up the time. This and the timer case below leave the loop
      // with break, since the remaining addresses share the same deadline; other failures go on to
      // the next address.
      if (net::Clock::now() >= deadline) {
        last = Error(prefix + std::string(net::kTimeoutMessage), Error::Kind::kDisconnected);
        break;
      }
      asio::steady_timer timer(executor, deadline);
      auto outcome = co_await (socket.async_connect(endpoint, net::kUseTuple) ||
                               timer.async_wait(net::kUseTuple));
      if (outcome.index() == 1) {
        last = Error(prefix + std::string(net::kTimeoutMessage), Error::Kind::kDisconnected);
        break;
      }
      auto [connect_ec] = std::get<0>(outcome);
      ec = connect_ec;
    }
    if (ec) {
      last = Error(prefix + LowerFirst(ec.message()), Error::Kind::kDisconnected);
      continue;
    }
    co_return std::make_shared<net::TcpStream>(std::move(socket));
  }
  co_return last;
}

Result<std::shared_ptr<const net::TlsConfig>> NewClientTlsConfig(
    const tunnel_config::ClientCommonConf& conf) {
  net::TlsClientOptions options;
  options.server_name = conf.tls_server_name.empty() ? conf.server_addr : conf.tls_server_name;
  options.ca_file = conf.tls_trusted_ca_file;
  options.cert_file = conf.tls_cert_file;
  options.key_file = conf.tls_key_file;
  return net::NewClientTlsConfig(options);
}

Result<DialPlan> MakeDialPlan(const tunnel_config::ClientCommonConf& conf) {
  DialPlan plan;
  plan.server_host = conf.server_addr;
  // Checked before the narrowing cast, which would turn 65536 into port 0.
  if (conf.server_port <= 0 || conf.server_port > 65535) {
    return Error("invalid server_port " + std::to_string(conf.server_port));
  }
  plan.server_port = static_cast<uint16_t>(conf.server_port);
  if (conf.tls_enable) {
    // Loaded here and kept in the plan, so dials that share the plan do not read the files again.
    Result<std::shared_ptr<const net::TlsConfig>> tls = NewClientTlsConfig(conf);
    if (!tls.ok()) return tls.error();
    plan.tls = std::move(*tls);
    plan.tls_first_byte = !conf.disable_custom_tls_first_byte;
  }
  Result<std::optional<ProxyUrl>> proxy = ParseProxyUrl(conf.http_proxy);
  if (!proxy.ok()) return proxy.error();
  // An empty optional means no proxy. Dial handles each type other than "socks5" as HTTP CONNECT,
  // so "ntlm" has to be stopped here.
  if (*proxy && (*proxy)->type == "ntlm") {
    return Error("ntlm proxies are not supported yet; use an http or socks5 proxy");
  }
  plan.proxy = std::move(*proxy);
  if (conf.protocol == "kcp") return Error("the kcp protocol is not supported yet");
  if (conf.protocol != "tcp" && conf.protocol != "websocket") {
    return Error("unsupport protocol: " + conf.protocol);
  }
  if (!conf.dns_server.empty()) return Error("dns_server is not supported yet");
  plan.websocket = conf.protocol == "websocket";
  // Without a positive value the connect has no limit of its own and the handshakes keep their
  // default. A value of 5 allows 5 s for lookup and connect, then another 5 s for the handshakes,
  // so 10 s in all.
  if (conf.dial_server_timeout > 0) {
    plan.tcp.timeout = std::chrono::seconds(conf.dial_server_timeout);
    plan.handshake_timeout = std::chrono::seconds(conf.dial_server_timeout);
  }
  plan.tcp.keepalive = std::chrono::seconds(conf.dial_server_keepalive);
  plan.tcp.local_ip = conf.connect_server_local_ip;
  return plan;
}

asio::awaitable<Result<std::shared_ptr<net::Stream>>> Dial(asio::any_io_executor executor,
                                                           DialPlan plan) {
  const std::string target = plan.Target();
  // With a proxy, TCP goes to the proxy, while `target` still names the tunnel server for the
  // CONNECT request, the WebSocket upgrade and TLS.
  const std::string first_hop_host = plan.proxy ? plan.proxy->host : plan.server_host;
  const uint16_t first_hop_port = plan.proxy ? plan.proxy->port : plan.server_port;
  Result<std::shared_ptr<net::TcpStream>> tcp_stream =
      co_await DialTcp(executor, first_hop_host, first_hop_port, plan.tcp);
  if (!tcp_stream.ok()) co_return tcp_stream.error();
  // Kept apart because `stream` is replaced by each new layer, while the deadline is set and
  // cleared on the TCP stream itself.
  std::shared_ptr<net::TcpStream> tcp_layer = *tcp_stream;
  std::shared_ptr<net::Stream> stream = tcp_layer;
  // One deadline over every step after the connect; the layers above pass it down to TCP.
  (void)tcp_layer->SetDeadline(net::Clock::now() + plan.handshake_timeout);

  if (plan.proxy) {
    Status done;
    if (plan.proxy->type == "socks5") {
      done = co_await Socks5Handshake(*stream, plan.server_host, plan.server_port, *plan.proxy);
    } else {
      done = co_await HttpConnectHandshake(*stream, target, *plan.proxy);
    }
    if (!done.ok()) co_return co_await CloseWith(stream, done.error());
  }

  if (plan.websocket) {
    Result<std::shared_ptr<WebSocketStream>> ws =
        co_await WebSocketClientHandshake(stream, target, std::string(kWebSocketPath));
    // `stream` is still the layer below here, as it is replaced only after success, so closing it
    // gives up the connection. The TLS step below works the same way.
    if (!ws.ok()) co_return co_await CloseWith(stream, ws.error());
    stream = *ws;
  }

  if (plan.tls) {
    // Sent through the current layer: with WebSocket on, the byte travels inside the WebSocket
    // stream, and with a proxy, through its tunnel.
    if (plan.tls_first_byte) {
      const uint8_t first = kTlsFirstByte;
      std::span<const uint8_t> first_span(&first, 1);
      Result<size_t> written = co_await stream->Write(first_span);
      if (!written.ok()) {
        Error error("tls: write first byte to " + target + ": " + written.error().message,
                    Error::Kind::kDisconnected);
        co_return co_await CloseWith(stream, error);
      }
    }
    Result<std::shared_ptr<net::TlsStream>> tls =
        co_await net::TlsClientHandshake(stream, plan.tls, target);
    if (!tls.ok()) co_return co_await CloseWith(stream, tls.error());
    stream = *tls;
  }

  (void)tcp_layer->SetDeadline(net::kNoDeadline);
  // The handshake deadline has been cleared by now; left in place, it would cut off later reads
  // and writes on a working connection. The caller gets the outermost layer.
  co_return stream;
}

// Builds a new plan on each call, which loads the TLS files again when TLS is on. For repeated
// dials, make the plan once and use the other overload.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> Dial(asio::any_io_executor executor,
                                                           tunnel_config::ClientCommonConf conf) {
  Result<DialPlan> plan = MakeDialPlan(conf);
  if (!plan.ok()) co_return plan.error();
  co_return co_await Dial(std::move(executor), std::move(*plan));
}

}  // namespace ph::transport
