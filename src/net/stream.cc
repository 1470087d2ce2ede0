#include "net/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ph::net {

namespace {

Address ToAddress(const asio::ip::tcp::endpoint& endpoint) {
  return Address{"tcp", endpoint.address(), endpoint.port()};
}

// True when a non-blocking socket call failed only because it would have had to wait.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
Error LastSocketError() {
  return FromErrorCode(boost::system::error_code(errno, boost::system::system_category()));
}

// Bounds one socket operation by a deadline. The operation is started with slot(): a timer emits
// a cancellation into it once the deadline passes, and so does a cancellation of the calling
// coroutine (a task group that closes). Cheaper than racing the operation against a timer with
// ||, which starts two coroutines, a parallel group and their handlers for every operation. The
// handlers of the timer and of the caller's slot share what they touch, so one that runs after
// the operation (or the coroutine) has ended changes nothing.
class Timeout {
 public:
  Timeout(const asio::any_io_executor& executor, Deadline deadline, asio::cancellation_slot outer)
      : timer_(executor, deadline), state_(std::make_shared<State>()), outer_(outer) {
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->done) return;
      state->fired = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
    if (outer_.is_connected()) {
      outer_.assign([state = state_](asio::cancellation_type type) {
        if (!state->done) state->signal.emit(type);
      });
    }
  }
  ~Timeout() {
    state_->done = true;
    timer_.cancel();
  }
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  asio::cancellation_slot slot() { return state_->signal.slot(); }
  // Call once the operation has completed: takes the handler out of the caller's slot (not in
  // the destructor, which also runs when a loop that shuts down destroys the coroutine, after
  // the slot may have gone). True when the deadline passed while the operation was under way.
  bool Done() {
    state_->done = true;
    if (outer_.is_connected()) outer_.clear();
    return state_->fired;
  }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool fired = false;
    bool done = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
  asio::cancellation_slot outer_;
};

// The result tuple of a socket operation started with kUseTuple: (error_code, ...).
template <typename Start>
using OpResult = typename std::invoke_result_t<Start&, decltype(kUseTuple)>::value_type;

template <typename Start>
asio::awaitable<OpResult<Start>> AwaitWithTimeout(asio::any_io_executor executor, Deadline deadline,
                                                  Start start) {
  OpResult<Start> result;
  if (Clock::now() >= deadline) {
    std::get<0>(result) = asio::error::timed_out;
    co_return result;
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  Timeout timeout(executor, deadline, state.slot());
  result = co_await start(asio::bind_cancellation_slot(timeout.slot(), kUseTuple));
  if (timeout.Done() && std::get<0>(result)) std::get<0>(result) = asio::error::timed_out;
  co_return result;
}

// Awaits the socket operation `start(token)` until `deadline`: its (error_code, ...) tuple,
// the error code asio::error::timed_out when the deadline passed first (FromErrorCode makes that
// TimeoutError()). Without a deadline the operation is awaited directly, with no frame of its own.
template <typename Start>
asio::awaitable<OpResult<Start>> AwaitBy(const asio::any_io_executor& executor, Deadline deadline,
                                         Start start) {
  if (deadline == kNoDeadline) return start(kUseTuple);
  return AwaitWithTimeout(executor, deadline, std::move(start));
}

}  // namespace

Error EofError() {
  return Error(std::string(kEofMessage), Error::Kind::kDisconnected, Error::Code::kEof);
}
bool IsEof(const Error& error) { return error.Is(Error::Code::kEof); }
Error UnexpectedEofError() {
  return Error(std::string(kUnexpectedEofMessage), Error::Kind::kDisconnected,
               Error::Code::kUnexpectedEof);
}
bool IsUnexpectedEof(const Error& error) { return error.Is(Error::Code::kUnexpectedEof); }
Error TimeoutError() {
  return Error(std::string(kTimeoutMessage), Error::Kind::kDisconnected, Error::Code::kTimeout);
}
bool IsTimeout(const Error& error) { return error.Is(Error::Code::kTimeout); }
Error ClosedError() {
  return Error(std::string(kClosedMessage), Error::Kind::kDisconnected, Error::Code::kClosed);
}
bool IsClosed(const Error& error) { return error.Is(Error::Code::kClosed); }
Error HalfCloseUnsupportedError() { return Error("close write: not supported by this stream"); }

