#include "http/server.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>

#include "http/message_parser.h"
#include "net/acceptor.h"
#include "net/sync.h"
#include "net/task_group.h"
#include "net/tls.h"

namespace ph::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// 16 KiB: one TLS record; the size of each read from the connection.
constexpr size_t kScratchBytes = 16 * 1024;
// Room for body bytes read together with the head, on top of the head limit.
constexpr size_t kReadAheadBytes = 64 * 1024;
// Response pieces up to this total are copied into one write (head plus a small body, a chunk
// with its framing); larger ones go out piece by piece.
constexpr size_t kCoalesceBytes = 64 * 1024;
// Time a TLS close_notify exchange may take when a connection ends normally.
constexpr std::chrono::seconds kTlsShutdownTimeout{2};

net::Deadline After(std::chrono::milliseconds d) { return net::Clock::now() + d; }

// What makes a parsed head unusable though it parsed (RFC 9112): more than one Host field
// (§3.2), or a Transfer-Encoding whose last coding is not chunked (§6.3: the body's end cannot
// be found). Empty when it is fine.
std::string_view HeadProblem(const HeaderList& fields) {
  int hosts = 0;
  bool encoded = false;
  std::string_view last_coding;
  for (const auto& [name, value] : fields) {
    if (EqualsIgnoreCase(name, "Host")) {
      ++hosts;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      encoded = true;
      std::string_view v = value;
      const size_t comma = v.rfind(',');
      last_coding = TrimOws(comma == std::string_view::npos ? v : v.substr(comma + 1));
    }
  }
  if (hosts > 1) return "malformed HTTP request: more than one Host field\n";
  if (encoded && !EqualsIgnoreCase(last_coding, "chunked")) {
    return "malformed HTTP request: unsupported transfer coding\n";
  }
  return {};
}

