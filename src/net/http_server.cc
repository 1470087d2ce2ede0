/*
 * Serves HTTP/1.x over plain TCP or TLS with coroutines. An accept loop gives each socket its own
 * strand and a connection task; the connection reads one request head at a time, builds an
 * exchange that runs the handler, and loops while the exchange says the stream can be reused.
 * Handlers stream the body in and the response out through that exchange, or take the whole stream
 * over. Accept loops and connections are registered in one shared state under a mutex, through
 * which closing cancels them and waits until none is left.
 */
#include "net/http_server.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace ph::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using net::kUseTuple;
using namespace asio::experimental::awaitable_operators;

namespace {

// 16 KiB: one TLS record; the scratch size of body reads the server does itself.
constexpr size_t kScratchBytes = 16 * 1024;
// Room for body bytes read together with the head, on top of the head limit.
constexpr size_t kReadAheadBytes = 64 * 1024;
// Pause after a failed accept (out of descriptors, for example) so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Time a TLS close_notify exchange may take when a connection ends normally.
constexpr std::chrono::seconds kTlsShutdownTimeout{2};

bool IsTokenChar(char c) {
  if (isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool ValidFieldValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set. A CR or LF inside a value would end the header
  // line early and let the rest pass as another field.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// True for errors in the request text itself. Comparing category addresses picks out the HTTP
// parser's codes; the three excluded ones mean that the bytes ran out, not that they were wrong.
// header_limit belongs to the same category, so Run tests it before calling this.
bool IsParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more;
}

net::Address ToAddress(const tcp::endpoint& endpoint) {
  return net::Address{"tcp", endpoint.address(), endpoint.port()};
}

// Plain or TLS stream of one connection; the TLS one knows how to say goodbye.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <typename S>
constexpr bool kIsTls = std::is_same_v<S, TlsStream>;

// A taken-over connection as a net::Stream: the bytes read ahead first, then the connection.
template <typename S>
class HijackedStream final : public net::Stream {
 public:
  HijackedStream(std::shared_ptr<S> stream, std::string prefix, net::Address local,
                 net::Address remote)
      : stream_(std::move(stream)),
        prefix_(std::move(prefix)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  ~HijackedStream() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    if (closed_) co_return net::ClosedError();
    // Bytes read ahead come before anything from the socket. They are returned on their own,
    // without waiting or looking at the deadline, even when the buffer has room for more.
    if (prefix_offset_ < prefix_.size()) {
      size_t n = std::min(buffer.size(), prefix_.size() - prefix_offset_);
      std::memcpy(buffer.data(), prefix_.data() + prefix_offset_, n);
      prefix_offset_ += n;
      if (prefix_offset_ == prefix_.size()) std::string().swap(prefix_), prefix_offset_ = 0;
      co_return n;
    }
    auto buf = asio::buffer(buffer.data(), buffer.size());
    if (read_deadline_ == net::kNoDeadline) {
      auto [ec, n] = co_await stream_->async_read_some(buf, kUseTuple);
      if (ec) co_return Classify(ec);
      co_return n;
    }
    if (net::Clock::now() >= read_deadline_) co_return net::TimeoutError();
    asio::steady_timer timer(co_await asio::this_coro::executor, read_deadline_);
    // Whichever finishes first cancels the other; index 1 is the timer. Errors arrive in the tuple
    // and not as exceptions, so a failed read also wins the race and is reported below.
    auto result =
        co_await (stream_->async_read_some(buf, kUseTuple) || timer.async_wait(kUseTuple));
    if (result.index() == 1) co_return net::TimeoutError();
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return Classify(ec);
    co_return n;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return net::ClosedError();
    auto buf = asio::buffer(data.data(), data.size());
    if (write_deadline_ == net::kNoDeadline) {
      auto [ec, n] = co_await asio::async_write(*stream_, buf, kUseTuple);
      if (ec) co_return Classify(ec);
      co_return n;
    }
    if (net::Clock::now() >= write_deadline_) co_return net::TimeoutError();
    asio::steady_timer timer(co_await asio::this_coro::executor, write_deadline_);
    // async_write completes once the whole span is sent or an error occurs, so a time-out can
    // leave part of the data already sent.
    auto result =
        co_await (asio::async_write(*stream_, buf, kUseTuple) || timer.async_wait(kUseTuple));
    if (result.index() == 1) co_return net::TimeoutError();
    auto [ec, n] = std::get<0>(result);
    if (ec) co_return Classify(ec);
    co_return n;
  }

  // Closes the socket; over TLS no close_notify is sent (the upgraded protocol ends itself).
  asio::awaitable<Status> Close() override {
    if (closed_) co_return Status::Ok();
    // Set first, so that later reads and writes get a closed error and a second Close returns Ok
    // whatever this one reports.
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(*stream_).socket().close(ec);
    if (ec) co_return net::FromErrorCode(ec);
    co_return Status::Ok();
  }

  net::Address LocalAddress() const override { return local_; }
  net::Address RemoteAddress() const override { return remote_; }
  Status SetDeadline(net::Deadline deadline) override {
    // ReadSome and Write look at the deadline when they start, so a call already waiting keeps the
    // one it began with.
    read_deadline_ = write_deadline_ = deadline;
    return Status::Ok();
  }
  Status SetReadDeadline(net::Deadline deadline) override {
    read_deadline_ = deadline;
    return Status::Ok();
  }
  Status SetWriteDeadline(net::Deadline deadline) override {
    write_deadline_ = deadline;
    return Status::Ok();
  }

 private:
  static Error Classify(const beast::error_code& ec) {
    // The peer dropped the TCP connection without a TLS close_notify; callers see this as an
    // ordinary end of stream.
    if (ec == ssl::error::stream_truncated) return net::EofError();
    return net::FromErrorCode(ec);
  }

  std::shared_ptr<S> stream_;
  std::string prefix_;
  size_t prefix_offset_ = 0;
  net::Address local_;
  net::Address remote_;
  net::Deadline read_deadline_ = net::kNoDeadline;
  net::Deadline write_deadline_ = net::kNoDeadline;
  bool closed_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// HeaderList

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void HeaderList::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::Set(std::string name, std::string value) {
  // Del must come before name is moved from. The new field goes to the end of the list and
  // replaces each field of that name, whatever its case.
  Del(name);
  Add(std::move(name), std::move(value));
}

void HeaderList::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// The first match wins, and an absent field looks the same as an empty one; Has tells them apart.
// The view points into the list, so changing the list can invalidate it.
std::string_view HeaderList::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

bool HeaderList::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> HeaderList::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) out.push_back(f.second);
  }
  return out;
}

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
    // Tested before appending, so out never grows past max_bytes; a body of exactly max_bytes is
    // accepted.
    if (out.size() + *n > max_bytes) co_return Error("request body too large");
    out.append(reinterpret_cast<const char*>(scratch.data()), *n);
  }
}