Error FromErrorCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return EofError();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return ClosedError();
  }
  if (ec == asio::error::timed_out) return TimeoutError();
  if (ec == asio::error::connection_refused) {
    return Error(ec.message(), Error::Kind::kDisconnected, Error::Code::kRefused);
  }
  return Error(ec.message(), Error::Kind::kDisconnected);
}

boost::system::error_code ConfigureTcpSocket(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return ec;
}

asio::awaitable<Status> PrefixedStream::WaitReadable() {
  if (offset_ < prefix_.size()) co_return Status::Ok();
  co_return co_await next_->WaitReadable();
}

asio::awaitable<Result<size_t>> PrefixedStream::ReadSome(std::span<uint8_t> buffer) {
  if (offset_ < prefix_.size()) {
    if (buffer.empty()) co_return size_t{0};
    size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      std::string().swap(prefix_);  // give the read-ahead's memory back at once
      offset_ = 0;
    }
    co_return n;
  }
  co_return co_await next_->ReadSome(buffer);
}

std::string Address::ToString() const {
  // Appended piece by piece: GCC 12 warns falsely about `"[" + ... + "]"` chains here.
  std::string out;
  if (ip) {
    const bool v6 = ip->is_v6();
    if (v6) out += '[';
    out += ip->to_string();
    if (v6) out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

asio::awaitable<Status> Reader::WaitReadable() { co_return Status::Ok(); }

asio::awaitable<Status> Stream::CloseWrite() { co_return HalfCloseUnsupportedError(); }

namespace {
Error NoFastPath() { return Error("stream has no such fast path"); }
}  // namespace

Result<size_t> Reader::ReadNow(MutableParts) { return NoFastPath(); }

asio::awaitable<Result<size_t>> Reader::WriteTo(Writer&) { co_return NoFastPath(); }

asio::awaitable<Result<size_t>> Writer::WriteParts(ConstParts parts) {
  size_t total = 0;
  for (std::span<const uint8_t> part : parts) {
    Result<size_t> n = co_await Write(part);
    if (!n.ok()) co_return n.error();
    total += *n;
  }
  co_return total;
}

asio::awaitable<Result<size_t>> Writer::ReadFrom(Reader&) { co_return NoFastPath(); }

asio::awaitable<Status> ReadFull(Reader& reader, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    Result<size_t> n = co_await reader.ReadSome(buffer.subspan(done));
    if (!n.ok()) {
      if (done > 0 && IsEof(n.error())) co_return UnexpectedEofError();
      co_return n.error();
    }
    done += *n;
  }
  co_return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// TcpStream

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = ToAddress(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = ToAddress(remote);
}

asio::awaitable<Result<size_t>> TcpStream::ReadSome(std::span<uint8_t> buffer) {
  if (closed_) co_return ClosedError();
  // While bytes are likely waiting (the last read filled its buffer, or a wait for readability
  // just ended) read straight away: a busy connection then costs one system call per read and
  // no hand-off through the event loop. Otherwise let the reactor wait (its read attempt costs
  // less than re-arming the poller, which a readiness wait does).
  if (likely_readable_ && (read_deadline_ == kNoDeadline || Clock::now() < read_deadline_)) {
    likely_readable_ = false;
    ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      likely_readable_ = static_cast<size_t>(n) == buffer.size();
      co_return static_cast<size_t>(n);
    }
    if (n == 0) co_return EofError();
    if (!WouldBlock()) co_return LastSocketError();
  }
  auto read = [this, buf = asio::buffer(buffer.data(), buffer.size())](auto token) {
    return socket_.async_read_some(buf, token);
  };
  auto [ec, n] = co_await AwaitBy(socket_.get_executor(), read_deadline_, read);
  if (ec) co_return FromErrorCode(ec);
  likely_readable_ = n == buffer.size();
  co_return n;
}

Result<size_t> TcpStream::ReadNow(MutableParts parts) {
  if (closed_) return ClosedError();
  std::array<iovec, kMaxParts> iov;
  size_t count = 0;
  size_t room = 0;
  for (std::span<uint8_t> part : parts) {
    if (count == iov.size()) break;
    iov[count++] = iovec{part.data(), part.size()};
    room += part.size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
  if (n > 0) {
    likely_readable_ = static_cast<size_t>(n) == room;
    return static_cast<size_t>(n);
  }
  if (n == 0 && room > 0) return EofError();
  if (n < 0 && !WouldBlock()) return LastSocketError();
  likely_readable_ = false;
  return size_t{0};
}

asio::awaitable<Status> TcpStream::WaitReadable() {
  if (closed_ || likely_readable_) co_return Status::Ok();
  // (A wait re-arms the reactor's interest, so bytes queued before it are seen.)
  auto wait = [this](auto token) {
    return socket_.async_wait(asio::socket_base::wait_read, token);
  };
  auto [ec] = co_await AwaitBy(socket_.get_executor(), read_deadline_, wait);
  if (ec == asio::error::timed_out) co_return TimeoutError();
  // A cancelled wait fails; a local close ends it for the read to report, and so do other
  // errors (a reset).
  if (ec == asio::error::operation_aborted && !closed_) co_return FromErrorCode(ec);
  likely_readable_ = true;
  co_return Status::Ok();
}

asio::awaitable<Result<size_t>> TcpStream::Write(std::span<const uint8_t> data) {
  if (closed_) co_return ClosedError();
  // Most writes fit in the socket's send buffer: try once without waiting, so the common case
  // costs one system call and no timer or reactor round trip.
  size_t sent = 0;
  if (!data.empty() && (write_deadline_ == kNoDeadline || Clock::now() < write_deadline_)) {
    ssize_t n =
        ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && !WouldBlock()) co_return LastSocketError();
    if (n > 0) sent = static_cast<size_t>(n);
    if (sent == data.size()) co_return sent;
  }
  co_return co_await WriteRest(asio::buffer(data.data() + sent, data.size() - sent), sent);
}

asio::awaitable<Result<size_t>> TcpStream::WriteParts(ConstParts parts) {
  if (closed_) co_return ClosedError();
  std::array<iovec, kMaxParts> iov;
  size_t count = 0;
  size_t total = 0;
  for (std::span<const uint8_t> part : parts) {
    if (count == iov.size()) {
      // Longer lists than one system call takes go part by part.
      co_return co_await Writer::WriteParts(parts);
    }
    iov[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
    total += part.size();
  }
  size_t sent = 0;
  if (total > 0 && (write_deadline_ == kNoDeadline || Clock::now() < write_deadline_)) {
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && !WouldBlock()) co_return LastSocketError();
    if (n > 0) sent = static_cast<size_t>(n);
    if (sent == total) co_return sent;
  }
  // The socket is full: the rest waits for room.
  std::array<asio::const_buffer, kMaxParts> rest;
  size_t rest_count = 0;
  size_t skip = sent;
  for (size_t i = 0; i < count; ++i) {
    if (skip >= iov[i].iov_len) {
      skip -= iov[i].iov_len;
      continue;
    }
    rest[rest_count++] = asio::const_buffer(static_cast<const uint8_t*>(iov[i].iov_base) + skip,
                                            iov[i].iov_len - skip);
    skip = 0;
  }
  co_return co_await WriteRest(std::span<const asio::const_buffer>(rest.data(), rest_count), sent);
}

template <typename Buffers>
asio::awaitable<Result<size_t>> TcpStream::WriteRest(Buffers buffers, size_t sent) {
  auto write = [this, buffers](auto token) { return asio::async_write(socket_, buffers, token); };
  auto [ec, n] = co_await AwaitBy(socket_.get_executor(), write_deadline_, write);
  if (ec) co_return FromErrorCode(ec);
  co_return sent + n;
}

asio::awaitable<Status> TcpStream::Close() {
  if (closed_) co_return Status::Ok();
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  if (ec) co_return FromErrorCode(ec);
  co_return Status::Ok();
}

asio::awaitable<Status> TcpStream::CloseWrite() {
  if (closed_) co_return ClosedError();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return FromErrorCode(ec);
  co_return Status::Ok();
}

Address TcpStream::LocalAddress() const { return local_; }
Address TcpStream::RemoteAddress() const { return remote_; }

Status TcpStream::SetDeadline(Deadline deadline) {
  read_deadline_ = write_deadline_ = deadline;
  return Status::Ok();
}
Status TcpStream::SetReadDeadline(Deadline deadline) {
  read_deadline_ = deadline;
  return Status::Ok();
}
Status TcpStream::SetWriteDeadline(Deadline deadline) {
  write_deadline_ = deadline;
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// FailCounter

bool FailCounter::Fail() {
  if (failed_) return true;
  if (remaining_ == 0) {
    failed_ = true;
    return true;
  }
  --remaining_;
  return false;
}

Error FailCounter::InjectedError() { return Error("injected failure", Error::Kind::kDisconnected); }

// ---------------------------------------------------------------------------------------------
// Memory stream pair

namespace {

// One direction of a memory pair.
struct MemoryPipe {
  explicit MemoryPipe(asio::any_io_executor executor) : wake(executor) {}
  std::string data;
  size_t offset = 0;
  bool closed = false;
  asio::steady_timer wake;  // a pending reader waits on it; writers and Close cancel it
};

struct MemoryShared {
  explicit MemoryShared(asio::any_io_executor executor) : a_to_b(executor), b_to_a(executor) {}
  MemoryPipe a_to_b;
  MemoryPipe b_to_a;
};

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::shared_ptr<MemoryShared> shared, bool is_first, MemoryStreamOptions options)
      : shared_(std::move(shared)),
        in_(is_first ? shared_->b_to_a : shared_->a_to_b),
        out_(is_first ? shared_->a_to_b : shared_->b_to_a),
        options_(std::move(options)),
        local_{"memory", std::nullopt, static_cast<uint16_t>(is_first ? 1 : 2)},
        remote_{"memory", std::nullopt, static_cast<uint16_t>(is_first ? 2 : 1)} {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    if (Injected()) co_return FailCounter::InjectedError();
    for (;;) {
      if (closed_) co_return ClosedError();
      if (in_.offset < in_.data.size()) {
        size_t n = std::min(buffer.size(), in_.data.size() - in_.offset);
        if (options_.max_read > 0) n = std::min(n, options_.max_read);
        std::memcpy(buffer.data(), in_.data.data() + in_.offset, n);
        in_.offset += n;
        if (in_.offset == in_.data.size()) {
          in_.data.clear();
          in_.offset = 0;
        }
        co_return n;
      }
      if (in_.closed) co_return EofError();
      in_.wake.expires_at(Clock::time_point::max());
      co_await in_.wake.async_wait(kUseTuple);
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (Injected()) co_return FailCounter::InjectedError();
    if (closed_ || out_.closed) co_return ClosedError();
    out_.data.append(reinterpret_cast<const char*>(data.data()), data.size());
    out_.wake.cancel();
    co_return data.size();
  }

  asio::awaitable<Status> Close() override {
    if (closed_) co_return Status::Ok();
    if (Injected()) co_return FailCounter::InjectedError();
    closed_ = true;
    in_.closed = out_.closed = true;
    in_.wake.cancel();
    out_.wake.cancel();
    co_return Status::Ok();
  }

  Address LocalAddress() const override { return local_; }
  Address RemoteAddress() const override { return remote_; }
  Status SetDeadline(Deadline) override { return Status::Ok(); }
  Status SetReadDeadline(Deadline) override { return Status::Ok(); }
  Status SetWriteDeadline(Deadline) override { return Status::Ok(); }

 private:
  bool Injected() { return options_.fail && options_.fail->Fail(); }

  std::shared_ptr<MemoryShared> shared_;
  MemoryPipe& in_;
  MemoryPipe& out_;
  MemoryStreamOptions options_;
  Address local_;
  Address remote_;
  bool closed_ = false;
};

}  // namespace

MemoryStreamPair MakeMemoryStreamPair(asio::any_io_executor executor,
                                      MemoryStreamOptions first_options,
                                      MemoryStreamOptions second_options) {
  auto shared = std::make_shared<MemoryShared>(executor);
  return MemoryStreamPair{std::make_shared<MemoryStream>(shared, true, std::move(first_options)),
                          std::make_shared<MemoryStream>(shared, false, std::move(second_options))};
}

}  // namespace ph::net
