#include "gateway/reverse_proxy.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>

#include "gateway/request.h"
#include "http/message_parser.h"
#include "log/log.h"
#include "net/sync.h"
#include "net/tls.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/proxy_dial.h"
#include "tunnel/wire/join.h"

namespace ph::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using namespace asio::experimental::awaitable_operators;

namespace {

// 64 KiB: the largest response head accepted from a local service.
constexpr size_t kMaxResponseHead = 64 * 1024;
// 32 KiB: each piece of a body copied through.
constexpr size_t kCopyBytes = 32 * 1024;

// One piece of a body on its way through; left uninitialised, as every byte is written before
// it is read.
class CopyBuffer {
 public:
  CopyBuffer() : bytes_(new uint8_t[kCopyBytes]) {}
  std::span<uint8_t> span() { return {bytes_.get(), kCopyBytes}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Connection",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

bool IsHopByHop(std::string_view name, const std::vector<std::string>& listed) {
  for (std::string_view h : kHopByHop) {
    if (http::EqualsIgnoreCase(name, h)) return true;
  }
  for (const std::string& l : listed) {
    if (http::EqualsIgnoreCase(name, l)) return true;
  }
  return false;
}

// Appends the comma-separated tokens of one Connection header value.
void AppendConnectionTokens(std::string_view value, std::vector<std::string>& out) {
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view t = value.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
    i = j + 1;
  }
}

// Names listed in the Connection header fields.
std::vector<std::string> ConnectionTokens(const http::HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (http::EqualsIgnoreCase(name, "Connection")) AppendConnectionTokens(value, out);
  }
  return out;
}

// X-Forwarded-For, X-Forwarded-Host, ...: what the client says about itself is not passed on.
bool IsForwardedField(std::string_view name) {
  return name.size() >= 11 && http::EqualsIgnoreCase(name.substr(0, 11), "x-forwarded");
}

bool SafeField(std::string_view name, std::string_view value) {
  return http::IsFieldName(name) && http::IsSafeFieldValue(value);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Parser = http::ResponseParser;

// A connection to the local service with the bytes read past the last response.
struct Upstream {
  std::shared_ptr<net::Stream> stream;
  beast::flat_buffer buffer{kMaxResponseHead + kCopyBytes};
  // Carries the bodies of every exchange on this connection, so that a kept-alive connection
  // allocates it once.
  CopyBuffer copy;
  // The response being read; on the heap with the connection rather than in every request's
  // coroutine frame.
  std::optional<Parser> parser;
  net::Clock::time_point idle_since{};
  bool reused = false;
  // The request was not sent whole (the answer came first): the connection carries no other.
  bool must_close = false;
};

// The response head could not be read: why, and whether the request may be sent again on a
// fresh connection (nothing of the response arrived on a reused one).
struct UpstreamFailure {
  Error error;
  bool retry = false;
  bool timeout = false;
};

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(ForwarderOptions options, std::string scheme, std::string host, uint16_t port,
            std::string path, std::string query, std::shared_ptr<const net::TlsConfig> tls)
      : options_(std::move(options)),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        port_(port),
        path_(std::move(path)),
        query_(std::move(query)),
        tls_(std::move(tls)) {}

  asio::awaitable<void> Serve(http::Context& ctx);

 private:
  asio::awaitable<Result<std::unique_ptr<Upstream>>> Connect();
  std::unique_ptr<Upstream> TakeIdle();
  void PutIdle(std::unique_ptr<Upstream> up);
  // Applies the header rules (to a copy) and builds the head; sets what the head declares.
  std::string PrepareHead(const http::Request& incoming, bool& upgrade, bool& has_body,
                          bool& chunked) const;
  // The head sent to the service. X-Forwarded-* fields of the client are left out; the client's
  // address as the edge saw it (X-Real-Ip) goes on as X-Forwarded-For.
  std::string BuildHead(const http::Request& req, bool upgrade, bool& has_body,
                        bool& chunked) const;
  // Sends the head and the body, and reads up to a final response head into `up.parser` meanwhile.
  asio::awaitable<std::optional<UpstreamFailure>> Exchange(Upstream& up, http::Context& ctx,
                                                           const std::string& head, bool has_body,
                                                           bool chunked, bool head_request);
  // Copies the request body to the service (each write bounded by write_timeout), then gives
  // the service response_timeout to answer. Stops early when `answered` is raised; raises
  // `stop_reading` when it fails in a way that leaves nothing to wait for (the client's body
  // failed, the service stopped taking it, or the answer is late: then TimeoutError()).
  asio::awaitable<Status> SendBody(Upstream& up, http::Context& ctx, bool chunked,
                                   net::Event& answered, net::Event& stop_reading);
  // Reads up to a final response head (interim 1xx answers skipped), raising `answered` when it
  // ends either way; gives up when `stop` is raised.
  asio::awaitable<std::optional<UpstreamFailure>> ReadHead(Upstream& up, bool head_request,
                                                           bool retry, net::Event& answered,
                                                           net::Event& stop);
  asio::awaitable<std::optional<UpstreamFailure>> ReadHead(Upstream& up, bool head_request,
                                                           bool retry, net::Deadline deadline);
  asio::awaitable<Status> WriteUpstream(Upstream& up, std::string_view bytes);
  // After the response head (the fields already moved to the client's): a 101 hands both
  // connections to a join; anything else sends the head and copies the body, then pools the
  // connection when it can carry another request. Coroutines of their own, so that what only
  // they need is not in every request's frame.
  asio::awaitable<void> SwitchProtocols(http::Context& ctx, std::unique_ptr<Upstream> up,
                                        bool upgrade);
  asio::awaitable<void> SendResponse(http::ResponseWriter& w, std::unique_ptr<Upstream> up,
                                     bool upgrade);
  asio::awaitable<Status> Fill(Upstream& up, net::Deadline deadline);
  asio::awaitable<void> ProxyError(http::Context& ctx, const Error& error, int status);
  void SetAgentHeaders(http::HeaderList& headers) const {
    headers.Set(std::string(kAgentWanIpHeader), options_.addresses.wan_ip);
    headers.Set(std::string(kAgentLanIpHeader), options_.addresses.lan_ip);
  }

  const ForwarderOptions options_;
  const std::string scheme_;
  const std::string host_;
  const uint16_t port_;
  const std::string path_;
  const std::string query_;
  const std::shared_ptr<const net::TlsConfig> tls_;  // https only

  std::deque<std::unique_ptr<Upstream>> idle_;  // most recently used at the back
};

std::unique_ptr<Upstream> Forwarder::TakeIdle() {
  const auto now = net::Clock::now();
  while (!idle_.empty()) {
    std::unique_ptr<Upstream> up = std::move(idle_.back());
    idle_.pop_back();
    if (now - up->idle_since < options_.idle_timeout) {
      up->reused = true;
      return up;
    }
    // Too old: the service has probably dropped it; the destructor closes the socket.
  }
  return nullptr;
}

void Forwarder::PutIdle(std::unique_ptr<Upstream> up) {
  if (up->buffer.size() != 0) return;  // bytes after the response: not a clean connection
  up->parser.reset();
  up->idle_since = net::Clock::now();
  (void)up->stream->SetDeadline(net::kNoDeadline);
  if (idle_.size() >= options_.max_idle) idle_.pop_front();
  idle_.push_back(std::move(up));
}

asio::awaitable<Result<std::unique_ptr<Upstream>>> Forwarder::Connect() {
  auto executor = co_await asio::this_coro::executor;
  transport::TcpDialOptions dial;
  dial.timeout = options_.dial_timeout;
  const net::Deadline deadline = net::Clock::now() + options_.dial_timeout;
  auto tcp = co_await transport::DialTcp(executor, host_, port_, dial);
  if (!tcp.ok()) co_return tcp.error();
  auto up = std::make_unique<Upstream>();
  up->stream = *tcp;
  if (tls_) {
    (void)up->stream->SetDeadline(deadline);
    auto tls =
        co_await net::TlsClientHandshake(up->stream, tls_, transport::JoinHostPort(host_, port_));
    if (!tls.ok()) {
      (void)co_await up->stream->Close();
      co_return tls.error();
    }
    up->stream = *tls;
    (void)up->stream->SetDeadline(net::kNoDeadline);
  }
  co_return up;
}

std::string Forwarder::BuildHead(const http::Request& req, bool upgrade, bool& has_body,
                                 bool& chunked) const {
  std::string target = SingleJoiningSlash(path_, req.path.empty() ? "/" : req.path);
  if (!query_.empty() && !req.raw_query.empty()) {
    target += "?" + query_ + "&" + req.raw_query;
  } else if (!query_.empty() || !req.raw_query.empty()) {
    target += "?" + (query_.empty() ? req.raw_query : query_);
  }
  std::string head;
  head.reserve(256 + target.size());
  head.append(req.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  std::string host = req.host.empty() ? transport::JoinHostPort(host_, port_) : req.host;
  if (SafeField("Host", host)) head += "Host: " + host + "\r\n";
  // The client's Connection field names its own hop-by-hop fields; it cannot take away a field
  // the agent's header rules set.
  std::vector<std::string> listed = ConnectionTokens(req.headers);
  std::erase_if(listed, [this](const std::string& token) {
    for (const HeaderRules* rules : {&options_.global_rules, &options_.local_rules}) {
      for (const auto& [name, value] : *rules) {
        if (http::EqualsIgnoreCase(name, token)) return true;
      }
    }
    return false;
  });
  for (const auto& [name, value] : req.headers) {
    if (http::EqualsIgnoreCase(name, "Host") || http::EqualsIgnoreCase(name, "Content-Length") ||
        http::EqualsIgnoreCase(name, "Expect") || IsForwardedField(name) ||
        IsHopByHop(name, listed) || !SafeField(name, value)) {
      continue;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // Only the edge's word on the client's address is passed on.
  std::string_view real_ip = req.headers.Get("X-Real-Ip");
  if (SafeField("X-Forwarded-For", real_ip)) {
    head.append("X-Forwarded-For: ").append(real_ip).append("\r\n");
  }
  if (upgrade) {
    std::string protocol(req.headers.Get("Upgrade"));
    if (SafeField("Upgrade", protocol))
      head += "Connection: Upgrade\r\nUpgrade: " + protocol + "\r\n";
  }
  has_body = false;
  chunked = false;
  if (req.chunked) {
    has_body = chunked = true;
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.content_length) {
    has_body = *req.content_length > 0;
    // A body-less POST or PUT keeps its "Content-Length: 0".
    if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      head += "Content-Length: " + std::to_string(*req.content_length) + "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

asio::awaitable<Status> Forwarder::Fill(Upstream& up, net::Deadline deadline) {
  size_t room = std::min(kCopyBytes, up.buffer.max_size() - up.buffer.size());
  if (room == 0) co_return Error("malformed HTTP response: head too large");
  auto space = up.buffer.prepare(room);
  (void)up.stream->SetReadDeadline(deadline);
  Result<size_t> n = co_await up.stream->ReadSome(
      std::span<uint8_t>(static_cast<uint8_t*>(space.data()), space.size()));
  if (!n.ok()) co_return n.error();
  up.buffer.commit(*n);
  co_return Status::Ok();
}

asio::awaitable<Status> Forwarder::WriteUpstream(Upstream& up, std::string_view bytes) {
  (void)up.stream->SetWriteDeadline(net::Clock::now() + options_.write_timeout);
  Result<size_t> wrote = co_await up.stream->Write(Bytes(bytes));
  if (!wrote.ok()) co_return wrote.error();
  co_return Status::Ok();
}

asio::awaitable<std::optional<UpstreamFailure>> Forwarder::Exchange(Upstream& up,
                                                                    http::Context& ctx,
                                                                    const std::string& head,
                                                                    bool has_body, bool chunked,
                                                                    bool head_request) {
  Status wrote = co_await WriteUpstream(up, head);
  if (!wrote.ok()) co_return UpstreamFailure{wrote.error(), up.reused && !has_body};
  if (!has_body) {
    co_return co_await ReadHead(up, head_request, up.reused,
                                net::Clock::now() + options_.response_timeout);
  }

  // The body goes out while the answer is awaited: a service may answer before it has read the
  // body (401, 413), and one that stops reading must not hold the exchange.
  auto executor = co_await asio::this_coro::executor;
  net::Event answered(executor);
  net::Event stop_reading(executor);
  auto [sent, failure] = co_await (SendBody(up, ctx, chunked, answered, stop_reading) &&
                                   ReadHead(up, head_request, false, answered, stop_reading));
  if (!failure) {
    if (!sent.ok()) up.must_close = true;  // cut short by the answer
    co_return std::nullopt;
  }
  if (stop_reading.IsSet() && !sent.ok()) {
    UpstreamFailure f{sent.error()};
    f.timeout = net::IsTimeout(sent.error());  // no answer in time (a stalled write is a 502)
    co_return f;
  }
  co_return failure;
}

asio::awaitable<Status> Forwarder::SendBody(Upstream& up, http::Context& ctx, bool chunked,
                                            net::Event& answered, net::Event& stop_reading) {
  std::span<uint8_t> scratch = up.copy.span();
  auto copy = [&]() -> asio::awaitable<Status> {
    for (;;) {
      Result<size_t> n = co_await ctx.body().ReadSome(scratch);
      if (!n.ok()) {
        if (net::IsEof(n.error())) break;
        stop_reading.Set();
        co_return Error("reading the request body: " + n.error().message);
      }
      if (*n == 0) continue;
      std::string_view piece(reinterpret_cast<const char*>(scratch.data()), *n);
      Status s;
      if (chunked) {
        char size[24];
        int len = snprintf(size, sizeof size, "%zx\r\n", piece.size());
        std::string framed(size, static_cast<size_t>(len));
        framed.append(piece);
        framed += "\r\n";
        s = co_await WriteUpstream(up, framed);
      } else {
        s = co_await WriteUpstream(up, piece);
      }
      if (!s.ok()) {
        // A service that stopped taking the body may still be answering (it closed after an
        // early answer); one that is merely not reading has nothing more to say.
        if (net::IsTimeout(s.error())) stop_reading.Set();
        co_return Error("writing the request body: " + s.error().message);
      }
    }
    if (chunked) co_return co_await WriteUpstream(up, "0\r\n\r\n");
    co_return Status::Ok();
  };
  auto ended = co_await (copy() || answered.Wait());
  if (ended.index() == 1) co_return Error("answered before the request body was sent");
  if (!std::get<0>(ended).ok()) co_return std::get<0>(ended);
  // Sent whole: the time for the answer starts now.
  auto waited = co_await (net::SleepFor(options_.response_timeout) || answered.Wait());
  if (waited.index() == 0) {
    stop_reading.Set();
    co_return net::TimeoutError();
  }
  co_return Status::Ok();
}

asio::awaitable<std::optional<UpstreamFailure>> Forwarder::ReadHead(Upstream& up, bool head_request,
                                                                    bool retry,
                                                                    net::Event& answered,
                                                                    net::Event& stop) {
  auto ended = co_await (ReadHead(up, head_request, retry, net::kNoDeadline) || stop.Wait());
  answered.Set();
  if (ended.index() == 1) co_return UpstreamFailure{Error("request body not sent")};
  co_return std::get<0>(ended);
}

asio::awaitable<std::optional<UpstreamFailure>> Forwarder::ReadHead(Upstream& up, bool head_request,
                                                                    bool retry,
                                                                    net::Deadline deadline) {
  bool got_bytes = up.buffer.size() > 0;
  for (;;) {
    Parser& parser = up.parser.emplace();
    parser.header_limit(static_cast<uint32_t>(kMaxResponseHead));
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    if (head_request) parser.skip(true);
    while (!parser.is_header_done()) {
      if (up.buffer.size() > 0) {
        beast::error_code ec;
        size_t used = parser.put(up.buffer.data(), ec);
        up.buffer.consume(used);
        if (!ec && parser.is_header_done()) break;
        if (ec && ec != bhttp::error::need_more) {
          co_return UpstreamFailure{Error("malformed HTTP response: " + ec.message())};
        }
        if (!ec && used > 0) continue;
      }
      Status s = co_await Fill(up, deadline);
      if (!s.ok()) {
        UpstreamFailure f{s.error(), retry && !got_bytes};
        f.timeout = net::IsTimeout(s.error());
        if (net::IsEof(s.error())) f.error = Error("EOF");
        co_return f;
      }
      got_bytes = true;
    }
    int status = parser.status;
    if (status >= 200 || status == 101) co_return std::nullopt;
    // An interim answer (100 Continue, 103 Early Hints): wait for the final one.
  }
}

asio::awaitable<void> Forwarder::ProxyError(http::Context& ctx, const Error& error, int status) {
  std::string line = "http: proxy error: " + error.message;
  if (options_.error_log) {
    options_.error_log(line);
  } else {
    log::Write(log::Level::kError, line);
  }
  if (ctx.response().header_sent()) co_return;
  SetAgentHeaders(ctx.response().headers());
  co_await WriteTextResponse(ctx.response(), status, "");
}

std::string Forwarder::PrepareHead(const http::Request& incoming, bool& upgrade, bool& has_body,
                                   bool& chunked) const {
  // The header rules work on a copy; without rules the request is read where it is.
  std::optional<http::Request> edited;
  if (!options_.global_rules.empty() || !options_.local_rules.empty()) {
    edited = incoming;
    UpdateHeaders(*edited, options_.global_rules);
    UpdateHeaders(*edited, options_.local_rules);
  }
  const http::Request& req = edited ? *edited : incoming;
  upgrade =
      http::HeaderHasToken(req.headers.Get("Connection"), "upgrade") && req.headers.Has("Upgrade");
  return BuildHead(req, upgrade, has_body, chunked);
}

asio::awaitable<void> Forwarder::Serve(http::Context& ctx) {
  bool upgrade = false;
  bool has_body = false;
  bool chunked = false;
  const std::string head = PrepareHead(ctx.request(), upgrade, has_body, chunked);
  const bool head_request = ctx.request().method == "HEAD";

  std::unique_ptr<Upstream> up;
  for (int attempt = 0;; ++attempt) {
    up = attempt == 0 ? TakeIdle() : nullptr;
    if (!up) {
      auto connected = co_await Connect();
      if (!connected.ok()) {
        co_await ProxyError(ctx, connected.error(), 502);
        co_return;
      }
      up = std::move(*connected);
    }
    auto failure = co_await Exchange(*up, ctx, head, has_body, chunked, head_request);
    if (!failure) break;
    (void)co_await up->stream->Close();
    if (failure->retry && attempt == 0) continue;
    co_await ProxyError(ctx, failure->error, failure->timeout ? 504 : 502);
    co_return;
  }

  Parser& parser = *up->parser;
  const int status = parser.status;
  http::ResponseWriter& w = ctx.response();
  const std::vector<std::string> listed = ConnectionTokens(parser.fields);
  // The fields move on to the client: the parser has no further use for them.
  for (auto& [name, value] : parser.fields) {
    const bool upgrade_field = status == 101 && (http::EqualsIgnoreCase(name, "Connection") ||
                                                 http::EqualsIgnoreCase(name, "Upgrade"));
    if (!upgrade_field && IsHopByHop(name, listed)) continue;
    w.headers().Add(std::move(name), std::move(value));
  }
  SetAgentHeaders(w.headers());

  if (status == 101) {
    co_await SwitchProtocols(ctx, std::move(up), upgrade);
  } else {
    co_await SendResponse(w, std::move(up), upgrade);
  }
}

asio::awaitable<void> Forwarder::SwitchProtocols(http::Context& ctx, std::unique_ptr<Upstream> up,
                                                 bool upgrade) {
  if (!upgrade) {
    co_await ProxyError(ctx, Error("unexpected 101 Switching Protocols"), 502);
    (void)co_await up->stream->Close();
    co_return;
  }
  Status s = co_await ctx.response().WriteHeader(101);
  if (!s.ok()) {
    (void)co_await up->stream->Close();
    co_return;
  }
  auto client = co_await ctx.Hijack();
  if (!client.ok()) {
    (void)co_await up->stream->Close();
    co_return;
  }
  std::shared_ptr<net::Stream> service = up->stream;
  auto rest = up->buffer.data();
  if (rest.size() > 0) {
    service = std::make_shared<net::PrefixedStream>(
        service, std::string(static_cast<const char*>(rest.data()), rest.size()));
  }
  (void)co_await wire::Join(*client, service);
}

asio::awaitable<void> Forwarder::SendResponse(http::ResponseWriter& w, std::unique_ptr<Upstream> up,
                                              bool upgrade) {
  Parser& parser = *up->parser;
  Status s = co_await w.WriteHeader(parser.status);
  if (!s.ok()) {
    (void)co_await up->stream->Close();
    co_return;
  }
  // The body, piece by piece.
  std::span<uint8_t> scratch = up->copy.span();
  while (!parser.is_done()) {
    if (up->buffer.size() > 0) {
      beast::error_code ec;
      size_t got = 0;
      size_t used = parser.PutBody(up->buffer.data(), scratch, got, ec);
      up->buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) {
        (void)co_await up->stream->Close();
        throw std::runtime_error("http: proxy error: malformed response body: " + ec.message());
      }
      if (got > 0) {
        s = co_await w.Write(std::string_view(reinterpret_cast<const char*>(scratch.data()), got));
        if (!s.ok()) {
          // The client went away: the rest of the response is of no use.
          (void)co_await up->stream->Close();
          co_return;
        }
        continue;
      }
      if (parser.is_done()) break;
      if (!ec && used > 0) continue;
    }
    Status filled = co_await Fill(*up, net::Clock::now() + options_.body_idle_timeout);
    if (!filled.ok()) {
      if (net::IsEof(filled.error()) && parser.need_eof()) {
        beast::error_code ec;
        parser.put_eof(ec);
        if (!ec) break;
      }
      (void)co_await up->stream->Close();
      // The client must not take a cut-off body for a whole one: end the connection.
      throw std::runtime_error("http: proxy error: reading the response body: " +
                               filled.error().message);
    }
  }
  s = co_await w.Finish();
  if (s.ok() && parser.keep_alive() && !upgrade && !up->must_close) {
    PutIdle(std::move(up));
  } else {
    (void)co_await up->stream->Close();
  }
}

asio::awaitable<void> ServeForward(std::shared_ptr<Forwarder> forwarder, http::Context& ctx) {
  co_await forwarder->Serve(ctx);
}

}  // namespace

std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

Result<http::Handler> GetReverseProxy(std::string_view target, ForwarderOptions options) {
  auto parsed = urls::parse_uri(target);
  if (!parsed) {
    return Error("parse \"" + std::string(target) + "\": " + parsed.error().message());
  }
  urls::url_view u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported protocol scheme \"" + scheme + "\"");
  }
  std::string host(u.host_address());
  if (host.empty()) return Error("parse \"" + std::string(target) + "\": missing host");
  uint16_t port = scheme == "https" ? 443 : 80;
  if (u.has_port()) {
    if (u.port_number() == 0) return Error("parse \"" + std::string(target) + "\": invalid port");
    port = u.port_number();
  }
  std::shared_ptr<const net::TlsConfig> tls;
  if (scheme == "https") {
    net::TlsClientOptions client;
    client.server_name = host;
    client.skip_verify = options.insecure;
    auto config = net::NewClientTlsConfig(client);
    if (!config.ok()) return config.error();
    tls = *config;
  }
  auto forwarder = std::make_shared<Forwarder>(std::move(options), scheme, host, port,
                                               std::string(u.encoded_path()),
                                               std::string(u.encoded_query()), std::move(tls));
  return http::Handler([forwarder](http::Context& ctx) { return ServeForward(forwarder, ctx); });
}

}  // namespace ph::gateway