Handler Chain(Handler handler, const std::vector<Middleware>& middleware) {
  // Wraps from the back, so the first middleware is outermost: {A, B} gives A(B(handler)).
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
  // ServeStatus takes the pointer by value, so its coroutine frame owns a share of the body while
  // it is suspended, and copies of the handler share one string.
  return [status, shared](Context& ctx) { return ServeStatus(status, shared, ctx); };
}

// ---------------------------------------------------------------------------------------------
// Server state and task ownership

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor ex, Handler h, ServerOptions o)
      : executor(ex),
        handler(std::move(h)),
        options(std::move(o)),
        waiter_strand(asio::make_strand(ex)),
        done_timer(waiter_strand) {}

  asio::any_io_executor executor;
  Handler handler;
  ServerOptions options;
  asio::strand<asio::any_io_executor> waiter_strand;
  asio::steady_timer done_timer;  // used on waiter_strand only

  mutable std::mutex mu;
  bool closing = false;
  size_t tasks = 0;  // accept loops and connections
  size_t connections = 0;
  uint64_t next_id = 0;
  // Per task: posts "close your I/O and cancel" to the task's strand.
  std::map<uint64_t, std::function<void()>> closers;

  bool closing_now() const {
    std::lock_guard lock(mu);
    return closing;
  }

  void Log(std::string_view line) const {
    if (options.error_log) options.error_log(line);
  }

  // Registers a task; nullopt when the server is closing or full of connections.
  std::optional<uint64_t> AddTask(std::function<void()> closer, bool is_connection) {
    std::lock_guard lock(mu);
    // Tested under the lock that also adds the closer, so a task is either refused here or seen by
    // BeginClose.
    if (closing) return std::nullopt;
    if (is_connection && connections >= options.max_connections) return std::nullopt;
    uint64_t id = next_id++;
    closers.emplace(id, std::move(closer));
    tasks++;
    if (is_connection) connections++;
    return id;
  }

  void EndTask(uint64_t id, bool is_connection) {
    bool last;
    {
      std::lock_guard lock(mu);
      closers.erase(id);
      tasks--;
      if (is_connection) connections--;
      last = tasks == 0;
    }
    // Posted, because done_timer may be touched only on waiter_strand; self keeps the state alive
    // until the post runs.
    if (last) asio::post(waiter_strand, [self = shared_from_this()] { self->done_timer.cancel(); });
  }

  // Marks the server closing and tells every task to stop.
  void BeginClose() {
    // Copied so that the closers run without mu held, which EndTask on another thread may need.
    std::vector<std::function<void()>> to_call;
    {
      std::lock_guard lock(mu);
      closing = true;
      for (auto& [id, closer] : closers) to_call.push_back(closer);
    }
    for (auto& closer : to_call) closer();
  }
};