// A target in absolute form ("http://host:8080/p?q", RFC 9112 §3.2.2): its authority becomes the
// host and the rest the origin form. False for any other form.
bool TakeAbsoluteForm(Request& r) {
  const size_t colon = r.target.find("://");
  if (colon == std::string::npos || colon == 0 || r.target.front() == '/') return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = r.target[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  const size_t start = colon + 3;
  const size_t end = r.target.find_first_of("/?#", start);
  std::string authority = r.target.substr(start, end == std::string::npos ? end : end - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  std::string rest = end == std::string::npos ? "/" : r.target.substr(end);
  if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  r.target = std::move(rest);
  r.headers.Set("Host", authority);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ResponseWriter, Context, Chain

asio::awaitable<Status> ResponseWriter::Send(int status, std::string_view body,
                                             std::string_view content_type) {
  if (header_sent()) co_return Error("http: response already started");
  if (!content_type.empty()) headers_.Set("Content-Type", std::string(content_type));
  headers_.Set("Content-Length", std::to_string(body.size()));
  Status s = co_await WriteHeader(status);
  if (!s.ok()) co_return s;
  s = co_await Write(body);
  if (!s.ok()) co_return s;
  co_return co_await Finish();
}

asio::awaitable<Result<std::string>> Context::ReadBody(size_t max_bytes) {
  std::string out;
  std::array<uint8_t, kScratchBytes> scratch;
  for (;;) {
    Result<size_t> n = co_await body().ReadSome(scratch);
    if (!n.ok()) {
      if (net::IsEof(n.error())) co_return out;
      co_return n.error();
    }
    if (out.size() + *n > max_bytes) co_return Error(std::string(kBodyTooLargeMessage));
    out.append(reinterpret_cast<const char*>(scratch.data()), *n);
  }
}

Handler Chain(Handler handler, const std::vector<Middleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  return handler;
}

namespace {
asio::awaitable<void> ServeStatus(int status, std::shared_ptr<const std::string> body,
                                  Context& ctx) {
  (void)co_await ctx.response().Send(status, *body);
}
}  // namespace

Handler StatusHandler(int status, std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  return [status, shared](Context& ctx) { return ServeStatus(status, shared, ctx); };
}

// ---------------------------------------------------------------------------------------------
// Server state

struct Server::State {
  State(asio::any_io_executor ex, Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), tasks(ex, options.error_log) {}

  void Log(std::string_view line) const {
    if (options.error_log) options.error_log(line);
  }

  Handler handler;
  ServerOptions options;
  net::TaskGroup tasks;                // accept loops and connections
  std::atomic<size_t> connections{0};  // read by connection_count() from any thread
};

namespace {

using State = Server::State;

class Connection;

// One request/response exchange on a connection.
class Exchange final : public Context {
 public:
  Exchange(Connection& conn, RequestParser& parser);

  net::Reader& body() override { return body_; }
  ResponseWriter& response() override { return writer_; }
  asio::awaitable<Result<std::shared_ptr<net::Stream>>> Hijack() override;
  bool hijacked() const override { return hijacked_; }

  // Runs the handler and finishes the exchange; true when the connection can serve another
  // request.
  asio::awaitable<bool> Serve();

 private:
  class Body final : public net::Reader {
   public:
    explicit Body(Exchange& ex) : ex_(ex) {}
    asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override;

   private:
    Exchange& ex_;
  };

  class Writer final : public ResponseWriter {
   public:
    explicit Writer(Exchange& ex) : ex_(ex) {}
    asio::awaitable<Status> WriteHeader(int status) override;
    asio::awaitable<Status> Write(std::string_view data) override;
    asio::awaitable<Status> Finish() override;
    bool header_sent() const override { return header_sent_; }
    bool finished() const override { return finished_; }
    int status() const override { return status_; }
    uint64_t body_bytes() const override { return written_; }

    bool must_close() const { return must_close_ || failed_; }

   private:
    asio::awaitable<Status> Put(std::string_view a, std::string_view b = {},
                                std::string_view c = {});

    Exchange& ex_;
    bool header_sent_ = false;
    bool finished_ = false;
    bool failed_ = false;
    bool must_close_ = false;
    bool no_body_ = false;
    bool chunked_ = false;
    std::optional<uint64_t> declared_;
    int status_ = 0;
    uint64_t written_ = 0;
  };

  asio::awaitable<Status> SendContinue();
  asio::awaitable<void> RunHandler();
  // Completes only when the client has gone (end of stream or an error on its connection) while
  // the handler runs; watches from the end of the body until a hijack or the handler's end.
  asio::awaitable<void> WatchClient();
  // Reads and drops what is left of the request body, up to kMaxDrainBytes; false when the
  // connection cannot carry another request. A coroutine of its own so that its scratch buffer
  // is not part of every request's frame.
  asio::awaitable<bool> DrainBody();

  Connection& conn_;
  RequestParser& parser_;
  Body body_;
  Writer writer_;
  bool hijacked_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  bool client_gone_ = false;
  std::exception_ptr handler_error_;
  // The request asked to switch protocols (Upgrade, CONNECT).
  bool upgrade_asked_ = false;
  // The body's pace: bytes received and time spent waiting for them.
  uint64_t body_received_ = 0;
  net::Clock::duration body_waited_{0};
  // Raised when the body has been read to its end; a hijack raises `stop_watch_` and waits for
  // `watch_stopped_` (set when no watching read is pending).
  net::Event body_done_;
  net::Event stop_watch_;
  net::Event watch_stopped_;
  bool watch_reading_ = false;
  friend class Connection;
};

// One connection: reads request heads with Beast's parser fed from a net::Stream, and writes
// responses straight to the stream. Runs on the loop of the server.
class Connection {
 public:
  Connection(std::shared_ptr<State> st, std::shared_ptr<net::Stream> stream, bool tls,
             ConnectionHooks hooks)
      : st_(std::move(st)),
        stream_(std::move(stream)),
        raw_(stream_),
        buffer_(st_->options.max_header_bytes + kReadAheadBytes),
        tls_(tls),
        hooks_(std::move(hooks)) {
    ++st_->connections;
  }
  ~Connection() {
    Busy();
    --st_->connections;
  }

  asio::awaitable<void> Run(std::shared_ptr<const net::TlsConfig> tls);

 private:
  enum class ReadEnd { kHead, kEnd, kTooLarge, kMalformed };

  // Feeds the parser until it holds a whole request head: the first byte must come by
  // `first_byte`, the whole head by `head` (or, when that is unset, header_timeout after the
  // first byte).
  asio::awaitable<ReadEnd> ReadHead(RequestParser& parser, net::Deadline first_byte,
                                    net::Deadline head);
  // Tells the owner that the connection waits for a head, or no longer does.
  void Waiting();
  void Busy();
  // True when the client has gone: the connection reached its end or failed. False when bytes
  // arrived (they stay in buffer_) or the wait was cancelled.
  asio::awaitable<bool> ClientGone();
  // Reads more bytes of the connection into buffer_; false at its end or on an error, with
  // `error` set.
  asio::awaitable<bool> Fill(net::Deadline deadline, Error& error);
  // Writes up to three pieces in order (head, body, chunk framing).
  asio::awaitable<Status> WriteAll(std::string_view a, std::string_view b = {},
                                   std::string_view c = {});
  asio::awaitable<void> SendError(int status, std::string_view text);

  std::shared_ptr<State> st_;
  std::shared_ptr<net::Stream> stream_;
  std::shared_ptr<net::Stream> raw_;  // as handed to the server (under TLS, if any)
  beast::flat_buffer buffer_;         // bytes read and not yet parsed
  std::string out_;                   // small response pieces joined into one write
  bool tls_;
  ConnectionHooks hooks_;
  bool waiting_ = false;
  friend class Exchange;
};

void Connection::Waiting() {
  if (waiting_ || !hooks_.waiting) return;
  waiting_ = true;
  // Eviction closes the connection as it was handed over: a pending read fails at once, and the
  // close runs as a task of the server, so nothing outlives it.
  hooks_.waiting([st = st_, raw = raw_] {
    st->tasks.Spawn(st->tasks.executor(),
                    [raw]() -> asio::awaitable<void> { (void)co_await raw->Close(); });
  });
}

void Connection::Busy() {
  if (!waiting_) return;
  waiting_ = false;
  if (hooks_.busy) hooks_.busy();
}

asio::awaitable<bool> Connection::ClientGone() {
  (void)stream_->SetReadDeadline(net::kNoDeadline);  // a watch lasts as long as the handler
  Status readable = co_await stream_->WaitReadable();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  if (!readable.ok()) co_return !net::IsTimeout(readable.error());
  Error error;
  if (!co_await Fill(net::kNoDeadline, error)) {
    // A full buffer of pipelined requests is a client that is very much there.
    if (error.Is(Error::Code::kProtocol)) co_return false;
    state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
  co_return false;  // the client sent more (a pipelined request): it is there
}

asio::awaitable<bool> Connection::Fill(net::Deadline deadline, Error& error) {
  size_t room = std::min(kScratchBytes, buffer_.max_size() - buffer_.size());
  if (room == 0) {
    error = Error("http: read buffer full", Error::Kind::kFailed, Error::Code::kProtocol);
    co_return false;
  }
  auto space = buffer_.prepare(room);
  (void)stream_->SetReadDeadline(deadline);
  Result<size_t> n = co_await stream_->ReadSome(
      std::span<uint8_t>(static_cast<uint8_t*>(space.data()), space.size()));
  if (!n.ok()) {
    error = n.error();
    co_return false;
  }
  buffer_.commit(*n);
  co_return true;
}

asio::awaitable<Connection::ReadEnd> Connection::ReadHead(RequestParser& parser,
                                                          net::Deadline first_byte,
                                                          net::Deadline head) {
  // Until a byte of the head is there, only the wait for it is bounded.
  const bool started = buffer_.size() > 0;
  if (head == net::kNoDeadline && started) head = After(st_->options.header_timeout);
  net::Deadline deadline = started ? head : first_byte;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser.is_header_done()) co_return ReadEnd::kHead;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_return ReadEnd::kTooLarge;
      }
      if (ec && ec != bhttp::error::need_more) co_return ReadEnd::kMalformed;
      if (!ec && used > 0) continue;
    }
    Error error;
    if (!co_await Fill(deadline, error)) {
      if (error.Is(Error::Code::kProtocol)) co_return ReadEnd::kTooLarge;
      // End of stream, time-out, reset, or closed by Server::Close: nothing to answer.
      co_return ReadEnd::kEnd;
    }
    if (deadline == first_byte) {
      if (head == net::kNoDeadline) head = After(st_->options.header_timeout);
      deadline = head;
    }
  }
}

asio::awaitable<Status> Connection::WriteAll(std::string_view a, std::string_view b,
                                             std::string_view c) {
  const std::array<std::string_view, 3> pieces{a, b, c};
  size_t total = a.size() + b.size() + c.size();
  (void)stream_->SetWriteDeadline(After(st_->options.write_timeout));
  if (total <= kCoalesceBytes && !b.empty()) {
    out_.clear();
    for (std::string_view piece : pieces) out_.append(piece);
    Result<size_t> n = co_await stream_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out_.data()), out_.size()));
    if (out_.capacity() > kCoalesceBytes / 4) std::string().swap(out_);
    if (!n.ok()) co_return n.error();
    co_return Status::Ok();
  }
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    Result<size_t> n = co_await stream_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    if (!n.ok()) co_return n.error();
  }
  co_return Status::Ok();
}