namespace {

using State = Server::State;

// Spawns `task` on `strand` as a task of the server. `close_io` runs on the strand when the
// server closes; then the task's coroutine is cancelled. False when the server refused the task.
template <typename Strand>
bool SpawnTask(const std::shared_ptr<State>& st, Strand strand, std::function<void()> close_io,
               std::function<asio::awaitable<void>()> make, bool is_connection) {
  // Shared by the closer, which emits, and the completion handler, which keeps it alive while the
  // coroutine uses its slot.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto closer = [strand, signal, close_io = std::move(close_io)] {
    // The signal must be emitted on the strand that runs the coroutine, as it must not be used
    // from two threads at once, and BeginClose may be called from another thread.
    asio::post(strand, [signal, close_io] {
      close_io();
      signal->emit(asio::cancellation_type::terminal);
    });
  };
  // Registered before the coroutine is spawned, so its end finds the entry to remove and a refused
  // task does not start.
  auto id = st->AddTask(std::move(closer), is_connection);
  if (!id) return false;
  asio::co_spawn(strand, make(),
                 asio::bind_cancellation_slot(
                     signal->slot(), [st, id = *id, signal, is_connection](std::exception_ptr e) {
                       // While the server closes, an exception is the expected result of
                       // cancellation and is not logged.
                       if (e && !st->closing_now()) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           st->Log(std::string("http: task failed: ") + ex.what());
                         }
                       }
                       st->EndTask(id, is_connection);
                     }));
  return true;
}

asio::awaitable<void> WaitAllDone(std::shared_ptr<State> st) {
  // Runs on waiter_strand; EndTask cancels the timer there when the last task ends.
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->tasks == 0) co_return;
    }
    // EndTask posts its cancel to this same strand, so it cannot run between the count check and
    // the wait: if the last task ends in that gap, the cancel is queued until the wait has begun
    // and then wakes it.
    st->done_timer.expires_at(asio::steady_timer::time_point::max());
    co_await st->done_timer.async_wait(kUseTuple);
  }
}

// ---------------------------------------------------------------------------------------------
// One connection and its exchanges

template <typename S>
class Connection;