asio::awaitable<void> Connection::SendError(int status, std::string_view text) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  (void)co_await WriteAll(msg);
}

asio::awaitable<void> Connection::Run(std::shared_ptr<const net::TlsConfig> tls) {
  const ServerOptions& options = st_->options;
  Waiting();
  if (tls) {
    (void)stream_->SetDeadline(After(options.header_timeout));
    auto established =
        co_await net::TlsServerHandshake(stream_, tls, stream_->RemoteAddress().ToString());
    if (!established.ok()) {
      // A client that failed the handshake gets nothing more. Scanners and clients that do not
      // trust the certificate fail here all the time: the line is for the error log's owner to
      // rank (the plugins' loggers keep it at debug level).
      if (options.error_log) {
        options.error_log("http: TLS handshake error from " + stream_->RemoteAddress().ToString() +
                          ": " + established.error().message);
      }
      (void)co_await stream_->Close();
      co_return;
    }
    if ((*established)->AlpnProtocol() == net::kAcmeTlsAlpn) {
      (void)co_await (*established)->Close();
      co_return;
    }
    stream_ = *established;
    (void)stream_->SetDeadline(net::kNoDeadline);
  }
  bool hijacked = false;
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(static_cast<uint32_t>(options.max_header_bytes));
    parser.body_limit(std::numeric_limits<uint64_t>::max());  // bodies are streamed
    Waiting();
    // The first head is due header_timeout after the connection is ready; a later one may keep
    // the connection idle up to idle_timeout, then must arrive whole within header_timeout.
    const net::Deadline first_byte = After(first ? options.header_timeout : options.idle_timeout);
    ReadEnd end = co_await ReadHead(parser, first_byte, first ? first_byte : net::kNoDeadline);
    if (end == ReadEnd::kHead) Busy();
    if (end == ReadEnd::kTooLarge) {
      co_await SendError(431, "request header fields too large\n");
      break;
    }
    if (end == ReadEnd::kMalformed) {
      co_await SendError(400, "malformed HTTP request\n");
      break;
    }
    if (end == ReadEnd::kEnd) break;
    if (std::string_view problem = HeadProblem(parser.fields); !problem.empty()) {
      co_await SendError(400, problem);
      break;
    }
    Exchange exchange(*this, parser);
    bool keep_alive = co_await exchange.Serve();
    hijacked = exchange.hijacked();
    if (!keep_alive || st_->tasks.closing()) break;
  }
  if (hijacked) co_return;  // the stream now belongs to the handler
  // Over TLS this sends close_notify; the deadline bounds a peer that does not read.
  (void)stream_->SetDeadline(After(kTlsShutdownTimeout));
  (void)co_await stream_->Close();
}

Exchange::Exchange(Connection& conn, RequestParser& parser)
    : conn_(conn),
      parser_(parser),
      body_(*this),
      writer_(*this),
      body_done_(conn.st_->tasks.executor()),
      stop_watch_(conn.st_->tasks.executor()),
      watch_stopped_(conn.st_->tasks.executor()) {}

asio::awaitable<void> Exchange::RunHandler() {
  // Caught here, so that a failing handler ends the race with the watch like one that returns
  // (|| waits for a branch that succeeds); Serve reports it.
  try {
    co_await conn_.st_->handler(*this);
  } catch (...) {
    handler_error_ = std::current_exception();
  }
}

asio::awaitable<void> Exchange::WatchClient() {
  // Never completes unless the client is gone: completing would cancel the handler.
  net::Event never(conn_.st_->tasks.executor());
  if (!parser_.is_done() && !co_await body_done_.Wait()) co_return;  // the handler has ended
  if (!stop_watch_.IsSet()) {
    watch_reading_ = true;
    auto ended = co_await (conn_.ClientGone() || stop_watch_.Wait());
    watch_reading_ = false;
    watch_stopped_.Set();
    if (ended.index() == 0 && std::get<0>(ended)) {
      client_gone_ = true;
      co_return;
    }
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  (void)co_await never.Wait();
}

asio::awaitable<bool> Exchange::Serve() {
  Request& r = request();
  r.method = std::move(parser_.method);
  r.target = std::move(parser_.target);
  r.version = parser_.version;
  r.headers = std::move(parser_.fields);
  if (r.method != "CONNECT") (void)TakeAbsoluteForm(r);
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.host = std::string(r.headers.Get("Host"));
  if (auto length = parser_.content_length()) r.content_length = *length;
  r.chunked = parser_.chunked();
  r.tls = conn_.tls_;
  r.local_address = conn_.stream_->LocalAddress();
  r.remote_address = conn_.stream_->RemoteAddress();
  const bool request_keep_alive = parser_.keep_alive();
  upgrade_asked_ =
      EqualsIgnoreCase(r.method, "CONNECT") ||
      (HeaderHasToken(r.headers.Get("Connection"), "upgrade") && r.headers.Has("Upgrade"));

  std::string failure;
  try {
    co_await (RunHandler() || WatchClient());
    if (handler_error_) std::rethrow_exception(handler_error_);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (client_gone_) co_return false;  // nobody to answer; the handler was cancelled
  if (!failure.empty()) {
    if (conn_.st_->tasks.closing()) co_return false;
    conn_.st_->Log("http: handler failed: " + failure);
    if (!hijacked_ && !writer_.header_sent()) {
      writer_.headers().Set("Connection", "close");
      (void)co_await writer_.Send(500, "internal server error\n");
    }
    co_return false;
  }
  if (hijacked_) co_return false;
  if (!writer_.finished()) {
    Status s = co_await writer_.Finish();
    if (!s.ok()) co_return false;
  }
  if (writer_.must_close() || !request_keep_alive || body_failed_ || upgrade_asked_) {
    co_return false;
  }
  if (!parser_.is_done()) {
    // A client waiting for "100 Continue" never got it: it may or may not send the body.
    if (EqualsIgnoreCase(r.headers.Get("Expect"), "100-continue") && !continue_sent_) {
      co_return false;
    }
    co_return co_await DrainBody();
  }
  co_return true;
}

asio::awaitable<bool> Exchange::DrainBody() {
  std::array<uint8_t, kScratchBytes> scratch;
  uint64_t drained = 0;
  while (!parser_.is_done()) {
    if (drained > kMaxDrainBytes) co_return false;
    Result<size_t> got = co_await body_.ReadSome(scratch);
    if (!got.ok()) co_return false;
    drained += *got;
  }
  co_return true;
}

asio::awaitable<Status> Exchange::SendContinue() {
  continue_sent_ = true;
  co_return co_await conn_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
}

asio::awaitable<Result<size_t>> Exchange::Body::ReadSome(std::span<uint8_t> buffer) {
  Exchange& ex = ex_;
  Connection& conn = ex.conn_;
  if (ex.hijacked_) co_return net::ClosedError();
  if (ex.body_failed_) co_return Error("http: request body unreadable after an error");
  if (ex.parser_.is_done()) co_return net::EofError();
  if (buffer.empty()) co_return size_t{0};
  if (!ex.continue_sent_ && !ex.writer_.header_sent() &&
      EqualsIgnoreCase(ex.request().headers.Get("Expect"), "100-continue") &&
      ex.request().version >= 11) {
    Status s = co_await ex.SendContinue();
    if (!s.ok()) {
      ex.body_failed_ = true;
      co_return s.error();
    }
  }
  const ServerOptions& options = conn.st_->options;
  for (;;) {
    if (conn.buffer_.size() > 0) {
      beast::error_code ec;
      size_t got = 0;
      size_t used = ex.parser_.PutBody(conn.buffer_.data(), buffer, got, ec);
      conn.buffer_.consume(used);
      ex.body_received_ += used;
      if (ec && ec != bhttp::error::need_more) {
        ex.body_failed_ = true;
        co_return Error("http: malformed request body", Error::Kind::kFailed,
                        Error::Code::kProtocol);
      }
      if (ex.parser_.is_done()) ex.body_done_.Set();
      if (got > 0) co_return got;
      if (ex.parser_.is_done()) co_return net::EofError();
      if (!ec && used > 0) continue;
    }
    // Each wait is bounded by read_timeout, and all of them together by the pace: the grace plus
    // the time the bytes received so far have earned.
    const net::Clock::time_point now = net::Clock::now();
    net::Deadline deadline = now + options.read_timeout;
    if (options.min_body_rate > 0) {
      const auto earned =
          options.body_rate_grace +
          std::chrono::duration_cast<net::Clock::duration>(std::chrono::duration<double>(
              static_cast<double>(ex.body_received_) / static_cast<double>(options.min_body_rate)));
      deadline = std::min(deadline, now + (earned - ex.body_waited_));
    }
    Error error;
    const bool filled = co_await conn.Fill(deadline, error);
    ex.body_waited_ += net::Clock::now() - now;
    if (!filled) {
      ex.body_failed_ = true;
      if (net::IsEof(error)) co_return net::UnexpectedEofError();
      co_return error;
    }
  }
}

asio::awaitable<Result<std::shared_ptr<net::Stream>>> Exchange::Hijack() {
  if (hijacked_) co_return Error("http: connection already hijacked");
  if (writer_.header_sent() && writer_.status() != 101) {
    co_return Error("http: response already started");
  }
  hijacked_ = true;
  // The connection is the handler's from now on: the watch lets go of it first.
  stop_watch_.Set();
  if (watch_reading_) (void)co_await watch_stopped_.Wait();
  (void)conn_.stream_->SetDeadline(net::kNoDeadline);
  auto data = conn_.buffer_.data();
  std::string prefix(static_cast<const char*>(data.data()), data.size());
  conn_.buffer_.consume(data.size());
  if (prefix.empty()) co_return conn_.stream_;
  co_return std::shared_ptr<net::Stream>(
      std::make_shared<net::PrefixedStream>(conn_.stream_, std::move(prefix)));
}

asio::awaitable<Status> Exchange::Writer::Put(std::string_view a, std::string_view b,
                                              std::string_view c) {
  Status s = co_await ex_.conn_.WriteAll(a, b, c);
  if (!s.ok()) failed_ = true;
  co_return s;
}

asio::awaitable<Status> Exchange::Writer::WriteHeader(int status) {
  if (ex_.hijacked_) co_return Error("http: connection hijacked");
  if (header_sent_) co_return Error("http: superfluous WriteHeader call");
  if (status < 100 || status > 999)
    co_return Error("http: invalid status " + std::to_string(status));
  // One pass checks every field and finds the ones the framing depends on.
  std::optional<std::string_view> length_field;
  for (const auto& [name, value] : headers_) {
    if (!IsFieldName(name) || !IsSafeFieldValue(value)) {
      co_return Error("http: invalid header field " + std::string(name));
    }
    if (!length_field && EqualsIgnoreCase(name, "Content-Length")) {
      length_field = value;
    } else if (EqualsIgnoreCase(name, "Connection") && EqualsIgnoreCase(value, "close")) {
      must_close_ = true;
    }
  }
  const Request& req = ex_.request();
  no_body_ = req.method == "HEAD" || status < 200 || status == 204 || status == 304;
  if (length_field) {
    std::string_view text = *length_field;
    uint64_t length = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (err != std::errc() || end != text.data() + text.size()) {
      co_return Error("http: invalid Content-Length");
    }
    declared_ = length;
  }
  headers_.Del("Transfer-Encoding");
  if (!no_body_ && !declared_) {
    if (req.version >= 11) {
      chunked_ = true;
      headers_.Add("Transfer-Encoding", "chunked");
    } else {
      must_close_ = true;  // the body ends with the connection
    }
  }
  // An upgrade that is not switched to ends the connection (the client may already be sending
  // the other protocol).
  bool keep = !must_close_ && ex_.parser_.keep_alive() && status != 101 && !ex_.upgrade_asked_;
  if (status != 101) {
    headers_.Del("Connection");
    if (!keep) {
      headers_.Add("Connection", "close");
    } else if (req.version < 11) {
      headers_.Add("Connection", "keep-alive");
    }
  }
  if (!keep) must_close_ = true;  // after 101 only a hijack may follow

  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") reason = {};
  // The head in one allocation: no temporary string per field.
  size_t size = 32 + reason.size();
  for (const auto& [name, value] : headers_) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  char code[4];
  std::to_chars(code, code + sizeof code, status);
  head.append("HTTP/1.1 ").append(code, 3).append(" ").append(reason).append("\r\n");
  for (const auto& [name, value] : headers_)
    head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  header_sent_ = true;
  status_ = status;
  co_return co_await Put(head);
}

asio::awaitable<Status> Exchange::Writer::Write(std::string_view data) {
  if (!header_sent_) {
    Status s = co_await WriteHeader(200);
    if (!s.ok()) co_return s;
  }
  if (failed_) co_return Error("http: response write failed earlier");
  if (finished_) co_return Error("http: response already finished");
  if (no_body_ || data.empty()) co_return Status::Ok();
  if (declared_ && written_ + data.size() > *declared_) {
    must_close_ = true;
    co_return Error("http: wrote more than the declared Content-Length");
  }
  written_ += data.size();
  if (!chunked_) co_return co_await Put(data);
  char hex[20];
  auto [end, err] = std::to_chars(hex, hex + sizeof(hex) - 2, data.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  co_return co_await Put(std::string_view(hex, end - hex), data, "\r\n");
}

asio::awaitable<Status> Exchange::Writer::Finish() {
  if (finished_) co_return Status::Ok();
  if (!header_sent_) {
    if (!headers_.Has("Content-Length")) headers_.Set("Content-Length", "0");
    Status s = co_await WriteHeader(200);
    if (!s.ok()) co_return s;
  }
  finished_ = true;
  if (failed_) co_return Error("http: response write failed earlier");
  if (chunked_) co_return co_await Put("0\r\n\r\n");
  if (!no_body_ && declared_ && written_ < *declared_) {
    must_close_ = true;
    co_return Error("http: wrote less than the declared Content-Length");
  }
  co_return Status::Ok();
}

// Serves one connection as a task of the server (refused when the server is full).
asio::awaitable<void> ServeOne(std::shared_ptr<State> st, std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<const net::TlsConfig> tls,
                               ConnectionHooks hooks = {}) {
  if (st->connections >= st->options.max_connections) {
    (void)co_await stream->Close();
    co_return;
  }
  Connection conn(st, std::move(stream), tls != nullptr, std::move(hooks));
  co_await conn.Run(std::move(tls));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(executor, std::move(handler), std::move(options))) {}

Server::~Server() { state_->tasks.BeginClose(); }

Status Server::Serve(std::shared_ptr<net::Acceptor> acceptor,
                     std::shared_ptr<const net::TlsConfig> tls) {
  auto st = state_;
  bool ok = net::SpawnAcceptLoop(
      st->tasks, std::move(acceptor),
      [st, tls](std::shared_ptr<net::Stream> stream) {
        return ServeOne(st, std::move(stream), tls);
      },
      0, [st](std::string_view line) { st->Log("http: " + std::string(line)); });
  if (!ok) return Error("http: server closed");
  return Status::Ok();
}

Status Server::Serve(tcp::acceptor acceptor) {
  if (!acceptor.is_open()) return Error("http: serve on a closed listener");
  return Serve(net::MakeTcpAcceptor(std::move(acceptor)));
}

Status Server::ServeTls(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls) {
  if (!acceptor.is_open()) return Error("http: serve on a closed listener");
  if (!tls) return Serve(std::move(acceptor));
  return Serve(net::MakeTcpAcceptor(std::move(acceptor)),
               net::TlsConfig::Adopt(tls->native_handle(), net::TlsConfig::Role::kServer, ""));
}

Status Server::ServeConnection(std::shared_ptr<net::Stream> stream,
                               std::shared_ptr<const net::TlsConfig> tls, ConnectionHooks hooks) {
  auto st = state_;
  bool ok = st->tasks.Spawn(
      st->tasks.executor(),
      [st, stream, tls, hooks = std::move(hooks)] { return ServeOne(st, stream, tls, hooks); },
      net::StreamCloser(stream));
  if (!ok) return Error("http: server closed");
  return Status::Ok();
}

asio::awaitable<void> Server::Close() { co_await state_->tasks.Close(); }

size_t Server::connection_count() const { return state_->connections.load(); }

// ---------------------------------------------------------------------------------------------
// Helpers

Result<tcp::acceptor> ListenTcp(asio::any_io_executor executor, std::string_view host,
                                uint16_t port) {
  std::string ip = host == "localhost" ? "127.0.0.1" : std::string(host);
  bool v6 = ip.find(':') != std::string::npos;
  std::string where = (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  beast::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return Error("listen tcp " + where + ": invalid IP address");
  tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + where + ": " + ec.message());
  return acceptor;
}

namespace {
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof(kHttp11), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}
}  // namespace

void SelectHttp11Alpn(ssl::context& context) {
  SSL_CTX_set_alpn_select_cb(context.native_handle(), SelectAlpn, nullptr);
}

}  // namespace ph::http