// One request/response exchange on a connection.
template <typename S>
class Exchange final : public Context {
 public:
  // The exchange holds references only, so connection and parser must outlive it; body_ and
  // writer_ point back to it, which rules out moving it.
  Exchange(Connection<S>& conn, bhttp::request_parser<bhttp::buffer_body>& parser)
      : conn_(conn), parser_(parser), body_(*this), writer_(*this) {}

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

    // Read by Serve after the response: true when the header said close, the body length went
    // wrong or a write failed.
    bool must_close() const { return must_close_ || failed_; }

   private:
    asio::awaitable<Status> Put(std::vector<asio::const_buffer> buffers);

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

  Connection<S>& conn_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Body body_;
  Writer writer_;
  bool hijacked_ = false;
  bool continue_sent_ = false;
  // After a failed read the position in the body is unknown, so reads and reuse of the connection
  // stop.
  bool body_failed_ = false;
  friend class Connection<S>;
};

template <typename S>
class Connection {
 public:
  Connection(std::shared_ptr<State> st, std::shared_ptr<S> stream, net::Address local,
             net::Address remote)
      : st_(std::move(st)),
        stream_(std::move(stream)),
        buffer_(st_->options.max_header_bytes + kReadAheadBytes),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  // Serves the connection; `self` keeps it alive for as long as the task runs.
  static asio::awaitable<void> RunOwned(std::shared_ptr<Connection> self) { co_await self->Run(); }

  // On the connection's strand: ends the connection's I/O (Server::Close).
  void CloseIo() {
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*stream_); }

 private:
  asio::awaitable<void> Run();
  asio::awaitable<void> SendError(int status, std::string_view text);

  std::shared_ptr<State> st_;
  std::shared_ptr<S> stream_;
  // Lives as long as the connection, because one read may bring in bytes of the body or of the
  // next request. Its fixed maximum makes an oversized head fail with buffer_overflow.
  beast::flat_buffer buffer_;
  net::Address local_;
  net::Address remote_;
  friend class Exchange<S>;
};

template <typename S>
asio::awaitable<void> Connection<S>::SendError(int status, std::string_view text) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  lowest().expires_after(st_->options.write_timeout);
  co_await asio::async_write(*stream_, asio::buffer(msg), kUseTuple);
}

template <typename S>
asio::awaitable<void> Connection<S>::Run() {
  const ServerOptions& options = st_->options;
  if constexpr (kIsTls<S>) {
    // Each expires_after replaces the previous time limit, so the steps below set their own.
    lowest().expires_after(options.header_timeout);
    auto [ec] = co_await stream_->async_handshake(ssl::stream_base::server, kUseTuple);
    if (ec) co_return;  // a client that failed the handshake gets nothing more
  }
  bool hijacked = false;
  for (bool first = true;; first = false) {
    // A parser handles one message, so each request gets a new one, while buffer_ carries over
    // bytes already read.
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(options.max_header_bytes));
    parser.body_limit(std::numeric_limits<uint64_t>::max());  // bodies are streamed
    // Later requests use idle_timeout, which covers both the wait for the next request and the
    // reading of its head.
    lowest().expires_after(first ? options.header_timeout : options.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(*stream_, buffer_, parser, kUseTuple);
    // Must come before IsParseError, which would also match these codes and answer 400.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await SendError(431, "request header fields too large\n");
      break;
    }
    if (IsParseError(ec)) {
      co_await SendError(400, "malformed HTTP request\n");
      break;
    }
    if (ec) break;  // end of stream, time-out, reset, or closed by Server::Close
    Exchange<S> exchange(*this, parser);
    bool keep_alive = co_await exchange.Serve();
    hijacked = exchange.hijacked();
    if (!keep_alive || st_->closing_now()) break;
  }
  // No shutdown or close may happen here. When this task ends its closer is removed, so
  // Server::Close no longer reaches the stream.
  if (hijacked) co_return;  // the stream now belongs to the handler
  if constexpr (kIsTls<S>) {
    lowest().expires_after(kTlsShutdownTimeout);
    co_await stream_->async_shutdown(kUseTuple);
  } else {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  CloseIo();
}

template <typename S>
asio::awaitable<bool> Exchange<S>::Serve() {
  auto& msg = parser_.get();
  Request& r = request_;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  size_t q = r.target.find('?');
  // "/a?b=1" splits into "/a" and "b=1"; without a question mark q is npos and substr takes the
  // whole target.
  r.path = r.target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.version = msg.version();
  for (const auto& field : msg) {
    r.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  r.host = std::string(r.headers.Get("Host"));
  if (auto length = parser_.content_length()) r.content_length = *length;
  r.chunked = parser_.chunked();
  r.tls = kIsTls<S>;
  r.local_address = conn_.local_;
  r.remote_address = conn_.remote_;
  const bool request_keep_alive = msg.keep_alive();

  // co_await is not allowed inside a catch block, so the message is kept and the 500 is sent after
  // it.
  std::string failure;
  try {
    co_await conn_.st_->handler(*this);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    if (conn_.st_->closing_now()) co_return false;
    conn_.st_->Log("http: handler failed: " + failure);
    // A 500 is possible only while no header is out and the stream has not been handed over.
    if (!hijacked_ && !writer_.header_sent()) {
      writer_.headers().Set("Connection", "close");
      (void)co_await writer_.Send(500, "internal server error\n");
    }
    co_return false;
  }
  if (hijacked_) co_return false;
  if (!writer_.finished()) {
    // Completes what the handler left open: an empty 200 if it sent nothing, or the last chunk of
    // a chunked body.
    Status s = co_await writer_.Finish();
    if (!s.ok()) co_return false;
  }
  if (writer_.must_close() || !request_keep_alive || body_failed_) co_return false;
  // Body bytes the handler left unread would be taken for the next request's head, so they are
  // read and thrown away first.
  if (!parser_.is_done()) {
    // A client waiting for "100 Continue" never got it: it may or may not send the body.
    if (EqualsIgnoreCase(r.headers.Get("Expect"), "100-continue") && !continue_sent_) {
      co_return false;
    }
    std::array<uint8_t, kScratchBytes> scratch;
    uint64_t drained = 0;
    while (!parser_.is_done()) {
      // Tested before each read, so the drain can pass kMaxDrainBytes by at most one scratch block
      // before the connection is given up.
      if (drained > kMaxDrainBytes) co_return false;
      Result<size_t> got = co_await body_.ReadSome(scratch);
      if (!got.ok()) co_return false;
      drained += *got;
    }
  }
  co_return true;
}

template <typename S>
asio::awaitable<Status> Exchange<S>::SendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // Set before the write, so the interim response goes out at most once. It bypasses the Writer,
  // whose header_sent_ must stay false for the final response.
  continue_sent_ = true;
  conn_.lowest().expires_after(conn_.st_->options.write_timeout);
  auto [ec, n] = co_await asio::async_write(*conn_.stream_, asio::buffer(kContinue), kUseTuple);
  if (ec) co_return net::FromErrorCode(ec);
  co_return Status::Ok();
}

template <typename S>
asio::awaitable<Result<size_t>> Exchange<S>::Body::ReadSome(std::span<uint8_t> buffer) {
  Exchange& ex = ex_;
  if (ex.hijacked_) co_return net::ClosedError();
  if (ex.body_failed_) co_return Error("http: request body unreadable after an error");
  if (ex.parser_.is_done()) co_return net::EofError();
  // A zero-length read returns 0 before it can trigger a "100 Continue" or loop below without
  // progress.
  if (buffer.empty()) co_return size_t{0};
  // The first read shows that the handler wants the body, so a waiting client is told to send it
  // now. Once the final header is out, or for HTTP/1.0 (version 10), no interim response is sent.
  if (!ex.continue_sent_ && !ex.writer_.header_sent() &&
      EqualsIgnoreCase(ex.request_.headers.Get("Expect"), "100-continue") &&
      ex.request_.version >= 11) {
    Status s = co_await ex.SendContinue();
    if (!s.ok()) {
      ex.body_failed_ = true;
      co_return s.error();
    }
  }
  auto& body = ex.parser_.get().body();
  for (;;) {
    body.data = buffer.data();
    body.size = buffer.size();
    ex.conn_.lowest().expires_after(ex.conn_.st_->options.read_timeout);
    auto [ec, n] =
        co_await bhttp::async_read_some(*ex.conn_.stream_, ex.conn_.buffer_, ex.parser_, kUseTuple);
    // The parser lowers body.size by what it stored: with a 16384-byte buffer and 15384 left, got
    // is 1000.
    size_t got = buffer.size() - body.size;
    // The parser must not keep a pointer to the caller's buffer, which may be gone by the next
    // read.
    body.data = nullptr;
    body.size = 0;
    // Only says that the buffer is full, which is a normal result here.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      ex.body_failed_ = true;
      // The peer stopped before the announced end of the body; the separate error lets a caller
      // tell this from the EOF of a complete body.
      if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
          ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        co_return net::UnexpectedEofError();
      }
      if (ec == beast::error::timeout) co_return net::TimeoutError();
      co_return net::FromErrorCode(ec);
    }
    // A read may bring only chunk framing and no body bytes; returning 0 would tell the caller
    // nothing, so the loop reads again.
    if (got > 0) co_return got;
    if (ex.parser_.is_done()) co_return net::EofError();
  }
}

template <typename S>
asio::awaitable<Result<std::shared_ptr<net::Stream>>> Exchange<S>::Hijack() {
  if (hijacked_) co_return Error("http: connection already hijacked");
  if (writer_.header_sent() && writer_.status() != 101) {
    co_return Error("http: response already started");
  }
  hijacked_ = true;
  // Ends the server's own time limits; HijackedStream applies the deadlines its owner sets.
  conn_.lowest().expires_never();
  auto data = conn_.buffer_.data();
  // Bytes that came in behind the request head now belong to the new protocol; they leave buffer_
  // and are returned by the stream's first reads.
  std::string prefix(static_cast<const char*>(data.data()), data.size());
  conn_.buffer_.consume(data.size());
  co_return std::shared_ptr<net::Stream>(std::make_shared<HijackedStream<S>>(
      conn_.stream_, std::move(prefix), conn_.local_, conn_.remote_));
}

template <typename S>
asio::awaitable<Status> Exchange<S>::Writer::Put(std::vector<asio::const_buffer> buffers) {
  // The buffers point to memory of the calling coroutine, which stays suspended, and so alive,
  // until the write ends.
  ex_.conn_.lowest().expires_after(ex_.conn_.st_->options.write_timeout);
  auto [ec, n] = co_await asio::async_write(*ex_.conn_.stream_, buffers, kUseTuple);
  if (ec) {
    failed_ = true;
    co_return net::FromErrorCode(ec);
  }
  co_return Status::Ok();
}

template <typename S>
asio::awaitable<Status> Exchange<S>::Writer::WriteHeader(int status) {
  if (ex_.hijacked_) co_return Error("http: connection hijacked");
  if (header_sent_) co_return Error("http: superfluous WriteHeader call");
  if (status < 100 || status > 999)
    co_return Error("http: invalid status " + std::to_string(status));
  for (const auto& [name, value] : headers_) {
    if (!ValidFieldName(name) || !ValidFieldValue(value)) {
      co_return Error("http: invalid header field " + std::string(name));
    }
  }
  const Request& req = ex_.request_;
  // HTTP gives these responses no body. Write then accepts data and sends nothing, so a handler
  // can treat HEAD like GET.
  no_body_ = req.method == "HEAD" || status < 200 || status == 204 || status == 304;
  if (headers_.Has("Content-Length")) {
    std::string_view text = headers_.Get("Content-Length");
    uint64_t length = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars stops at the first character it cannot use, so end must be checked as well: "12x"
    // parses as 12 but is refused.
    if (err != std::errc() || end != text.data() + text.size()) {
      co_return Error("http: invalid Content-Length");
    }
    declared_ = length;
  }
  // Body framing is decided here alone: the declared length if given, else chunks for HTTP/1.1,
  // else the end of the connection for HTTP/1.0.
  headers_.Del("Transfer-Encoding");
  if (!no_body_ && !declared_) {
    if (req.version >= 11) {
      chunked_ = true;
      headers_.Add("Transfer-Encoding", "chunked");
    } else {
      must_close_ = true;  // the body ends with the connection
    }
  }
  for (std::string_view token : headers_.Values("Connection")) {
    if (EqualsIgnoreCase(token, "close")) must_close_ = true;
  }
  bool keep = !must_close_ && ex_.parser_.get().keep_alive() && status != 101;
  // A 101 keeps the handler's own Connection field, which an upgrade needs. For other statuses the
  // field is rewritten to say what the server will do; HTTP/1.0 closes by default, so keeping the
  // connection has to be stated.
  if (status != 101) {
    headers_.Del("Connection");
    if (!keep) {
      headers_.Add("Connection", "close");
    } else if (req.version < 11) {
      headers_.Add("Connection", "keep-alive");
    }
  }
  if (!keep) must_close_ = true;  // after 101 only a hijack may follow

  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  if (reason == "<unknown-status>") reason.clear();
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers_) head += name + ": " + value + "\r\n";
  head += "\r\n";
  // The checks that can refuse the response are above this line, so after such an error the caller
  // can still send another one.
  header_sent_ = true;
  status_ = status;
  std::vector<asio::const_buffer> buffers{asio::buffer(head)};
  co_return co_await Put(std::move(buffers));
}

template <typename S>
asio::awaitable<Status> Exchange<S>::Writer::Write(std::string_view data) {
  if (!header_sent_) {
    Status s = co_await WriteHeader(200);
    if (!s.ok()) co_return s;
  }
  if (failed_) co_return Error("http: response write failed earlier");
  if (finished_) co_return Error("http: response already finished");
  // An empty chunk would read as the end of a chunked body, so empty data must not reach the code
  // below.
  if (no_body_ || data.empty()) co_return Status::Ok();
  // With 10 declared and 8 written, 3 more bytes are refused as a whole. The client still expects
  // 2, so the connection cannot be reused.
  if (declared_ && written_ + data.size() > *declared_) {
    must_close_ = true;
    co_return Error("http: wrote more than the declared Content-Length");
  }
  written_ += data.size();
  std::vector<asio::const_buffer> buffers;
  std::string size_line;
  if (chunked_) {
    // A chunk is its size in hex, the data and a CRLF: 255 bytes go out as "ff", CRLF, data, CRLF.
    // Sixteen digits hold any 64-bit size.
    char hex[16];
    auto [end, err] = std::to_chars(hex, hex + sizeof(hex), data.size(), 16);
    size_line.assign(hex, end);
    size_line += "\r\n";
    buffers.push_back(asio::buffer(size_line));
  }
  buffers.push_back(asio::buffer(data));
  if (chunked_) buffers.push_back(asio::buffer("\r\n", 2));
  co_return co_await Put(std::move(buffers));
}

template <typename S>
asio::awaitable<Status> Exchange<S>::Writer::Finish() {
  if (finished_) co_return Status::Ok();
  if (!header_sent_) {
    if (!headers_.Has("Content-Length")) headers_.Set("Content-Length", "0");
    Status s = co_await WriteHeader(200);
    if (!s.ok()) co_return s;
  }
  // Set before the failure check, so a second call returns Ok without sending the last chunk
  // again.
  finished_ = true;
  if (failed_) co_return Error("http: response write failed earlier");
  if (chunked_) {
    std::vector<asio::const_buffer> last{asio::buffer("0\r\n\r\n", 5)};
    co_return co_await Put(std::move(last));
  }
  // The client still waits for the missing bytes and would take the next response for them, so the
  // connection must end.
  if (!no_body_ && declared_ && written_ < *declared_) {
    must_close_ = true;
    co_return Error("http: wrote less than the declared Content-Length");
  }
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Accepting

asio::awaitable<void> AcceptLoop(std::shared_ptr<State> st, std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<ssl::context> tls) {
  asio::steady_timer retry(co_await asio::this_coro::executor);
  for (;;) {
    // Accepting onto a new strand binds the socket to it, so one connection's handlers do not run
    // concurrently while different connections can.
    auto strand = asio::make_strand(st->executor);
    auto [ec, socket] = co_await acceptor->async_accept(strand, kUseTuple);
    if (ec) {
      // Closing the acceptor makes the accept fail this way, so the loop ends and does not retry.
      if (st->closing_now() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        co_return;
      }
      st->Log("http: accept failed: " + ec.message());
      retry.expires_after(kAcceptRetryDelay);
      co_await retry.async_wait(kUseTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::Address local, remote;
    if (auto ep = socket.local_endpoint(ignored); !ignored) local = ToAddress(ep);
    if (auto ep = socket.remote_endpoint(ignored); !ignored) remote = ToAddress(ep);

    auto start = [&]<typename S>(std::shared_ptr<S> stream) {
      auto conn = std::make_shared<Connection<S>>(st, stream, local, remote);
      // The closer stored in the state holds a weak pointer, so only the running task keeps the
      // connection alive.
      std::weak_ptr<Connection<S>> weak = conn;
      return SpawnTask(
          st, strand,
          [weak] {
            if (auto c = weak.lock()) c->CloseIo();
          },
          [conn] { return Connection<S>::RunOwned(conn); }, true);
    };
    bool started;
    if (tls) {
      started = start(std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), *tls));
    } else {
      started = start(std::make_shared<PlainStream>(std::move(socket)));
    }
    if (!started && st->closing_now()) co_return;  // refused: the stream closes as it goes
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(executor, std::move(handler), std::move(options))) {}

// Starts the close but does not wait. Tasks still ending hold the state through their own
// shared_ptr, so it outlives the Server.
Server::~Server() { state_->BeginClose(); }

Status Server::Serve(tcp::acceptor acceptor) { return ServeTls(std::move(acceptor), nullptr); }

Status Server::ServeTls(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls) {
  if (!acceptor.is_open()) return Error("http: serve on a closed listener");
  auto strand = asio::make_strand(state_->executor);
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  std::weak_ptr<tcp::acceptor> weak = shared;
  auto st = state_;
  bool ok = SpawnTask(
      st, strand,
      [weak] {
        beast::error_code ignored;
        if (auto a = weak.lock()) a->close(ignored);
      },
      [st, shared, tls] { return AcceptLoop(st, shared, tls); }, false);
  // Accept loops are not counted against the connection limit, so a refusal here means that the
  // server is closing.
  if (!ok) return Error("http: server closed");
  return Status::Ok();
}

asio::awaitable<void> Server::Close() {
  state_->BeginClose();
  co_await asio::co_spawn(state_->waiter_strand, WaitAllDone(state_), asio::use_awaitable);
}

size_t Server::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

// ---------------------------------------------------------------------------------------------
// Helpers

Result<tcp::acceptor> ListenTcp(asio::any_io_executor executor, std::string_view host,
                                uint16_t port) {
  // No name lookup takes place: "localhost" is mapped to the IPv4 loopback, and other hosts must
  // be numeric addresses.
  std::string ip = host == "localhost" ? "127.0.0.1" : std::string(host);
  bool v6 = ip.find(':') != std::string::npos;
  std::string where = (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  beast::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return Error("listen tcp " + where + ": invalid IP address");
  tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. Address reuse
  // has to be set before bind to affect it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + where + ": " + ec.message());
  return acceptor;
}

namespace {
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN lists put a length byte before each name. The array is static because selected may point
  // into it after this function returns.
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof(kHttp11), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN instead of failing.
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
